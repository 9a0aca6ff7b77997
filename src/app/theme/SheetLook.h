#pragma once
// The look every sheet over the main window shares: window-modal, of a fixed
// size, ink on the window background, and one column without margins that
// the sheet fills from the top.
#include <QDialog>
#include <QPalette>
#include <QSize>
#include <QVBoxLayout>

#include "app/theme/Lab.h"

namespace app {

inline QVBoxLayout* sheetColumn(QDialog* sheet, const QSize& size) {
  sheet->setWindowModality(Qt::WindowModal);
  sheet->setFixedSize(size);
  sheet->setAutoFillBackground(true);
  QPalette pal = sheet->palette();
  pal.setColor(QPalette::Window, Lab::bg);
  pal.setColor(QPalette::WindowText, Lab::ink);
  sheet->setPalette(pal);
  auto* column = new QVBoxLayout(sheet);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  return column;
}

}  // namespace app
