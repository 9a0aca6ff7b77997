/*
 * Draws a fixed set of named symbols as vector paths, so one description serves any size, colour
 * and text weight. A table maps each name to a drawing function, which works in grid units through
 * a small helper holding the painter, the colour and the stroke width. Icons::paint fits the grid
 * to the caller's box, picks the stroke width from the font weight and runs the function it finds,
 * or draws a plain square when there is none. IconView keeps a name, size, colour, weight and
 * angle, and goes through the same paint call on each repaint; its setters only store a value and
 * ask for that repaint.
 */
#include "app/theme/Icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QTransform>
#include <cmath>
#include <functional>
#include <map>

namespace app {
namespace {

// Every symbol is drawn on a 24 x 24 grid; `s` is the stroke width there.
struct Pen {
  // A reference, so a Pen must not outlive the painter. paint() makes one on the stack for each
  // call, and the coordinates given to the helpers are grid units because the painter is already
  // scaled.
  QPainter& p;
  QColor color;
  qreal s;
  void stroke(const QPainterPath& path) const {
    // The width scales with the painter: 1.7 on the grid comes out as 0.85 in a 12-pixel box.
    // Round caps reach half a width past each end, so end points have to stay clear of the grid's
    // edge.
    QPen pen(color, s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.strokePath(path, pen);
  }
  // The stroke width plays no part in a fill. QPainterPath fills odd-even by default, so
  // overlapping outlines in one path would leave a hole; shapes that overlap are merged with
  // united() first.
  void fill(const QPainterPath& path) const { p.fillPath(path, color); }
  void line(qreal x1, qreal y1, qreal x2, qreal y2) const {
    QPainterPath path;
    path.moveTo(x1, y1);
    path.lineTo(x2, y2);
    stroke(path);
  }
  // The line stays open; a closed shape needs its own path with closeSubpath().
  void polyline(std::initializer_list<QPointF> pts) const {
    QPainterPath path;
    bool first = true;
    for (auto pt : pts) {
      // The first point has to be a moveTo: a lineTo on an empty path would start from (0, 0) and
      // draw a stray line from the corner.
      if (first) path.moveTo(pt); else path.lineTo(pt);
      first = false;
    }
    stroke(path);
  }
  // `r` is a radius in grid units. Callers that want the dot to keep pace with the strokes pass a
  // multiple of `s`: 0.7 of it gives 1.19 at a stroke of 1.7 and 1.75 at 2.5.
  void dot(qreal x, qreal y, qreal r) const {
    QPainterPath path;
    path.addEllipse(QPointF(x, y), r, r);
    fill(path);
  }
};

// The corner radius is in grid units, not a percentage. A radius of half the shorter side gives a
// capsule, as with the 2.9 wide fingers and their 1.45.
QPainterPath rounded(qreal x, qreal y, qreal w, qreal h, qreal r) {
  QPainterPath path;
  path.addRoundedRect(QRectF(x, y, w, h), r, r);
  return path;
}

// Four-pointed sparkle centred at (x, y) with arm length r.
QPainterPath sparkle(qreal x, qreal y, qreal r) {
  QPainterPath path;
  // The control points lie r * 0.112 from the centre on both axes, which pulls the four sides
  // inwards to thin points. For r = 7.5, k is 2.1 and the offset 0.84.
  const qreal k = r * 0.28;
  path.moveTo(x, y - r);
  path.quadTo(x + k * 0.4, y - k * 0.4, x + r, y);
  path.quadTo(x + k * 0.4, y + k * 0.4, x, y + r);
  path.quadTo(x - k * 0.4, y + k * 0.4, x - r, y);
  path.quadTo(x - k * 0.4, y - k * 0.4, x, y - r);
  path.closeSubpath();
  return path;
}

// One sheet of the stack: a rhombus 18 wide and 9 high around (12, cy). It stays on the grid for
// cy from 4.5 to 19.5.
QPainterPath diamondLayer(qreal cy) {
  QPainterPath path;
  path.moveTo(12, cy - 4.5);
  path.lineTo(21, cy);
  path.lineTo(12, cy + 4.5);
  path.lineTo(3, cy);
  path.closeSubpath();
  return path;
}

// An open path of three points, meant to be stroked or turned into an outline, not filled as it
// is. At scale 1 it runs from x - 4.5 to x + 5, so (x, y) is only roughly its middle; at scale
// 1.45 around (12, 12) it spans about 5.5 to 19.3 across.
QPainterPath checkPath(qreal x, qreal y, qreal scale) {
  QPainterPath path;
  path.moveTo(x - 4.5 * scale, y + 0.2 * scale);
  path.lineTo(x - 1.3 * scale, y + 3.4 * scale);
  path.lineTo(x + 5 * scale, y - 3.6 * scale);
  return path;
}

// A raised thumb over a closed hand, with the cuff on its left.
QPainterPath thumbPath() {
  QPainterPath path;
  // The cuff is an outline of its own, ending at x = 6.5; the hand starts at 8.5, and the gap
  // keeps the two strokes apart.
  path.addRoundedRect(QRectF(3, 10.5, 3.5, 10), 1, 1);
  path.moveTo(8.5, 11);
  path.lineTo(11.5, 4.5);
  path.quadTo(14.5, 3.5, 14.2, 7);
  path.lineTo(13.5, 10);
  path.lineTo(19, 10);
  path.quadTo(21.2, 10.3, 20.6, 12.6);
  path.lineTo(19, 18.8);
  path.quadTo(18.4, 20.5, 16.5, 20.5);
  path.lineTo(8.5, 20.5);
  path.closeSubpath();
  return path;
}

using Draw = std::function<void(const Pen&)>;

// Built on the first call and kept for the life of the program, so the reference and the iterators
// into it stay valid. The lambdas capture nothing and can be run any number of times. Lookup is by
// exact, case-sensitive name; the order of entries has no effect, and a name listed twice would
// silently keep just one of its drawings.
const std::map<QString, Draw>& table() {
  static const std::map<QString, Draw> t = {
      // The planning panel's and the sign-in window's symbols.
      {"arrow.up",
       [](const Pen& d) {
         d.line(12, 19.5, 12, 4.5);
         d.polyline({{6, 10.5}, {12, 4.5}, {18, 10.5}});
       }},
      {"arrow.uturn.backward",
       [](const Pen& d) {
         QPainterPath turn;
         turn.moveTo(4.5, 9);
         turn.lineTo(14, 9);
         turn.cubicTo(17.6, 9, 20, 11.6, 20, 14.5);
         turn.cubicTo(20, 17.4, 17.6, 20, 14, 20);
         turn.lineTo(9.5, 20);
         d.stroke(turn);
         d.polyline({{8.5, 5}, {4.5, 9}, {8.5, 13}});
       }},
      {"checkmark.circle.fill",
       [](const Pen& d) {
         QPainterPath disc;
         disc.addEllipse(QPointF(12, 12), 9.8, 9.8);
         QPainterPathStroker stroker;
         // The tick is cut out of the disc, so the background shows through it. The floor keeps
         // the cut readable at light weights: 1.7 * 1.1 = 1.87 is raised to 2.0, while 2.5 gives
         // 2.75.
         stroker.setWidth(std::max(2.0, d.s * 1.1));
         stroker.setCapStyle(Qt::RoundCap);
         stroker.setJoinStyle(Qt::RoundJoin);
         d.fill(disc.subtracted(stroker.createStroke(checkPath(12, 12.2, 0.95))));
       }},
      {"hand.raised.fill",
       [](const Pen& d) {
         QPainterPath hand = rounded(6, 10, 12.5, 12, 5);
         const qreal tops[] = {5, 3, 3.8, 6};
         // The fingers start at x = 6, 9.15, 12.3 and 15.45, leaving slits of 0.25 between them,
         // and reach down into the palm. united() merges the overlap; merely adding the outlines
         // to one path would turn it into holes.
         for (int i = 0; i < 4; ++i) hand = hand.united(rounded(6 + i * 3.15, tops[i], 2.9, 12, 1.45));
         QPainterPath thumb = rounded(0, 0, 2.9, 8.5, 1.45);
         // Points go through the last call first: the thumb turns about its own top left corner,
         // then moves. Its lower end lands near (6.7, 18.7), inside the palm, so the union is one
         // piece.
         thumb = QTransform().translate(2.2, 11.5).rotate(-32).map(thumb);
         d.fill(hand.united(thumb));
       }},
      {"circle.dashed",
       [](const Pen& d) {
         const QRectF box(3.5, 3.5, 17, 17);
         for (int i = 0; i < 8; ++i) {
           QPainterPath dash;
           // Angles count counter-clockwise from three o'clock, and the negative sweep runs
           // clockwise. Dash 0 covers 80 to 55 degrees and dash 1 covers 35 to 10, leaving gaps of
           // 20. On this radius a gap is about 3 units, of which the round caps take one stroke
           // width.
           dash.arcMoveTo(box, 90 - i * 45 - 10);
           dash.arcTo(box, 90 - i * 45 - 10, -25);
           d.stroke(dash);
         }
       }},
      {"exclamationmark.triangle",
       [](const Pen& d) {
         QPainterPath tri;
         tri.moveTo(12, 3.2);
         tri.lineTo(21.6, 20);
         tri.lineTo(2.4, 20);
         tri.closeSubpath();
         d.stroke(tri);
         d.line(12, 9, 12, 13.8);
         d.dot(12, 16.9, d.s * 0.7);
       }},
      {"person.crop.circle",
       [](const Pen& d) {
         QPainterPath ring;
         ring.addEllipse(QPointF(12, 12), 9.5, 9.5);
         d.stroke(ring);
         QPainterPath head;
         head.addEllipse(QPointF(12, 9.6), 3.2, 3.2);
         d.stroke(head);
         QPainterPath shoulders;
         shoulders.moveTo(6.2, 18.6);
         shoulders.cubicTo(7.6, 15, 16.4, 15, 17.8, 18.6);
         d.stroke(shoulders);
       }},
      {"person.crop.circle.badge.questionmark",
       [](const Pen& d) {
         QPainterPath ring;
         // The ring is smaller and set towards the lower left, which leaves the upper right corner
         // to the question mark.
         ring.addEllipse(QPointF(10.5, 13.5), 7.5, 7.5);
         d.stroke(ring);
         QPainterPath head;
         head.addEllipse(QPointF(10.5, 11.4), 2.6, 2.6);
         d.stroke(head);
         QPainterPath shoulders;
         shoulders.moveTo(5.8, 19.3);
         shoulders.cubicTo(7, 16.4, 14, 16.4, 15.2, 19.3);
         d.stroke(shoulders);
         QPainterPath question;
         question.moveTo(16.6, 4.8);
         question.cubicTo(16.8, 2.4, 21.8, 2.4, 21.8, 5.2);
         question.cubicTo(21.8, 7.1, 19.3, 7.3, 19.3, 9.2);
         d.stroke(question);
         d.dot(19.3, 11.6, d.s * 0.6);
       }},
      {"checkmark.seal.fill",
       [](const Pen& d) {
         QPainterPath seal;
         const int bumps = 12;
         // Twenty-four steps of 15 degrees alternate between the outer and the inner radius.
         // Starting at -90 degrees puts the first tip at the top, (12, 1.8), since y grows
         // downwards; the last step comes back to that point.
         for (int i = 0; i <= bumps * 2; ++i) {
           const qreal a = M_PI * 2 * i / (bumps * 2) - M_PI / 2;
           const qreal r = (i % 2 == 0) ? 10.2 : 8.6;
           QPointF pt(12 + r * std::cos(a), 12 + r * std::sin(a));
           if (i == 0) seal.moveTo(pt); else seal.lineTo(pt);
         }
         seal.closeSubpath();
         QPainterPathStroker stroker;
         stroker.setWidth(std::max(2.0, d.s * 1.1));
         stroker.setCapStyle(Qt::RoundCap);
         stroker.setJoinStyle(Qt::RoundJoin);
         d.fill(seal.subtracted(stroker.createStroke(checkPath(12, 12.2, 0.85))));
       }},
      {"rectangle.portrait.and.arrow.right",
       [](const Pen& d) {
         QPainterPath door;
         door.moveTo(13.5, 8);
         door.lineTo(13.5, 5.5);
         door.quadTo(13.5, 3.5, 11.5, 3.5);
         door.lineTo(6, 3.5);
         door.quadTo(4, 3.5, 4, 5.5);
         door.lineTo(4, 18.5);
         door.quadTo(4, 20.5, 6, 20.5);
         door.lineTo(11.5, 20.5);
         door.quadTo(13.5, 20.5, 13.5, 18.5);
         door.lineTo(13.5, 16);
         d.stroke(door);
         d.line(9, 12, 21, 12);
         d.polyline({{17.5, 8.5}, {21, 12}, {17.5, 15.5}});
       }},
      {"text.bubble",
       [](const Pen& d) {
         QPainterPath b;
         b.addRoundedRect(QRectF(3, 4, 18, 13), 4, 4);
         QPainterPath tail;
         tail.moveTo(7, 16.5);
         tail.lineTo(6, 21);
         tail.lineTo(11.5, 16.8);
         // The union treats the open tail as a closed area. Its upper ends lie just above the
         // bubble's lower edge at 17, so they overlap and the outline runs round both with no line
         // across the tail's mouth.
         d.stroke(b.united(tail));
         d.line(7.5, 9, 16.5, 9);
         d.line(7.5, 12.5, 13.5, 12.5);
       }},
      {"cpu",
       [](const Pen& d) {
         d.stroke(rounded(6, 6, 12, 12, 2));
         d.stroke(rounded(9.5, 9.5, 5, 5, 1));
         // Each value serves as x for the pins above and below and as y for those at the sides.
         // The pins end on the body's edges, 6 and 18, so moving the body means moving them too.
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
         // The factor multiplies the colour's own alpha, so a colour that is already translucent
         // keeps the same steps between layers.
         faint.setAlphaF(float(d.color.alphaF() * 0.45));
         QColor mid = d.color;
         mid.setAlphaF(float(d.color.alphaF() * 0.7));
         // Painted from the back sheet to the front one, because neighbouring sheets overlap by
         // half their height. These two go to the painter directly, as fill() knows only the one
         // colour.
         d.p.fillPath(diamondLayer(16), faint);
         d.p.fillPath(diamondLayer(12), mid);
         d.fill(diamondLayer(8));
       }},
      {"square.stack.3d.up.slash",
       [](const Pen& d) {
         d.stroke(diamondLayer(8));
         // Only the lower edges of the two sheets behind are drawn, as the front one hides the
         // rest.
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
      {"sparkles",
       [](const Pen& d) {
         d.fill(sparkle(10, 13, 7.5));
         d.fill(sparkle(18.5, 5, 3.4));
         d.fill(sparkle(19, 18, 2.4));
       }},
      {"text.alignleft",
       [](const Pen& d) {
         d.line(4, 6, 20, 6);
         d.line(4, 10, 14, 10);
         d.line(4, 14, 20, 14);
         d.line(4, 18, 12, 18);
       }},
      {"slider.horizontal.3",
       [](const Pen& d) {
         d.line(3.5, 6, 20.5, 6);
         d.line(3.5, 12, 20.5, 12);
         d.line(3.5, 18, 20.5, 18);
         // The knobs have a fixed radius, so weight changes only the rails. It has to stay well
         // above 1.25, half the heaviest stroke, for the knobs to stand out.
         d.dot(15, 6, 2.6);
         d.dot(8, 12, 2.6);
         d.dot(13, 18, 2.6);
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
         for (int i = 0; i <= bumps * 2; ++i) {
           const qreal a = M_PI * 2 * i / (bumps * 2) - M_PI / 2;
           // The radii are smaller than in the filled seal because the stroke adds half its width
           // outside the path: 9.6 becomes 10.45 at a stroke of 1.7.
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
         // A second line begins where the two curves meet, so the stem hangs from the dip between
         // them.
         fold.moveTo(12.5, 7.5);
         fold.lineTo(12.5, 12.5);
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
         // Bar and dot have fixed sizes, so this symbol looks the same at every weight.
         bar.addRoundedRect(QRectF(10.9, 8, 2.2, 7.2), 1.1, 1.1);
         QPainterPath dotp;
         dotp.addEllipse(QPointF(12, 17.6), 1.3, 1.3);
         d.fill(tri.subtracted(bar).subtracted(dotp));
       }},
      {"chevron.up.chevron.down",
       [](const Pen& d) {
         d.polyline({{7.5, 9}, {12, 4.5}, {16.5, 9}});
         d.polyline({{7.5, 15}, {12, 19.5}, {16.5, 15}});
       }},
      {"doc.text",
       [](const Pen& d) {
         QPainterPath page;
         page.moveTo(14, 2.5);
         page.lineTo(6, 2.5);
         page.quadTo(4, 2.5, 4, 4.5);
         page.lineTo(4, 19.5);
         page.quadTo(4, 21.5, 6, 21.5);
         page.lineTo(18, 21.5);
         page.quadTo(20, 21.5, 20, 19.5);
         page.lineTo(20, 8.5);
         page.closeSubpath();
         d.stroke(page);
         d.polyline({{14, 2.5}, {14, 8.5}, {20, 8.5}});
         d.line(8, 13, 16, 13);
         d.line(8, 17, 14, 17);
       }},
      {"play.fill",
       [](const Pen& d) {
         QPainterPath tri;
         tri.moveTo(7, 4);
         tri.lineTo(20, 12);
         tri.lineTo(7, 20);
         tri.closeSubpath();
         d.fill(tri);
         // The stroke over the fill rounds the corners and adds half a width all round: the tip at
         // x = 20 reaches 20.85 at a stroke of 1.7.
         d.stroke(tri);
       }},
      {"stop.fill", [](const Pen& d) { d.fill(rounded(5, 5, 14, 14, 2.5)); }},
      // The Score step's judge and the Ship step's recovered-run note.
      {"scalemass",
       [](const Pen& d) {
         QPainterPath ring;
         ring.addEllipse(QPointF(12, 6), 2.6, 2.6);
         d.stroke(ring);
         QPainterPath body;
         body.moveTo(7.5, 9.5);
         body.lineTo(16.5, 9.5);
         body.lineTo(20, 20);
         body.lineTo(4, 20);
         body.closeSubpath();
         d.stroke(body);
       }},
      {"clock.arrow.circlepath",
       [](const Pen& d) {
         QPainterPath arc;
         // arcMoveTo and arcTo need the same box and start angle, or a straight line would join
         // the two points. The sweep runs clockwise from 160 degrees and leaves 60 degrees open on
         // the left, with the arrowhead beside the start, about (4.5, 9.3).
         arc.arcMoveTo(QRectF(4, 4, 16, 16), 160);
         arc.arcTo(QRectF(4, 4, 16, 16), 160, -300);
         d.stroke(arc);
         d.polyline({{2.5, 7.5}, {4.5, 10.7}, {7.8, 8.8}});
         d.polyline({{12, 8}, {12, 12}, {15, 14}});
       }},
      {"info.circle.fill",
       [](const Pen& d) {
         QPainterPath disc;
         disc.addEllipse(QPointF(12, 12), 10, 10);
         QPainterPath bar;
         bar.addRoundedRect(QRectF(10.9, 10.2, 2.2, 7.6), 1.1, 1.1);
         QPainterPath dotp;
         dotp.addEllipse(QPointF(12, 7.2), 1.4, 1.4);
         d.fill(disc.subtracted(bar).subtracted(dotp));
       }},
      {"exclamationmark.octagon.fill",
       [](const Pen& d) {
         QPainterPath oct;
         // Each pair adds up to 24, which keeps the shape symmetric about the grid's centre;
         // changing one value means changing its partner.
         const qreal a = 6.2, b = 17.8, lo = 2, hi = 22;
         oct.moveTo(a, lo);
         oct.lineTo(b, lo);
         oct.lineTo(hi, a);
         oct.lineTo(hi, b);
         oct.lineTo(b, hi);
         oct.lineTo(a, hi);
         oct.lineTo(lo, b);
         oct.lineTo(lo, a);
         oct.closeSubpath();
         QPainterPath bar;
         bar.addRoundedRect(QRectF(10.9, 6.2, 2.2, 8), 1.1, 1.1);
         QPainterPath dotp;
         dotp.addEllipse(QPointF(12, 17.4), 1.4, 1.4);
         d.fill(oct.subtracted(bar).subtracted(dotp));
       }},
      {"chevron.right", [](const Pen& d) { d.polyline({{9, 4.5}, {16.5, 12}, {9, 19.5}}); }},
      {"exclamationmark",
       [](const Pen& d) {
         d.line(12, 4, 12, 14.5);
         d.dot(12, 19.5, d.s * 0.75);
       }},
      {"arrow.clockwise",
       [](const Pen& d) {
         QPainterPath arc;
         arc.arcMoveTo(QRectF(4, 4, 16, 16), 60);
         // The positive sweep runs counter-clockwise and ends at three o'clock. The arrowhead sits
         // at the arc's start, about (16, 5.1), and so points clockwise.
         arc.arcTo(QRectF(4, 4, 16, 16), 60, 300);
         d.stroke(arc);
         d.polyline({{15.2, 3.2}, {16.2, 5.1}, {14, 6.6}});
       }},
      {"trash",
       [](const Pen& d) {
         d.line(4, 6.5, 20, 6.5);
         d.polyline({{9, 6.5}, {9.5, 3.5}, {14.5, 3.5}, {15, 6.5}});
         QPainterPath can;
         // The top is left open because the lid's line at 6.5 closes it.
         can.moveTo(6, 6.5);
         can.lineTo(7.2, 20.5);
         can.lineTo(16.8, 20.5);
         can.lineTo(18, 6.5);
         d.stroke(can);
         d.line(10.2, 10, 10.4, 17);
         d.line(13.8, 10, 13.6, 17);
       }},
      {"clock.fill",
       [](const Pen& d) {
         QPainterPath face;
         face.addEllipse(QPointF(12, 12), 10, 10);
         QPainterPath hands;
         hands.moveTo(12, 6);
         hands.lineTo(12, 12);
         hands.lineTo(16, 14.5);
         QPainterPathStroker stroker;
         stroker.setWidth(d.s);
         stroker.setCapStyle(Qt::RoundCap);
         stroker.setJoinStyle(Qt::RoundJoin);
         d.fill(face.subtracted(stroker.createStroke(hands)));
       }},
      {"wrench.and.screwdriver.fill",
       [](const Pen& d) {
         // Screwdriver: handle at the lower left, shaft to the upper right.
         QPainterPath handle;
         // The handle is laid out along the x axis round its own origin, then turned and moved
         // into place. Its origin and both ends of the shaft satisfy x + y = 24, the diagonal they
         // share; a moved point has to keep that sum for the parts to line up.
         handle.addRoundedRect(QRectF(-2, -1.9, 7.5, 3.8), 1.4, 1.4);
         QTransform t;
         t.translate(5.2, 18.8);
         t.rotate(-45);
         d.fill(t.map(handle));
         d.line(9.5, 14.5, 17.5, 6.5);
         // Wrench: an open jaw at the upper left, the handle down to the right.
         QPainterPath jaw;
         jaw.addEllipse(QPointF(6.8, 6.8), 4.2, 4.2);
         QPainterPath notch;
         notch.addRect(QRectF(5.6, 1.5, 2.4, 5.5));
         QTransform n;
         // Moving to the jaw's centre, turning and moving back rotates the notch about that centre
         // instead of the grid's corner. The slot, drawn pointing up, then opens to the upper
         // left.
         n.translate(6.8, 6.8);
         n.rotate(-45);
         n.translate(-6.8, -6.8);
         d.fill(jaw.subtracted(n.map(notch)));
         QPainterPathStroker stroker;
         // The bar is thicker than stroke() would draw it, 2.55 at a stroke of 1.7, so its outline
         // is made here and filled. Its end at (9, 9) lies inside the jaw, which joins the two.
         stroker.setWidth(d.s * 1.5);
         stroker.setCapStyle(Qt::RoundCap);
         QPainterPath bar;
         bar.moveTo(9, 9);
         bar.lineTo(19, 19);
         d.fill(stroker.createStroke(bar));
       }},
      {"sparkle",
       [](const Pen& d) {
         d.fill(sparkle(10.5, 13.5, 8.5));
         d.fill(sparkle(18.5, 5.5, 3.2));
       }},
      {"hand.thumbsup", [](const Pen& d) { d.stroke(thumbPath()); }},
      {"hand.thumbsdown", [](const Pen& d) { d.stroke(QTransform(1, 0, 0, -1, 0, 24).map(thumbPath())); }},
      {"arrow.up.right",
       [](const Pen& d) {
         d.line(6, 18, 18, 6);
         d.polyline({{9, 6}, {18, 6}, {18, 15}});
       }},
      {"arrow.down.right",
       [](const Pen& d) {
         d.line(6, 6, 18, 18);
         d.polyline({{18, 9}, {18, 18}, {9, 18}});
       }},
      {"arrow.turn.down.right",
       [](const Pen& d) {
         QPainterPath bend;
         bend.moveTo(5, 4);
         bend.lineTo(5, 11);
         bend.quadTo(5, 16, 10, 16);
         bend.lineTo(19.5, 16);
         d.stroke(bend);
         d.polyline({{15, 11.5}, {19.5, 16}, {15, 20.5}});
       }},
      {"minus", [](const Pen& d) { d.line(4.5, 12, 19.5, 12); }},
      {"plus",
       [](const Pen& d) {
         d.line(4.5, 12, 19.5, 12);
         d.line(12, 4.5, 12, 19.5);
       }},
  };
  return t;
}

// Tested from the heaviest down, so the first match wins: a weight above Bold gets 2.5, and one
// below Medium, light faces included, gets 1.7.
qreal strokeFor(QFont::Weight weight) {
  if (weight >= QFont::Bold) return 2.5;
  if (weight >= QFont::DemiBold) return 2.15;
  if (weight >= QFont::Medium) return 1.9;
  return 1.7;
}

}  // namespace

namespace Icons {

// Tells beforehand whether paint() would draw the symbol itself or the square that stands for an
// unknown name.
bool known(const QString& name) { return table().count(name) != 0; }

// Rounded to a whole number, so the int conversions in IconView lose nothing: 13 gives 15.6 and
// then 16.
qreal boxFor(qreal size) { return std::round(size * 1.2); }

void paint(QPainter& p, const QString& name, const QRectF& box, const QColor& color, QFont::Weight weight) {
  // The scale, the offset and the render hint are undone by the restore() at the end, so the
  // caller can go on drawing; a return added in between would have to restore too.
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  // The shorter side decides, so a symbol is never stretched. In a box of 30 x 20 at the origin
  // the side is 20, the offset (5, 0) and the scale 0.833, which makes a 1.7 stroke about 1.4
  // wide.
  const qreal side = std::min(box.width(), box.height());
  // The move has to come before the scale, because the offset is in the caller's units and not in
  // grid units.
  p.translate(box.center().x() - side / 2, box.center().y() - side / 2);
  p.scale(side / 24.0, side / 24.0);
  Pen pen{p, color, strokeFor(weight)};
  auto it = table().find(name);
  if (it != table().end()) {
    it->second(pen);
  } else {
    pen.stroke(rounded(5, 5, 14, 14, 2));
  }
  p.restore();
}

}  // namespace Icons

IconView::IconView(QString name, qreal size, QColor color, QFont::Weight weight, QWidget* parent)
    : QWidget(parent), name_(std::move(name)), size_(size), color_(color), weight_(weight) {
  // Clicks and hovering go to the widget beneath, so an icon laid over a button does not take its
  // presses.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  const int side = int(Icons::boxFor(size_));
  // Set once here, as size and weight have no setter; a new name or colour never changes the space
  // the icon takes in a layout.
  setFixedSize(side, side);
}

void IconView::setName(const QString& name) {
  // The same name again costs no repaint. The name is not checked here; one the table lacks shows
  // as the square.
  if (name_ == name) return;
  name_ = name;
  update();
}

void IconView::setColor(const QColor& color) {
  if (color_ == color) return;
  color_ = color;
  update();
}

// Positive degrees turn clockwise, as with QPainter::rotate. The angle is kept as given, without
// wrapping at 360, and each call asks for a repaint.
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
  // A QRectF gives the exact centre: 7.5 for a side of 15, where the integer rectangle would give
  // 7 and the symbol would wobble as it turns.
  const QRectF r = rect();
  if (rotation_ != 0) {
    // Moves the origin to the centre, turns, and moves it back, so the symbol spins in place. The
    // widget does not grow with the turn, and what reaches past its edges is clipped.
    p.translate(r.center());
    p.rotate(rotation_);
    p.translate(-r.center());
  }
  Icons::paint(p, name_, r, color_, weight_);
}

}  // namespace app
