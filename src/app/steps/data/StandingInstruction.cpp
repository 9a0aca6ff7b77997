// The editor of the standing instruction, the system turn every example
// (and the packaged model) carries.
#include "app/steps/data/StandingInstruction.h"

#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QVBoxLayout>

#include <algorithm>

#include "app/shell/WizardModel.h"
#include "app/theme/Lab.h"
#include "app/theme/LabControls.h"
#include "app/theme/PaintedBox.h"
#include "app/theme/StepWidgets.h"
#include "app/theme/TextBlock.h"

namespace app {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// The editor of the standing instruction: plain text, no markup, growing a
// little with its text.
class InstructionEdit : public QPlainTextEdit {
 public:
  InstructionEdit() {
    setObjectName(QStringLiteral("data.systemPrompt"));
    setAccessibleName(QStringLiteral("Standing instruction"));
    setFrameShape(QFrame::NoFrame);
    setFont(Lab::mono(11.5, QFont::Medium));
    // The edit and its viewport both give up their background, and the transparent Base colour
    // below completes this, so the rounded fill of the box behind shows through.
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    // Tab moves on to the next control instead of typing a tab, so the keyboard can leave the
    // editor.
    setTabChangesFocus(true);
    document()->setDocumentMargin(0);
    QPalette pal = palette();
    pal.setColor(QPalette::Base, Qt::transparent);
    pal.setColor(QPalette::Text, Lab::ink);
    setPalette(pal);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // 54 is the minimum height of the box around the editor and 16 its top and bottom margins of 8
    // each, which leaves 38. A change to either has to be made here as well.
    setMinimumHeight(54 - 16);
  }
  QSize sizeHint() const override {
    // Between three and eight lines the height follows the text: one line still asks for three,
    // and twelve ask for eight and scroll.
    const int lines = std::clamp(document()->lineCount(), 3, 8);
    return {200, lines * fontMetrics().lineSpacing() + 4};
  }
};

}  // namespace

// Text travels both ways: typing goes from the editor to the wizard, and a change made elsewhere
// comes back through `sync`, which also rewrites the note. The handlers hold the frame by
// reference, so the panel must not outlive it.
QWidget* systemPromptEditor(DataFrame& step) {
  auto* panel = new Panel(QStringLiteral("Standing instruction (optional)"));
  auto* hint = new TextBlock(
      QStringLiteral("Leave this empty unless the instruction is part of what you are training. Fill it in when the "
                     "model's behaviour should be set by an instruction \u2014 a fixed persona, a required format, a "
                     "policy on what to refuse."),
      Lab::system(11.5), Lab::textLow);
  hint->setLineSpacing(3);
  panel->addWidget(hint);

  auto* box = new PaintedBox([](QPainter& p, const QRectF& r) {
    const QPainterPath shape = Lab::roundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 11);
    p.fillPath(shape, Lab::bgDeep);
    p.strokePath(shape, QPen(Lab::hairline, 1));
  });
  box->setMinimumHeight(54);
  auto* boxLayout = new QVBoxLayout(box);
  boxLayout->setContentsMargins(10, 8, 10, 8);
  auto* edit = new InstructionEdit;
  edit->setPlainText(q(step.wizard().systemPrompt()));
  boxLayout->addWidget(edit);
  panel->addWidget(box);

  auto* note = new TextBlock(QString(), Lab::system(11), Lab::taupe);
  note->setObjectName(QStringLiteral("data.systemPrompt.note"));
  panel->addWidget(note);

  QPointer<QPlainTextEdit> editor(edit);
  QPointer<TextBlock> noteText(note);
  auto sync = [&step, editor, noteText] {
    const std::string& prompt = step.wizard().systemPrompt();
    // Never refilled under the user's hands.
    if (editor && !editor->hasFocus() && editor->toPlainText().toStdString() != prompt)
      editor->setPlainText(q(prompt));
    // The note is updated even while the editor has the focus, so it changes with the first
    // character typed.
    if (!noteText) return;
    if (prompt.empty()) {
      noteText->setText(QStringLiteral("Nothing will be added. Your model will answer the input on its own, which "
                                       "is what an extraction model should do."));
      noteText->setColor(Lab::taupe);
    } else {
      noteText->setText(QStringLiteral("This goes on every row, and Corvane sends the same words every time your "
                                       "model runs. Change it after generating and you have to make the examples "
                                       "again."));
      noteText->setColor(Lab::accentHi);
    }
  };
  // Connected only after the editor was filled above, so opening the panel does not write to the
  // wizard.
  QObject::connect(edit, &QPlainTextEdit::textChanged, edit, [&step, edit, sync] {
    // A refill made by `sync` also lands here. It writes the shown text back, the inner call then
    // finds editor and wizard equal, and the round ends there.
    step.wizard().setSystemPrompt(edit->toPlainText().toStdString());
    sync();
    // The number of lines may have changed, and the layout asks for the new size hint only when
    // told to.
    edit->updateGeometry();
  });
  // The queued connection runs `sync` from the event loop, after the code that changed the prompt
  // has finished. The panel as context object ends the connection when it is destroyed.
  QObject::connect(&step.wizard(), &WizardModel::systemPromptChanged, panel, sync, Qt::QueuedConnection);
  // The note was created empty, so this first call gives it its text.
  sync();
  return panel;
}

}  // namespace app
