// The second road of the add sub-part: a file of the user's own examples,
// chosen with the open panel, checked locally by the core tool and, only
// when the user asks for it, read by the assistant for a second opinion.
#include <QPointer>
#include <QHBoxLayout>
#include <QTimer>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include "app/theme/BusyRow.h"
#include "app/steps/data/DataPanels.h"
#include "app/steps/data/DataReviewPanel.h"
#include "app/steps/data/DataUploadPanel.h"
#include "app/steps/data/DataCheckPanel.h"
#include "app/theme/Icons.h"
#include "app/theme/Lab.h"
#include "app/theme/LabControls.h"
#include "app/theme/PaintedBox.h"
#include "app/shell/PickFile.h"
#include "app/theme/StepWidgets.h"
#include "app/shell/WizardModel.h"
#include "assistant/CriticJob.h"
#include "assistant/DataReview.h"
#include "engine/Engine.h"

namespace app {

namespace {

// The extensions are written without a leading dot. They pass through fileChoice to the file
// picker and decide nothing about whether the content is usable.
const std::vector<std::string> kDatasetExtensions = {"jsonl", "json"};

// Where the local check of the chosen file stands; the file card says it.
enum class FileStatus { unchecked, checking, ready, unusable };

// The order of the tests is the rule. A running check comes first, so an old passing report still
// reads as checking while its file is looked at again. An error, or a report that does not pass,
// counts as unusable. Only a passing report gives ready, and with neither error nor report the
// file is unchecked.
FileStatus fileStatus(const WizardModel& w) {
  if (w.validating()) return FileStatus::checking;
  if (w.validateError() || (w.validation() && !w.validation()->passes())) return FileStatus::unusable;
  if (w.validation()) return FileStatus::ready;
  return FileStatus::unchecked;
}

// `name` is the chosen file's; none shows the hint of a file still to choose.
QWidget* fileChoice(const std::optional<QString>& name, const QString& sampleText, FileStatus status,
                    const QString& button, const std::vector<std::string>& exts,
                    std::function<void(const std::string&)> onChoose) {
  // Without a name the status plays no part in what is shown: the card draws the sparkles icon and
  // the hint, and `look` goes unused.
  const bool sample = !name;
  auto* box = new PaintedBox([](QPainter& p, const QRectF& r) {
    // A pen of width 1 is centred on its path, so insetting the shape by 0.5 on each side keeps
    // the whole hairline inside the widget instead of clipping its outer half.
    const QPainterPath shape = Lab::roundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 10);
    p.fillPath(shape, Lab::surfaceHi);
    p.strokePath(shape, QPen(Lab::hairline, 1));
  });
  box->setObjectName(QStringLiteral("fileChoice"));
  box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(10, 10, 10, 10);
  row->setSpacing(10);
  struct Look {
    const char* icon;
    QColor color;
    QString text;
  };
  // The unchecked case breaks out to the return below the switch, so the lambda gives a look on
  // every path.
  const Look look = [&]() -> Look {
    switch (status) {
      case FileStatus::ready: return {"checkmark.circle.fill", Lab::green, QStringLiteral("Ready to use")};
      case FileStatus::unusable:
        return {"exclamationmark.triangle.fill", Lab::accentHi, QStringLiteral("Can't be used yet \u2014 see the check below")};
      case FileStatus::checking: return {"clock.fill", Lab::taupe, QStringLiteral("Checking\u2026")};
      case FileStatus::unchecked: break;
    }
    return {"clock.fill", Lab::taupe, QStringLiteral("Not checked yet")};
  }();
  row->addWidget(sample ? new IconView(QStringLiteral("sparkles"), 13, Lab::taupe)
                        : new IconView(QString::fromLatin1(look.icon), 13, look.color));
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  if (sample) {
    auto* hint = readableText(sampleText, Lab::system(11.5), Lab::textLow);
    hint->setObjectName(QStringLiteral("fileChoice.sample"));
    texts->addWidget(hint);
  } else {
    auto* shownName = readableText(*name, Lab::system(11.5, QFont::DemiBold), Lab::ink);
    shownName->setObjectName(QStringLiteral("fileChoice.name"));
    texts->addWidget(shownName);
    auto* state = plainLabel(look.text, Lab::mono(9.5, QFont::Medium), look.color);
    state->setObjectName(QStringLiteral("fileChoice.status"));
    texts->addWidget(state);
  }
  // The stretch gives the texts all the spare width, which keeps the button at the right edge
  // whatever the length of the file name.
  row->addLayout(texts, 1);
  auto* choose = new GhostButton(button, QStringLiteral("folder"), Lab::accentHi);
  // The handler runs long after this call has returned, so it holds its own copies of the
  // extensions and the callback. The button is also the context object, which ends the connection
  // with it. When the picker gives back no path, onChoose is not called and the present choice
  // stays.
  QObject::connect(choose, &QAbstractButton::clicked, choose, [choose, exts, onChoose] {
    if (auto chosen = pickFile(exts, choose->window())) onChoose(*chosen);
  });
  row->addWidget(choose);
  return box;
}

// Shows a single pair, so that the user can tell at a glance whether input and answer were read
// the right way round. The caller picks the pair and must make sure there is one.
QWidget* sampleBlock(const engine::TrainExample& pair) {
  auto* block = new PaintedBox([](QPainter& p, const QRectF& r) {
    const QPainterPath shape = Lab::roundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 11);
    p.fillPath(shape, Lab::bgDeep);
    p.strokePath(shape, QPen(Lab::hairline, 1));
  });
  block->setObjectName(QStringLiteral("upload.samplePair"));
  auto* column = new QVBoxLayout(block);
  column->setContentsMargins(11, 11, 11, 11);
  column->setSpacing(7);
  QFont caption = Lab::mono(9, QFont::DemiBold);
  caption.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
  column->addWidget(plainLabel(QStringLiteral("ONE PAIR FROM THIS FILE"), caption, Lab::taupe));
  column->addWidget(new ExamplePairCard(QString::fromStdString(pair.input), QString::fromStdString(pair.answer)));
  return block;
}

// Turns the whole report into text, so that a difference in anything toJson() writes gives another
// key. No report at all becomes "none".
std::string reportKey(const std::optional<engine::ValidateResponse>& v) {
  return v ? v->toJson().dump() : std::string("none");
}

}  // namespace

// The panel is described twice: `key` condenses the state into a string and `build` draws the
// widgets from that state. Something new that `build` depends on belongs in `key` too, or a change
// in it would go unnoticed. Both lambdas hold the frame by reference, so the box must not outlive
// it.
QWidget* customDatasetPanel(DataFrame& step) {
  auto key = [&step] {
    const WizardModel& w = step.wizard();
    // The enums go in as their numbers. FileStatus counts unchecked 0, checking 1, ready 2 and
    // unusable 3, so a checked file at /data/a.jsonl ends its key in "|2|/data/a.jsonl" before the
    // example is added.
    std::string k = std::to_string(int(w.datasetOrigin())) + "|" + std::to_string(int(fileStatus(w))) + "|" +
                    w.datasetPath();
    // The separator between input and answer keeps different pairs apart: without it "ab" with "c"
    // and "a" with "bc" would give the same key.
    if (!step.examples.empty()) k += "|" + step.examples.front().input + "\x1f" + step.examples.front().answer;
    return k;
  };
  auto build = [&step]() -> QWidget* {
    const WizardModel& w = step.wizard();
    // This is the narrower of the two conditions. The sample pair and the way back to generated
    // examples appear for an uploaded file only, while a recovered one shares just the title and
    // the file card.
    const bool uploaded = w.datasetOrigin() == DatasetOrigin::uploaded;
    // A reopened run's examples are a file of the user's too, not a choice
    // still to be made.
    const bool users = uploaded || w.datasetOrigin() == DatasetOrigin::recovered;
    // The origin alone is not enough: with an empty path there is no file to name, so the card
    // falls back to the hint and the "Choose dataset" button.
    const bool ownFile = users && !w.datasetPath().empty();
    auto* panel = new Panel(users ? QStringLiteral("Your dataset") : QStringLiteral("Already have examples?"));
    panel->addWidget(guidedStepHeading(
        1, QStringLiteral("Use your own dataset"),
        QStringLiteral("Choose a JSONL file of input-and-answer pairs. It stays on this computer and goes straight "
                       "through local format and schema validation.")));
    if (uploaded && !step.examples.empty()) panel->addWidget(sampleBlock(step.examples.front()));
    // The callbacks below can be called after the frame is gone. The guarded pointer turns null
    // then, and each callback tests it first.
    QPointer<DataFrame> guard(&step);
    panel->addWidget(fileChoice(ownFile ? std::optional<QString>(QString::fromStdString(w.datasetName())) : std::nullopt,
                                QStringLiteral("Upload a .jsonl or .json file containing paired examples."),
                                fileStatus(w),
                                ownFile ? QStringLiteral("Choose another file") : QStringLiteral("Choose dataset"),
                                kDatasetExtensions, [guard](const std::string& path) {
                                  if (guard) adoptExamples(*guard, path);
                                }));
    if (uploaded)
      panel->body()->addWidget(new GhostButton(QStringLiteral("Generate examples instead"), QStringLiteral("sparkles"),
                                               Lab::textMid, std::nullopt,
                                               [guard] {
                                                 if (guard) useGeneratedExamples(*guard);
                                               }),
                               0, Qt::AlignLeft);
    return panel;
  };
  auto* box = new LiveBox(&step, key, build);
  box->setObjectName(QStringLiteral("customDatasetPanel"));
  // Both are watched because the key draws on both: origin, path and check results come from the
  // wizard, the examples from the frame.
  box->watch(&step.wizard())->watch(&step);
  return box;
}

// Makes a file the dataset in use and drops everything that was known about the one before.
// Picking /data/b.jsonl while /data/a.jsonl is in use leaves the check to the frame. Picking
// /data/a.jsonl again makes samePath true, and the last line starts the check itself unless one is
// running.
void adoptExamples(DataFrame& step, const std::string& path) {
  WizardModel& w = step.wizard();
  // Choosing the file already in use is a request to look at it again: the
  // path does not change, so nothing else would check it.
  const bool samePath = w.datasetPath() == path;
  w.setDatasetOrigin(DatasetOrigin::uploaded);
  // From here on datasetPath() gives the new path, which is why samePath had to be worked out
  // before this line.
  w.setDatasetPath(path);
  w.ensureInferredContract();
  // The approval, the final review and the report were all about earlier contents. They are
  // dropped even when the same path is chosen again, because the file may have been edited in
  // between.
  w.setGeneratedDatasetApproved(false);
  w.setFinalDatasetReviewed(false);
  w.setValidation(std::nullopt);
  w.clearValidateError();
  w.setDataStepPart(DataStepPart::add);
  resetReview(step);
  step.setInferError(std::nullopt);
  QPointer<DataFrame> guard(&step);
  // The examples are used in a callback, by which time the frame may be gone. The tests run from
  // left to right, so front() is not reached on an empty list, and a first example with an empty
  // input leaves the baseline input alone.
  step.loadExamples([guard] {
    if (guard && !guard->examples.empty() && !guard->examples.front().input.empty())
      adoptBaselineInput(*guard, guard->examples.front().input, guard->examples.front().earlier);
  });
  // The frame checks a new path by itself; a check already started for this
  // file is not started twice.
  if (samePath && !w.validating()) w.validate();
}

// The way back from adoptExamples: the path returns to the core tool's default dataset, and
// approvals, report and error are dropped for the same reason. The examples load without a
// callback here, so the baseline input is not taken from them, and the part of the step the user
// is in stays as it is.
void useGeneratedExamples(DataFrame& step) {
  WizardModel& w = step.wizard();
  w.setDatasetOrigin(DatasetOrigin::starter);
  w.setDatasetPath(w.cli().defaultDataset());
  w.setGeneratedDatasetApproved(false);
  w.setFinalDatasetReviewed(false);
  w.setValidation(std::nullopt);
  w.clearValidateError();
  resetReview(step);
  step.loadExamples();
}

// Shows one of several states, tested in this order: a busy panel while a check runs, an error box
// when the check itself failed, nothing when there is no report, and otherwise the report card.
// The second opinion and the button to go on are added only below a passing report.
QWidget* uploadedDatasetStatus(DataFrame& step) {
  auto key = [&step] {
    const WizardModel& w = step.wizard();
    // Every part of this key comes from the wizard. The verdict of the second opinion is left out
    // on purpose and has a small live box of its own further down.
    std::string k = w.validating() ? "checking" : "idle";
    k += w.datasetChangedSinceCheck() ? "|changed" : "|same";
    k += "|" + w.validateError().value_or("-") + "|" + reportKey(w.validation());
    // What the report's contract sentence is worked out from.
    k += "|" + std::to_string(int(w.datasetOrigin())) + "|" + w.datasetPath() + "|" + w.schemaPath() + "|" +
         (w.outputSchemaApproved() ? "approved" : "draft") + "|" + w.inferredSchemaPath();
    return k;
  };
  auto build = [&step]() -> QWidget* {
    const WizardModel& w = step.wizard();
    if (w.validating()) {
      auto* panel = new Panel(QStringLiteral("Checking your dataset"));
      // An empty text means there is no change to speak of, and the plain line about local
      // validation is shown instead.
      const QString changed = datasetChangedText(w, true);
      panel->addWidget(busyRow(changed.isEmpty() ? QStringLiteral("Validating locally\u2026") : changed, 11.5));
      return panel;
    }
    if (w.validateError())
      return errorBox(QStringLiteral("This dataset is not ready. ") + QString::fromStdString(*w.validateError()));
    if (!w.validation()) return nullptr;
    const engine::ValidateResponse& v = *w.validation();
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    auto* card = new Panel;
    card->addWidget(report(step, v));
    layout->addWidget(card);
    // A failing report ends the column here, so the user sees what is wrong but is offered neither
    // a second opinion nor the way to training.
    if (!v.passes()) return column;

    QPointer<DataFrame> guard(&step);
    // The review card needs a review held by the frame; without one the column goes straight from
    // the report to the ready panel.
    if (step.review)
      layout->addWidget(new CriticPanel(
          step.review,
          [guard] {
            if (guard) runReview(*guard, false);
          },
          step.reviewNote));

    auto* ready = new Panel(QStringLiteral("Ready for training"));
    auto* line = new QHBoxLayout;
    line->setSpacing(8);
    line->addWidget(new IconView(QStringLiteral("checkmark.seal.fill"), 12, Lab::green));
    line->addWidget(readableText(QStringLiteral("Your uploaded dataset passed local validation."),
                                 Lab::system(11.5, QFont::DemiBold), Lab::ink),
                    1);
    ready->body()->addLayout(line);
    // The advice follows the verdict by itself, so the card above is never
    // rebuilt (and a note being typed into it never lost) when one arrives.
    std::shared_ptr<assistant::DataReview> shown = step.review;
    // The key has just two values, "blocks" and empty, so the advice changes only when the verdict
    // does. A verdict that has not arrived reads as not blocking. Both lambdas share ownership of
    // the review, so it stays alive for them even if the frame lets go of it.
    auto* advice = new LiveBox(
        ready, [shown] { return shown && shown->blocks().value_or(false) ? std::string("blocks") : std::string(); },
        [shown]() -> QWidget* {
          if (!shown || !shown->blocks().value_or(false)) return nullptr;
          auto* text = readableText(
              QStringLiteral("The second opinion above found things worth fixing. It is your data, so this is advice "
                             "rather than a gate \u2014 but it is worth reading before you spend a training run."),
              Lab::system(11.5), Lab::textLow, 2.5);
          text->setObjectName(QStringLiteral("uploaded.reviewAdvice"));
          return text;
        });
    // The verdict arrives in the review and not in the wizard, so this box watches the review.
    advice->watch(shown.get());
    ready->addWidget(advice);
    // Readiness is read once for the button's look and again in the click handler, since the
    // wizard can change between building the button and pressing it.
    auto* go = new GlowButton(QStringLiteral("Continue to training"), QStringLiteral("arrow.right"),
                              w.dataReadyForTraining(), false, QStringLiteral("uploaded.continueToTraining"),
                              [guard] {
                                if (guard && guard->wizard().dataReadyForTraining())
                                  guard->wizard().setStep(Step::train);
                              });
    ready->body()->addWidget(go, 0, Qt::AlignLeft);
    layout->addWidget(ready);
    return column;
  };
  auto* box = new LiveBox(&step, key, build);
  box->setObjectName(QStringLiteral("uploadedDatasetStatus"));
  // The wizard alone is enough here, unlike in customDatasetPanel, because nothing in this key is
  // read from the frame itself.
  box->watch(&step.wizard());
  return box;
}

}  // namespace app
