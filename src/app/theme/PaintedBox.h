#pragma once
// A plain container whose background is drawn by a function, for the themed
// boxes and tiles that have no behaviour of their own.
#include <QPainter>
#include <QWidget>
#include <functional>

namespace app {

class PaintedBox : public QWidget {
 public:
  using Painter = std::function<void(QPainter&, const QRectF&)>;
  explicit PaintedBox(Painter paint, QWidget* parent = nullptr) : QWidget(parent), paint_(std::move(paint)) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paint_(p, QRectF(rect()));
  }

 private:
  Painter paint_;
};

}  // namespace app
