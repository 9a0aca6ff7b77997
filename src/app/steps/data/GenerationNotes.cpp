// What both example generations (the seed set and the full set) report
// under their results: the rows the checks dropped, the fields that came
// back empty in almost every row, and the panel of a generation that failed.
#include <QPointer>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/steps/data/DataPanels.h"
#include "app/steps/data/GenerationNotes.h"
#include "app/steps/data/DataFrame.h"
#include "app/theme/Icons.h"
#include "app/theme/Lab.h"
#include "app/theme/LabControls.h"
#include "app/theme/PaintedBox.h"
#include "app/shell/WizardModel.h"
#include "assistant/ExampleGenerationModel.h"

namespace app {

namespace {

// Caps the reasons listed both under a finished generation and in the failure panel. The loops
// cast it to size_t so that it compares with size() without mixing signed and unsigned.
constexpr int kReasonsShown = 5;

// Takes the full number of reasons, not the number left over: 8 gives "…and 3 more". The count
// must be above kReasonsShown, because the subtraction is unsigned and a count of 4 would wrap
// round to a huge number. Both callers test for that first.
QString more(size_t count) {
  return QStringLiteral("\u2026and ") + QString::number(count - kReasonsShown) + QStringLiteral(" more");
}

}  // namespace

// Gives null when no row was dropped, so the caller has to cope with having no widget to place.
// The headline counts all the dropped rows, while the list below it stops at the first few
// reasons.
QWidget* droppedRowsNote(const assistant::ExampleGenerationModel& model) {
  const auto& rejected = model.rejected();
  if (rejected.empty()) return nullptr;
  // The widget is made without a parent, so it belongs to the caller until it is put into a layout
  // or given one.
  auto* note = new QWidget;
  note->setObjectName(QStringLiteral("generation.droppedRows"));
  auto* column = new QVBoxLayout(note);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  column->addWidget(readableText(QString::number(rejected.size()) +
                                     QStringLiteral(" generated rows failed Corvane's checks and were replaced."),
                                 Lab::system(11.5, QFont::DemiBold), Lab::ink));
  // With 7 rejected rows this prints five bullets and the line after it says "…and 2 more". With
  // exactly 5 there are five bullets and no such line.
  for (size_t i = 0; i < rejected.size() && i < size_t(kReasonsShown); ++i)
    column->addWidget(readableText(QStringLiteral("\u2022 ") + QString::fromStdString(rejected[i].reason),
                                   Lab::system(10.5), Lab::textLow));
  if (rejected.size() > size_t(kReasonsShown))
    column->addWidget(readableText(more(rejected.size()), Lab::system(10.5), Lab::taupe));
  return note;
}

// Which fields count as thin is decided by the model; this function only words the result and
// returns null for an empty list. It also offers the way to the place where the cause can be
// mended.
QWidget* thinFieldsNote(const assistant::ExampleGenerationModel& model) {
  const auto& thin = model.thinFields();
  if (thin.empty()) return nullptr;
  auto* note = new PaintedBox([](QPainter& p, const QRectF& r) { p.fillPath(Lab::roundedRect(r, 10), Lab::accentSoft); });
  note->setObjectName(QStringLiteral("generation.thinFields"));
  note->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* column = new QVBoxLayout(note);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(6);

  auto* heading = new QHBoxLayout;
  heading->setSpacing(8);
  auto* icon = new IconView(QStringLiteral("exclamationmark.triangle.fill"), 12, Lab::accent);
  icon->setContentsMargins(0, 2, 0, 0);
  // Icon and title are both aligned to the top, so the icon stays beside the first line when a
  // long title wraps.
  heading->addWidget(icon, 0, Qt::AlignTop);
  const QString title = thin.size() == 1
                            ? QStringLiteral("One field came back empty in almost every example.")
                            : QString::number(thin.size()) +
                                  QStringLiteral(" fields came back empty in almost every example.");
  heading->addWidget(readableText(title, Lab::system(12.5, QFont::DemiBold), Lab::ink), 1, Qt::AlignTop);
  column->addLayout(heading);

  // Each field gets a line, with no cap as there is for the reasons. A field with emptyOf 48 and
  // total 50 reads "is empty in 48 of 50".
  for (const auto& field : thin)
    column->addWidget(readableText(QStringLiteral("\u2022 ") + QString::fromStdString(field.field) +
                                       QStringLiteral(" is empty in ") + QString::number(field.emptyOf) +
                                       QStringLiteral(" of ") + QString::number(field.total),
                                   Lab::system(11.5), Lab::textLow));
  column->addWidget(readableText(
      QStringLiteral("Trained on these, your model will leave those fields empty too. This usually means the "
                     "answer depends on something the input does not contain \u2014 a list of teams, categories or "
                     "options. Put that in the standing instruction and generate again."),
      Lab::system(11.5), Lab::textLow, 2.5));

  // Either generation's note leads to the seed panel of the add sub-part,
  // where the standing instruction is edited.
  auto* edit = new GhostButton(QStringLiteral("Edit the standing instruction"), QStringLiteral("text.alignleft"),
                               Lab::accentHi, QStringLiteral("thin.editInstruction"));
  // The function is handed only the model, so the frame is looked up from the button when it is
  // pressed. By then the note sits inside the frame's widgets; if no frame is found, the click
  // does nothing.
  QObject::connect(edit, &QAbstractButton::clicked, edit, [edit] {
    if (DataFrame* step = owningDataFrame(edit)) {
      // The flag is set by a plain assignment, so the panels have to be refreshed by hand. The
      // refresh comes last so that they are drawn with both the flag and the new part in place.
      step->editingInstruction = true;
      step->wizard().setDataStepPart(DataStepPart::add);
      refreshLivePanels(step);
    }
  });
  column->addWidget(edit, 0, Qt::AlignLeft);
  return note;
}

// Always returns a panel. The message and the two buttons are fixed parts; the rejected rows and
// the advice on the contract appear only when the model has something to say about them.
QWidget* generationFailure(const QString& message, const assistant::ExampleGenerationModel& model,
                           std::function<void()> retry) {
  auto* panel = new Panel(QStringLiteral("Couldn\u2019t create the examples"));
  auto* text = readableText(message, Lab::system(12.5), Lab::accentHi, 3);
  text->setObjectName(QStringLiteral("generation.failureMessage"));
  panel->addWidget(text);

  const auto& rejected = model.rejected();
  // A generation can fail without a single rejected row, and a caption above an empty list would
  // then only confuse.
  if (!rejected.empty()) {
    auto* list = new QWidget;
    list->setObjectName(QStringLiteral("generation.rejected"));
    auto* column = new QVBoxLayout(list);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    QFont caption = Lab::mono(9, QFont::DemiBold);
    caption.setLetterSpacing(QFont::AbsoluteSpacing, 1.1);
    column->addWidget(readableText(QStringLiteral("WHAT THE CHECKS REJECTED"), caption, Lab::taupe));
    // The same cap as in droppedRowsNote: 6 reasons give five bullets and "…and 1 more".
    for (size_t i = 0; i < rejected.size() && i < size_t(kReasonsShown); ++i)
      column->addWidget(readableText(QStringLiteral("\u2022 ") + QString::fromStdString(rejected[i].reason),
                                     Lab::system(11), Lab::textLow));
    if (rejected.size() > size_t(kReasonsShown))
      column->addWidget(readableText(more(rejected.size()), Lab::system(11), Lab::taupe));
    panel->addWidget(list);
  }

  // Said only when it is true: repeats, unreadable answers or a failure
  // with no rows at all are no fault of the contract.
  if (model.rejectionsPointAtContract()) {
    // The wording speaks of the reasons above, so this text has to be added after the list.
    auto* advice = readableText(
        QStringLiteral("Every reason above points at the answer contract. A field the input rarely states plainly, "
                       "or one that needs more than a short line to hold, is the one to reconsider."),
        Lab::system(11.5), Lab::textLow, 2.5);
    advice->setObjectName(QStringLiteral("generation.contractAdvice"));
    panel->addWidget(advice);
  }

  auto* row = new QHBoxLayout;
  row->setSpacing(10);
  row->addWidget(new GhostButton(QStringLiteral("Try again"), QStringLiteral("arrow.clockwise"), Lab::accentHi,
                                 QStringLiteral("generation.retry"), [retry] {
                                   // Calling an empty std::function throws, so a caller that
                                   // passes no retry gets a button that does nothing.
                                   if (retry) retry();
                                 }));
  auto* change = new GhostButton(QStringLiteral("Change the answer"), QStringLiteral("slider.horizontal.3"), Lab::taupe);
  // Connected after construction because the handler needs the button's own pointer to find the
  // frame. It leads back to the part where the answer is described and starts no new generation.
  QObject::connect(change, &QAbstractButton::clicked, change, [change] {
    if (DataFrame* step = owningDataFrame(change)) step->wizard().setDataStepPart(DataStepPart::understand);
  });
  row->addWidget(change);
  // The stretch at the end takes up the spare width and keeps both buttons together on the left.
  row->addStretch(1);
  panel->body()->addLayout(row);
  return panel;
}

}  // namespace app
