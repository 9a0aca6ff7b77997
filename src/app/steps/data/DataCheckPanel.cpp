// The check sub-part's panels: the core tool's validation report (also shown
// for an uploaded file), growing the approved seed into the full training
// set and accepting it, and the choice of the examples to test against.
#include <QPointer>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "app/theme/BusyRow.h"
#include "app/steps/data/DataPanels.h"
#include "app/steps/data/DataCheckPanel.h"
#include "app/steps/data/GenerationNotes.h"
#include "app/theme/Icons.h"
#include "app/theme/Lab.h"
#include "app/theme/LabControls.h"
#include "app/theme/PaintedBox.h"
#include "app/shell/PickFile.h"
#include "app/theme/StepWidgets.h"
#include "app/shell/WizardModel.h"
#include "assistant/ExampleGenerationModel.h"
#include "engine/Workspace.h"

namespace app {

namespace {

using GenKind = assistant::ExampleGenerationModel::State::Kind;

// How many problem lines the report spells out; what lies past them is summed up by
// problemsNotShown in one "and N more" line.
constexpr int kProblemsShown = 5;

// The problems of the list past the first `shown`: those listed, and those the
// check only counted in its last entry ("… and 40 more problems").
long long problemsNotShown(const std::vector<std::string>& list, size_t shown) {
  // With no more entries than are shown nothing is left over, not even a closing count, which is
  // then on display itself. Past this test the last entry lies beyond the shown ones.
  if (list.size() <= shown) return 0;
  long long counted = 0;
  size_t listed = list.size();
  static const std::string tail = "\u2026 and ";
  // An entry with this beginning is a count and not a problem, so its number is taken and it
  // leaves the listed total. The number is read right behind the prefix and ends at the first
  // character that is no digit: "… and 40 more problems" gives 40.
  if (const std::string& last = list.back(); last.rfind(tail, 0) == 0) {
    counted = std::atoll(last.c_str() + tail.size());
    --listed;
  }
  // With 21 entries, the last one "… and 40 more problems", and 5 shown, 20 are listed, 15 of
  // those are not shown, and the 40 make it 55. Without such a last entry the same 21 give 16.
  return (long long)(listed > shown ? listed - shown : 0) + counted;
}

// Gives plain digits without the grouping of a locale, so 12000 reads "12000".
QString decimal(int64_t n) { return QString::number(n); }

// The verdict is told by colour and icon alone, so the accessible name set below says it in words.
// The flag is captured by value because painting happens long after this call has returned.
QWidget* verdictBadge(bool passes) {
  auto* badge = new PaintedBox([passes](QPainter& p, const QRectF& r) {
    // The half-pixel inset keeps the 1 pixel outline, which is centred on the path, inside the
    // widget instead of cut off at its edge.
    const QPainterPath shape = Lab::roundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 9);
    p.fillPath(shape, passes ? withAlpha(Lab::green, 0.14) : Lab::accentSoft);
    const qreal box = Icons::boxFor(15);
    Icons::paint(p, passes ? QStringLiteral("checkmark") : QStringLiteral("exclamationmark"),
                 QRectF(r.center().x() - box / 2, r.center().y() - box / 2, box, box),
                 passes ? Lab::green : Lab::accentHi, QFont::Bold);
    p.strokePath(shape, QPen(withAlpha(passes ? Lab::green : Lab::accent, 0.3), 1));
  });
  badge->setFixedSize(30, 30);
  badge->setObjectName(passes ? QStringLiteral("validation.badge.passes") : QStringLiteral("validation.badge.attention"));
  badge->setAccessibleName(passes ? QStringLiteral("Passed") : QStringLiteral("Needs attention"));
  return badge;
}

// Why a report is not safe to train on; cut answers first, since a row cut
// short teaches the model an answer that never ends.
QString notSafe(const engine::ValidateResponse& v) {
  // The empty file is named first: it has no rows, so neither of the later reasons would describe
  // it.
  if (v.total == 0) return QStringLiteral("no \u2014 the file is empty");
  // The count picks the wording: 1 gives "1 answer would be cut", 3 gives "3 answers would be
  // cut". Zero falls through to the general reason.
  if (const int64_t cut = v.cutAnswers(); cut > 0)
    return QStringLiteral("no \u2014 ") + decimal(cut) +
           (cut == 1 ? QStringLiteral(" answer would be cut") : QStringLiteral(" answers would be cut"));
  return QStringLiteral("no \u2014 needs attention");
}

QString joined(const std::map<std::string, int64_t>& counts) {
  QStringList parts;
  // The map hands out its names in sorted order, so equal counts give equal text: 20 user and 20
  // assistant turns read "assistant:20  user:20".
  for (const auto& [name, count] : counts) parts << QString::fromStdString(name) + QStringLiteral(":") + decimal(count);
  return parts.join(QStringLiteral("  "));
}

// The rows the check skipped, each reason in words ("UTF-16 text: 30"), not
// the check's keys.
QString skippedText(const std::map<std::string, int64_t>& counts) {
  // Keyed by the check's own reason names, so a key changed there has to be changed here too. A
  // key missing from this table is still shown, in the plainer form made below.
  static const std::map<std::string, const char*> kWords = {
      {"bad_json", "not JSON"},
      {"not_utf8", "not UTF-8 text"},
      {"no_messages", "no \"messages\" list"},
      {"bad_message", "a message that is not text"},
      {"unknown_role", "an unknown role"},
      {"missing_user", "no user turn"},
      {"missing_assistant", "no assistant turn"},
      {"empty_answer", "an empty answer"},
      {"duplicate_key", "a key given twice"},
      {"too_many_turns", "too many messages"},
      {"template_error", "refused by the chat template"},
      {"past_context", "longer than the model reads"},
      {"answer_past_limit", "answer past the sequence length"},
      {"too_short", "shorter than 4 tokens"},
      {"no_answer_tokens", "no answer tokens"},
      {"compressed", "compressed file"},
      {"utf16", "UTF-16 text"},
      {"json_document", "one JSON document"},
      {"other_format", "another tool's format"},
  };
  QStringList parts;
  for (const auto& [key, count] : counts) {
    auto it = kWords.find(key);
    // Only a key without an entry has its underscores turned into spaces, so an unlisted "odd_row"
    // counted 3 times reads "odd row: 3". The listed words are used as they are.
    QString words = it != kWords.end() ? QString::fromUtf8(it->second) : QString::fromStdString(key);
    if (it == kWords.end()) words.replace(QLatin1Char('_'), QLatin1Char(' '));
    parts << words + QStringLiteral(": ") + decimal(count);
  }
  return parts.join(QStringLiteral("  "));
}

bool sameFile(const std::string& a, const std::string& b) {
  // An empty path names no file, so two empty paths do not count as the same one.
  if (a.empty() || b.empty()) return false;
  std::error_code ea, eb;
  // Canonical paths make different spellings of one file equal, such as "/a/b/../x.jsonl" and
  // "/a/x.jsonl", and symbolic links are followed. The weak form also accepts a path whose last
  // parts do not exist.
  const auto ca = std::filesystem::weakly_canonical(a, ea);
  const auto cb = std::filesystem::weakly_canonical(b, eb);
  // When either path cannot be resolved, the texts as given are compared, so identical paths still
  // match.
  if (ea || eb) return a == b;
  return ca == cb;
}

// The layout has to stay a QVBoxLayout: callers fetch it through layout() and cast it back to that
// type without a check. The widget has no parent until the caller places it.
QWidget* vstack(int spacing) {
  auto* w = new QWidget;
  auto* layout = new QVBoxLayout(w);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  return w;
}

}  // namespace

// Most of the content is a snapshot of the response and does not change afterwards; the recheck
// button and the details row go on reading the step while the report is on screen.
QWidget* report(DataFrame& step, const engine::ValidateResponse& v) {
  // The content of the report; the caller places it on its card.
  QWidget* content = vstack(14);
  content->setObjectName(QStringLiteral("validation.report"));
  auto* body = static_cast<QVBoxLayout*>(content->layout());
  const bool passes = v.passes();

  auto* verdict = new QHBoxLayout;
  verdict->setSpacing(9);
  verdict->addWidget(verdictBadge(passes));
  // A file without a single line has no examples to need anything.
  const bool empty = v.total == 0;
  // The passing wording is chosen before emptiness is looked at. One valid row reads "1 example
  // looks good", 12 read "All 12 examples look good".
  auto* title = readableText(passes  ? (v.valid == 1 ? QStringLiteral("1 example looks good")
                                                    : QStringLiteral("All ") + decimal(v.valid) + QStringLiteral(" examples look good"))
                             : empty ? QStringLiteral("This file is empty \u2014 it holds no examples")
                                     : QStringLiteral("Some examples need attention"),
                             Lab::display(15, QFont::DemiBold), Lab::ink);
  title->setObjectName(QStringLiteral("validation.title"));
  verdict->addWidget(title, 1, Qt::AlignVCenter);
  auto* recheck = new SymbolButton(QStringLiteral("arrow.clockwise"), 11, Lab::taupe, QFont::DemiBold,
                                   QStringLiteral("Check the file again"),
                                   QStringLiteral("Check again \u2014 if you edited the file outside the app"));
  recheck->setObjectName(QStringLiteral("validation.recheck"));
  recheck->setEnabled(!step.wizard().validating());
  // The button is the context of the connection, so the connection ends with the button and cannot
  // reach a deleted one.
  QObject::connect(&step.wizard(), &WizardModel::validatingChanged, recheck,
                   [recheck, &step] { recheck->setEnabled(!step.wizard().validating()); });
  QPointer<DataFrame> guard(&step);
  QObject::connect(recheck, &QAbstractButton::clicked, recheck, [guard] {
    // The wizard is asked again at the click, so a check already running is not started a second
    // time.
    if (guard && !guard->wizard().validating()) guard->wizard().validate();
  });
  verdict->addWidget(recheck);
  body->addLayout(verdict);
  // An empty text means there is nothing to report, and the note is left out instead of taking up
  // an empty row.
  if (const QString changed = datasetChangedText(step.wizard(), false); !changed.isEmpty()) {
    auto* note = readableText(changed, Lab::system(11.5), Lab::textMid);
    note->setObjectName(QStringLiteral("validation.datasetChanged"));
    body->addWidget(note);
  }

  // "safe to train" only for a file that passes as a whole, not for one
  // whose answers conform while its rows fail the format check.
  // "every one has" only of examples there are.
  std::vector<std::pair<QString, QString>> factRows = {{QStringLiteral("examples"), decimal(v.valid)}};
  if (v.valid > 0) factRows.emplace_back(QStringLiteral("every one has"), QStringLiteral("a messy input + the answer"));
  // A response without a schema shows a dash, so the row stays in place and the grid keeps its
  // shape.
  factRows.emplace_back(QStringLiteral("output shape"),
                        v.schema ? QString::fromStdString(v.schema->summary) : QStringLiteral("\u2014"));
  factRows.emplace_back(QStringLiteral("all conform"), passes ? QStringLiteral("yes \u2014 safe to train") : notSafe(v));
  QWidget* facts = plainGrid(factRows);
  facts->setObjectName(QStringLiteral("validation.facts"));
  body->addWidget(facts);

  // The lookup with at() throws for a missing key, so count() is asked first; a file that lost no
  // rows for want of an assistant turn passes 0.
  auto* source = readableText(QString::fromUtf8(sentence(step.wizard().contractSource(), v.rowsRead(),
                                                                v.dropped.count("missing_assistant")
                                                                    ? v.dropped.at("missing_assistant")
                                                                    : 0).data()), Lab::system(11), Lab::taupe);
  source->setObjectName(QStringLiteral("validation.contractSource"));
  body->addWidget(source);

  // The list appears only for a schema that was checked, did not conform and names its problems. A
  // file can also fail for other reasons, and then the facts above carry the message alone.
  if (v.schema && !v.schema->conforms && !v.schema->problems.empty()) {
    QWidget* problems = vstack(4);
    problems->setObjectName(QStringLiteral("validation.problems"));
    const auto& list = v.schema->problems;
    for (size_t i = 0; i < list.size() && i < size_t(kProblemsShown); ++i)
      problems->layout()->addWidget(readableText(QStringLiteral("\u2022 ") + QString::fromStdString(list[i]),
                                                 Lab::mono(11, QFont::Medium), Lab::textMid));
    // With 12 plain entries the five above are followed by "and 7 more"; with five or fewer the
    // result is 0 and no line is added.
    if (const long long more = problemsNotShown(list, size_t(kProblemsShown)); more > 0) {
      auto* rest = readableText(QStringLiteral("and ") + QString::number(more) + QStringLiteral(" more"),
                                Lab::system(11), Lab::textLow);
      rest->setObjectName(QStringLiteral("validation.problems.more"));
      problems->layout()->addWidget(rest);
    }
    body->addWidget(problems);
  }

  // The response's warning is held back for a generated seed set and shown for the other origins.
  if (v.warning && step.wizard().datasetOrigin() != DatasetOrigin::generatedSeed) {
    auto* warning = readableText(QString::fromStdString(*v.warning), Lab::system(11.5), Lab::accentHi);
    warning->setObjectName(QStringLiteral("validation.warning"));
    body->addWidget(warning);
  }

  std::vector<std::pair<QString, QString>> details = {
      {QStringLiteral("total rows"), decimal(v.total)},
      {QStringLiteral("usable rows"), decimal(v.valid)},
      {QStringLiteral("roles"), joined(v.roles)},
      {QStringLiteral("longest example"), decimal(v.maxChars) + QStringLiteral(" chars")},
      {QStringLiteral("over token limit"), decimal(v.overSeqHeuristic)},
  };
  // The skipped row is there only when rows were dropped, so the grid does not show a reason list
  // with nothing in it.
  if (!v.dropped.empty()) details.emplace_back(QStringLiteral("skipped"), skippedText(v.dropped));
  // Whether the details are open is kept in the step and not in this widget, so a report built
  // anew opens as the user left it. The rows are captured by value, which frees the builder from
  // the response's lifetime.
  auto* disclosure = new DisclosureRow(
      QStringLiteral("Details"),
      Binding<bool>{[guard] { return guard && guard->showDetails; },
                    [guard](bool open) {
                      if (guard) guard->showDetails = open;
                    }},
      QColor(),
      [details] {
        QWidget* w = vstack(0);
        w->layout()->setContentsMargins(0, 10, 0, 0);
        QWidget* grid = plainGrid(details);
        grid->setObjectName(QStringLiteral("validation.details"));
        w->layout()->addWidget(grid);
        return w;
      });
  disclosure->setObjectName(QStringLiteral("validation.detailsRow"));
  body->addWidget(disclosure);
  return content;
}

QWidget* expansionPanel(DataFrame& step) {
  // The key is a text made from the state the panel follows, for example "approved|checked|ready|"
  // and then the error part. The chosen example count is left out on purpose of the binding below:
  // the stepper updates the label and button in place.
  auto key = [&step] {
    const WizardModel& w = step.wizard();
    // Both flags are needed: approval without the final review still counts as open, the same test
    // the builder makes first.
    std::string k = w.generatedDatasetApproved() && w.finalDatasetReviewed() ? "approved" : "open";
    if (k == "approved") {
      k += w.validating() ? "|checking" : "|checked";
      k += w.dataReadyForTraining() ? "|ready" : "|not ready";
    } else {
      k += "|" + (step.fullGenerator ? generationKey(*step.fullGenerator) : std::string("none"));
      // The control character stands for a missing contract, which keeps that case apart from a
      // contract whose name is empty.
      k += "|" + (w.outputSchema() ? w.outputSchema()->recordName : std::string("\x1f"));
    }
    return k + "|" + inferErrorKey(step, InferErrorSource::fullAccept);
  };
  auto build = [&step]() -> QWidget* {
    const WizardModel& w = step.wizard();
    QPointer<DataFrame> guard(&step);
    // Acceptance is tested before the generator's state. An accepted set therefore shows its check
    // result even while the generator still holds the ready batch it was written from.
    if (w.generatedDatasetApproved() && w.finalDatasetReviewed()) {
      // The flags say the user accepted the set; training waits for the
      // check of the accepted file to pass, and the headings say which.
      const bool ready = w.dataReadyForTraining();
      QString title, heading, subtitle;
      if (ready) {
        title = QStringLiteral("Ready for training");
        heading = QStringLiteral("Your examples are approved");
        subtitle = QStringLiteral("The full dataset matches the answer format and passed Corvane's checks.");
      } else if (w.validating()) {
        title = QStringLiteral("Checking the full set");
        heading = QStringLiteral("Your examples are being checked");
        subtitle = QStringLiteral("Corvane is checking the full dataset. You can continue once the check passes.");
      } else {
        title = QStringLiteral("Not ready for training");
        heading = QStringLiteral("Your examples need another pass");
        subtitle = QStringLiteral("The full dataset has not passed Corvane's checks. Read the report above, then "
                                  "generate the examples again.");
      }
      auto* panel = new Panel(title);
      panel->addWidget(guidedStepHeading(4, heading, subtitle));
      auto* actions = new QHBoxLayout;
      actions->setSpacing(10);
      actions->addWidget(new GlowButton(QStringLiteral("Continue to training"), QStringLiteral("arrow.right"), ready,
                                        false, QStringLiteral("generated.continueToTraining"),
                                        [guard] {
                                          // Readiness is asked again at the click, since a check
                                          // started after the panel was built may have changed it.
                                          if (guard && guard->wizard().dataReadyForTraining())
                                            guard->wizard().setStep(Step::train);
                                        }));
      // A set that failed its check is generated again from here.
      if (!ready && !w.validating())
        actions->addWidget(new GhostButton(QStringLiteral("Generate the examples again"),
                                           QStringLiteral("arrow.clockwise"), Lab::accentHi,
                                           QStringLiteral("generated.generateAgain"), [guard] {
                                             // This withdraws both flags, which takes the panel
                                             // out of the accepted branch and on to the
                                             // generator's own state.
                                             if (guard) regenerateFullDataset(*guard);
                                           }));
      actions->addStretch(1);
      panel->body()->addLayout(actions);
      return panel;
    }
    // Without a generator there is nothing to offer, and the box gets no content.
    if (!step.fullGenerator) return nullptr;
    const auto& state = step.fullGenerator->state();
    switch (state.kind) {
      case GenKind::idle: {
        auto* panel = new Panel(QStringLiteral("Create the full training set"));
        // Examples nobody approved (a file of the user's, a reopened run's)
        // and a contract built from their answers are not said to be the
        // user's confirmed ones.
        const bool approvedSeed = w.datasetOrigin() == DatasetOrigin::generatedSeed ||
                                  w.datasetOrigin() == DatasetOrigin::generatedFull;
        const QString guide = approvedSeed ? QStringLiteral("The generator uses the examples you approved as its guide.")
                                           : QStringLiteral("The generator uses your examples as its guide.");
        // Each ending starts with a space because it is appended directly to the guide sentence.
        // It says whose contract the rows are held to: one built from the answers, or the user's
        // own.
        const QString contract = w.contractSource() == ContractSource::inferred
                                     ? QStringLiteral(" Every new row is checked against the contract built from "
                                                      "their answers before you see it.")
                                     : QStringLiteral(" Every new row is checked against your answer contract "
                                                      "before you see it.");
        panel->addWidget(guidedStepHeading(3, QStringLiteral("Expand the approved pattern"), guide + contract));
        auto* row = new QHBoxLayout;
        row->addWidget(plainLabel(QStringLiteral("Number of examples"), Lab::system(12.5, QFont::DemiBold), Lab::ink));
        row->addStretch(1);
        auto* count = plainLabel(decimal(step.fullExampleCount), Lab::mono(12, QFont::DemiBold), Lab::ink);
        count->setObjectName(QStringLiteral("fullSet.countValue"));
        row->addWidget(count);
        // The generator writes rows to the contract: without one the button
        // would do nothing, so it says what it waits for instead.
        const bool canGenerate = w.outputSchema().has_value();
        auto* generate = new GlowButton(QStringLiteral("Generate ") + decimal(step.fullExampleCount) + QStringLiteral(" examples"),
                                        QStringLiteral("sparkles"), canGenerate, false,
                                        std::nullopt, [guard] {
                                          if (guard) generateFullDataset(*guard);
                                        });
        const QString waiting = QStringLiteral("Confirm the answer in Data \u00B7 1 first \u2014 new examples are "
                                               "written to match it.");
        // The reason is given three ways: as a tooltip, as the description a screen reader gets,
        // and as the visible line under the button further down.
        if (!canGenerate) {
          generate->setToolTip(waiting);
          generate->setAccessibleDescription(waiting);
        }
        // The binding may be called after a rebuild has removed these widgets, so it holds guarded
        // pointers and tests each before use.
        QPointer<GlowButton> button(generate);
        QPointer<QLabel> label(count);
        PMStepper* stepper = PMStepper::bound(
            Binding<int>{[guard] { return guard ? guard->fullExampleCount : 100; },
                         [guard, button, label](int n) {
                           if (!guard) return;
                           // The step keeps the number, so it survives a rebuild of the panel and
                           // is what generateFullDataset reads. The label and the button title are
                           // then changed here: 120 gives "Generate 120 examples".
                           guard->fullExampleCount = n;
                           if (label) label->setText(decimal(n));
                           if (button) button->setTitle(QStringLiteral("Generate ") + decimal(n) + QStringLiteral(" examples"));
                         }},
            40, 300, 20);
        stepper->setObjectName(QStringLiteral("fullSet.count"));
        stepper->setAccessibleName(QStringLiteral("Number of examples"));
        stepper->setButtonNames(QStringLiteral("Fewer examples"), QStringLiteral("More examples"));
        row->addWidget(stepper);
        panel->body()->addLayout(row);
        panel->body()->addWidget(generate, 0, Qt::AlignLeft);
        if (!canGenerate) {
          auto* reason = readableText(waiting, Lab::system(11.5), Lab::textLow);
          reason->setObjectName(QStringLiteral("fullSet.needsContract"));
          panel->addWidget(reason);
        }
        return panel;
      }
      case GenKind::running: {
        auto* panel = new Panel;
        panel->setObjectName(QStringLiteral("fullSet.running"));
        auto* row = new QHBoxLayout;
        row->setSpacing(9);
        row->addWidget(new BusyIndicator);
        row->addWidget(readableText(QStringLiteral("Creating the full training set\u2026"),
                                    Lab::system(12.5, QFont::DemiBold), Lab::ink),
                       1);
        panel->body()->addLayout(row);
        panel->addWidget(readableText(QStringLiteral("This takes longer than the first 20 examples."), Lab::system(11),
                                      Lab::textLow));
        return panel;
      }
      case GenKind::failed:
        // The failure panel is itself the card labelled "Couldn't create the
        // examples": a second card around it would repeat its caption.
        return generationFailure(QString::fromStdString(state.message), *step.fullGenerator, [guard] {
          // A retry reads the contract, the count and the seed examples again, so changes made
          // since the failure are taken up.
          if (guard) generateFullDataset(*guard);
        });
      // The batch exists only in the generator at this point. Nothing is written and no flag is
      // set until the button below calls acceptFullDataset.
      case GenKind::ready: {
        auto* panel = new Panel(QStringLiteral("Full set ready"));
        const auto& schema = w.outputSchema();
        QWidget* facts = plainGrid({
            {QStringLiteral("examples"), decimal(int64_t(state.batch.examples.size()))},
            {QStringLiteral("dropped by checks"), decimal(int64_t(step.fullGenerator->rejected().size()))},
            {QStringLiteral("generated by"), QString::fromStdString(state.batch.model)},
            {QStringLiteral("contract"),
             schema ? QString::fromStdString(schema->recordName) : QStringLiteral("approved answer")},
        });
        facts->setObjectName(QStringLiteral("fullSet.facts"));
        panel->addWidget(facts);
        // Either note can be null, which means it has nothing to say, and is then left out of the
        // card.
        if (QWidget* note = droppedRowsNote(*step.fullGenerator)) panel->addWidget(note);
        if (QWidget* note = thinFieldsNote(*step.fullGenerator)) panel->addWidget(note);
        panel->addWidget(readableText(
            QStringLiteral("Corvane will save these as the training set and run the same checks again before training."),
            Lab::system(11.5), Lab::textLow));
        panel->body()->addWidget(new GlowButton(QStringLiteral("Use the full dataset"), QStringLiteral("checkmark.seal"),
                                                true, false, std::nullopt,
                                                [guard] {
                                                  if (guard) acceptFullDataset(*guard);
                                                }),
                                 0, Qt::AlignLeft);
        // A failed save leaves the generator's batch in place, so the message appears under the
        // button that can be pressed again.
        if (QWidget* error = inferErrorBox(step, InferErrorSource::fullAccept)) panel->addWidget(error);
        return panel;
      }
    }
    return nullptr;
  };
  auto* box = new LiveBox(&step, key, build);
  box->setObjectName(QStringLiteral("expansionPanel"));
  // The key reads from the generator, the wizard and the step, so the box listens to all three;
  // with one left out, changes there would go unnoticed.
  box->watch(step.fullGenerator.get())->watch(&step.wizard())->watch(&step);
  return box;
}

QWidget* heldOutPanel(DataFrame& step) {
  // While the file is being read, "reading" stands in the key instead of the note, so both the
  // start and the end of the reading change it. The path and the error of this panel make up the
  // rest.
  auto key = [&step] {
    return step.wizard().evalPath() + "|" + inferErrorKey(step, InferErrorSource::heldOut) + "|" +
           (step.wizard().readingHeldOut() ? "reading" : step.wizard().heldOutNote());
  };
  auto build = [&step]() -> QWidget* {
    const std::string& evalPath = step.wizard().evalPath();
    // The content of the choice; the frame places it on its card.
    QWidget* content = vstack(14);
    auto* body = static_cast<QVBoxLayout*>(content->layout());
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    // An empty path stands for the automatic choice. With a file of the user's only its name is
    // shown, so "/data/tests/mine.jsonl" reads "mine.jsonl".
    auto* title = readableText(evalPath.empty() ? QStringLiteral("Held back automatically")
                                                : QString::fromStdString(std::filesystem::path(evalPath).filename().string()),
                               Lab::system(12.5, QFont::DemiBold), Lab::ink);
    title->setObjectName(QStringLiteral("heldOut.title"));
    texts->addWidget(title);
    auto* explanation = readableText(
        evalPath.empty() ? QStringLiteral("We keep ") + QString::number(step.evalFractionPercent) +
                               QStringLiteral("% of your examples aside and never train on them, so step 5 can score "
                                              "your model on work it hasn't seen.")
                         : QStringLiteral("Your own test set. Nothing in it should appear in your training examples."),
        Lab::system(11.5), Lab::textLow);
    explanation->setObjectName(QStringLiteral("heldOut.explanation"));
    texts->addWidget(explanation);
    // Read off the GUI thread: the card says so until the count is in.
    if (step.wizard().readingHeldOut()) {
      auto* reading = readableText(QStringLiteral("Reading ") +
                                       QString::fromStdString(std::filesystem::path(evalPath).filename().string()) +
                                       QStringLiteral("…"),
                                   Lab::system(11.5), Lab::textLow);
      reading->setObjectName(QStringLiteral("heldOut.reading"));
      texts->addWidget(reading);
    } else if (const std::string& note = step.wizard().heldOutNote(); !note.empty()) {
      // The one flag sets both the colour and the object name, so the line can be told apart as a
      // plain count or as a file that cannot be used.
      const bool unusable = step.wizard().heldOutUnusable();
      auto* line = readableText(QString::fromStdString(note), Lab::system(11.5), unusable ? Lab::accentHi : Lab::textLow);
      line->setObjectName(unusable ? QStringLiteral("heldOut.unusable") : QStringLiteral("heldOut.count"));
      texts->addWidget(line);
    }
    texts->addStretch(1);
    row->addLayout(texts, 1);

    QPointer<DataFrame> guard(&step);
    auto* buttons = new QVBoxLayout;
    buttons->setSpacing(6);
    auto* own = new GhostButton(QStringLiteral("Use my own file"), QStringLiteral("folder"), Lab::accentHi);
    QObject::connect(own, &QAbstractButton::clicked, own, [guard, own] {
      auto chosen = pickFile({"jsonl", "json"}, own->window());
      // The step is tested after the dialog has closed and not before it opens, since the screen
      // may have gone away while the user was choosing.
      if (!chosen || !guard) return;
      chooseHeldOutFile(*guard, *chosen);
    });
    buttons->addWidget(own, 0, Qt::AlignRight);
    // The way back is offered only when a file is set; in the automatic state it would change
    // nothing.
    if (!evalPath.empty())
      buttons->addWidget(new GhostButton(QStringLiteral("Back to automatic"), std::nullopt, Lab::taupe, std::nullopt,
                                         [guard] {
                                           if (!guard) return;
                                           // Only an error raised by this panel is cleared here;
                                           // one that belongs to another action stays on display.
                                           if (guard->inferErrorSource() == InferErrorSource::heldOut)
                                             guard->setInferError(std::nullopt);
                                           // The empty path is what the rest of the panel reads as
                                           // held back automatically.
                                           guard->wizard().setEvalPath({});
                                         }),
                         0, Qt::AlignRight);
    buttons->addStretch(1);
    row->addLayout(buttons);
    body->addLayout(row);
    if (QWidget* error = inferErrorBox(step, InferErrorSource::heldOut)) body->addWidget(error);
    return content;
  };
  auto* box = new LiveBox(&step, key, build);
  box->setObjectName(QStringLiteral("heldOutPanel"));
  box->watch(&step.wizard())->watch(&step);
  return box;
}

void chooseHeldOutFile(DataFrame& step, const std::string& path) {
  // Scoring on the rows the model trained on would report a score it never earned.
  if (sameFile(path, step.wizard().datasetPath())) {
    // The refusal returns before the path is set, so an earlier choice stays in force while the
    // error is shown.
    step.setInferError("This is the file your model trains on. Choose a different file to test against.",
                       InferErrorSource::heldOut);
    return;
  }
  if (step.inferErrorSource() == InferErrorSource::heldOut) step.setInferError(std::nullopt);
  // The error of an earlier refusal is gone by now, so the panel does not show a complaint beside
  // an accepted file.
  step.wizard().setEvalPath(path);
}

void generateFullDataset(DataFrame& step) {
  const auto& schema = step.wizard().outputSchema();
  // Rows are written to the contract, so without one, or without a generator, the call does
  // nothing. The idle panel disables its button for the missing contract.
  if (!schema || !step.fullGenerator) return;
  std::vector<assistant::GeneratedExample> seed;
  // The examples of the seed generator's batch go along as the guide. With no such batch, as for a
  // file of the user's own, the list stays empty and the run goes ahead without them.
  if (step.generator && step.generator->batch()) seed = step.generator->batch()->examples;
  // The outcome is not handled here: expansionPanel watches the generator and shows its running,
  // failed or ready state.
  step.fullGenerator->generate(step.taskDescription(), *schema, step.fullExampleCount, seed, std::nullopt, step.wizard().systemPrompt());
}

void regenerateFullDataset(DataFrame& step) {
  WizardModel& w = step.wizard();
  // Both flags fall before the new run starts. If they stood, expansionPanel would keep showing
  // the accepted set and hide the progress of the generator.
  w.setGeneratedDatasetApproved(false);
  w.setFinalDatasetReviewed(false);
  generateFullDataset(step);
}

void acceptFullDataset(DataFrame& step) {
  // The file name is fixed, so a set accepted later goes to the same path as the one before it.
  const std::filesystem::path target = engine::Workspace::jobDir("velkor") / "generated-training.jsonl";
  const auto& schema = step.wizard().outputSchema();
  if (!schema || !step.fullGenerator) return;
  try {
    // The file is written before the wizard is touched. If this throws, the flags, the dataset
    // path and the old report stay as they were, and only the error is set.
    step.fullGenerator->writeDataset(target, *schema, step.wizard().systemPrompt());
  } catch (...) {
    step.setInferError("The generated dataset could not be saved. Try generating it again.", InferErrorSource::fullAccept);
    return;
  }
  if (step.inferErrorSource() == InferErrorSource::fullAccept) step.setInferError(std::nullopt);
  WizardModel& w = step.wizard();
  // From here the file exists. The flags say that the user accepted the set; whether it is fit for
  // training is settled by the check started at the end.
  w.setGeneratedDatasetApproved(true);
  w.setFinalDatasetReviewed(true);
  w.setDatasetPath(target.string());
  w.setDatasetOrigin(DatasetOrigin::generatedFull);
  // The old report belongs to the former dataset, so it is dropped before the new check. The path
  // and origin are set first because validate() takes no argument and works from the wizard's own
  // state.
  w.setValidation(std::nullopt);
  w.validate();
}

}  // namespace app
