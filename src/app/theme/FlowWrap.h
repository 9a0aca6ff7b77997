#pragma once
// `FlowWrap`: children side by side at their ideal sizes, left to right,
// starting a new line below whenever the next child would run past the
// right edge.
#include <QLayout>
#include <QList>
#include <QRectF>
#include <QSizeF>
#include <optional>
#include <vector>

namespace app {

class FlowWrap : public QLayout {
  Q_OBJECT
 public:
  explicit FlowWrap(qreal spacing, QWidget* parent = nullptr);
  ~FlowWrap() override;

  // The container's size for children of the given ideal sizes; no width
  // means an unbounded one. A finite width is claimed in full.
  static QSizeF measure(const std::vector<QSizeF>& sizes, qreal spacing, std::optional<qreal> proposedWidth);
  // Where each child goes inside `bounds`.
  static std::vector<QRectF> place(const std::vector<QSizeF>& sizes, qreal spacing, const QRectF& bounds);

  qreal flowSpacing() const { return spacing_; }
  void setFlowSpacing(qreal spacing);

  void addItem(QLayoutItem* item) override;
  int count() const override { return int(items_.size()); }
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  // minimumSize() is the toolkit's: a child wider than the row reaches past
  // the right edge rather than widening the parent.
  void setGeometry(const QRect& rect) override;

 private:
  std::vector<QSizeF> idealSizes() const;
  QList<QLayoutItem*> items_;
  qreal spacing_;
};

}  // namespace app
