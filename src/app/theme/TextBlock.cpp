/*
 * Keeps a cleaned, length-limited text and lays it out afresh for every size query and every
 * paint; no layout is stored. Line breaks, elision and height are decided in layOut(), so the
 * height a parent layout is told matches what gets painted. A laid line that carries its own text
 * is drawn as plain text in the block's colour, while one without it is drawn by the QTextLayout,
 * with the runs' formats.
 */
#include "app/theme/TextBlock.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>
#include <cmath>

#include "app/theme/LabControls.h"

namespace app {

namespace {

QString held(const QString& raw) {
  // Cleaning a text of megabytes would be as slow as laying it out: only a
  // part a few times the kept length is cleaned.
  constexpr qsizetype kCleaned = 4 * TextBlock::kLongestText;
  // Remembered because a raw text over 80000 units has lost its tail even if cleaning leaves 20000
  // or fewer; the ellipsis must then still be added.
  const bool longer = raw.size() > kCleaned;
  const QString text = shownText(longer ? raw.left(kCleaned) : raw);
  if (text.size() <= TextBlock::kLongestText) return longer ? text + QChar(0x2026) : text;
  qsizetype cut = TextBlock::kLongestText;
  // A low surrogate at the cut has its high half just before it, so stepping back drops the whole
  // pair and keeps 19999 units.
  if (text.at(cut).isLowSurrogate()) --cut;  // never half a character
  return text.left(cut) + QChar(0x2026);
}

}  // namespace

TextBlock::TextBlock(const QString& text, const QFont& font, const QColor& color, QWidget* parent)
    : QWidget(parent), text_(held(text)), font_(font), color_(color) {
  setFont(font);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  // Clicks and hovers go to the widget behind, so a block placed on a button or card does not
  // block it.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  // Painted text: a screen reader reads it through the accessible name.
  setAccessibleName(text_);
}

void TextBlock::setText(const QString& text) {
  runs_.clear();
  const QString kept = held(text);
  if (kept == text_) return;
  text_ = kept;
  setAccessibleName(text_);
  updateGeometry();
  update();
}

void TextBlock::setRuns(std::vector<Run> runs) {
  runs_ = std::move(runs);
  // prepare() derives each run's position from these lengths, so the runs must be cleaned before
  // they are joined.
  for (auto& r : runs_) r.text = shownText(r.text);
  QString whole;
  for (const auto& r : runs_) whole += r.text;
  text_ = held(whole);
  setAccessibleName(text_);
  updateGeometry();
  update();
}

void TextBlock::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  update();
}

void TextBlock::setLineSpacing(qreal extra) {
  lineSpacing_ = extra;
  updateGeometry();
}

void TextBlock::setAlignment(Qt::Alignment alignment) {
  alignment_ = alignment;
  update();
}

void TextBlock::setMaxLines(int lines) {
  maxLines_ = lines;
  updateGeometry();
}

void TextBlock::setWrapping(bool wrap) {
  wrap_ = wrap;
  QSizePolicy policy = sizePolicy();
  policy.setHeightForWidth(wrap);
  // Ignored lets the parent layout give the block any width, whatever its size hint; layOut() then
  // elides the text to fit.
  if (!wrap) policy.setHorizontalPolicy(QSizePolicy::Ignored);
  setSizePolicy(policy);
  updateGeometry();
}

void TextBlock::setElideMode(Qt::TextElideMode mode) {
  elide_ = mode;
  update();
}

void TextBlock::setMaxTextWidth(int width) {
  maxTextWidth_ = width;
  updateGeometry();
  update();
}

// At least 1, so a widget that has no width yet can still be laid out.
int TextBlock::textWidth() const { return std::min(std::max(width(), 1), maxTextWidth_); }

// Places the capped block within a wider widget: at width 900 with a cap of 620 the spare 280
// gives a left edge of 140 when centred and 280 when right-aligned.
qreal TextBlock::blockLeft() const {
  const int spare = std::max(0, width() - textWidth());
  if (alignment_ & Qt::AlignHCenter) return spare / 2.0;
  if (alignment_ & Qt::AlignRight) return spare;
  return 0;
}

void TextBlock::changeEvent(QEvent* e) {
  if (e->type() == QEvent::FontChange) {
    // Measuring and painting use font_, so it has to follow the widget's font, including a change
    // inherited from a parent.
    font_ = font();
    updateGeometry();
  }
  QWidget::changeEvent(e);
}

void TextBlock::prepare(QTextLayout& layout) const {
  layout.setFont(font_);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  if (!runs_.empty()) {
    QList<QTextLayout::FormatRange> formats;
    int at = 0;
    for (const auto& r : runs_) {
      if (at >= text_.size()) break;
      QTextLayout::FormatRange range;
      range.start = at;
      // held() may have cut the text, so runs are clipped to it. Runs of 15000 and 10000 leave
      // 20001 units with the ellipsis; the second run then covers 5001, and the ellipsis takes its
      // format.
      range.length = int(std::min<qsizetype>(r.text.size(), text_.size() - at));
      range.format.setForeground(r.color);
      if (r.bold) range.format.setFontWeight(QFont::Bold);
      formats.append(range);
      at += range.length;
    }
    layout.setFormats(formats);
  }
}

// Fills the caller's `layout`, which must stay alive for drawing whole lines; the size queries
// discard it. The replacement of line feeds is one unit for one, so positions in the layout are
// also positions in text_.
TextBlock::Laid TextBlock::layOut(qreal width, QTextLayout& layout) const {
  Laid out;
  QString display = text_;
  // Hard line breaks stay line breaks; QTextLayout wants U+2028 for them.
  display.replace(QLatin1Char('\n'), QChar::LineSeparator);
  layout.setText(display);
  prepare(layout);
  const QFontMetricsF fm(font_);
  // One-line mode never starts the layout, which so has no lines; the result is a single plain
  // line in which runs have no effect.
  if (!wrap_) {
    Line line;
    QString flat = text_;
    flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
    line.text = fm.elidedText(flat, elide_, width);
    line.width = fm.horizontalAdvance(line.text);
    out.lines.push_back(line);
    out.height = std::ceil(fm.height());
    return out;
  }
  layout.beginLayout();
  qreal y = 0;
  bool elidedEnd = false;
  for (;;) {
    QTextLine tl = layout.createLine();
    if (!tl.isValid()) break;
    tl.setLineWidth(width);
    tl.setPosition(QPointF(0, y));
    Line line;
    line.start = tl.textStart();
    line.length = tl.textLength();
    line.y = y;
    line.width = tl.naturalTextWidth();
    const bool last = maxLines_ > 0 && int(out.lines.size()) + 1 == maxLines_;
    // Elision happens only if text remains after the last permitted line. The whole rest is
    // elided, not just this line, since the line alone would fit and show no ellipsis.
    if (last && line.start + line.length < display.size()) {
      QString rest = text_.mid(line.start);
      rest.replace(QLatin1Char('\n'), QLatin1Char(' '));
      line.text = fm.elidedText(rest, Qt::ElideRight, width);
      line.width = fm.horizontalAdvance(line.text);
      out.lines.push_back(line);
      y += tl.height();
      elidedEnd = true;
      break;
    }
    out.lines.push_back(line);
    y += tl.height() + lineSpacing_;
  }
  layout.endLayout();
  // Spacing belongs between lines only. Three lines of 16 with spacing 3 add up to 57, less 3 is
  // 54; an elided last line never added its spacing.
  if (!out.lines.empty() && !elidedEnd) y -= lineSpacing_;
  out.height = std::ceil(std::max<qreal>(y, 0));
  return out;
}

qreal TextBlock::naturalWidth() const {
  QTextLayout layout;
  QString display = text_;
  display.replace(QLatin1Char('\n'), QChar::LineSeparator);
  layout.setText(display);
  prepare(layout);
  layout.beginLayout();
  qreal w = 0;
  for (;;) {
    QTextLine tl = layout.createLine();
    if (!tl.isValid()) break;
    // So wide that in practice only hard breaks end a line, which makes the result the width of
    // the longest one. The extra pixel below keeps rounding from wrapping that line.
    tl.setLineWidth(1e6);
    w = std::max(w, tl.naturalTextWidth());
  }
  layout.endLayout();
  return std::ceil(w) + 1;
}

int TextBlock::heightForWidth(int width) const {
  QTextLayout layout;
  // The same limits as textWidth(), so the height reported for a width is the one painted at that
  // width.
  return int(layOut(std::clamp(width, 1, maxTextWidth_), layout).height);
}

QSize TextBlock::sizeHint() const {
  const int w = std::min<int>(int(naturalWidth()), maxTextWidth_);
  QTextLayout layout;
  return {w, int(layOut(std::max(w, 1), layout).height)};
}

QSize TextBlock::minimumSizeHint() const {
  // A wrapping block can be narrow; its height then comes from
  // heightForWidth, so the minimum asks for one line only.
  const QFontMetricsF fm(font_);
  if (!wrap_) return {0, int(std::ceil(fm.height()))};
  // About twelve average characters, or the text's own width if that is less, so short words are
  // not squeezed.
  const int w = std::min<int>(int(naturalWidth()), int(fm.averageCharWidth() * 12));
  return {w, int(std::ceil(fm.height()))};
}

QString TextBlock::displayedText() const {
  QTextLayout layout;
  const Laid laid = layOut(textWidth(), layout);
  QString out;
  for (const auto& line : laid.lines) {
    if (!out.isEmpty()) out += QLatin1Char('\n');
    // An empty `text` marks a line that was not elided; its characters are then taken from text_
    // by position.
    out += line.text.isEmpty() ? text_.mid(line.start, line.length) : line.text;
  }
  return out;
}

void TextBlock::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setFont(font_);
  p.setPen(color_);
  const qreal blockWidth = textWidth();
  QTextLayout layout;
  const Laid laid = layOut(blockWidth, layout);
  const QFontMetricsF fm(font_);
  // Aligns the line inside the block after blockLeft() has placed the block: a centred line of 500
  // in a block of 620 within 900 starts at 140 + 60 = 200.
  auto lineLeft = [&](qreal lineWidth) {
    qreal x = blockLeft();
    if (alignment_ & Qt::AlignHCenter) x += (blockWidth - lineWidth) / 2;
    else if (alignment_ & Qt::AlignRight) x += blockWidth - lineWidth;
    return x;
  };
  // Elided lines are drawn as plain text; whole lines by the layout, which
  // knows the runs' formats.
  for (const auto& line : laid.lines)
    if (!line.text.isEmpty() || !wrap_) p.drawText(QPointF(lineLeft(line.width), line.y + fm.ascent()), line.text);
  for (int i = 0; i < layout.lineCount(); ++i) {
    // The layout also holds the line that was elided, so indexes match laid.lines; skipping it
    // here avoids drawing it twice.
    if (i >= int(laid.lines.size()) || !laid.lines[size_t(i)].text.isEmpty() || !wrap_) continue;
    QTextLine tl = layout.lineAt(i);
    // The offset's y is 0 because layOut() already gave each line its vertical position.
    tl.draw(&p, QPointF(lineLeft(tl.naturalTextWidth()), 0));
  }
}

}  // namespace app
