#pragma once
// The `Lab` palette, the three font functions and the painting helpers that
// every themed control shares.
#include <QColor>
#include <QFont>
#include <QLinearGradient>
#include <QPainterPath>
#include <QRectF>
#include <optional>

class QPainter;
class QWidget;

namespace app {

// `Color.init(hex:)`: 0xRRGGBB, sRGB, opaque.
QColor colorFromHex(quint32 rgb);
QColor withAlpha(QColor c, qreal opacity);

namespace Lab {

inline const QColor bg = colorFromHex(0xFBFAF7);
inline const QColor bgDeep = colorFromHex(0xF2F0E9);
inline const QColor surface = colorFromHex(0xFFFFFF);
inline const QColor surfaceHi = colorFromHex(0xF2EFE8);
inline const QColor hairline = colorFromHex(0xECE9E1);
inline const QColor ink = colorFromHex(0x15140F);
inline const QColor onAccent = colorFromHex(0xFFFFFF);
inline const QColor textHi = colorFromHex(0x15140F);
inline const QColor textMid = colorFromHex(0x423E36);
inline const QColor textLow = colorFromHex(0x6E685C);
inline const QColor accent = colorFromHex(0xD7472E);
inline const QColor accentHi = colorFromHex(0xC03A24);
inline const QColor accentSoft = colorFromHex(0xFBEDE9);
inline const QColor green = colorFromHex(0x5F7A52);
inline const QColor taupe = colorFromHex(0x8A8276);
// The warm brown of card shadows.
inline const QColor shadow = colorFromHex(0x5A441E);

// `Lab.signal`: accent to accentHi, top-leading to bottom-trailing of `r`.
QLinearGradient signal(const QRectF& r);

// Sizes are given in points as the interface draws them (one point per
// logical pixel). Qt's point sizes follow the screen's logical dpi, so a
// size is converted once here: size x 72 / logical dpi.
qreal pointSize(qreal logicalPixels);

// The default (sans-serif) design, the monospaced design (`Lab.mono`) and
// the serif design (`Lab.display`), at a size in points and a weight.
QFont system(qreal size, QFont::Weight weight = QFont::Normal);
QFont mono(qreal size, QFont::Weight weight);
QFont display(qreal size, QFont::Weight weight);

// Installs the theme's fonts as the application default.
void installFonts();

// `labGlass(in:tint:rim:rimWidth:)` without the content: the shape filled with
// the tint (when given), then with `surface`, then its outline stroked in
// `rim` centred on the edge. The widget's children are the content.
void paintGlass(QPainter& p, const QPainterPath& shape, std::optional<QColor> tint, const QColor& rim,
                qreal rimWidth);

QPainterPath roundedRect(const QRectF& r, qreal radius);

// The ring a control with the keyboard focus shows: two points of `accent`
// just inside `bounds` (the widget's rect), its corners `radius` round, and a
// line of `onAccent` inside that, which is what shows on a face filled with
// the accent. Every control that takes focus paints it last, over its face.
void paintFocusRing(QPainter& p, const QRectF& bounds, qreal radius);

// A blurred drop shadow under `w` (a graphics effect).
void addShadow(QWidget* w, const QColor& color, qreal opacity, qreal blurRadius, qreal dx, qreal dy);

}  // namespace Lab
}  // namespace app
