#pragma once
// A small spinning indicator beside a line of text, for work that is under
// way (loading the catalogue, checking examples, designing a contract).
#include <QPainter>
#include <QRectF>
#include <QString>
#include <QTimer>
#include <QWidget>

namespace app {

// The faint ring and its turning arc, the arc's head `angle` degrees round;
// every spinner in the app paints this one, so they all look alike.
void paintBusyRing(QPainter& p, const QRectF& ring, qreal angle);

// Turns in 30-degree steps, 80 ms apart, only while shown. `inset` is the gap
// between the widget's edge and the ring's centre line.
class BusyIndicator : public QWidget {
 public:
  explicit BusyIndicator(int side = 14, QWidget* parent = nullptr, qreal inset = 2);

 protected:
  void showEvent(QShowEvent*) override { timer_.start(); }
  void hideEvent(QHideEvent*) override { timer_.stop(); }
  void paintEvent(QPaintEvent*) override;

 private:
  QTimer timer_;
  int angle_ = 0;
  qreal inset_ = 2;
};

// The indicator and the text in `size` points of `Lab.textLow`, spacing 8.
QWidget* busyRow(const QString& text, qreal size = 12);

}  // namespace app
