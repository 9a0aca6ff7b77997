// The Result step: the trained model reads one sample input under the
// instruction it was trained with; the answer streams in and is laid out
// field by field beside the facts of the run. Everything shown is the
// engine's; the screen only starts and stops the reading and picks the
// instruction.
#include "app/steps/result/ResultStep.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/theme/Icons.h"
#include "app/theme/Lab.h"
#include "app/theme/LabControls.h"
#include "app/theme/PaintedBox.h"
#include "app/shell/Reactions.h"
#include "app/shell/StepScreens.h"
#include "app/theme/StepWidgets.h"
#include "app/theme/TextBlock.h"
#include "app/shell/WizardModel.h"
#include "base/ChatLines.h"
#include "engine/DatasetShape.h"
#include "engine/Engine.h"
#include "engine/ExamplePairs.h"
#include "engine/TrainDefaults.h"
#include "engine/Workspace.h"

namespace app {

// ---- the rules -----------------------------------------------------------------

namespace ResultStep {

const char* const sampleReceipt =
    "Blue Door Coffee\n"
    "412 Elm St, Salem OR\n"
    "Latte 5.25\n"
    "Almond Croissant 4.50\n"
    "Subtotal 9.75\n"
    "Tax 0.78\n"
    "TOTAL 10.53\n"
    "VISA ************4821\n"
    "03/14/2025";

TrySample trySample(const engine::Engine& engine) {
  if (!engine.baselineInput().empty()) return {engine.baselineInput(), engine.baselineEarlier()};
  const auto seed = engine::Workspace::root() / "jobs" / "velkor" / "generated-seed.jsonl";
  const engine::ExamplePairs pairs = engine::loadExamplePairs(seed, 1);
  if (!pairs.examples.empty() && !pairs.examples.front().input.empty())
    return {pairs.examples.front().input, pairs.examples.front().earlier};
  return {sampleReceipt, {}};
}

std::string tryInput(const engine::Engine& engine) { return trySample(engine).input; }

std::string sampleText(const lm::Conversation& earlier, const std::string& input) {
  if (earlier.empty()) return input;
  std::string text;
  for (const auto& turn : earlier) text += (turn.role == "assistant" ? "Assistant: " : "User: ") + turn.content + "\n";
  return text + "User: " + input;
}

namespace {

// A chat file read once: its rows (the lines that are not blank) and whether
// most of its answers are prose. An unreadable file holds no rows.
RunExamples examplesIn(const std::filesystem::path& file) {
  try {
    const std::string text = base::chat::readText(file);
    return {int(base::chat::splitLines(text).size()), !engine::DatasetShape::answerKinds(text).mostAreRecords()};
  } catch (const std::exception&) {
    return {0, true};
  }
}

}  // namespace

std::filesystem::path runExamplesFile(const std::filesystem::path& runDir,
                                      const std::optional<engine::JobSpecInput>& job) {
  std::error_code ec;
  const std::filesystem::path prepared = runDir / "data" / "train.jsonl";
  if (!runDir.empty() && std::filesystem::is_regular_file(prepared, ec)) return prepared;
  return job ? std::filesystem::path(job->datasetPath) : std::filesystem::path();
}

RunExamples runExamples(const std::filesystem::path& runDir, const std::optional<engine::JobSpecInput>& job) {
  const std::filesystem::path file = runExamplesFile(runDir, job);
  if (file.empty()) return {};
  RunExamples examples = examplesIn(file);
  // The user's own file: the run trains on at most its row limit.
  if (job && file == std::filesystem::path(job->datasetPath)) examples.count = std::min(examples.count, job->train.maxRows);
  return examples;
}

bool undertrained(std::optional<int64_t> trainedSteps, const RunExamples& examples, const engine::ModelEntry* model) {
  return trainedSteps && *trainedSteps >= 1 &&
         *trainedSteps < engine::minimumUsefulRounds(examples.count, examples.prose, model);
}

QString lossText(const engine::Engine& engine, const WizardModel& wizard) {
  // The adapter's own figure: after a stop the run's last loss is from
  // steps past its checkpoint, and a run stopped before its first
  // checkpoint is not the adapter shown at all.
  const auto& loss = engine.adapterLoss();
  if (!wizard.adapterUsable(engine) || !loss) return QStringLiteral("\u2014");
  return lossFigure(*loss);
}

QString trainedForText(const engine::Engine& engine, const WizardModel& wizard) {
  const QString where = QStringLiteral(" \u00B7 on this computer");
  if (!wizard.adapterUsable(engine)) return counted(0, QStringLiteral("step"), QStringLiteral("steps")) + where;
  if (!engine.trainedSteps()) return QStringLiteral("\u2014");
  QString steps = counted(*engine.trainedSteps(), QStringLiteral("step"), QStringLiteral("steps"));
  // A run stopped short says where it stopped; the adapter holds its last checkpoint.
  if (const std::string stopped = engine::stoppedText(engine.adapterRecord()); !stopped.empty())
    steps += QStringLiteral(" \u00B7 ") + QString::fromStdString(stopped);
  return steps + where;
}

int selectedInstructionNumber(const std::vector<std::string>& prompts, const std::string& selected) {
  const auto it = std::find(prompts.begin(), prompts.end(), selected);
  return it == prompts.end() ? 1 : int(it - prompts.begin()) + 1;
}

QString shortLabel(const QString& instruction) {
  QString joined;
  QString word;
  for (const QChar c : instruction) {
    if (c.isSpace()) {
      if (!word.isEmpty()) {
        if (!joined.isEmpty()) joined += QLatin1Char(' ');
        joined += word;
        word.clear();
      }
    } else {
      word += c;
    }
  }
  if (!word.isEmpty()) {
    if (!joined.isEmpty()) joined += QLatin1Char(' ');
    joined += word;
  }
  // Counted in user-perceived characters, so an accent or an emoji made of
  // several code points is never cut apart.
  std::vector<qsizetype> starts;
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, joined);
  for (qsizetype at = 0; at >= 0 && at < joined.size(); at = graphemes.toNextBoundary()) starts.push_back(at);
  if (starts.size() <= 64) return joined;
  return QStringLiteral("\u2026") + joined.mid(starts[starts.size() - 60]);
}

namespace {

constexpr std::array<const char*, 7> kKeyOrder{"vendor", "date", "total", "currency", "category", "payment_last4", "card"};

int displayPosition(const std::string& key) {
  for (size_t i = 0; i < kKeyOrder.size(); ++i)
    if (key == kKeyOrder[i]) return int(i);
  return 99;
}

QString valueText(const nlohmann::ordered_json& v) {
  using nlohmann::ordered_json;
  switch (v.type()) {
    case ordered_json::value_t::string: return QString::fromStdString(v.get<std::string>());
    case ordered_json::value_t::boolean: return v.get<bool>() ? QStringLiteral("1") : QStringLiteral("0");
    case ordered_json::value_t::null: return QStringLiteral("<null>");
    case ordered_json::value_t::array:
    case ordered_json::value_t::object:
      return QString::fromStdString(v.dump(2, ' ', false, ordered_json::error_handler_t::replace));
    default: return QString::fromStdString(v.dump());  // numbers: shortest decimal form, any locale
  }
}

}  // namespace

std::optional<FieldRows> parseFields(const std::string& answer) {
  const size_t brace = answer.find('{');
  if (brace == std::string::npos) return std::nullopt;
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(answer.substr(brace));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!doc.is_object()) return std::nullopt;
  std::vector<std::pair<int, std::pair<QString, QString>>> keyed;
  for (const auto& [key, value] : doc.items()) {
    QString label = QString::fromStdString(key);
    label.replace(QStringLiteral("payment_last4"), QStringLiteral("card"));
    keyed.push_back({displayPosition(key), {label, valueText(value)}});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  FieldRows rows;
  for (auto& k : keyed) rows.push_back(std::move(k.second));
  return rows;
}

std::string wholeCharacters(const std::string& text) {
  // Walk back over continuation bytes to the last character's lead byte.
  size_t i = text.size();
  int continuation = 0;
  while (i > 0 && continuation < 3 && (static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++continuation;
  }
  if (i == 0) return text;
  const auto lead = static_cast<unsigned char>(text[i - 1]);
  const int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  if (continuation + 1 < length) return text.substr(0, i - 1);
  return text;
}

}  // namespace ResultStep

// ---- the outcome of the last try -------------------------------------------------

TryItOutcome::TryItOutcome(engine::Engine& engine) : QObject(&engine), engine_(engine) {
  setObjectName(QStringLiteral("tryItOutcome"));
  // Queued: the engine ends a generation by clearing `generating` and then
  // setting its status, in one step; the outcome is read after both.
  connect(&engine_, &engine::Engine::generatingChanged, this, [this] {
    if (following_ && !engine_.generating()) settle();
  }, Qt::QueuedConnection);
  connect(&engine_, &engine::Engine::lastAdapterDirChanged, this, [this] {
    failure_.clear();
    emit changed();
  });
}

TryItOutcome& TryItOutcome::of(engine::Engine& engine) {
  if (auto* existing = engine.findChild<TryItOutcome*>(QStringLiteral("tryItOutcome"), Qt::FindDirectChildrenOnly))
    return *existing;
  return *new TryItOutcome(engine);
}

void TryItOutcome::start(const std::string& input, int maxTokens, const lm::Conversation& earlier) {
  failure_.clear();
  failedOutput_.clear();
  following_ = true;
  engine_.runExtraction(input, maxTokens, earlier);
  if (!engine_.generating()) {
    settle();  // refused before it started
    return;
  }
  emit changed();
}

void TryItOutcome::settle() {
  following_ = false;
  if (engine_.status() != ResultStep::kLoaded) {
    failure_ = QString::fromStdString(engine_.status());
    failedOutput_ = engine_.output();
  }
  emit changed();
}

QString TryItOutcome::failure() const {
  if (failure_.isEmpty() || engine_.generating() || engine_.output() != failedOutput_) return {};
  return failure_;
}

// ---- the screen ------------------------------------------------------------------

namespace {

TextBlock* text(const QString& s, const QFont& font, const QColor& color, const QString& name = {}) {
  auto* t = new TextBlock(s, font, color);
  t->setAccessibleName(s);
  if (!name.isEmpty()) t->setObjectName(name);
  return t;
}

QFont captionFont() {
  QFont f = Lab::mono(9.5, QFont::DemiBold);
  f.setLetterSpacing(QFont::AbsoluteSpacing, 1.4);
  return f;
}

// A framed monospaced box around one text. It looks like a box to type
// into, so a click anywhere on it takes the keyboard: to the text, a
// read-only one a screen reader reads and keys can select in, never leaving
// typed keys to press a button the focus was on before. It shows the ring
// while the text has the focus. The frame itself never holds the focus (a
// focus proxy would make it report the focus too): a screen reader meets
// one focused object, the named text.
class FramedText : public QWidget {
 public:
  explicit FramedText(QLabel* label) : label_(label) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(12, 10, 12, 10);
    l->addWidget(label);
    setFocusPolicy(Qt::NoFocus);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setFocusPolicy(Qt::StrongFocus);
    label->installEventFilter(this);
  }

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    label_->setFocus(Qt::MouseFocusReason);
    QWidget::mousePressEvent(e);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == label_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) update();
    return false;
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect());
    const QPainterPath shape = Lab::roundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 10);
    p.fillPath(shape, Lab::bgDeep);
    p.strokePath(shape, QPen(Lab::hairline, 1));
    if (label_->hasFocus()) Lab::paintFocusRing(p, r, 10);
  }

 private:
  QLabel* label_;
};

QWidget* framedText(QLabel* label) { return new FramedText(label); }

// The face of the instruction picker: "Instruction k of n" and a chevron on a chip.
class InstructionMenuButton : public LabButton {
 public:
  explicit InstructionMenuButton(QWidget* parent = nullptr) : LabButton(parent) {
    setObjectName(QStringLiteral("result.systemPrompt"));
    setAccessibleName(QStringLiteral("Instruction"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }
  void setFace(const QString& face) {
    setText(face);
    setAccessibleDescription(face);
    updateGeometry();
    update();
  }
  QSize sizeHint() const override {
    const QFontMetricsF fm(faceFont());
    return QSizeF(std::ceil(10 + fm.horizontalAdvance(text()) + 6 + Icons::boxFor(10) + 10), std::ceil(fm.height() + 10))
        .toSize();
  }

 protected:
  static QFont faceFont() { return Lab::system(12, QFont::DemiBold); }
  void paintFace(QPainter& p) override {
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QPainterPath shape = Lab::roundedRect(r, 8);
    p.fillPath(shape, Lab::accentSoft);
    p.strokePath(shape, QPen(withAlpha(Lab::accent, 0.35), 1));
    const QFontMetricsF fm(faceFont());
    p.setFont(faceFont());
    p.setPen(Lab::accentHi);
    p.drawText(QPointF(10, height() / 2.0 - fm.height() / 2 + fm.ascent()), text());
    const qreal icon = Icons::boxFor(10);
    Icons::paint(p, QStringLiteral("chevron.up.chevron.down"),
                 QRectF(10 + fm.horizontalAdvance(text()) + 6, (height() - icon) / 2, icon, icon), Lab::accentHi,
                 QFont::DemiBold);
  }
};

class ResultStepScreen : public QWidget {
 public:
  ResultStepScreen(engine::Engine& engine, const WizardModel& wizard)
      : engine_(engine), wizard_(wizard), outcome_(TryItOutcome::of(engine)) {
    setObjectName(QStringLiteral("step.") + title(Step::result));
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(14);
    header_ = new QWidget;
    new QVBoxLayout(header_);
    header_->layout()->setContentsMargins(0, 0, 0, 0);
    column_->addWidget(header_);
    column_->addSpacing(4);  // the facts sit 18 below the header

    facts_ = new Panel(std::nullopt);
    column_->addWidget(facts_);

    column_->addWidget(banner());
    reading_ = text({}, Lab::system(11.5), Lab::textLow, QStringLiteral("result.reading"));
    reading_->setVisible(false);
    column_->addWidget(reading_);
    instructionSlot_ = new QVBoxLayout;
    instructionSlot_->setContentsMargins(0, 0, 0, 0);
    column_->addLayout(instructionSlot_);
    comparison_ = comparison();
    column_->addWidget(comparison_);
    column_->addStretch(1);

    reactToChanges(&engine_, this, [this] { refresh(); });
    // Whether the engine's adapter is the chosen model's current run is the
    // wizard's to say: its facts come and go with that answer.
    connect(&wizard_, &WizardModel::selectedModelIDChanged, this, [this] { refresh(); }, Qt::QueuedConnection);
    connect(&wizard_, &WizardModel::ownsEngineRunChanged, this, [this] { refresh(); }, Qt::QueuedConnection);
    connect(&outcome_, &TryItOutcome::changed, this, [this] { refresh(); }, Qt::QueuedConnection);
    refresh();
  }

 private:
  QWidget* banner() {
    auto* box = new PaintedBox([](QPainter& p, const QRectF& r) {
      const QPainterPath shape = Lab::roundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 12);
      p.fillPath(shape, Lab::accentSoft);
      p.strokePath(shape, QPen(withAlpha(Lab::accent, 0.25), 1));
    });
    box->setObjectName(QStringLiteral("result.undertrained"));
    box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(10);
    row->addWidget(new IconView(QStringLiteral("info.circle.fill"), 14, Lab::accentHi), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    bannerTitle_ = text({}, Lab::system(13, QFont::DemiBold), Lab::ink, QStringLiteral("result.undertrained.title"));
    texts->addWidget(bannerTitle_);
    auto* body = text(QStringLiteral("Expect the answer below to look like the untrained model, because that's "
                                     "nearly what it is. Nothing is wrong with your examples. Go back a step and "
                                     "run it properly before judging the result."),
                      Lab::system(12), Lab::textMid);
    body->setLineSpacing(2);
    texts->addWidget(body);
    row->addLayout(texts, 1);
    banner_ = box;
    return box;
  }

  QWidget* comparison() {
    auto* panel = new Panel(QStringLiteral("The same input, before and after"));
    input_ = plainLabel({}, Lab::mono(11.5, QFont::Medium), Lab::textMid);
    input_->setObjectName(QStringLiteral("result.input"));
    input_->setWordWrap(true);
    panel->addWidget(framedText(input_));

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    run_ = new GlowButton(QStringLiteral("Read it with your model"), QStringLiteral("wand.and.stars"), false, false,
                          std::nullopt, [this] {
                            const ResultStep::TrySample sample = ResultStep::trySample(engine_);
                            outcome_.start(sample.input, 160, sample.earlier);
                          });
    buttons->addWidget(run_);
    stop_ = new GhostButton(QStringLiteral("Stop"), QStringLiteral("stop.fill"), Lab::accentHi, std::nullopt,
                            [this] { engine_.cancelGeneration(); });
    buttons->addWidget(stop_);
    buttons->addStretch(1);
    panel->body()->addLayout(buttons);

    errorSlot_ = new QVBoxLayout;
    errorSlot_->setContentsMargins(0, 0, 0, 0);
    panel->body()->addLayout(errorSlot_);

    answer_ = new QWidget;
    answer_->setObjectName(QStringLiteral("result.answer"));
    auto* answerColumn = new QVBoxLayout(answer_);
    answerColumn->setContentsMargins(0, 0, 0, 0);
    answerColumn->setSpacing(8);
    caption_ = plainLabel({}, captionFont(), Lab::accent);
    caption_->setObjectName(QStringLiteral("result.answer.caption"));
    answerColumn->addWidget(caption_);
    cardSlot_ = new QVBoxLayout;
    cardSlot_->setContentsMargins(0, 0, 0, 0);
    answerColumn->addLayout(cardSlot_);
    panel->addWidget(answer_);
    return panel;
  }

  // The header and the instruction panel change with the training rows'
  // instructions; both are rebuilt when those change.
  void rebuildForInstructions(const std::vector<std::string>& prompts) {
    while (QLayoutItem* item = header_->layout()->takeAt(0)) {
      delete item->widget();
      delete item;
    }
    header_->layout()->addWidget(stepHeader(
        QStringLiteral("Step 6"), QStringLiteral("Try your model"),
        prompts.empty() ? QStringLiteral("The same input you tried before training, answered by your model \u2014 "
                                         "this time with no prompt at all.")
                        : QStringLiteral("The same input you tried before training, answered by your model \u2014 "
                                         "under the standing instruction it was trained with.")));
    delete instructionPanel_;
    instructionPanel_ = nullptr;
    menu_ = nullptr;
    promptText_ = nullptr;
    if (prompts.empty()) return;
    const QString label = prompts.size() == 1
                              ? QStringLiteral("The instruction your model was trained with")
                              : QStringLiteral("Your model was trained with ") + QString::number(prompts.size()) +
                                    QStringLiteral(" instructions");
    auto* panel = new Panel(label);
    if (prompts.size() >= 2) {
      auto* hint = text(QStringLiteral("Pick one. The same input answered under a different instruction is a "
                                       "different question, so the answer below should change with it."),
                        Lab::system(12), Lab::textMid);
      panel->addWidget(hint);
      menu_ = new InstructionMenuButton;
      auto* menu = new QMenu(menu_);
      menu->setObjectName(QStringLiteral("result.systemPrompt.menu"));
      for (size_t i = 0; i < prompts.size(); ++i) {
        const std::string full = prompts[i];
        QAction* item = menu->addAction(QString::number(i + 1) + QStringLiteral(". ") +
                                        ResultStep::shortLabel(QString::fromStdString(full)));
        item->setObjectName(QStringLiteral("result.systemPrompt.") + QString::number(i + 1));
        connect(item, &QAction::triggered, this, [this, full] { engine_.setSelectedSystemPrompt(full); });
      }
      connect(menu_, &QAbstractButton::clicked, menu_, [button = menu_, menu] {
        menu->popup(button->mapToGlobal(QPoint(0, button->height() + 4)));
      });
      panel->addWidget(menu_);
    }
    promptText_ = plainLabel({}, Lab::mono(11.5, QFont::Medium), Lab::ink);
    promptText_->setObjectName(QStringLiteral("result.systemPrompt.text"));
    promptText_->setWordWrap(true);
    panel->addWidget(framedText(promptText_));
    panel->addWidget(text(QStringLiteral("Sent with every answer below, exactly as written. It is read from your "
                                         "training examples, so it cannot drift away from what the model learned."),
                          Lab::system(11.5), Lab::taupe));
    instructionPanel_ = panel;
    instructionSlot_->addWidget(panel);
    // Made after the comparison below it: a screen reader reads the children
    // in the order they were made, so the panel is put back above it.
    panel->stackUnder(comparison_);
  }

  QWidget* outputCard(const std::string& answer, bool failed) {
    const std::string whole = ResultStep::wholeCharacters(answer);
    const auto rows = ResultStep::parseFields(whole);
    // A failed reading keeps what arrived, but never dressed as a success.
    const QColor fill = failed ? Lab::surface : withAlpha(Lab::green, 0.1);
    const QColor rim = failed ? Lab::hairline : withAlpha(Lab::green, 0.3);
    auto* card = new PaintedBox([fill, rim](QPainter& p, const QRectF& r) {
      const QPainterPath shape = Lab::roundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 12);
      p.fillPath(shape, fill);
      p.strokePath(shape, QPen(rim, 1));
    });
    card->setObjectName(failed ? QStringLiteral("result.card.failed") : QStringLiteral("result.card"));
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(14, 10, 14, 10);
    column->setSpacing(0);
    if (rows) {
      for (size_t i = 0; i < rows->size(); ++i) {
        auto* line = new QHBoxLayout;
        line->setContentsMargins(0, 7, 0, 7);
        auto* label = plainLabel((*rows)[i].first, Lab::system(12), Lab::taupe);
        label->setObjectName(QStringLiteral("result.field.label"));
        line->addWidget(label, 0, Qt::AlignTop);
        // A value with no break opportunity wraps anywhere rather than widening the page.
        auto* value = new TextBlock((*rows)[i].second, Lab::mono(12.5, QFont::DemiBold), Lab::ink);
        value->setObjectName(QStringLiteral("result.field.value"));
        value->setWrapping(true);
        value->setAlignment(Qt::AlignRight);
        value->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        line->addWidget(value, 1, Qt::AlignTop);
        column->addLayout(line);
        if (i + 1 < rows->size()) {
          const QColor rule = withAlpha(Lab::green, 0.25);
          auto* divider = new PaintedBox([rule](QPainter& p, const QRectF& r) { p.fillRect(r, rule); });
          divider->setFixedHeight(1);
          column->addWidget(divider);
        }
      }
    } else {
      // Wrapped anywhere it must: a long line with no space (compact JSON, a
      // short run's "TTTT…") never widens the page past the window.
      auto* plain = new TextBlock(QString::fromStdString(whole), Lab::mono(12, QFont::Medium), Lab::ink);
      plain->setObjectName(QStringLiteral("result.answer.text"));
      plain->setWrapping(true);
      plain->setContentsMargins(0, 4, 0, 4);
      column->addWidget(plain);
    }
    return card;
  }

  void refresh() {
    const engine::Engine& e = engine_;
    if (!builtOnce_ || e.datasetSystemPrompts() != prompts_) {
      prompts_ = e.datasetSystemPrompts();
      rebuildForInstructions(prompts_);
      builtOnce_ = true;
    }

    // The facts of the run.
    const QString dash = QStringLiteral("\u2014");
    // The label names the run the adapter came from, which stays put while a
    // newer run is in flight or has failed.
    const std::string runDir = e.adapterRunDir().empty() ? e.lastRunDir() : e.adapterRunDir();
    // Another model's adapter is not this model's: none of its facts or answers show.
    const bool usable = wizard_.adapterUsable(e);
    // The instructions are the current run's training rows': beside another
    // choice's "0 steps" they belong to no model on screen.
    if (instructionPanel_) instructionPanel_->setVisible(usable);
    const ResultStep::FieldRows facts{
        {QStringLiteral("final loss trend"), ResultStep::lossText(e, wizard_)},
        {QStringLiteral("trained for"), ResultStep::trainedForText(e, wizard_)},
        {QStringLiteral("your model"),
         !usable
             ? dash
             : QString::fromStdString(std::filesystem::path(runDir).filename().string()) + QStringLiteral("/adapter")},
        // An adapter opened from the library has no memory figure of its own.
        {QStringLiteral("memory used"),
         usable && e.peakRssMB() > 0 && !e.recoveredAdapter() ? QString::asprintf("%.0f MB", e.peakRssMB()) : dash},
    };
    if (facts != shownFacts_) {
      shownFacts_ = facts;
      while (QLayoutItem* item = facts_->body()->takeAt(0)) {
        delete item->widget();
        delete item;
      }
      facts_->addWidget(plainGrid(facts));
    }

    const std::optional<int64_t> steps = !usable ? std::nullopt : e.trainedSteps();
    // Judged once the run's examples are read, off the GUI thread.
    const std::optional<ResultStep::RunExamples> examples = trainedExamples();
    banner_->setVisible(examples && ResultStep::undertrained(steps, *examples, runModel()));
    reading_->setVisible(!examples && steps.has_value());
    const QString readingText = QStringLiteral("Reading ") + readingName_ + QStringLiteral("\u2026");
    reading_->setText(readingText);
    reading_->setAccessibleName(readingText);
    const QString bannerTitle = QStringLiteral("This was a ") + QString::number(steps.value_or(0)) +
                                QStringLiteral("-round run \u2014 too short to learn your format.");
    bannerTitle_->setText(bannerTitle);
    bannerTitle_->setAccessibleName(bannerTitle);

    if (menu_)
      static_cast<InstructionMenuButton*>(menu_.data())
          ->setFace(QStringLiteral("Instruction ") +
                    QString::number(ResultStep::selectedInstructionNumber(prompts_, e.selectedSystemPrompt())) +
                    QStringLiteral(" of ") + QString::number(prompts_.size()));
    if (promptText_) promptText_->setText(QString::fromStdString(e.selectedSystemPrompt()));

    const ResultStep::TrySample sample = ResultStep::trySample(e);
    input_->setText(QString::fromStdString(ResultStep::sampleText(sample.earlier, sample.input)));
    run_->setEnabled(usable && !e.generating());
    stop_->setVisible(e.generating());

    const QString failure = outcome_.failure();
    if (failure != shownFailure_) {
      shownFailure_ = failure;
      while (QLayoutItem* item = errorSlot_->takeAt(0)) {
        delete item->widget();
        delete item;
      }
      if (!failure.isEmpty()) {
        auto* box = errorBox(failure);
        box->setObjectName(QStringLiteral("result.error"));
        errorSlot_->addWidget(box);
      }
    }

    const std::string output = usable ? e.output() : std::string();
    answer_->setVisible(!output.empty());
    caption_->setText(prompts_.empty() ? QStringLiteral("AFTER \u2014 YOUR MODEL, NO PROMPT")
                                       : QStringLiteral("AFTER \u2014 YOUR MODEL, UNDER ITS INSTRUCTION"));
    const bool failed = !failure.isEmpty();
    const std::string stopNote = usable ? e.outputStopNote() : std::string();
    if (output != shownOutput_ || failed != shownFailed_ || stopNote != shownStopNote_) {
      shownOutput_ = output;
      shownFailed_ = failed;
      shownStopNote_ = stopNote;
      while (QLayoutItem* item = cardSlot_->takeAt(0)) {
        delete item->widget();
        delete item;
      }
      if (!shownOutput_.empty()) cardSlot_->addWidget(outputCard(shownOutput_, failed));
      if (!shownStopNote_.empty()) {
        // The answer may look whole; this says the model had no room left.
        QString note = QString::fromStdString(shownStopNote_);
        note[0] = note[0].toUpper();
        cardSlot_->addWidget(text(note + QLatin1Char('.'), Lab::system(11.5), Lab::textMid,
                                  QStringLiteral("result.stopNote")));
      }
    }
  }

  // What the current adapter's run trained on, read once per run off the
  // GUI thread; nothing until it is read.
  std::optional<ResultStep::RunExamples> trainedExamples() {
    const std::string runDir = engine_.adapterRunDir();
    if (examplesOf_ && examplesOf_->first == runDir) return examplesOf_->second;
    if (readingFor_ != runDir) {
      readingFor_ = runDir;
      const std::optional<engine::JobSpecInput> job = engine_.adapterJobInput();
      readingName_ = QString::fromStdString(ResultStep::runExamplesFile(runDir, job).filename().string());
      QPointer<ResultStepScreen> self(this);
      wizard_.readOffMain([self, runDir, job]() -> std::function<void()> {
        const ResultStep::RunExamples examples = ResultStep::runExamples(runDir, job);
        return [self, runDir, examples] {
          // A newer run's read replaces this one.
          if (!self || self->readingFor_ != runDir) return;
          self->examplesOf_ = {runDir, examples};
          self->refresh();
        };
      });
    }
    return std::nullopt;
  }
  // The catalogue's entry of the run's base model, whose advice the Train step gave.
  const engine::ModelEntry* runModel() const {
    const auto& job = engine_.adapterJobInput();
    if (!job || !wizard_.catalog()) return nullptr;
    for (const auto& m : wizard_.catalog()->models)
      if (m.id == job->baseModelID) return &m;
    return nullptr;
  }

  engine::Engine& engine_;
  const WizardModel& wizard_;
  std::optional<std::pair<std::string, ResultStep::RunExamples>> examplesOf_;
  std::optional<std::string> readingFor_;  // the run whose examples are being read
  QString readingName_;
  TextBlock* reading_ = nullptr;
  TryItOutcome& outcome_;
  QVBoxLayout* column_;
  QWidget* header_;
  Panel* facts_;
  ResultStep::FieldRows shownFacts_;
  QWidget* banner_ = nullptr;
  TextBlock* bannerTitle_ = nullptr;
  QVBoxLayout* instructionSlot_;
  QWidget* comparison_ = nullptr;
  QPointer<Panel> instructionPanel_;
  QPointer<QAbstractButton> menu_;
  QPointer<QLabel> promptText_;
  std::vector<std::string> prompts_;
  bool builtOnce_ = false;
  QLabel* input_ = nullptr;
  GlowButton* run_ = nullptr;
  GhostButton* stop_ = nullptr;
  QVBoxLayout* errorSlot_ = nullptr;
  QString shownFailure_;
  QWidget* answer_ = nullptr;
  QLabel* caption_ = nullptr;
  QVBoxLayout* cardSlot_ = nullptr;
  std::string shownOutput_;
  bool shownFailed_ = false;
  std::string shownStopNote_;
};

}  // namespace

QWidget* makeResultStep(StepContext& context) { return new ResultStepScreen(context.engine, context.wizard); }

}  // namespace app
