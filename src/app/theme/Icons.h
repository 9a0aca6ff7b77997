#pragma once
// Our own small icon set, keyed by the symbol names the product uses
// ("cpu", "wand.and.stars", "shippingbox", ...), drawn with QPainter so the
// icons follow the text colour and weight they stand beside.
#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

class QPainter;

namespace app {

namespace Icons {
// Draws symbol `name` centred in `box`; the stroke follows `weight` as a
// font's would. Unknown names draw a small outlined square.
void paint(QPainter& p, const QString& name, const QRectF& box, const QColor& color,
           QFont::Weight weight = QFont::Normal);
bool known(const QString& name);
// The square a symbol takes beside text of `size` points.
qreal boxFor(qreal size);
}  // namespace Icons

// A symbol shown at a text size, like a one-glyph label.
class IconView : public QWidget {
  Q_OBJECT
 public:
  IconView(QString name, qreal size, QColor color, QFont::Weight weight = QFont::Normal,
           QWidget* parent = nullptr);
  void setName(const QString& name);
  void setColor(const QColor& color);
  void setRotation(qreal degrees);
  const QString& name() const { return name_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString name_;
  qreal size_;
  QColor color_;
  QFont::Weight weight_;
  qreal rotation_ = 0;
};

}  // namespace app
