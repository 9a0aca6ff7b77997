/*
 * Holds the shared parts of the example panels: a box that rebuilds its content, a symbol button,
 * a few text helpers, and the calls that start or reset a review. A LiveBox compares a key string
 * with the one its content was built from, so whatever a panel shows must have a part in its key.
 * The key functions at the end supply such parts, and each error key applies the same test as its
 * error box. A review passes through checks of origin and request, waits for the contract if the
 * file is the user's own, and starts from the event loop.
 */
#include "app/steps/data/DataPanels.h"

#include <cmath>

#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include "app/steps/data/DataFrame.h"
#include "app/theme/Lab.h"
#include "app/theme/PaintedBox.h"
#include "app/theme/Icons.h"
#include "app/shell/Reactions.h"
#include "app/theme/StepWidgets.h"
#include "app/shell/WizardModel.h"
#include "assistant/CriticJob.h"
#include "assistant/DataReview.h"
#include "assistant/ExampleGenerationModel.h"
#include "engine/Engine.h"

namespace app {

// `key` and `build` both run inside this constructor, so whatever they capture must be ready
// before the box is made. The column layout has to be installed before the first rebuild, which
// adds the content to it.
LiveBox::LiveBox(QWidget* parent, std::function<std::string()> key, std::function<QWidget*()> build)
    : QWidget(parent), key_(std::move(key)), build_(std::move(build)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  coalescer_ = new ChangeCoalescer(this, [this] { refreshIfChanged(); });
  rebuild();
}

// A null source is skipped, so a caller can chain models that may not exist. Returns the box
// itself for that chaining.
LiveBox* LiveBox::watch(QObject* source) {
  if (source) coalescer_->watch(source);
  return this;
}

void LiveBox::rebuild() {
  // The key is taken before the content is built, so a change that happens during the build still
  // differs from the stored key at the next look.
  lastKey_ = key_();
  if (content_) {
    // The content may hold the button whose click led here: it goes once
    // that click has been handled.
    content_->hide();
    content_->deleteLater();
    content_ = nullptr;
  }
  content_ = build_();
  // Nothing to show takes no room (nor the spacing around it) either.
  const bool empty = !content_;
  // The placeholder keeps `content_` non-null after a rebuild, so the next one replaces it like
  // any other content.
  if (empty) content_ = new QWidget;
  layout()->addWidget(content_);
  // isHidden reads the box's own flag, whereas isVisible is also false while a parent is not shown
  // yet.
  if (empty != isHidden()) setVisible(!empty);
  updateGeometry();
}

void LiveBox::refreshIfChanged() {
  if (key_() != lastKey_) rebuild();
}

void refreshLivePanels(QWidget* root) {
  if (!root) return;
  for (LiveBox* box : root->findChildren<LiveBox*>()) {
    // Nested boxes are found as well, though not `root` itself. An outer box that rebuilds first
    // can delete an inner one before its turn, hence the guard and the box as the timer's context.
    QPointer<LiveBox> guard(box);
    QTimer::singleShot(0, box, [guard] {
      if (guard) guard->refreshIfChanged();
    });
  }
}

SymbolButton::SymbolButton(const QString& symbol, qreal size, const QColor& color, QFont::Weight weight,
                           const QString& accessibleName, const QString& help, QWidget* parent)
    : QAbstractButton(parent), symbol_(symbol), size_(size), color_(color), weight_(weight) {
  setAccessibleName(accessibleName);
  setToolTip(help);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize SymbolButton::sizeHint() const {
  // A symbol box of 13.2 rounds up to 14 and gives a side of 20, which the Fixed size policy then
  // holds.
  const int side = int(std::ceil(Icons::boxFor(size_))) + 6;
  return {side, side};
}

void SymbolButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (!isEnabled()) p.setOpacity(0.4);
  else if (isDown()) p.setOpacity(0.6);
  const qreal box = Icons::boxFor(size_);
  const QRectF r((width() - box) / 2, (height() - box) / 2, box, box);
  Icons::paint(p, symbol_, r, color_, weight_);
  if (hasFocus()) {
    // Full opacity again, or a pressed button would draw its focus ring faded.
    p.setOpacity(1);
    Lab::paintFocusRing(p, QRectF(rect()), 6);
  }
}

// The earlier conversation goes to the engine alone; the wizard gets just the input text, as
// suggestion and as current value.
void adoptBaselineInput(DataFrame& step, const std::string& input, const lm::Conversation& earlier) {
  step.wizard().setSuggestedBaselineInput(input);
  step.wizard().setBaselineInput(input);
  step.engine().setBaselineInput(input, earlier);
}

void resetReview(DataFrame& step) {
  if (step.review) step.review->reset();
}

void runReview(DataFrame& step, bool automatic) {
  WizardModel& w = step.wizard();
  // The user's own file, or the seed set the assistant wrote.
  const DatasetOrigin origin = w.datasetOrigin();
  if (origin != DatasetOrigin::uploaded && origin != DatasetOrigin::generatedSeed) return;
  // Examples leave this computer only when the user asks: a check finishing
  // is no such request.
  if (automatic || !step.review) return;
  const auto kind = assistant::DataReview::forOrigin(origin);
  std::shared_ptr<assistant::DataReview> model = step.review;
  // The model is kept alive by the closures while the step is only guarded, so a late callback
  // finds the step gone and stops.
  QPointer<DataFrame> guard(&step);
  auto start = [guard, model, kind] {
    if (!guard) return;
    // The contract path is fixed here; the dataset path, the check result and the task text are
    // read when the timer fires.
    const std::string contract = guard->wizard().contractPath();
    QTimer::singleShot(0, model.get(), [guard, model, kind, contract] {
      if (!guard) return;
      const WizardModel& wizard = guard->wizard();
      std::optional<assistant::ValidationReport> report;
      if (wizard.validation()) report = assistant::ValidationReport::of(*wizard.validation());
      model->review(kind, wizard.datasetPath(), contract, report, guard->taskDescription());
    });
  };
  if (origin != DatasetOrigin::uploaded) return start();
  // The contract is built off the GUI thread; a review asked for a file that
  // is no longer the chosen one is not started.
  w.ensureInferredContract([start](bool current, const std::optional<std::string>&) {
    if (current) start();
  });
}

QWidget* guidedStepHeading(int number, const QString& title, const QString& subtitle) {
  auto* w = new QWidget;
  w->setObjectName(QStringLiteral("guidedStep.") + QString::number(number));
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  auto* badge = new PaintedBox([number](QPainter& p, const QRectF& r) {
    p.setPen(Qt::NoPen);
    p.setBrush(Lab::accent);
    p.drawEllipse(r);
    p.setFont(Lab::mono(11, QFont::DemiBold));
    p.setPen(Lab::onAccent);
    p.drawText(r, Qt::AlignCenter, QString::number(number));
  });
  badge->setFixedSize(24, 24);
  badge->setAccessibleName(QString::number(number));
  row->addWidget(badge, 0, Qt::AlignTop);
  auto* column = new QVBoxLayout;
  column->setSpacing(3);
  auto* titleText = new TextBlock(title, Lab::display(15, QFont::DemiBold), Lab::ink);
  titleText->setObjectName(QStringLiteral("guidedStep.title"));
  column->addWidget(titleText);
  auto* sub = new TextBlock(subtitle, Lab::system(11.5), Lab::textLow);
  sub->setObjectName(QStringLiteral("guidedStep.subtitle"));
  column->addWidget(sub);
  row->addLayout(column, 1);
  return w;
}

QString datasetChangedText(const WizardModel& wizard, bool reading) {
  if (!wizard.datasetChangedSinceCheck()) return {};
  const QString name = QString::fromStdString(wizard.datasetName());
  return reading ? name + QStringLiteral(" changed since it was checked \u2014 reading it again\u2026")
                 : name + QStringLiteral(" changed since its last check, so it was read again.");
}

// A `lineSpacing` of 0 leaves the block's own spacing untouched.
TextBlock* readableText(const QString& text, const QFont& font, const QColor& color, qreal lineSpacing) {
  auto* block = new TextBlock(text, font, color);
  block->setAccessibleName(text);
  if (lineSpacing > 0) block->setLineSpacing(lineSpacing);
  return block;
}

// The search starts at the widget itself, so a DataFrame passed in is its own answer.
DataFrame* owningDataFrame(QWidget* widget) {
  for (QWidget* w = widget; w; w = w->parentWidget())
    if (auto* step = qobject_cast<DataFrame*>(w)) return step;
  return nullptr;
}

QWidget* inferErrorBox(const DataFrame& step, const QString& source) {
  if (!step.inferError() || step.inferErrorSource() != source) return nullptr;
  QWidget* box = errorBox(QString::fromStdString(*step.inferError()));
  box->setObjectName(QStringLiteral("errorBox.") + source);
  return box;
}

// The message is part of the key, so a second, different error from the same source rebuilds the
// box too.
std::string inferErrorKey(const DataFrame& step, const QString& source) {
  if (!step.inferError() || step.inferErrorSource() != source) return "-";
  return "error:" + *step.inferError();
}

std::string generationKey(const assistant::ExampleGenerationModel& model) {
  using Kind = assistant::ExampleGenerationModel::State::Kind;
  const auto& state = model.state();
  std::string key = std::to_string(int(state.kind)) + "|" + state.message + "|";
  if (state.kind == Kind::ready) {
    key += state.batch.model + "|" + std::to_string(state.batch.latencyMS) + "|";
    for (const auto& e : state.batch.examples) key += e.id.toString(QUuid::WithoutBraces).toStdString() + ",";
  }
  key += "|rejected:";
  // The separator keeps reasons apart that would otherwise run together: "ab","c" and "a","bc"
  // give different keys. A thin field `total` that is empty in 3 of 20 rows adds "total:3/20,".
  for (const auto& r : model.rejected()) key += r.reason + "\x1f";
  key += "|thin:";
  for (const auto& t : model.thinFields())
    key += t.field + ":" + std::to_string(t.emptyOf) + "/" + std::to_string(t.total) + ",";
  return key;
}

}  // namespace app
