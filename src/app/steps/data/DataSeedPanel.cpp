// The seed examples: the assistant writes a small set from the approved
// contract, the user reads, edits or removes them and accepts them as the
// dataset, which takes the Data step on to its check sub-part.
#include <QPointer>
#include <QHBoxLayout>
#include <QTextDocument>

#include <algorithm>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "app/theme/BusyRow.h"
#include "app/steps/data/DataPanels.h"
#include "app/steps/data/DataReviewPanel.h"
#include "app/steps/data/DataSeedPanel.h"
#include "app/steps/data/GenerationNotes.h"
#include "app/steps/data/StandingInstruction.h"
#include "app/theme/Icons.h"
#include "app/theme/Lab.h"
#include "app/theme/LabControls.h"
#include "app/theme/PaintedBox.h"
#include "app/shell/WizardModel.h"
#include "assistant/DataReview.h"
#include "assistant/ExampleGenerationModel.h"
#include "engine/Engine.h"
#include "engine/Workspace.h"

namespace app {

namespace {

using assistant::ExampleGenerationModel;
using assistant::GeneratedExample;
using GenKind = ExampleGenerationModel::State::Kind;

// The number of examples a seed run asks for. The heading, the buttons and the running line spell
// out 20 in their own texts, so a change here has to be made there as well.
constexpr int kSeedCount = 20;

// Every seed generation starts here: the contract as it is now (later edits
// do not reach this run) and the standing instruction as it is now.
void startSeedGeneration(DataFrame& step) {
  const auto& schema = step.wizard().outputSchema();
  // Without a contract or a generator nothing starts and nothing is reported, so the controls that
  // lead here have to show whether generation is possible.
  if (!schema || !step.generator) return;
  const OutputSchema contract = *schema;
  step.generator->generate(step.taskDescription(), contract, kSeedCount, {}, std::nullopt,
                           step.wizard().systemPrompt());
}

// An empty widget with a vertical layout and no margins, ready to be filled through `columnOf`. It
// has no parent until the caller places it in a layout.
QWidget* column(int spacing) {
  auto* w = new QWidget;
  auto* layout = new QVBoxLayout(w);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  return w;
}

// The cast is unchecked: it holds only for widgets made by `column`, whose layout is known to be a
// QVBoxLayout.
QVBoxLayout* columnOf(QWidget* w) { return static_cast<QVBoxLayout*>(w->layout()); }

QWidget* chip(const QString& name) {
  auto* box = new PaintedBox([](QPainter& p, const QRectF& r) {
    // Half the height as the radius gives round ends: a chip 20 high gets corners of 10.
    p.fillPath(Lab::roundedRect(r, r.height() / 2), Lab::accentSoft);
  });
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(7, 4, 7, 4);
  row->addWidget(plainLabel(name, Lab::mono(10, QFont::DemiBold), Lab::accentHi));
  box->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  box->setAccessibleName(name);
  return box;
}

QWidget* contractSummary(DataFrame& step) {
  auto* panel = new Panel(QStringLiteral("What each example should teach"));
  auto* goal = readableText(QString::fromStdString(step.taskDescription()), Lab::system(13, QFont::DemiBold), Lab::ink);
  goal->setObjectName(QStringLiteral("seed.task"));
  panel->addWidget(goal);
  // The answer row appears only when there is a contract. Its chips show field names and nothing
  // else, which is why the panel's key needs no more of a field than its name.
  if (const auto& schema = step.wizard().outputSchema()) {
    auto* chips = new QWidget;
    chips->setObjectName(QStringLiteral("seed.answerFields"));
    auto* row = new QHBoxLayout(chips);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(plainLabel(QStringLiteral("ANSWER"), Lab::mono(9, QFont::DemiBold), Lab::taupe));
    for (const auto& field : schema->fields) row->addWidget(chip(QString::fromStdString(field.name)));
    row->addStretch(1);
    panel->addWidget(chips);
  }
  return panel;
}

// One titled column of an example card around its editor.
QWidget* generatedColumn(const QString& title, const QString& subtitle, QPlainTextEdit* content) {
  QWidget* w = column(5);
  columnOf(w)->addWidget(plainLabel(title, Lab::mono(9, QFont::DemiBold), Lab::textMid));
  columnOf(w)->addWidget(readableText(subtitle, Lab::system(10.5), Lab::taupe));
  auto* frame = new PaintedBox([](QPainter& p, const QRectF& r) {
    // The inset of half a pixel puts the 1 wide outline on pixel centres. Drawn on the bare edge,
    // half of it would fall outside the widget and be cut off.
    const QPainterPath shape = Lab::roundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 8);
    p.fillPath(shape, Lab::bgDeep);
    p.strokePath(shape, QPen(Lab::hairline, 1));
  });
  auto* inside = new QVBoxLayout(frame);
  inside->setContentsMargins(7, 7, 7, 7);
  content->setFont(Lab::mono(10.5, QFont::Medium));
  content->setFrameShape(QFrame::NoFrame);
  // The editor's own background is switched off here and in the style sheet, so the rounded frame
  // painted behind it stays visible.
  content->viewport()->setAutoFillBackground(false);
  content->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }"));
  // Tab moves on to the next control instead of typing a tab, so the keyboard can leave the
  // editor.
  content->setTabChangesFocus(true);
  inside->addWidget(content);
  columnOf(w)->addWidget(frame, 1);
  return w;
}

// Tall enough for its text (a receipt's few lines), never a screenful.
class ExampleEdit : public QPlainTextEdit {
 public:
  explicit ExampleEdit(const QString& text) : QPlainTextEdit(text) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The size hint depends on the text, so each change has the layout ask for it again and the
    // editor grows or shrinks while the user types.
    connect(this, &QPlainTextEdit::textChanged, this, [this] { updateGeometry(); });
  }
  QSize sizeHint() const override {
    // The document of a QPlainTextEdit gives its height in lines, not pixels. With a line spacing
    // of 16, 3 lines need 56 and get the floor of 78, 6 lines get 104, and 40 lines are capped at
    // 10 and get 168, after which the editor scrolls. The floor of 78 and the frame's margins of 7
    // above and below make 92.
    const int lines = std::clamp(int(document()->size().height()), 3, 10);
    return {200, std::max(92 - 14, lines * fontMetrics().lineSpacing() + 8)};
  }
  QSize minimumSizeHint() const override { return {80, 92 - 14}; }
};

QPlainTextEdit* exampleEditor(const std::string& text, const QString& id, const QString& label) {
  auto* editor = new ExampleEdit(QString::fromStdString(text));
  editor->setObjectName(id);
  editor->setAccessibleName(label);
  return editor;
}

// Builds the card of one row. `number` is its place in the batch, counted from 1, and goes into
// the object names, such as "example.3.input". It is not an identity: after a removal the later
// rows move up, so the handlers find their row by id.
QWidget* generatedExampleEditor(DataFrame& step, const GeneratedExample& example, int number) {
  auto* card = new PaintedBox([](QPainter& p, const QRectF& r) {
    const QPainterPath shape = Lab::roundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 10);
    p.fillPath(shape, Lab::surfaceHi);
    p.strokePath(shape, QPen(Lab::hairline, 1));
  });
  const QString n = QString::number(number);
  card->setObjectName(QStringLiteral("example.") + n);
  auto* layout = new QVBoxLayout(card);
  layout->setContentsMargins(10, 10, 10, 10);
  layout->setSpacing(7);

  // The handlers keep the shared generator and the row's id, not the `example` reference, because
  // the row behind that reference is replaced at every edit and may be removed.
  auto generator = step.generator;
  const QUuid id = example.id;
  auto* header = new QHBoxLayout;
  header->addWidget(plainLabel(QStringLiteral("EXAMPLE"), Lab::mono(9, QFont::DemiBold), Lab::taupe));
  header->addStretch(1);
  auto* remove = new SymbolButton(QStringLiteral("trash"), 11, Lab::taupe, QFont::Normal,
                                  QStringLiteral("Remove example ") + n, QStringLiteral("Remove this example"));
  remove->setObjectName(QStringLiteral("example.") + n + QStringLiteral(".remove"));
  QObject::connect(remove, &QAbstractButton::clicked, remove, [generator, id] {
    if (!generator || !generator->batch()) return;
    for (const auto& e : generator->batch()->examples)
      if (e.id == id) {
        // The return must follow at once: the loop runs over the list that has just lost a row. An
        // id no longer in the batch leads to no call at all.
        generator->remove(e);
        return;
      }
  });
  header->addWidget(remove);
  layout->addLayout(header);

  // Each keystroke replaces the row by a copy with the same id; nothing is
  // checked until the set is accepted.
  auto edited = [generator, id](auto change) {
    if (!generator || !generator->batch()) return;
    for (const auto& e : generator->batch()->examples)
      if (e.id == id) {
        // The change is made on a copy, so the generator gets a whole new row and the batch is not
        // altered behind its back.
        GeneratedExample copy = e;
        change(copy);
        generator->update(copy);
        return;
      }
  };
  auto* input = exampleEditor(example.input, QStringLiteral("example.") + n + QStringLiteral(".input"),
                              QStringLiteral("Example ") + n + QStringLiteral(" input"));
  // The editor is also the receiver, so the connection ends with it and the captured pointer
  // cannot outlive it. The text is not part of the panel's key, so typing does not rebuild the
  // card and the cursor stays where it is.
  QObject::connect(input, &QPlainTextEdit::textChanged, input, [input, edited] {
    const std::string text = input->toPlainText().toStdString();
    edited([&](GeneratedExample& e) { e.input = text; });
  });
  auto* answer = exampleEditor(example.answerJSON, QStringLiteral("example.") + n + QStringLiteral(".answer"),
                               QStringLiteral("Example ") + n + QStringLiteral(" answer"));
  QObject::connect(answer, &QPlainTextEdit::textChanged, answer, [answer, edited] {
    const std::string text = answer->toPlainText().toStdString();
    edited([&](GeneratedExample& e) { e.answerJSON = text; });
  });

  auto* body = new QHBoxLayout;
  body->setSpacing(10);
  body->addWidget(generatedColumn(QStringLiteral("INPUT DATA"), QStringLiteral("What the model receives"), input), 1,
                  Qt::AlignTop);
  auto* arrow = new IconView(QStringLiteral("arrow.right"), 11, Lab::accent, QFont::Bold);
  arrow->setContentsMargins(0, 54, 0, 0);
  auto* arrowColumn = new QVBoxLayout;
  arrowColumn->addSpacing(54);
  arrowColumn->addWidget(arrow);
  arrowColumn->addStretch(1);
  body->addLayout(arrowColumn);
  body->addWidget(generatedColumn(QStringLiteral("CORRECT ANSWER"), QStringLiteral("The structured format it should return"),
                                  answer),
                  1, Qt::AlignTop);
  layout->addLayout(body);
  return card;
}

QWidget* idleLayout(DataFrame& step) {
  QWidget* w = column(12);
  columnOf(w)->addWidget(contractSummary(step));
  if (QWidget* editor = systemPromptEditor(step)) columnOf(w)->addWidget(editor);
  auto* panel = new Panel;
  // The button needs both the approval and a contract to send. Until then it is shown disabled,
  // and the subtitle says what is still to be done.
  const bool canGenerate = step.wizard().outputSchemaApproved() && step.wizard().outputSchema().has_value();
  panel->addWidget(guidedStepHeading(
      1, QStringLiteral("Create a small set first"),
      canGenerate ? QStringLiteral("Tavi will generate 20 varied input-and-answer pairs using the answer you approved.")
                  : QStringLiteral("Tavi will generate 20 varied input-and-answer pairs once you approve the answer.")));
  // The click handler holds a guarded pointer, so a step that has gone makes the click do nothing.
  QPointer<DataFrame> guard(&step);
  auto* generate = new GlowButton(QStringLiteral("Generate 20 examples"), QStringLiteral("wand.and.stars"), canGenerate,
                                  false, std::nullopt, [guard] {
                                    if (guard) startSeedGeneration(*guard);
                                  });
  panel->body()->addWidget(generate, 0, Qt::AlignLeft);
  columnOf(w)->addWidget(panel);
  return w;
}

QWidget* runningLayout() {
  auto* panel = new Panel;
  panel->setObjectName(QStringLiteral("seed.running"));
  auto* row = new QHBoxLayout;
  row->setSpacing(9);
  auto* spinner = new BusyIndicator;
  row->addWidget(spinner);
  QWidget* texts = column(2);
  columnOf(texts)->addWidget(readableText(QStringLiteral("Creating 20 examples\u2026"), Lab::system(13, QFont::DemiBold), Lab::ink));
  columnOf(texts)->addWidget(readableText(QStringLiteral("This can take about a minute."), Lab::system(11), Lab::textLow));
  row->addWidget(texts, 1);
  panel->body()->addLayout(row);
  return panel;
}

QWidget* readyLayout(DataFrame& step, const assistant::GeneratedBatch& batch) {
  QWidget* w = column(12);
  QPointer<DataFrame> guard(&step);
  // The same condition stands in the key of `seedGenerationPanel`, and the two must stay alike. If
  // they differed, the panel could fail to rebuild when the instruction editor should appear or
  // go.
  if (step.editingInstruction || !step.wizard().systemPrompt().empty()) {
    if (QWidget* editor = systemPromptEditor(step)) columnOf(w)->addWidget(editor);
    columnOf(w)->addWidget(new GlowButton(QStringLiteral("Generate 20 again with this instruction"),
                                          QStringLiteral("arrow.clockwise"), true, false,
                                          QStringLiteral("regenerateWithInstruction"),
                                          [guard] {
                                            // The contract is tested before the flag is cleared,
                                            // so a click that cannot start a run leaves the editor
                                            // open. After the run the editor shows again only if
                                            // the instruction has text; an empty one brings back
                                            // the "Add a standing instruction" button.
                                            if (!guard || !guard->wizard().outputSchema()) return;
                                            guard->editingInstruction = false;
                                            startSeedGeneration(*guard);
                                          }),
                           0, Qt::AlignLeft);
  } else {
    columnOf(w)->addWidget(new GhostButton(QStringLiteral("Add a standing instruction"), QStringLiteral("text.alignleft"),
                                           Lab::taupe, QStringLiteral("addInstruction"),
                                           [guard] {
                                             if (!guard) return;
                                             guard->editingInstruction = true;
                                             // `editingInstruction` is a plain field without a
                                             // signal, so the boxes have to be told to compare
                                             // their keys again.
                                             refreshLivePanels(guard);
                                           }),
                           0, Qt::AlignLeft);
  }

  // The title counts the rows in the batch, not the number asked for: if 3 of 20 are missing it
  // reads "Your first 17 examples".
  auto* panel = new Panel(batch.examples.size() == 1 ? QStringLiteral("Your first example")
                                                     : QStringLiteral("Your first ") +
                                                           QString::number(batch.examples.size()) +
                                                           QStringLiteral(" examples"));
  auto* byline = new QHBoxLayout;
  const QFont mono = Lab::mono(10, QFont::Medium);
  auto* model = plainLabel(QStringLiteral("Generated by ") + QString::fromStdString(batch.model), mono, Lab::taupe);
  model->setObjectName(QStringLiteral("seed.generatedBy"));
  byline->addWidget(model);
  byline->addStretch(1);
  // Milliseconds to seconds with one decimal: 12345 reads "12.3s".
  auto* latency = plainLabel(QString::asprintf("%.1fs", double(batch.latencyMS) / 1000.0), mono, Lab::taupe);
  latency->setObjectName(QStringLiteral("seed.latency"));
  byline->addWidget(latency);
  panel->body()->addLayout(byline);
  if (QWidget* note = droppedRowsNote(*step.generator)) panel->addWidget(note);
  if (QWidget* note = thinFieldsNote(*step.generator)) panel->addWidget(note);
  panel->addWidget(readableText(
      QStringLiteral("Read these before continuing. Edit anything that is not what you would want your model to learn."),
      Lab::system(11.5), Lab::textLow));
  int number = 0;
  for (const auto& example : batch.examples) panel->addWidget(generatedExampleEditor(step, example, ++number));
  columnOf(w)->addWidget(panel);

  auto* accept = new QHBoxLayout;
  accept->setSpacing(10);
  // The button is enabled whatever the rows contain. `acceptSeedExamples` finds out whether they
  // can be written, and an error it sets appears below this row.
  accept->addWidget(new GlowButton(QStringLiteral("Use these examples"), QStringLiteral("checkmark"), true, false,
                                   std::nullopt, [guard] {
                                     if (guard) acceptSeedExamples(*guard);
                                   }));
  // The reviewer reads them only when asked ("Read my examples").
  accept->addWidget(readableText(QStringLiteral("Next, Corvane checks that they load. You can then ask the independent "
                                                "reviewer to read them before you create the full set."),
                                 Lab::system(11), Lab::taupe),
                    1, Qt::AlignVCenter);
  columnOf(w)->addLayout(accept);
  if (QWidget* error = inferErrorBox(step, InferErrorSource::seedAccept)) columnOf(w)->addWidget(error);
  return w;
}

}  // namespace

// Puts the layout for the generator's state into a LiveBox. The lambdas hold `step` by reference,
// which is sound because the box is its child and goes with it. A key for an approved contract
// with the fields `name` and `total` continues after the generation part with
// "|approved|name|total|", then the task and, without an error, "|-". When the examples are ready,
// the instruction part comes before the error. Whatever a layout starts to show needs its part in
// this key.
QWidget* seedGenerationPanel(DataFrame& step) {
  auto key = [&step] {
    std::string k = step.generator ? generationKey(*step.generator) : std::string("none");
    const auto& schema = step.wizard().outputSchema();
    k += step.wizard().outputSchemaApproved() ? "|approved" : "|draft";
    if (schema)
      for (const auto& f : schema->fields) k += "|" + f.name;
    else
      k += "|no contract";
    k += "|" + step.taskDescription();
    // Only the ready layout depends on the instruction, and only on whether
    // its editor shows; its text is typed into that editor.
    if (step.generator && step.generator->state().kind == GenKind::ready)
      k += (step.editingInstruction || !step.wizard().systemPrompt().empty()) ? "|instruction" : "|no instruction";
    return k + "|" + inferErrorKey(step, InferErrorSource::seedAccept);
  };
  auto build = [&step]() -> QWidget* {
    // With no generator there is nothing to show, and the box then hides itself.
    if (!step.generator) return nullptr;
    const auto& state = step.generator->state();
    switch (state.kind) {
      case GenKind::idle: return idleLayout(step);
      case GenKind::running: return runningLayout();
      case GenKind::failed: {
        QPointer<DataFrame> guard(&step);
        return generationFailure(QString::fromStdString(state.message), *step.generator, [guard] {
          if (guard) startSeedGeneration(*guard);
        });
      }
      case GenKind::ready: return readyLayout(step, state.batch);
    }
    return nullptr;
  };
  auto* box = new LiveBox(&step, key, build);
  box->setObjectName(QStringLiteral("seedGenerationPanel"));
  // A null generator is skipped by `watch`. Watching the step brings in `inferErrorChanged`, which
  // lets the error below the accept button come and go.
  box->watch(step.generator.get())->watch(&step.wizard())->watch(&step);
  return box;
}

// Returns null when the step has no review model, so the caller has to test the result before
// placing it.
QWidget* seedReviewPanel(DataFrame& step) {
  if (!step.review) return nullptr;
  QPointer<DataFrame> guard(&step);
  auto* card = new CriticPanel(
      step.review,
      [guard] {
        // `false` marks the run as the user's own request; with `true`, `runReview` would return
        // without starting anything.
        if (guard) runReview(*guard, false);
      },
      step.reviewNote, assistant::DataReview::Kind::seed);
  // Replaces the general name "review.data" that the card gave itself in its constructor.
  card->setObjectName(QStringLiteral("review.seed"));
  return card;
}

// Writes the file first and changes the wizard only after that has worked, so a failed accept
// leaves the earlier dataset, its origin and its check result in place.
void acceptSeedExamples(DataFrame& step) {
  const std::filesystem::path target = engine::Workspace::jobDir("velkor") / "generated-seed.jsonl";
  const auto& schema = step.wizard().outputSchema();
  if (!schema || !step.generator) return;
  try {
    // Any exception from the write ends in the handler below, which sets the error for this action
    // and returns before the next part opens.
    step.generator->writeDataset(target, *schema, step.wizard().systemPrompt());
  } catch (...) {
    step.setInferError("One of the generated answers is not valid structured data. Fix it before continuing.",
                  InferErrorSource::seedAccept);
    return;
  }
  // An earlier failure of this same action is over now.
  if (step.inferErrorSource() == InferErrorSource::seedAccept) step.setInferError(std::nullopt);
  // If every row was removed there is no first input, and the sample input stays as it was.
  if (const auto* batch = step.generator->batch(); batch && !batch->examples.empty())
    adoptBaselineInput(step, batch->examples.front().input);
  WizardModel& w = step.wizard();
  w.setDatasetPath(target.string());
  w.setDatasetOrigin(DatasetOrigin::generatedSeed);
  w.setGeneratedDatasetApproved(false);
  w.setFinalDatasetReviewed(false);
  // Each accept uses the same file name, so the path may be unchanged while the rows differ. The
  // held check result is therefore dropped explicitly and not left to a change of path.
  w.setValidation(std::nullopt);
  resetReview(step);
  // The part is switched last, so whatever reacts to it finds the new path and origin, the
  // withdrawn approvals and no old check result.
  w.setDataStepPart(DataStepPart::check);
}

}  // namespace app
