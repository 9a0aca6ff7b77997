/*
 * Lays widgets out in lines that wrap. Qt asks heightForWidth for the height at a given width,
 * then setGeometry puts the items in place. Both rest on static functions that work on sizes
 * alone, measure and place, whose wrapping rules must agree or the lines would not fit the height
 * reserved.
 */
#include "app/theme/FlowWrap.h"

#include <QWidget>
#include <cmath>
#include <limits>

namespace app {

FlowWrap::FlowWrap(qreal spacing, QWidget* parent) : QLayout(parent), spacing_(spacing) {
  setContentsMargins(0, 0, 0, 0);
}

// A layout owns its items, and takeAt returns null once the list is empty, which ends the loop.
FlowWrap::~FlowWrap() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

QSizeF FlowWrap::measure(const std::vector<QSizeF>& sizes, qreal spacing, std::optional<qreal> proposedWidth) {
  const qreal available = proposedWidth.value_or(std::numeric_limits<qreal>::infinity());
  qreal x = 0, y = 0, lineHeight = 0;
  for (const QSizeF& s : sizes) {
    // The first child of a line never wraps, however wide. With spacing 7 and 100 available, three
    // children 40 wide put two on the first line (47 + 40 = 87) and the third below (94 + 40 =
    // 134).
    if (x > 0 && x + s.width() > available) {
      y += lineHeight + spacing;
      lineHeight = 0;
      x = 0;
    }
    lineHeight = std::max(lineHeight, s.height());
    x += s.width() + spacing;
  }
  const qreal width = std::isinf(available) ? x : available;
  return {width, y + lineHeight};
}

std::vector<QRectF> FlowWrap::place(const std::vector<QSizeF>& sizes, qreal spacing, const QRectF& bounds) {
  std::vector<QRectF> out;
  out.reserve(sizes.size());
  qreal x = bounds.left(), y = bounds.top(), lineHeight = 0;
  for (const QSizeF& s : sizes) {
    if (x + s.width() > bounds.right() && x > bounds.left()) {
      x = bounds.left();
      y += lineHeight + spacing;
      lineHeight = 0;
    }
    out.emplace_back(QPointF(x, y), s);
    lineHeight = std::max(lineHeight, s.height());
    x += s.width() + spacing;
  }
  return out;
}

void FlowWrap::setFlowSpacing(qreal spacing) {
  spacing_ = spacing;
  invalidate();
}

void FlowWrap::addItem(QLayoutItem* item) { items_.append(item); }

QLayoutItem* FlowWrap::itemAt(int index) const {
  return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem* FlowWrap::takeAt(int index) {
  return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

std::vector<QSizeF> FlowWrap::idealSizes() const {
  std::vector<QSizeF> sizes;
  for (QLayoutItem* item : items_) {
    // Hidden children take neither room nor spacing.
    if (item->isEmpty()) continue;
    sizes.emplace_back(item->sizeHint());
  }
  return sizes;
}

int FlowWrap::heightForWidth(int width) const {
  const QMargins m = contentsMargins();
  const qreal inner = std::max(0, width - m.left() - m.right());
  return int(std::ceil(measure(idealSizes(), spacing_, inner).height())) + m.top() + m.bottom();
}

QSize FlowWrap::sizeHint() const {
  const QMargins m = contentsMargins();
  const QSizeF s = measure(idealSizes(), spacing_, std::nullopt);
  return QSize(int(std::ceil(s.width())), int(std::ceil(s.height()))).grownBy(m);
}

void FlowWrap::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  const QRectF bounds = QRectF(rect.marginsRemoved(contentsMargins()));
  // Must skip the same items as idealSizes, since places[i] is matched to shown[i] by index.
  std::vector<QLayoutItem*> shown;
  for (QLayoutItem* item : items_)
    if (!item->isEmpty()) shown.push_back(item);
  const auto places = place(idealSizes(), spacing_, bounds);
  for (size_t i = 0; i < shown.size(); ++i) shown[i]->setGeometry(QRect(QPoint(qRound(places[i].x()), qRound(places[i].y())), places[i].size().toSize()));
}

}  // namespace app
