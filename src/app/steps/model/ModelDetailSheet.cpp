/*
 * Shows one model in a dialog: its status, its description and figures, and a button to use it
 * once its weights are on disk. The constructor stacks a fixed header, a scrolling body and a
 * fixed footer, all drawn from the entry the sheet was given by value, so an open sheet does not
 * follow later changes to the caller's entry. The status tag and the notes in the body rest on the
 * same tests of that entry. The user's choice leaves through the callback handed to the
 * constructor, and the sheet returns no model itself.
 */
#include "app/steps/model/ModelDetailSheet.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLocale>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>
#include <cmath>

#include "app/theme/SheetLook.h"
#include "app/theme/Icons.h"
#include "app/theme/Lab.h"
#include "app/theme/LabControls.h"
#include "app/theme/PaintedBox.h"
#include "app/theme/RingedScrollArea.h"
#include "app/theme/StepWidgets.h"
#include "app/theme/TextBlock.h"

namespace app {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Takes the flag and the text from the entry while it is constructed and keeps no reference to it,
// so the entry may go away afterwards. The tag therefore does not change when the entry does; a
// new status needs a new tag.
class StatusTag : public QWidget {
 public:
  StatusTag(const engine::ModelEntry& model, qreal opacity) : ready_(model.readyOnDisk()), opacity_(opacity) {
    setObjectName(QStringLiteral("model.status"));
    text_ = ModelDetailSheet::statusText(model);
    // The accessible name keeps its normal case, while the capitals exist only in what is painted.
    setAccessibleName(text_);
    font_ = Lab::mono(10, QFont::DemiBold);
    font_.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }
  // Measuring and painting both go through this function. If only one of them used capitals, the
  // text would not fit the capsule.
  QString shownText() const { return text_.toUpper(); }
  QSize sizeHint() const override {
    const QFontMetricsF fm(font_);
    // Leaves 9 on the left and right and 4 above and below. Rounding up keeps the last letter from
    // being cut: a text 61.3 wide gives 79.3 and so a width of 80.
    return QSizeF(std::ceil(fm.horizontalAdvance(shownText()) + 18), std::ceil(fm.height() + 8)).toSize();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Set before anything is drawn, so capsule and text fade together.
    p.setOpacity(opacity_);
    const QRectF r = QRectF(rect());
    QPainterPath capsule;
    // A radius of half the height makes both ends half circles: a tag 20 high gets a radius of 10.
    capsule.addRoundedRect(r, r.height() / 2, r.height() / 2);
    p.fillPath(capsule, ready_ ? withAlpha(Lab::green, 0.14) : Lab::surfaceHi);
    p.setFont(font_);
    p.setPen(ready_ ? Lab::green : Lab::taupe);
    p.drawText(r, Qt::AlignCenter, shownText());
  }

 private:
  bool ready_;
  qreal opacity_;
  QString text_;
  QFont font_;
};

QFont headingFont() {
  QFont f = Lab::mono(10, QFont::Medium);
  f.setLetterSpacing(QFont::AbsoluteSpacing, 1.6);
  return f;
}

// The preferred size policy lets a layout make the block wider or narrower than its hint, so the
// text wraps to the column it stands in.
TextBlock* wrapped(const QString& text, const QFont& font, const QColor& color) {
  auto* t = new TextBlock(text, font, color);
  t->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  return t;
}

// An availability note: icon, title and body on a soft card.
QWidget* note(const QString& icon, const QColor& tint, const QString& title, const QString& body,
              const QString& name) {
  auto* box = new PaintedBox([](QPainter& p, const QRectF& r) {
    // The half-pixel inset keeps the hairline, which is centred on the path, inside the widget.
    const QPainterPath shape = Lab::roundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 12);
    p.fillPath(shape, Lab::surfaceHi);
    p.strokePath(shape, QPen(Lab::hairline, 1));
  });
  box->setObjectName(name);
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(12, 12, 12, 12);
  row->setSpacing(9);
  row->addWidget(new IconView(icon, 14, tint), 0, Qt::AlignTop);
  auto* column = new QVBoxLayout;
  column->setSpacing(3);
  auto* titleText = wrapped(title, Lab::system(12.5, QFont::DemiBold), Lab::ink);
  // The names of title and body are made from the card's own, such as
  // "modelDetail.incomplete.title", so each can be found on its own even though the notes share
  // this code.
  titleText->setObjectName(name + QStringLiteral(".title"));
  column->addWidget(titleText);
  auto* bodyText = wrapped(body, Lab::system(11.5), Lab::textLow);
  bodyText->setObjectName(name + QStringLiteral(".body"));
  column->addWidget(bodyText);
  row->addLayout(column, 1);
  return box;
}

// A heading with one row for each item, in the order given. An empty list would leave the heading
// standing alone, so content() calls this only when there are items.
QWidget* bullets(const QString& title, const std::vector<std::string>& items, const QString& icon,
                 const QColor& tint, const QString& name) {
  auto* w = new QWidget;
  w->setObjectName(name);
  auto* column = new QVBoxLayout(w);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(9);
  column->addWidget(plainLabel(title.toUpper(), headingFont(), Lab::taupe));
  auto* list = new QVBoxLayout;
  list->setSpacing(7);
  for (const auto& item : items) {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    // Painting happens after this function has returned, so the lambda copies the icon name and
    // the colour instead of holding references to the arguments.
    auto* mark = new PaintedBox([icon, tint](QPainter& p, const QRectF& r) {
      p.setPen(Qt::NoPen);
      p.setBrush(withAlpha(tint, 0.14));
      p.drawEllipse(r);
      // Centres the icon on the disc by stepping back half its side from the middle: in the disc
      // of 16, a side of 12 would start at 8 - 6 = 2.
      const qreal side = Icons::boxFor(9);
      Icons::paint(p, icon, QRectF(r.center().x() - side / 2, r.center().y() - side / 2, side, side), tint,
                   QFont::Bold);
    });
    mark->setFixedSize(16, 16);
    // The mark is aligned to the top so that it stays beside the first line of an item that wraps.
    row->addWidget(mark, 0, Qt::AlignTop);
    auto* text = wrapped(q(item), Lab::system(12.5), Lab::textMid);
    text->setObjectName(name + QStringLiteral(".item"));
    row->addWidget(text, 1);
    list->addLayout(row);
  }
  column->addLayout(list);
  return w;
}

}  // namespace

QWidget* modelStatusTag(const engine::ModelEntry& model, qreal opacity) { return new StatusTag(model, opacity); }

// An unsupported model does not count as incomplete, whatever its status says, because completing
// the folder would not make it usable. This agrees with content(), which tests for support first.
bool ModelDetailSheet::incomplete(const engine::ModelEntry& m) { return m.supported && m.status == "incomplete"; }

QString ModelDetailSheet::statusText(const engine::ModelEntry& m) {
  // Being ready wins over the other tests. What is neither ready nor incomplete reads "Coming
  // soon", and that takes in unsupported models too.
  if (m.readyOnDisk()) return QStringLiteral("Ready");
  return incomplete(m) ? QStringLiteral("Incomplete") : QStringLiteral("Coming soon");
}

std::vector<std::pair<QString, QString>> ModelDetailSheet::specRows(const engine::ModelEntry& m) {
  const QString notMeasured = QStringLiteral("not measured yet");
  // A missing size or context length is said in words, since a zero would look like a measurement.
  // The context is grouped by the user's locale, so 131072 reads "131,072 tokens" in English,
  // while the size on disk is printed without grouping. Any architecture other than "convhybrid"
  // is listed as attention.
  return {
      {QStringLiteral("size"), q(m.params)},
      {QStringLiteral("on disk"), m.sizeMB ? QString::number(*m.sizeMB) + QStringLiteral(" MB") : notMeasured},
      {QStringLiteral("context"),
       m.ctxMax ? QLocale().toString(static_cast<qlonglong>(*m.ctxMax)) + QStringLiteral(" tokens") : notMeasured},
      {QStringLiteral("family"), m.arch == "convhybrid" ? QStringLiteral("conv-hybrid") : QStringLiteral("attention")},
      {QStringLiteral("precision"), q(m.quant)},
  };
}

// The arguments are moved into the members before the body runs, so the body and the three
// builders must read model_; the parameter `model` has been emptied by then.
ModelDetailSheet::ModelDetailSheet(engine::ModelEntry model, std::function<void()> onUse, QWidget* parent)
    : QDialog(parent), model_(std::move(model)), onUse_(std::move(onUse)) {
  setObjectName(QStringLiteral("modelDetail"));
  setWindowTitle(q(model_.displayName));
  QVBoxLayout* column = sheetColumn(this, QSize(620, 600));
  column->addWidget(header());
  // Where the focus opens and the keyboard scrolls the facts: named after the model.
  auto* scroll = new RingedScrollArea(QStringLiteral("About ") + q(model_.displayName));
  scroll->setObjectName(QStringLiteral("modelDetail.scroll"));
  // The content is resized with the viewport, and with the horizontal bar switched off, long text
  // has to wrap to the width there is and scrolls only downwards.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->viewport()->setAutoFillBackground(false);
  scroll->setWidget(content());
  // Only the scroll area has a stretch, so it takes all the extra height, and header and footer
  // stay in view however long the description is.
  column->addWidget(scroll, 1);
  column->addWidget(footer());
}

// The hairline is painted along the bottom edge, where the header meets the scrolling body;
// footer() does the same along its top edge.
QWidget* ModelDetailSheet::header() {
  auto* box = new PaintedBox([](QPainter& p, const QRectF& r) {
    p.fillRect(r, Lab::surface);
    p.fillRect(QRectF(r.left(), r.bottom() - 1, r.width(), 1), Lab::hairline);
  });
  box->setObjectName(QStringLiteral("modelDetail.header"));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(26, 24, 26, 18);
  column->setSpacing(9);
  auto* row = new QHBoxLayout;
  row->setSpacing(11);
  row->addWidget(new SealMark(26, 7), 0, Qt::AlignVCenter);
  auto* name = plainLabel(q(model_.displayName), Lab::display(20, QFont::DemiBold), Lab::ink);
  name->setObjectName(QStringLiteral("modelDetail.name"));
  row->addWidget(name, 0, Qt::AlignVCenter);
  // Pushes the status tag to the right edge, away from the name.
  row->addStretch(1);
  row->addWidget(modelStatusTag(model_), 0, Qt::AlignVCenter);
  column->addLayout(row);
  auto* id = plainLabel(q(model_.id), Lab::mono(11, QFont::Medium), Lab::taupe);
  id->setObjectName(QStringLiteral("modelDetail.id"));
  column->addWidget(id);
  return box;
}

// Sections without data are left out altogether, so a sparse entry gives a short sheet and not a
// row of empty headings. Only the table of numbers is always there, and it words its own gaps.
QWidget* ModelDetailSheet::content() {
  auto* w = new QWidget;
  w->setObjectName(QStringLiteral("modelDetail.content"));
  auto* column = new QVBoxLayout(w);
  column->setContentsMargins(26, 22, 26, 22);
  column->setSpacing(18);
  if (!model_.summary.empty()) {
    auto* summary = wrapped(q(model_.summary), Lab::system(14), Lab::textMid);
    summary->setObjectName(QStringLiteral("modelDetail.summary"));
    summary->setLineSpacing(3);
    column->addWidget(summary);
  }
  // At most one note is shown, and the order decides which. Lack of support comes first because no
  // change to the files would help; then a folder that was found wanting, explained by the entry's
  // own notes; then weights that are simply not here. A supported model that is ready gets no
  // note.
  if (!model_.supported) {
    column->addWidget(note(QStringLiteral("wrench.and.screwdriver.fill"), Lab::accentHi,
                           QStringLiteral("Not wired up yet."),
                           QStringLiteral("The engine doesn't read this architecture's metadata today, so it can't "
                                          "load the weights. That's unimplemented, not impossible \u2014 see "
                                          "\u201CHow we know\u201D below for exactly what's missing."),
                           QStringLiteral("modelDetail.unsupported")));
  } else if (incomplete(model_)) {
    // A folder of the user's that the catalogue looked at: what it found.
    column->addWidget(note(QStringLiteral("wrench.and.screwdriver.fill"), Lab::accentHi,
                           QStringLiteral("This folder can't be used yet."), q(model_.notes),
                           QStringLiteral("modelDetail.incomplete")));
  } else if (!model_.readyOnDisk()) {
    // There is no model hub to fetch from here, so this line stands where a
    // download button would be.
    column->addWidget(note(QStringLiteral("clock.fill"), Lab::taupe, QStringLiteral("Not available to pick yet."),
                           QStringLiteral("The weights aren't on this computer and this path hasn't been run end "
                                          "to end. It's on the list, not in the product."),
                           QStringLiteral("modelDetail.comingSoon")));
  }
  auto* specs = new QWidget;
  specs->setObjectName(QStringLiteral("modelDetail.numbers"));
  auto* specColumn = new QVBoxLayout(specs);
  specColumn->setContentsMargins(0, 0, 0, 0);
  specColumn->setSpacing(9);
  specColumn->addWidget(plainLabel(QStringLiteral("The numbers"), headingFont(), Lab::taupe));
  specColumn->addWidget(plainGrid(specRows(model_)));
  column->addWidget(specs);
  if (!model_.goodAt.empty())
    column->addWidget(bullets(QStringLiteral("Good at"), model_.goodAt, QStringLiteral("checkmark"), Lab::green,
                              QStringLiteral("modelDetail.goodAt")));
  if (!model_.limits.empty())
    column->addWidget(bullets(QStringLiteral("Worth knowing"), model_.limits, QStringLiteral("exclamationmark"),
                              Lab::accentHi, QStringLiteral("modelDetail.limits")));
  // The body is stretched to the height of the viewport when it is shorter. This takes up the
  // difference, so the sections stay at the top with their normal spacing.
  column->addStretch(1);
  return w;
}

// Close is always offered. The button to use the model exists only when the weights are on disk,
// so for other models it is absent and not merely disabled.
QWidget* ModelDetailSheet::footer() {
  auto* box = new PaintedBox([](QPainter& p, const QRectF& r) {
    p.fillRect(r, Lab::surface);
    p.fillRect(QRectF(r.left(), r.top(), r.width(), 1), Lab::hairline);
  });
  box->setObjectName(QStringLiteral("modelDetail.footer"));
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(26, 16, 26, 16);
  row->setSpacing(12);
  row->addStretch(1);
  // reject() ends the dialog with the rejected result and does not touch the callback.
  row->addWidget(new GhostButton(QStringLiteral("Close"), std::nullopt, QColor(), std::nullopt, [this] { reject(); }));
  if (model_.readyOnDisk())
    row->addWidget(new GlowButton(QStringLiteral("Use this model"), QStringLiteral("arrow.right"), true, false,
                                  std::nullopt, [this] {
                                    // The callback may be empty, so it is tested before the call.
                                    // Nothing here closes the sheet; a caller that wants it gone
                                    // after the choice has to do that in the callback.
                                    if (onUse_) onUse_();
                                  }));
  return box;
}

}  // namespace app
