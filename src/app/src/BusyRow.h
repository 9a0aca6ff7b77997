#pragma once
// A small spinning indicator beside a line of text, for work that is under
// way (loading the catalogue, checking examples, designing a contract).
#include <QString>
#include <QTimer>
#include <QWidget>

namespace app {

class BusyIndicator : public QWidget {
 public:
  explicit BusyIndicator(int side = 14, QWidget* parent = nullptr);

 protected:
  void showEvent(QShowEvent*) override { timer_.start(); }
  void hideEvent(QHideEvent*) override { timer_.stop(); }
  void paintEvent(QPaintEvent*) override;

 private:
  QTimer timer_;
  int angle_ = 0;
};

// The indicator and the text in `size` points of `Lab.textLow`, spacing 8.
QWidget* busyRow(const QString& text, qreal size = 12);

}  // namespace app
