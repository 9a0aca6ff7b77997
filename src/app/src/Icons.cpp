/*
 * Paints named icons from vector paths, so one drawing serves any size, colour and weight.
 * Icons::paint fits the drawing grid to the target box, looks the name up in a table built on
 * first use and runs the drawing function found there with a Pen. IconView is the widget form: it
 * keeps the name, colour, weight and rotation, and its paint event hands them to Icons::paint. Its
 * setters only store a value and request a repaint.
 */
#include "app/Icons.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>
#include <functional>
#include <map>

namespace app {
namespace {

// Every symbol is drawn on a 24 x 24 grid; `s` is the stroke width there.
struct Pen {
  // Held by reference, so a Pen must not outlive the painter; paint() makes one on the stack for
  // each icon.
  QPainter& p;
  QColor color;
  // In grid units, so the painter's scale applies to it too: 1.7 in a box 48 pixels wide comes out
  // 3.4 pixels thick.
  qreal s;
  void stroke(const QPainterPath& path) const {
    QPen pen(color, s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.strokePath(path, pen);
  }
  void fill(const QPainterPath& path) const { p.fillPath(path, color); }
  void line(qreal x1, qreal y1, qreal x2, qreal y2) const {
    QPainterPath path;
    path.moveTo(x1, y1);
    path.lineTo(x2, y2);
    stroke(path);
  }
  // Puts the points into one path, so corners get the pen's round joins. The first point only sets
  // the start; a single point therefore adds no segment.
  void polyline(std::initializer_list<QPointF> pts) const {
    QPainterPath path;
    bool first = true;
    for (auto pt : pts) {
      if (first) path.moveTo(pt); else path.lineTo(pt);
      first = false;
    }
    stroke(path);
  }
  void dot(qreal x, qreal y, qreal r) const {
    QPainterPath path;
    path.addEllipse(QPointF(x, y), r, r);
    fill(path);
  }
};

QPainterPath rounded(qreal x, qreal y, qreal w, qreal h, qreal r) {
  QPainterPath path;
  path.addRoundedRect(QRectF(x, y, w, h), r, r);
  return path;
}

// Four-pointed sparkle centred at (x, y) with arm length r.
QPainterPath sparkle(qreal x, qreal y, qreal r) {
  QPainterPath path;
  // Sets how far the sides bend inwards. Control points sit k * 0.4 from the centre on each axis:
  // for r = 10, k is 2.8 and the offset 1.12, which pulls each side close to the centre and leaves
  // thin arms.
  const qreal k = r * 0.28;
  path.moveTo(x, y - r);
  path.quadTo(x + k * 0.4, y - k * 0.4, x + r, y);
  path.quadTo(x + k * 0.4, y + k * 0.4, x, y + r);
  path.quadTo(x - k * 0.4, y + k * 0.4, x - r, y);
  path.quadTo(x - k * 0.4, y - k * 0.4, x, y - r);
  path.closeSubpath();
  return path;
}

// A flat diamond 18 wide and 9 high, centred on x = 12; only its height on the grid varies.
QPainterPath diamondLayer(qreal cy) {
  QPainterPath path;
  path.moveTo(12, cy - 4.5);
  path.lineTo(21, cy);
  path.lineTo(12, cy + 4.5);
  path.lineTo(3, cy);
  path.closeSubpath();
  return path;
}

QPainterPath checkPath(qreal x, qreal y, qreal scale) {
  QPainterPath path;
  path.moveTo(x - 4.5 * scale, y + 0.2 * scale);
  path.lineTo(x - 1.3 * scale, y + 3.4 * scale);
  path.lineTo(x + 5 * scale, y - 3.6 * scale);
  return path;
}

using Draw = std::function<void(const Pen&)>;

const std::map<QString, Draw>& table() {
  // Built once, on the first call, and shared afterwards, so iterators from separate calls to
  // table() belong to the same map and may be compared. Keys must be unique, as a map keeps only
  // one entry for each.
  static const std::map<QString, Draw> t = {
      {"text.bubble",
       [](const Pen& d) {
         QPainterPath b;
         b.addRoundedRect(QRectF(3, 4, 18, 13), 4, 4);
         QPainterPath tail;
         tail.moveTo(7, 16.5);
         tail.lineTo(6, 21);
         tail.lineTo(11.5, 16.8);
         // The tail starts at y = 16.5, inside the bubble that ends at 17, so the union is one
         // outline with no bubble edge drawn across the tail.
         d.stroke(b.united(tail));
         d.line(7.5, 9, 16.5, 9);
         d.line(7.5, 12.5, 13.5, 12.5);
       }},
      {"cpu",
       [](const Pen& d) {
         d.stroke(rounded(6, 6, 12, 12, 2));
         d.stroke(rounded(9.5, 9.5, 5, 5, 1));
         // Each value serves as x for the top and bottom pins and as y for the left and right
         // ones, giving three pins on each side.
         for (qreal v : {9.0, 12.0, 15.0}) {
           d.line(v, 2.5, v, 6);
           d.line(v, 18, v, 21.5);
           d.line(2.5, v, 6, v);
           d.line(18, v, 21.5, v);
         }
       }},
      {"list.bullet",
       [](const Pen& d) {
         for (qreal y : {6.0, 12.0, 18.0}) {
           // The radius follows the stroke width, so bullets grow heavier along with the lines:
           // 1.53 at a stroke of 1.7.
           d.dot(4.5, y, d.s * 0.9);
           d.line(9, y, 21, y);
         }
       }},
      {"chart.line.uptrend.xyaxis",
       [](const Pen& d) {
         d.polyline({{3, 3}, {3, 21}, {21, 21}});
         d.polyline({{6.5, 16.5}, {10.5, 11.5}, {14, 14}, {20, 6.5}});
       }},
      {"checklist",
       [](const Pen& d) {
         for (qreal y : {6.0, 12.0, 18.0}) {
           d.stroke(checkPath(5, y, 0.5));
           d.line(10, y, 21, y);
         }
       }},
      {"cube",
       [](const Pen& d) {
         QPainterPath c;
         c.moveTo(12, 2.5);
         c.lineTo(20.5, 7);
         c.lineTo(20.5, 17);
         c.lineTo(12, 21.5);
         c.lineTo(3.5, 17);
         c.lineTo(3.5, 7);
         c.closeSubpath();
         d.stroke(c);
         d.polyline({{3.5, 7}, {12, 11.5}, {20.5, 7}});
         d.line(12, 11.5, 12, 21.5);
       }},
      {"shippingbox",
       [](const Pen& d) {
         QPainterPath box;
         box.moveTo(3, 8);
         box.lineTo(6, 3.5);
         box.lineTo(18, 3.5);
         box.lineTo(21, 8);
         box.lineTo(21, 20.5);
         box.lineTo(3, 20.5);
         box.closeSubpath();
         d.stroke(box);
         d.line(3, 8, 21, 8);
         d.polyline({{10, 3.5}, {9.5, 8}, {9.5, 12.5}, {14.5, 12.5}, {14.5, 8}, {14, 3.5}});
       }},
      {"square.stack.3d.up.fill",
       [](const Pen& d) {
         QColor faint = d.color;
         // Scales the colour's own alpha instead of replacing it, so a translucent icon keeps the
         // same ratio between its layers.
         faint.setAlphaF(float(d.color.alphaF() * 0.45));
         QColor mid = d.color;
         mid.setAlphaF(float(d.color.alphaF() * 0.7));
         // Painted from the back layer to the front one. The diamonds overlap, so another order
         // would put a fainter layer over a stronger one.
         d.p.fillPath(diamondLayer(16), faint);
         d.p.fillPath(diamondLayer(12), mid);
         d.fill(diamondLayer(8));
       }},
      {"square.stack.3d.up.slash",
       [](const Pen& d) {
         d.stroke(diamondLayer(8));
         d.polyline({{3, 12}, {12, 16.5}, {21, 12}});
         d.polyline({{3, 16}, {12, 20.5}, {21, 16}});
         d.line(3.5, 3, 20.5, 21);
       }},
      {"wand.and.stars",
       [](const Pen& d) {
         d.line(3.5, 20.5, 15, 9);
         d.line(13, 8, 16, 11);
         d.fill(sparkle(17.5, 5, 3.2));
         d.fill(sparkle(8.5, 5.5, 2.2));
         d.fill(sparkle(19.5, 14.5, 2.2));
       }},
      {"arrow.right",
       [](const Pen& d) {
         d.line(3.5, 12, 20, 12);
         d.polyline({{13.5, 5.5}, {20, 12}, {13.5, 18.5}});
       }},
      {"arrow.down",
       [](const Pen& d) {
         d.line(12, 3.5, 12, 20);
         d.polyline({{5.5, 13.5}, {12, 20}, {18.5, 13.5}});
       }},
      {"checkmark.seal",
       [](const Pen& d) {
         QPainterPath seal;
         const int bumps = 12;
         // Walks 24 steps of 15 degrees, switching between radius 9.6 and 8.1. Subtracting a
         // quarter turn puts the first point at the top, (12, 2.4), and the last step returns
         // there.
         for (int i = 0; i <= bumps * 2; ++i) {
           const qreal a = M_PI * 2 * i / (bumps * 2) - M_PI / 2;
           const qreal r = (i % 2 == 0) ? 9.6 : 8.1;
           QPointF pt(12 + r * std::cos(a), 12 + r * std::sin(a));
           if (i == 0) seal.moveTo(pt); else seal.lineTo(pt);
         }
         seal.closeSubpath();
         d.stroke(seal);
         d.stroke(checkPath(12, 12, 0.8));
       }},
      {"checkmark", [](const Pen& d) { d.stroke(checkPath(12, 12, 1.45)); }},
      {"xmark",
       [](const Pen& d) {
         d.line(5.5, 5.5, 18.5, 18.5);
         d.line(18.5, 5.5, 5.5, 18.5);
       }},
      {"folder",
       [](const Pen& d) {
         QPainterPath f;
         f.moveTo(2.5, 6);
         f.quadTo(2.5, 4.5, 4, 4.5);
         f.lineTo(9, 4.5);
         f.lineTo(11, 7);
         f.lineTo(20, 7);
         f.quadTo(21.5, 7, 21.5, 8.5);
         f.lineTo(21.5, 18.5);
         f.quadTo(21.5, 20, 20, 20);
         f.lineTo(4, 20);
         f.quadTo(2.5, 20, 2.5, 18.5);
         f.closeSubpath();
         d.stroke(f);
         d.line(2.5, 10, 21.5, 10);
       }},
      {"brain.head.profile.fill",
       [](const Pen& d) {
         QPainterPath head;
         head.moveTo(8, 22);
         head.lineTo(8, 18);
         head.cubicTo(4.5, 16, 3, 12.5, 3.5, 9.5);
         head.cubicTo(4.2, 4.8, 8, 2, 12.5, 2);
         head.cubicTo(17.5, 2, 20.5, 5.5, 20.5, 9.5);
         head.lineTo(22, 13);
         head.lineTo(20.5, 13.5);
         head.lineTo(20.5, 16.5);
         head.cubicTo(20.5, 17.6, 19.6, 18.2, 18.5, 18);
         head.lineTo(16.5, 17.7);
         head.lineTo(16.5, 22);
         head.closeSubpath();
         // A folded line for the brain, cut out of the silhouette.
         QPainterPath fold;
         fold.moveTo(8, 10);
         fold.cubicTo(8, 7, 11, 6, 12.5, 7.5);
         fold.cubicTo(14, 6, 17, 7, 16.5, 9.5);
         // Starts a second subpath at the dip between the two curves, so the vertical line
         // branches off from there.
         fold.moveTo(12.5, 7.5);
         fold.lineTo(12.5, 12.5);
         // Turns the fold's centre line into an area, since only areas can be subtracted from the
         // head. The gap then shows whatever lies behind the icon.
         QPainterPathStroker stroker;
         stroker.setWidth(d.s * 0.8);
         stroker.setCapStyle(Qt::RoundCap);
         stroker.setJoinStyle(Qt::RoundJoin);
         d.fill(head.subtracted(stroker.createStroke(fold)));
       }},
      {"exclamationmark.triangle.fill",
       [](const Pen& d) {
         QPainterPath tri;
         tri.moveTo(12, 2.5);
         tri.lineTo(22.5, 20.5);
         tri.lineTo(1.5, 20.5);
         tri.closeSubpath();
         QPainterPath bar;
         bar.addRoundedRect(QRectF(10.9, 8, 2.2, 7.2), 1.1, 1.1);
         QPainterPath dotp;
         dotp.addEllipse(QPointF(12, 17.6), 1.3, 1.3);
         // The bar and dot are holes, not painted shapes, so the mark needs no second colour.
         d.fill(tri.subtracted(bar).subtracted(dotp));
       }},
      {"chevron.right", [](const Pen& d) { d.polyline({{9, 4.5}, {16.5, 12}, {9, 19.5}}); }},
      {"minus", [](const Pen& d) { d.line(4.5, 12, 19.5, 12); }},
      {"plus",
       [](const Pen& d) {
         d.line(4.5, 12, 19.5, 12);
         d.line(12, 4.5, 12, 19.5);
       }},
  };
  return t;
}

qreal strokeFor(QFont::Weight weight) {
  // Tested from the heaviest down, as the first match wins; with Medium first, Bold would also get
  // 1.9.
  if (weight >= QFont::Bold) return 2.5;
  if (weight >= QFont::DemiBold) return 2.15;
  if (weight >= QFont::Medium) return 1.9;
  return 1.7;
}

}  // namespace

namespace Icons {

bool known(const QString& name) { return table().count(name) != 0; }

// Rounds to whole pixels: size 13 gives 15.6, hence a box of 16.
qreal boxFor(qreal size) { return std::round(size * 1.2); }

void paint(QPainter& p, const QString& name, const QRectF& box, const QColor& color, QFont::Weight weight) {
  // Paired with restore() below, so the caller's transform and render hints come back unchanged.
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  // Uses the shorter side and centres the square: a box of 30 by 20 gives a side of 20 and a left
  // offset of 5.
  const qreal side = std::min(box.width(), box.height());
  // Must come before the scaling, or the offset would be multiplied by it as well.
  p.translate(box.center().x() - side / 2, box.center().y() - side / 2);
  p.scale(side / 24.0, side / 24.0);
  Pen pen{p, color, strokeFor(weight)};
  auto it = table().find(name);
  if (it != table().end()) {
    it->second(pen);
  } else {
    // An unknown name still draws something, a rounded square outline; known() tells the two cases
    // apart beforehand.
    pen.stroke(rounded(5, 5, 14, 14, 2));
  }
  p.restore();
}

}  // namespace Icons

IconView::IconView(QString name, qreal size, QColor color, QFont::Weight weight, QWidget* parent)
    : QWidget(parent), name_(std::move(name)), size_(size), color_(color), weight_(weight) {
  // Lets clicks through to the widget underneath, so an icon placed on a button does not swallow
  // them.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  const int side = int(Icons::boxFor(size_));
  setFixedSize(side, side);
}

void IconView::setName(const QString& name) {
  if (name_ == name) return;
  name_ = name;
  update();
}

void IconView::setColor(const QColor& color) {
  if (color_ == color) return;
  color_ = color;
  update();
}

void IconView::setRotation(qreal degrees) {
  rotation_ = degrees;
  update();
}

QSize IconView::sizeHint() const {
  const int side = int(Icons::boxFor(size_));
  return {side, side};
}

void IconView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // Floating point matters for the centre: a 16-pixel widget gives 8, where the integer rect would
  // give 7 and a rotating icon would wobble.
  const QRectF r = rect();
  if (rotation_ != 0) {
    // Moves the origin to the centre, turns, and moves it back, so the icon spins in place and not
    // about its top left corner.
    p.translate(r.center());
    p.rotate(rotation_);
    p.translate(-r.center());
  }
  Icons::paint(p, name_, r, color_, weight_);
}

}  // namespace app
