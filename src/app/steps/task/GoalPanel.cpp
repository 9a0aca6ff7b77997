/*
 * Lets the user describe a task, get advice on it and move on, with the screen drawn from the
 * state of the plan model. The heading stays in place; the body below it is deleted and built anew
 * when the model's state, turns or feedback flag change. A change of the goal or the draft reply
 * only brings the editors and their buttons in line, without a rebuild. Typing goes the other way,
 * from an editor's textChanged signal into the model, so the text outlives the widget it was typed
 * in. The feedback note is kept in the panel itself for the same reason.
 */
#include "app/steps/task/GoalPanel.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QTextDocument>
#include <QFocusEvent>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

#include "app/theme/BusyRow.h"
#include "app/theme/FlowWrap.h"
#include "app/theme/Icons.h"
#include "app/theme/Lab.h"
#include "app/theme/LabControls.h"
#include "app/theme/PaintedBox.h"
#include "app/theme/TextBlock.h"
#include "assistant/PlanModel.h"
#include "assistant/Text.h"

namespace app {

using assistant::GuidePlan;
using assistant::PlanModel;

namespace {

// Decodes UTF-8, the encoding toStdString() writes when editor text goes to the model, so
// syncEditors() can compare the two as QStrings.
QString q(const std::string& s) { return QString::fromStdString(s); }

// An optional that is set but holds an empty string counts as absent, so a blank part of a plan
// takes no row on the card.
bool present(const std::optional<std::string>& s) { return s && !s->empty(); }

// Wrapping plain text that a screen reader reads as it stands.
TextBlock* words(const QString& text, const QFont& font, const QColor& color, const char* name = nullptr) {
  auto* t = new TextBlock(text, font, color);
  t->setAccessibleName(text);
  if (name) t->setObjectName(QString::fromLatin1(name));
  return t;
}

// Installs the column as the layout of `on`, which must not have a layout yet: Qt refuses a second
// one. `margin` applies to all four sides.
QVBoxLayout* stack(QWidget* on, int spacing, int margin = 0) {
  auto* column = new QVBoxLayout(on);
  column->setContentsMargins(margin, margin, margin, margin);
  column->setSpacing(spacing);
  return column;
}

// A rounded box filled with `fill`, outlined in `rim` when one is given.
PaintedBox* box(QColor fill, qreal radius, std::optional<QColor> rim = std::nullopt) {
  // The lambda captures by value because it runs at paint time, after box() has returned and its
  // arguments are gone.
  auto* b = new PaintedBox([fill, radius, rim](QPainter& p, const QRectF& r) {
    const QPainterPath shape = Lab::roundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), radius);
    p.fillPath(shape, fill);
    if (rim) p.strokePath(shape, QPen(*rim, 1));
  });
  b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  return b;
}

// A multi-line editor whose rounded border shows the keyboard focus.
class FramedEditor : public QWidget {
 public:
  // The box is painted by this widget, while the text belongs to the editor inside it, whose own
  // frame is off and whose base is transparent so that the painted fill shows through. Callers use
  // edit() for text, signals and focus. `height` is for the whole box: 96 less the margins of 6
  // above and below leaves 84 for the editor.
  FramedEditor(const QString& name, int height, QWidget* parent = nullptr) : QWidget(parent) {
    edit_ = new QPlainTextEdit(this);
    edit_->setObjectName(name);
    edit_->setFrameShape(QFrame::NoFrame);
    // Tab moves to the next control instead of typing a tab character, so the keyboard can leave
    // the box.
    edit_->setTabChangesFocus(true);
    edit_->setFont(Lab::system(13));
    QPalette pal = edit_->palette();
    pal.setColor(QPalette::Base, Qt::transparent);
    pal.setColor(QPalette::Text, Lab::textHi);
    pal.setColor(QPalette::PlaceholderText, withAlpha(Lab::taupe, 0.75));
    edit_->setPalette(pal);
    edit_->document()->setDocumentMargin(2);
    // Focus events go to the inner editor, not to this widget; without the filter the border would
    // not be repainted when the focus comes or goes.
    edit_->installEventFilter(this);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(8, 6, 8, 6);
    column->addWidget(edit_);
    setFixedHeight(height);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  QPlainTextEdit* edit() const { return edit_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (watched == edit_ && (e->type() == QEvent::FocusIn || e->type() == QEvent::FocusOut)) update();
    // Reached by Tab, the box's text is selected, as in every other box, so typing replaces it.
    if (watched == edit_ && e->type() == QEvent::FocusIn) {
      const Qt::FocusReason reason = static_cast<QFocusEvent*>(e)->reason();
      if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason) edit_->selectAll();
    }
    // The event is only watched, not consumed: the base class answers false, so the editor still
    // handles its own focus change.
    return QWidget::eventFilter(watched, e);
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool focused = edit_->hasFocus();
    const qreal width = focused ? 1.5 : 1;
    // Half the pen's width, so the stroke stays inside the widget at both widths: 1.5 gives an
    // inset of 0.75, and 1 gives 0.5.
    const qreal inset = width / 2;
    const QPainterPath shape = Lab::roundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), 10);
    p.fillPath(shape, Lab::surface);
    p.strokePath(shape, QPen(focused ? withAlpha(Lab::accent, 0.5) : Lab::hairline, width));
  }

 private:
  QPlainTextEdit* edit_;
};

// Text that wraps anywhere (compact JSON has no spaces) and can be selected
// and copied.
class SelectableText : public QTextEdit {
 public:
  // The widget is as tall as its text needs at the current width, because with both scroll bars
  // off there is no bar to reach a hidden line. heightForWidth() measures, the size hints pass the
  // result to the layout, and resizeEvent() fixes the height once the real width is known.
  SelectableText(const QString& text, const QFont& font, const QColor& color, QWidget* parent = nullptr)
      : QTextEdit(parent) {
    setReadOnly(true);
    setAcceptRichText(false);
    setPlainText(text);
    setAccessibleName(text);
    setFont(font);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    document()->setDocumentMargin(0);
    QPalette pal = palette();
    pal.setColor(QPalette::Base, Qt::transparent);
    pal.setColor(QPalette::Text, color);
    setPalette(pal);
    viewport()->setAutoFillBackground(false);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override {
    // Measured on a copy, because setting a text width on the shown document would lay it out
    // again while the layout is merely asking. The copy has no owner, so it is deleted here.
    QTextDocument* measure = document()->clone();
    measure->setDefaultFont(font());
    // At least 1, since a negative text width tells QTextDocument not to wrap at all, which would
    // give the height of unwrapped text.
    measure->setTextWidth(std::max(1, width));
    // Rounded up so that the last line is not clipped: a height of 30.2 becomes 31.
    const int h = int(std::ceil(measure->size().height()));
    delete measure;
    return h;
  }
  // With no usable width yet, the height is worked out for 200, the same width the hint asks for;
  // later the actual width is used.
  QSize sizeHint() const override { return {200, heightForWidth(width() > 1 ? width() : 200)}; }
  QSize minimumSizeHint() const override { return {40, heightForWidth(width() > 1 ? width() : 200)}; }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QTextEdit::resizeEvent(e);
    const int h = heightForWidth(width());
    // Setting the height causes another resize event. That one finds the height already right and
    // stops, so the check is what ends the chain.
    if (h != height()) {
      setFixedHeight(h);
      updateGeometry();
    }
  }
};

// "<name> · <type>" on a soft accent capsule.
class Chip : public QLabel {
 public:
  explicit Chip(const QString& text) {
    // Field names and types come from the plan; as plain text, angle brackets in them are shown
    // and not taken for markup.
    setTextFormat(Qt::PlainText);
    setText(text);
    setAccessibleName(text);
    setFont(Lab::mono(10, QFont::DemiBold));
    setTextColor(this, Lab::accentHi);
    setContentsMargins(9, 4, 9, 4);
  }

 protected:
  void paintEvent(QPaintEvent* e) override {
    {
      // The inner block ends this painter before QLabel starts its own, since a widget can be
      // painted by just one active painter at a time. The capsule has to be drawn first or it
      // would cover the text.
      QPainter p(this);
      p.setRenderHint(QPainter::Antialiasing);
      const QRectF r(rect());
      // A radius of half the height makes the ends full half circles: a chip 20 high gets a radius
      // of 10.
      p.fillPath(Lab::roundedRect(r, r.height() / 2), Lab::accentSoft);
    }
    QLabel::paintEvent(e);
  }
};

// An icon beside wrapping text on a soft accent box.
QWidget* notice(const QString& icon, const QString& text, const char* name) {
  auto* b = box(Lab::accentSoft, 10);
  b->setObjectName(QString::fromLatin1(name));
  auto* row = new QHBoxLayout(b);
  row->setContentsMargins(12, 10, 12, 10);
  row->setSpacing(8);
  row->addWidget(new IconView(icon, 12, Lab::accent), 0, Qt::AlignTop);
  row->addWidget(words(text, Lab::system(12.5), Lab::textHi), 1);
  return b;
}

QWidget* examplePair(const GuidePlan::Example& example) {
  auto* card = box(Lab::bgDeep, 10);
  card->setObjectName(QStringLiteral("goal.example"));
  auto* column = stack(card, 6, 12);
  const QFont caption = Lab::mono(9.5, QFont::Medium);
  column->addWidget(words(QStringLiteral("WHAT COMES IN"), caption, Lab::taupe));
  // Input and output use SelectableText, not words(), because they may hold long unbroken data and
  // the user may want to copy them.
  auto* input = new SelectableText(q(example.input), Lab::mono(11, QFont::Medium), Lab::textMid);
  input->setObjectName(QStringLiteral("goal.example.input"));
  column->addWidget(input);
  column->addWidget(new IconView(QStringLiteral("arrow.down"), 11, Lab::accent));
  column->addWidget(words(QStringLiteral("THE ANSWER YOU WANT BACK"), caption, Lab::taupe));
  auto* output = new SelectableText(q(example.output), Lab::mono(11, QFont::Medium), Lab::textHi);
  output->setObjectName(QStringLiteral("goal.example.output"));
  column->addWidget(output);
  return card;
}

QWidget* answerShape(const GuidePlan::OutputSchema& contract) {
  auto* b = box(Lab::bgDeep, 10);
  b->setObjectName(QStringLiteral("goal.answerShape"));
  auto* column = stack(b, 8, 12);
  column->addWidget(new LabLabel(QStringLiteral("The answer your app will receive")));
  column->addWidget(words(q(contract.recordName), Lab::mono(12, QFont::DemiBold), Lab::ink, "goal.answerShape.record"));
  if (!contract.description.empty())
    column->addWidget(
        words(q(contract.description), Lab::system(12), Lab::textLow, "goal.answerShape.description"));
  auto* chips = new QWidget;
  chips->setObjectName(QStringLiteral("goal.answerShape.fields"));
  auto* flow = new FlowWrap(7, chips);
  for (const auto& field : contract.fields)
    flow->addWidget(new Chip(q(field.name) + QStringLiteral(" \u00b7 ") + q(field.type)));
  column->addWidget(chips);
  return b;
}

// The caller must make sure that plan.collect is set, because the loop dereferences it without a
// check; answer() does so and also leaves out an empty list. The amount and the warning are
// therefore shown only together with a list.
QWidget* collectList(const GuidePlan& plan) {
  auto* w = new QWidget;
  w->setObjectName(QStringLiteral("goal.collect"));
  auto* column = stack(w, 8);
  column->addWidget(new LabLabel(QStringLiteral("What to collect")));
  int n = 0;
  for (const std::string& item : *plan.collect) {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    auto* number = plainLabel(QString::number(++n), Lab::mono(10, QFont::Bold), Lab::accent);
    number->setObjectName(QStringLiteral("goal.collect.number"));
    // A fixed width with right alignment keeps the numbers lined up on their last digit and starts
    // the items at one left edge, for 9 as for 10.
    number->setFixedWidth(15);
    number->setAlignment(Qt::AlignRight | Qt::AlignTop);
    number->setContentsMargins(0, 3, 0, 0);  // on the line of the item beside it
    row->addWidget(number, 0, Qt::AlignTop);
    auto* text = words(q(item), Lab::system(13), Lab::textMid, "goal.collect.item");
    row->addWidget(text, 1);
    column->addLayout(row);
  }
  if (present(plan.howMany))
    column->addWidget(words(q(*plan.howMany), Lab::system(13, QFont::Medium), Lab::textHi, "goal.collect.howMany"));
  if (present(plan.watchOutFor))
    column->addWidget(
        notice(QStringLiteral("exclamationmark.triangle.fill"), q(*plan.watchOutFor), "goal.collect.watchOutFor"));
  return w;
}

QHBoxLayout* buttonRow() {
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  return row;
}

}  // namespace

// The model is kept by reference and used by the rebuilds and the buttons, so it must outlive the
// panel. `onStart` must hold a callable, because the buttons call it without a check and an empty
// std::function throws.
GoalPanel::GoalPanel(PlanModel& model, std::function<void()> onStart, QWidget* parent)
    : QWidget(parent), model_(model), onStart_(std::move(onStart)) {
  setObjectName(QStringLiteral("goalPanel"));
  setMaximumWidth(720);
  column_ = stack(this, 18);

  auto* question = new QWidget;
  question->setObjectName(QStringLiteral("goal.question"));
  // This local hides the helper q() for the rest of the constructor, so a std::string cannot be
  // converted with it here.
  auto* q = stack(question, 6);
  q->addWidget(words(QStringLiteral("What do you want the AI in your app to do?"), Lab::display(26, QFont::DemiBold),
                     Lab::ink));
  q->addWidget(words(QStringLiteral("In your own words. We'll tell you whether it's worth training a model for, and "
                                    "exactly what to go and collect."),
                     Lab::system(12.5), Lab::textLow));
  column_->addWidget(question);

  // These three signals can change which widgets belong on screen, so they rebuild. The two after
  // them change only text: a rebuild there would delete the editor at each key the user presses.
  connect(&model_, &PlanModel::stateChanged, this, &GoalPanel::scheduleRebuild);
  connect(&model_, &PlanModel::turnsChanged, this, &GoalPanel::scheduleRebuild);
  connect(&model_, &PlanModel::feedbackGivenChanged, this, &GoalPanel::scheduleRebuild);
  connect(&model_, &PlanModel::goalChanged, this, &GoalPanel::syncEditors);
  connect(&model_, &PlanModel::draftReplyChanged, this, &GoalPanel::syncEditors);
  // Called directly, so the panel has a body as soon as it exists. It needs column_, which is set
  // above.
  rebuild();
}

// Folds the signals of one action into one rebuild: the first sets the flag and queues the timer,
// and the others return at once. If the turns and the state change together, the body is built
// once, from the final state.
void GoalPanel::scheduleRebuild() {
  // After the action that changed the model has finished: a button may be
  // deleting itself.
  if (rebuildPending_) return;
  rebuildPending_ = true;
  // With the panel as its context, the timer is dropped if the panel is deleted first. The flag is
  // tested again because a direct rebuild() clears it and leaves nothing to do.
  QTimer::singleShot(0, this, [this] {
    if (rebuildPending_) rebuild();
  });
}

// Runs after changes to the goal or the draft, those made by typing included, and at the end of
// rebuild(), where new buttons get their first enabled state. The text is compared before it is
// set, because setPlainText() drops the undo history and moves the cursor even when the text is
// the same.
void GoalPanel::syncEditors() {
  // What the user is typing is never replaced under the cursor.
  if (goalEditor_ && !goalEditor_->hasFocus() && goalEditor_->toPlainText() != q(model_.goal()))
    goalEditor_->setPlainText(q(model_.goal()));
  if (replyEditor_ && !replyEditor_->hasFocus() && replyEditor_->toPlainText() != q(model_.draftReply()))
    replyEditor_->setPlainText(q(model_.draftReply()));
  // The goal is counted as typed, without trimming: 8 characters leave the button off and 9 turn
  // it on, unless a request is running.
  if (getAdvice_)
    getAdvice_->setEnabled(!model_.isRunning() && assistant::text::characterCount(model_.goal()) > 8);
  // Unlike the goal, the draft is trimmed before it is counted: 2 remaining characters keep the
  // button off, 3 turn it on.
  if (sendReply_) sendReply_->setEnabled(assistant::text::characterCount(assistant::text::trimmed(model_.draftReply())) > 2);
}

// Replaces the body with the widgets for the model's present state. It deletes the buttons, so a
// button's handler must go through scheduleRebuild() and not call this. What was typed comes back
// from the model or from note_.
void GoalPanel::rebuild() {
  rebuildPending_ = false;
  if (body_) {
    column_->removeWidget(body_);
    delete body_;
  }
  body_ = new QWidget;
  body_->setObjectName(QStringLiteral("goal.body"));
  auto* column = stack(body_, 16);
  const PlanModel::State& state = model_.state();
  QWidget* focus = nullptr;
  switch (state.kind) {
    case PlanModel::State::Kind::idle:
      column->addWidget(askBox(false));
      // Read only after askBox() has run, since that call points goalEditor_ at the new editor.
      // The same order holds for replyEditor_ and clarification().
      focus = goalEditor_;
      break;
    case PlanModel::State::Kind::running:
      if (!model_.turns().empty()) column->addWidget(conversation());
      column->addWidget(thinking());
      break;
    case PlanModel::State::Kind::failed:
      // A failure leaves the way on: the goal to edit and send again, the
      // skip, and a fresh start when there is a conversation to drop. Once
      // Tavi has asked its question the way on is the reply box with the
      // draft kept, never the goal a second time.
      if (!model_.turns().empty()) column->addWidget(conversation());
      column->addWidget(problem(q(state.message)));
      if (model_.hasFollowUp()) {
        column->addWidget(clarification());
        focus = replyEditor_;
      } else {
        column->addWidget(askBox(!model_.turns().empty()));
        focus = goalEditor_;
      }
      break;
    case PlanModel::State::Kind::done:
      if (!model_.turns().empty()) column->addWidget(conversation());
      // An unclear verdict gets the reply box in place of the answer card, so no headline,
      // examples or feedback row is shown for it.
      if (state.plan && state.plan->verdict == GuidePlan::Verdict::unclear) {
        column->addWidget(clarification());
      } else {
        column->addWidget(answer());
        // No member points to the note editor, so it is found by the object name that feedback()
        // gives it; the two names must stay the same. If it is not found, the focus is left alone.
        if (writingNote_) focus = body_->findChild<QPlainTextEdit*>(QStringLiteral("goal.note"));
      }
      break;
  }
  column_->addWidget(body_);
  syncEditors();
  // The focus is set on the next pass of the event loop, once the new body is in place. The editor
  // is the timer's context, so a further rebuild that deletes it also cancels the call.
  // OtherFocusReason is not a Tab reason, so FramedEditor does not select the text and the next
  // key does not replace it.
  if (focus) QTimer::singleShot(0, focus, [focus] { focus->setFocus(Qt::OtherFocusReason); });
}

QWidget* GoalPanel::askBox(bool withStartOver) {
  auto* w = new QWidget;
  w->setObjectName(QStringLiteral("goal.askBox"));
  auto* column = stack(w, 12);
  auto* editor = new FramedEditor(QStringLiteral("goal.input"), 96);
  QPlainTextEdit* edit = editor->edit();
  edit->setAccessibleName(QStringLiteral("What do you want the AI in your app to do"));
  edit->setPlaceholderText(
      QStringLiteral("e.g. read the vet's messy visit notes and pull out the diagnosis, the medication and the "
                     "follow-up date, so it fills the record automatically"));
  // Filled before textChanged is connected, so the model's own text is not sent back to it as an
  // edit.
  edit->setPlainText(q(model_.goal()));
  connect(edit, &QPlainTextEdit::textChanged, this, [this, edit] { model_.setGoal(edit->toPlainText().toStdString()); });
  goalEditor_ = edit;
  column->addWidget(editor);

  auto* row = buttonRow();
  getAdvice_ = new GlowButton(QStringLiteral("Get advice"), QStringLiteral("wand.and.stars"), true, false, std::nullopt,
                              [this] {
                                // Once the editor has lost the focus, syncEditors() is free to
                                // write the model's goal into it again.
                                if (goalEditor_) goalEditor_->clearFocus();
                                model_.ask();
                              });
  row->addWidget(getAdvice_);
  row->addWidget(new GhostButton(QStringLiteral("Skip \u2014 I know what I'm doing"), QStringLiteral("arrow.right"),
                                 Lab::taupe, std::nullopt, [this] { onStart_(); }));
  row->addStretch(1);
  if (withStartOver)
    row->addWidget(new GhostButton(QStringLiteral("Start over"), QStringLiteral("arrow.uturn.backward"), Lab::taupe,
                                   std::nullopt, [this] { model_.reset(); }));
  column->addLayout(row);
  return w;
}

QWidget* GoalPanel::conversation() {
  auto* w = new QWidget;
  w->setObjectName(QStringLiteral("goal.conversation"));
  auto* column = stack(w, 10);
  for (const PlanModel::Turn& turn : model_.turns()) {
    const bool user = turn.speaker == PlanModel::Turn::Speaker::user;
    auto* bubble = box(user ? Lab::accentSoft : Lab::surface, 12, Lab::hairline);
    bubble->setObjectName(user ? QStringLiteral("goal.turn.user") : QStringLiteral("goal.turn.tavi"));
    // Overrides the Expanding policy set by box(): the gap beside the bubble is the item that
    // expands, so it takes the spare width and pushes the bubble to its speaker's side.
    bubble->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    auto* inside = stack(bubble, 4, 12);
    inside->addWidget(words(user ? QStringLiteral("YOU") : QStringLiteral("TAVI"), Lab::mono(9, QFont::DemiBold),
                            Lab::taupe));
    inside->addWidget(words(q(turn.text), Lab::system(13), Lab::textHi, "goal.turn.text"));
    auto* row = new QHBoxLayout;
    row->setSpacing(0);
    // At least 80 points stay free beside every bubble, on the side away from its speaker.
    auto* gap = new QSpacerItem(80, 0, QSizePolicy::MinimumExpanding, QSizePolicy::Minimum);
    if (user) {
      row->addItem(gap);
      row->addWidget(bubble);
    } else {
      row->addWidget(bubble);
      row->addItem(gap);
    }
    column->addLayout(row);
  }
  return w;
}

// Has no buttons, and neither has the conversation above it, so while a request runs the panel
// offers no way to send again, skip or start over.
QWidget* GoalPanel::thinking() {
  auto* w = new QWidget;
  w->setObjectName(QStringLiteral("goal.thinking"));
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  row->addWidget(new BusyIndicator(14, nullptr, 1.5), 0, Qt::AlignVCenter);
  row->addWidget(words(QStringLiteral("Thinking about it\u2026"), Lab::system(13), Lab::textLow), 1, Qt::AlignVCenter);
  return w;
}

QWidget* GoalPanel::problem(const QString& message) {
  return words(message, Lab::system(13), Lab::accentHi, "goal.problem");
}

// Serves two states: an unclear verdict, and a failure after a follow-up question. It is filled
// with the draft the model still holds, and rebuild() does not show the goal box beside it.
QWidget* GoalPanel::clarification() {
  auto* card = box(Lab::surface, 14, Lab::hairline);
  card->setObjectName(QStringLiteral("goal.clarification"));
  auto* column = stack(card, 10, 16);
  column->addWidget(words(QStringLiteral("Reply to keep refining the task"), Lab::system(13, QFont::DemiBold), Lab::ink));
  auto* editor = new FramedEditor(QStringLiteral("goal.reply"), 72);
  QPlainTextEdit* edit = editor->edit();
  edit->setAccessibleName(QStringLiteral("Reply to keep refining the task"));
  edit->setPlainText(q(model_.draftReply()));
  connect(edit, &QPlainTextEdit::textChanged, this,
          [this, edit] { model_.setDraftReply(edit->toPlainText().toStdString()); });
  replyEditor_ = edit;
  column->addWidget(editor);
  auto* row = buttonRow();
  // The click passes no text: textChanged has already put the draft into the model, and reply()
  // works from there.
  sendReply_ = new GlowButton(QStringLiteral("Send reply"), QStringLiteral("arrow.up"), true, false, std::nullopt,
                              [this] { model_.reply(); });
  row->addWidget(sendReply_);
  row->addWidget(new GhostButton(QStringLiteral("Continue anyway"), QStringLiteral("arrow.right"), Lab::taupe,
                                 std::nullopt, [this] { onStart_(); }));
  row->addStretch(1);
  row->addWidget(new GhostButton(QStringLiteral("Start over"), QStringLiteral("arrow.uturn.backward"), Lab::taupe,
                                 std::nullopt, [this] { model_.reset(); }));
  column->addLayout(row);
  return card;
}

QWidget* GoalPanel::answer() {
  // The reference is used only while the card is built. The button handlers capture the panel and
  // not the plan, so they do not depend on this plan still being there when they are clicked.
  const GuidePlan& plan = *model_.state().plan;
  auto* card = box(Lab::surface, 14, Lab::hairline);
  card->setObjectName(QStringLiteral("goal.plan"));
  auto* column = stack(card, 14, 18);

  auto* header = buttonRow();
  auto* icon = new IconView(plan.shouldTrain() ? QStringLiteral("checkmark.circle.fill")
                                               : QStringLiteral("hand.raised.fill"),
                            16, plan.shouldTrain() ? Lab::green : Lab::accent);
  icon->setObjectName(QStringLiteral("goal.plan.icon"));
  header->addWidget(icon, 0, Qt::AlignVCenter);
  header->addWidget(words(q(plan.headline()), Lab::system(16, QFont::DemiBold), Lab::ink, "goal.plan.headline"), 1,
                    Qt::AlignVCenter);
  header->addWidget(new GhostButton(QStringLiteral("Ask again"), QStringLiteral("arrow.uturn.backward"), Lab::taupe,
                                    std::nullopt, [this] { model_.reset(); }),
                    0, Qt::AlignVCenter);
  column->addLayout(header);

  if (present(plan.task)) column->addWidget(words(q(*plan.task), Lab::system(14.5), Lab::textHi, "goal.plan.task"));
  if (present(plan.why)) column->addWidget(words(q(*plan.why), Lab::system(13), Lab::textMid, "goal.plan.why"));
  if (present(plan.instead))
    column->addWidget(notice(QStringLiteral("arrow.turn.down.right"), q(*plan.instead), "goal.plan.instead"));

  const std::vector<GuidePlan::Example> examples = plan.previewExamples();
  if (!examples.empty()) {
    auto* pairs = new QWidget;
    pairs->setObjectName(QStringLiteral("goal.examples"));
    auto* list = stack(pairs, 8);
    list->addWidget(new LabLabel(QStringLiteral("Examples we agreed on")));
    // Shows three pairs at most: with five examples the first three appear, with two both do.
    for (size_t i = 0; i < examples.size() && i < 3; ++i) list->addWidget(examplePair(examples[i]));
    column->addWidget(pairs);
  }
  if (auto contract = plan.proposedOutputSchema()) column->addWidget(answerShape(*contract));
  // This test is what lets collectList() dereference the list; it also avoids a heading with
  // nothing under it.
  if (plan.collect && !plan.collect->empty()) column->addWidget(collectList(plan));
  column->addWidget(feedback());

  column->addWidget(hairlineRule());
  auto* foot = buttonRow();
  // Both buttons call the same callback. The advice changes only the wording and the weight of the
  // button, so a user advised against training can still go on.
  if (plan.shouldTrain())
    foot->addWidget(new GlowButton(QStringLiteral("Use this task and examples"), QStringLiteral("arrow.right"), true,
                                   false, std::nullopt, [this] { onStart_(); }));
  else
    foot->addWidget(new GhostButton(QStringLiteral("Continue anyway"), QStringLiteral("arrow.right"), Lab::taupe,
                                    std::nullopt, [this] { onStart_(); }));
  foot->addStretch(1);
  column->addLayout(foot);
  return card;
}

// Takes one of three forms: thanks once feedback was given, the note editor while writingNote_ is
// set, and otherwise the question with Yes and No. The model's flag is tested first, so it wins
// over a note still open.
QWidget* GoalPanel::feedback() {
  auto* w = new QWidget;
  w->setObjectName(QStringLiteral("goal.feedback"));
  auto* column = stack(w, 8);
  if (model_.feedbackGiven()) {
    column->addWidget(words(QStringLiteral("Thanks \u2014 noted."), Lab::system(12.5, QFont::Medium), Lab::green,
                            "goal.feedback.thanks"));
    return w;
  }
  auto* row = buttonRow();
  if (writingNote_) {
    column->addWidget(words(QStringLiteral("What did it get wrong?"), Lab::system(12.5), Lab::textMid));
    auto* editor = new FramedEditor(QStringLiteral("goal.note"), 50);
    QPlainTextEdit* edit = editor->edit();
    edit->setAccessibleName(QStringLiteral("What did it get wrong?"));
    edit->setPlainText(note_);
    // The note is kept in the panel at each change, so a rebuild in the middle of typing puts the
    // same text back into the new editor.
    connect(edit, &QPlainTextEdit::textChanged, this, [this, edit] { note_ = edit->toPlainText(); });
    column->addWidget(editor);
    row->addWidget(new GhostButton(QStringLiteral("Save"), QStringLiteral("checkmark"), Lab::green, std::nullopt, [this] {
      // The note goes as typed, untrimmed; an empty one is still a note.
      model_.recordFeedback("wrong", note_.toStdString());
      // Cleared before the rebuild is scheduled, so the new row does not open the editor again. If
      // the model's signal has already queued a rebuild, the call below adds no second one.
      writingNote_ = false;
      scheduleRebuild();
    }));
    row->addWidget(new GhostButton(QStringLiteral("Cancel"), QStringLiteral("xmark"), Lab::taupe, std::nullopt, [this] {
      writingNote_ = false;
      // Drops the text as well, so pressing No again opens an empty editor.
      note_.clear();
      scheduleRebuild();
    }));
    row->addStretch(1);
  } else {
    row->addWidget(words(QStringLiteral("Was this useful?"), Lab::system(12.5), Lab::taupe), 0, Qt::AlignVCenter);
    // Schedules nothing itself: the row changes when the model signals that feedback was given.
    row->addWidget(new GhostButton(QStringLiteral("Yes"), QStringLiteral("hand.thumbsup"), Lab::green, std::nullopt,
                                   [this] { model_.recordFeedback("good", std::nullopt); }));
    row->addWidget(new GhostButton(QStringLiteral("No"), QStringLiteral("hand.thumbsdown"), Lab::accentHi, std::nullopt,
                                   [this] {
                                     // Nothing is recorded until Save is pressed. The flag belongs
                                     // to the panel and the model sends no signal for it, so the
                                     // rebuild has to be asked for here.
                                     writingNote_ = true;
                                     scheduleRebuild();
                                   }));
    row->addStretch(1);
  }
  column->addLayout(row);
  return w;
}

}  // namespace app
