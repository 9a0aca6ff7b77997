/*
 * Builds the whole welcome page once, in the constructor, as a tree of widgets inside one scroll
 * area. The free helpers return widgets without a parent, and the layouts they are added to take
 * them over. The member functions make one band of the page apiece, and the constructor stacks
 * them from top to bottom. Nothing is read from the wizard, so the page needs no refresh. Control
 * leaves it in two places: the capsule in the top bar raises the wizard's flag for the models
 * sheet, and the button at the foot sets the step and then marks the wizard started.
 */
#include "app/shell/WelcomeView.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/theme/Icons.h"
#include "app/theme/Lab.h"
#include "app/theme/PaintedBox.h"
#include "app/theme/TextBlock.h"
#include "app/shell/WizardModel.h"

namespace app {

namespace {

// Used twice, and both uses must agree: steps() adds it as a margin under the cards, and the
// constructor takes it off the gap that follows. The visible gap stays 24: 16 of margin and 8 of
// spacing. A value above 24 would make that spacing negative.
constexpr int kCardShadowRoom = 16;

// The top bar's "Trained models" capsule: a plain button, no press effect.
class CapsuleButton : public QAbstractButton {
 public:
  CapsuleButton(const QString& icon, const QString& title, QWidget* parent = nullptr)
      : QAbstractButton(parent), icon_(icon) {
    // The title is kept as the button's text, so sizeHint() measures the same string that
    // paintEvent() draws.
    setText(title);
    setObjectName(title);
    setAccessibleName(title);
    setCursor(Qt::PointingHandCursor);
    // Fixed both ways, the layout keeps the button at its sizeHint(), which the fixed offsets in
    // paintEvent() count on.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }
  // Width is 11 of padding on both sides, the icon box, a gap of 7 and the text; height is the
  // taller of icon and text plus 14. Rounding up keeps a fraction from cutting the last letter: an
  // icon box of 15 and a text of 90.3 give 134.3, so 135.
  QSize sizeHint() const override {
    const QFontMetricsF fm(font12());
    const qreal icon = Icons::boxFor(12.5);
    return QSizeF(std::ceil(icon + 7 + fm.horizontalAdvance(text()) + 22), std::ceil(std::max(icon, fm.height()) + 14))
        .toSize();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A pen 1 wide is centred on its path, so without the half-pixel inset the outer half of the
    // outline would fall outside the widget and be cut off.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QPainterPath capsule = Lab::roundedRect(r, r.height() / 2);
    p.fillPath(capsule, Lab::accentSoft);
    p.strokePath(capsule, QPen(withAlpha(Lab::accent, 0.25), 1));
    const qreal icon = Icons::boxFor(12.5);
    // The 11 here and the 7 in the text position below are the paddings counted in sizeHint();
    // change them together.
    Icons::paint(p, icon_, QRectF(11, r.center().y() - icon / 2, icon, icon), Lab::accentHi, QFont::DemiBold);
    const QFont f = font12();
    const QFontMetricsF fm(f);
    p.setFont(f);
    p.setPen(Lab::accentHi);
    // drawText() at a point takes the baseline, not the top. Half the font height above the centre
    // is the top of the line, and the ascent leads down to the baseline: centre 18, height 16 and
    // ascent 12 give 18 - 8 + 12 = 22.
    p.drawText(QPointF(11 + icon + 7, r.center().y() - fm.height() / 2 + fm.ascent()), text());
    // This paintEvent() replaces the style's drawing altogether, so keyboard focus would not show
    // unless the ring were painted here.
    if (hasFocus()) Lab::paintFocusRing(p, QRectF(rect()), r.height() / 2);
  }

 private:
  // Measuring and painting share this font; if they differed, the text could outgrow the width
  // asked for.
  static QFont font12() { return Lab::system(12.5, QFont::DemiBold); }
  QString icon_;
};

// The colour is captured by value because the painter runs long after this call has returned. A
// radius of half the height rounds the ends fully: 2 for a bar 4 high.
QWidget* bar(qreal w, qreal h, QColor color) {
  auto* b = new PaintedBox([color](QPainter& p, const QRectF& r) {
    p.fillPath(Lab::roundedRect(r, r.height() / 2), color);
  });
  b->setFixedSize(int(w), int(h));
  return b;
}

// Sets no size of its own: the caller installs a layout on the box, and its margins and contents
// decide the size.
PaintedBox* chipBox() {
  return new PaintedBox([](QPainter& p, const QRectF& r) {
    const QPainterPath shape = Lab::roundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 9);
    p.fillPath(shape, Lab::bgDeep);
    p.strokePath(shape, QPen(Lab::hairline, 1));
  });
}

// A small picture of an example turning into an answer; it shows no data.
QWidget* trainingChip() {
  auto* chip = new QWidget;
  chip->setObjectName(QStringLiteral("trainingChip"));
  auto* column = new QVBoxLayout(chip);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(5);
  for (int i = 0; i < 2; ++i) {
    auto* row = chipBox();
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(10, 8, 10, 8);
    h->setSpacing(8);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(4);
    lines->addWidget(bar(52, 4, withAlpha(Lab::textLow, 0.22)));
    lines->addWidget(bar(34, 4, withAlpha(Lab::textLow, 0.14)));
    h->addLayout(lines);
    h->addWidget(plainLabel(QStringLiteral("\u2192"), Lab::system(11), Lab::accent));
    h->addWidget(bar(42, 5, withAlpha(Lab::ink, 0.26)));
    // Takes up the spare width, so the fixed-size bars stay together at the left of a wide card.
    h->addStretch(1);
    column->addWidget(row);
  }
  return chip;
}

// The two code lines are fixed sample text, not taken from the wizard's package name or contract.
QWidget* importChip() {
  auto* chip = chipBox();
  chip->setObjectName(QStringLiteral("importChip"));
  auto* column = new QVBoxLayout(chip);
  column->setContentsMargins(11, 10, 11, 10);
  column->setSpacing(3);
  const QFont code = Lab::mono(10.5, QFont::Medium);
  column->addWidget(new TextBlock(QStringLiteral("import ReceiptExtractor"), code, Lab::accentHi));
  column->addWidget(new TextBlock(QStringLiteral("let receipt = try model.extract(text)"), code, Lab::textMid));
  return chip;
}

// `extra` may be null; otherwise the card's layout takes it over and shows it below the body text.
QWidget* stepCard(const QString& num, const QString& icon, const QString& title, const QString& body,
                  QWidget* extra) {
  auto* card = new PaintedBox([](QPainter& p, const QRectF& r) {
    Lab::paintGlass(p, Lab::roundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 16), std::nullopt, Lab::hairline, 1);
  });
  card->setObjectName(QStringLiteral("stepCard.") + num);
  // Ignored leaves the text's own width out of the sharing, so the three cards, all with stretch 1
  // in steps(), come out equally wide. In a column of 940, the two arrows take 84 and the cards
  // get about 285 apiece. Maximum keeps a card from growing taller than its contents ask.
  card->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Maximum);
  Lab::addShadow(card, Lab::shadow, 0.1, 12, 0, 5);
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(17, 17, 17, 17);
  column->setSpacing(0);
  auto* header = new QHBoxLayout;
  header->setSpacing(8);
  auto* badge = new PaintedBox([num](QPainter& p, const QRectF& r) {
    const QRectF c = r.adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath circle;
    circle.addEllipse(c);
    p.fillPath(circle, Lab::accentSoft);
    p.strokePath(circle, QPen(withAlpha(Lab::accent, 0.25), 1));
    p.setFont(Lab::system(11, QFont::Bold));
    p.setPen(Lab::accentHi);
    p.drawText(r, Qt::AlignCenter, num);
  });
  badge->setFixedSize(20, 20);
  // The number is painted, so a screen reader reads it from the name.
  badge->setObjectName(QStringLiteral("stepCard.") + num + QStringLiteral(".number"));
  badge->setAccessibleName(num);
  header->addWidget(badge);
  header->addStretch(1);
  header->addWidget(new IconView(icon, 17, Lab::accentHi));
  column->addLayout(header);
  column->addSpacing(13);
  column->addWidget(new TextBlock(title, Lab::display(16, QFont::DemiBold), Lab::ink));
  column->addSpacing(5);
  auto* bodyText = new TextBlock(body, Lab::system(12.5), Lab::textLow);
  bodyText->setLineSpacing(3);
  column->addWidget(bodyText);
  // The gap belongs to the extra: a card without one ends at its body text, with no empty strip
  // below.
  if (extra) {
    column->addSpacing(12);
    column->addWidget(extra);
  }
  return card;
}

// The arrow is placed 58 down from the top rather than centred, because the cards are aligned at
// their tops and may differ in height. The stretch below it absorbs the rest of the row.
QWidget* stepArrow() {
  auto* slot = new QWidget;
  slot->setFixedWidth(42);
  auto* column = new QVBoxLayout(slot);
  column->setContentsMargins(0, 58, 0, 0);
  column->addWidget(new IconView(QStringLiteral("arrow.right"), 14, Lab::accent, QFont::Bold), 0, Qt::AlignHCenter);
  column->addStretch(1);
  return slot;
}

}  // namespace

// The wizard is held by reference and used by the click handlers, so it must outlive the page.
WelcomeView::WelcomeView(WizardModel& wizard, QWidget* parent) : LabBackground(parent), wizard_(wizard) {
  setObjectName(QStringLiteral("welcome"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea;
  scroll_->setFrameShape(QFrame::NoFrame);
  // The page is no Tab stop of its own: its controls are, and each brings
  // itself into view as it takes the focus.
  scroll_->setFocusPolicy(Qt::NoFocus);
  // Lets the page follow the viewport's width; otherwise it would keep its own size and the column
  // could not adapt to the window.
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->viewport()->setAutoFillBackground(false);
  outer->addWidget(scroll_);

  auto* page = new QWidget;
  page->setAutoFillBackground(false);
  auto* centring = new QHBoxLayout(page);
  centring->setContentsMargins(44, 30, 44, 30);
  centring->setSpacing(0);
  column_ = new QWidget;
  column_->setObjectName(QStringLiteral("welcome.column"));
  column_->setMaximumWidth(940);
  column_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // The column has the only stretch factor, so it takes the width first, up to its maximum of 940;
  // the two side spacers then share what is left. A page 1200 wide has 1112 inside its margins,
  // which leaves 86 on either side.
  centring->addStretch(0);
  centring->addWidget(column_, 1);
  centring->addStretch(0);
  auto* stack = new QVBoxLayout(column_);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);
  stack->addWidget(topBar());
  stack->addSpacing(26);
  stack->addWidget(headline());
  stack->addSpacing(40);
  stack->addWidget(steps());
  stack->addSpacing(24 - kCardShadowRoom);
  stack->addWidget(generalizer());
  stack->addSpacing(24);
  stack->addWidget(cta());
  // In a window taller than the contents, the spare height gathers here instead of spreading the
  // bands apart.
  stack->addStretch(1);
  // Comes last because QScrollArea needs the page's layout in place before it is given the page.
  // The scroll area owns the page from here on.
  scroll_->setWidget(page);
}

QWidget* WelcomeView::topBar() {
  auto* bar = new QWidget;
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  auto* brand = new QHBoxLayout;
  brand->setSpacing(11);
  brand->addWidget(new SealMark(30, 8));
  brand->addWidget(plainLabel(QStringLiteral("Corvane"), Lab::display(20, QFont::DemiBold), Lab::ink));
  row->addLayout(brand);
  row->addStretch(1);
  auto* models = new CapsuleButton(QStringLiteral("square.stack.3d.up.fill"), QStringLiteral("Trained models"));
  // The click just sets a flag on the wizard, and the setter signals nothing if the flag is
  // already up. With `this` as context, the connection ends with the page.
  connect(models, &QAbstractButton::clicked, this, [this] { wizard_.setShowingModels(true); });
  row->addWidget(models);
  row->addWidget(new LabLabel(QStringLiteral("On-device \u00B7 this machine")));
  return bar;
}

QWidget* WelcomeView::headline() {
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  column->addWidget(new LabLabel(QStringLiteral("For Swift developers"), Lab::accent), 0, Qt::AlignHCenter);
  auto* title = new TextBlock(QStringLiteral("Add intelligence to your apps."), Lab::display(38, QFont::DemiBold),
                              Lab::ink);
  title->setAlignment(Qt::AlignHCenter);
  column->addWidget(title);
  auto* lead = new TextBlock(QStringLiteral("A small model that does your task \u2014 trained on this computer, shipped as a "
                                            "Swift package that runs on your user's device. No API key, no network "
                                            "call, no per-token bill."),
                             Lab::system(14.5), Lab::textMid);
  lead->setAlignment(Qt::AlignHCenter);
  lead->setLineSpacing(3);
  // Narrower than the column, so the lead wraps into short lines under the title even in a wide
  // window.
  lead->setMaxTextWidth(540);
  column->addWidget(lead);
  return box;
}

QWidget* WelcomeView::steps() {
  auto* row = new QWidget;
  row->setObjectName(QStringLiteral("welcome.steps"));
  auto* h = new QHBoxLayout(row);
  // Room below the cards for their shadows, taken from the gap that follows.
  h->setContentsMargins(0, 0, 0, kCardShadowRoom);
  h->setSpacing(0);
  // Top alignment lets a card keep its own height: this one has no extra and would otherwise be
  // stretched to match its neighbours.
  h->addWidget(stepCard(QStringLiteral("1"), QStringLiteral("cpu"), QStringLiteral("We load a model"),
                        QStringLiteral("Pick a small open model from this computer's models folder. We get it "
                                       "running here \u2014 nothing to configure."),
                        nullptr),
               1, Qt::AlignTop);
  h->addWidget(stepArrow());
  h->addWidget(stepCard(QStringLiteral("2"), QStringLiteral("wand.and.stars"), QStringLiteral("We help you train it"),
                        QStringLiteral("Show it your examples. It learns your task \u2014 your fields, your "
                                       "vocabulary, your format."),
                        trainingChip()),
               1, Qt::AlignTop);
  h->addWidget(stepArrow());
  h->addWidget(stepCard(QStringLiteral("3"), QStringLiteral("shippingbox"), QStringLiteral("You get a Swift package"),
                        QStringLiteral("Import it and call it. The model, the adapter and a typed API ship inside "
                                       "your app."),
                        importChip()),
               1, Qt::AlignTop);
  return row;
}

QWidget* WelcomeView::generalizer() {
  auto* text = new TextBlock(QString(), Lab::system(12), Lab::textLow);
  text->setObjectName(QStringLiteral("welcome.generalizer"));
  // The runs supply the whole text, so the block is created empty. Spaces and commas are part of
  // the runs, and a new example needs its own separator run.
  text->setRuns({{QStringLiteral("Whatever your app needs it to do \u2014 "), Lab::textLow},
                 {QStringLiteral("receipts \u2192 fields"), Lab::textMid, true},
                 {QStringLiteral(", "), Lab::textLow},
                 {QStringLiteral("emails \u2192 tasks"), Lab::textMid, true},
                 {QStringLiteral(", "), Lab::textLow},
                 {QStringLiteral("notes \u2192 calendar"), Lab::textMid, true},
                 {QStringLiteral(", "), Lab::textLow},
                 {QStringLiteral("speech \u2192 actions"), Lab::textMid, true},
                 {QStringLiteral("."), Lab::textLow}});
  text->setAlignment(Qt::AlignHCenter);
  text->setMaxTextWidth(560);
  return text;
}

QWidget* WelcomeView::cta() {
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(hairlineRule());
  column->addSpacing(20);
  auto* row = new QHBoxLayout;
  row->setSpacing(13);
  auto* start = new GlowButton(QStringLiteral("Add intelligence to my app"), QStringLiteral("wand.and.stars"), true,
                               false, std::nullopt, [this] {
                                 // The step is set before the wizard is marked started, so
                                 // whatever reacts to startedChanged already finds the goal step.
                                 // restart() clears the started flag but leaves the step alone, so
                                 // in the other order a second start could briefly show the step
                                 // left behind earlier.
                                 wizard_.setStep(Step::goal);
                                 wizard_.setStarted(true);
                               });
  row->addWidget(start);
  row->addStretch(1);
  column->addLayout(row);
  return box;
}

}  // namespace app
