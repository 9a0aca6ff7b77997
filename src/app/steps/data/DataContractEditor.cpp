// The answer contract editor of the Data step's first sub-part: start a
// contract or have the assistant propose one, edit the record and its
// fields, approve it (which writes the contract file and the task
// instruction).
#include <algorithm>

#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>

#include <filesystem>

#include "app/theme/BusyRow.h"
#include "app/steps/data/DataContractEditor.h"
#include "app/theme/Icons.h"
#include "app/theme/KeyboardFocus.h"
#include "app/theme/Lab.h"
#include "app/theme/LabControls.h"
#include "app/theme/NamedComboBox.h"
#include "app/theme/PaintedBox.h"
#include "app/shell/Reactions.h"
#include "app/theme/StepWidgets.h"
#include "app/theme/TextBlock.h"
#include "app/shell/WizardModel.h"
#include "assistant/SchemaSuggestionModel.h"
#include "engine/AnswerContract.h"
#include "engine/Workspace.h"
#include "inference/Scoring.h"

namespace app {

namespace {

using assistant::GuidePlan;
using SuggestionState = assistant::SchemaSuggestionModel::State;

// Shorthand for showing the engine's UTF-8 strings in Qt widgets.
QString q(const std::string& s) { return QString::fromStdString(s); }

// The tag of the approval button, for an error shown beside it.
const QString kApproveSource = QStringLiteral("contract.approve");

// A pair of the word the user sees and the text the contract stores for it.
struct TypeChoice {
  const char* label;
  const char* stored;
};
// The stored texts become the data of the menu's items, and sync() finds a field's type by
// comparing with them. The text "enum" also decides whether the allowed values are shown, so the
// two have to stay alike.
constexpr TypeChoice kTypes[] = {
    {"Text", "string"}, {"Number", "number"}, {"Whole number", "integer"}, {"Yes / no", "bool"}, {"Fixed choices", "enum"},
};

// Name and description are not filled in here, and approveOutputSchema refuses a field while
// either is empty, so an added field has to be described before the contract can be used.
GuidePlan::OutputField newField() {
  GuidePlan::OutputField f;
  f.type = "string";
  f.required = true;
  f.evidence = "must_appear_in_input";
  return f;
}

// Gives the "#rrggbb" form without the alpha channel, so a translucent colour passed through here
// comes out opaque.
QString hex(const QColor& c) { return c.name(QColor::HexRgb); }

// A line edit drawn as plain text on an optional rounded fill.
QLineEdit* plainField(const QString& placeholder, const QFont& font, const QColor& color, const QString& name,
                      std::optional<QColor> fill = std::nullopt, int radius = 0, int padding = 0) {
  // The style sheet below counts the 2 pixel border as part of the padding: a padding of 9 becomes
  // 7 plus the border, and a padding of 0 stays 0. The corner radius is at least 6, so the focus
  // ring is rounded even on a field without a fill.
  auto* edit = new QLineEdit;
  edit->setObjectName(name);
  edit->setPlaceholderText(placeholder);
  // The placeholder serves as the accessible name until the caller sets a better one, as the field
  // cards do with their numbers.
  edit->setAccessibleName(placeholder);
  edit->setFont(font);
  edit->setFrame(false);
  QPalette pal = edit->palette();
  pal.setColor(QPalette::Text, color);
  pal.setColor(QPalette::PlaceholderText, withAlpha(Lab::textLow, 0.7));
  edit->setPalette(pal);
  // The focus ring is the theme's accent round the box; the transparent
  // border it replaces keeps the text from moving when the focus comes.
  edit->setStyleSheet(QStringLiteral("QLineEdit { background: %1; border: 2px solid transparent; border-radius: %2px; "
                                     "padding: %3px; color: %4; } QLineEdit:focus { border-color: %5; }")
                          .arg(fill ? hex(*fill) : QStringLiteral("transparent"))
                          .arg(std::max(radius, 6))
                          .arg(std::max(padding - 2, 0))
                          .arg(hex(color))
                          .arg(hex(Lab::accent)));
  return edit;
}

// An editor bound to a text of the contract. Every change of its text (typed,
// pasted, or written by an assistive tool) goes to the model; the model's
// value it last wrote or showed is kept beside it, so a refill happens only
// when the model changed from elsewhere (a suggestion that lands, a removed
// field), focused or not, and is silent. The stored form may differ from
// the text being typed (allowed values are trimmed), so a value the editor
// wrote itself never comes back into it mid-word.
const char* const kShownValue = "contractValue";

void bindEditor(QLineEdit* edit, Binding<std::string> binding) {
  QObject::connect(edit, &QLineEdit::textChanged, edit, [edit, binding](const QString& t) {
    // The model takes the text first and is then read back, because it may store another form.
    // Typing "a, b," stores two values that read back as "a, b". With that remembered, follow()
    // sees no change and leaves the trailing comma for the user to type on.
    binding.set(t.toStdString());
    edit->setProperty(kShownValue, q(binding.get()));
  });
}

void follow(QLineEdit* edit, const std::string& value, bool force = false) {
  if (!edit) return;
  const QString text = q(value);
  const QVariant shown = edit->property(kShownValue);
  // A value equal to the remembered one came from this editor or is already shown, so the text
  // stays as typed. Leaving the values field forces the refill, since the remembered value matches
  // there and would otherwise keep the typed form.
  if (!force && shown.isValid() && shown.toString() == text) return;
  edit->setProperty(kShownValue, text);
  // Setting the same text again would still move the cursor to the end, so an equal text is left
  // alone.
  if (edit->text() == text) return;
  // Without the blocker the refill would run through bindEditor as if it had been typed, write the
  // value back and withdraw the contract's approval.
  const QSignalBlocker quiet(edit);
  edit->setText(text);
}

// The type menu's word for a stored type it does not offer: the field keeps
// its type and the menu says what it is instead of showing an empty box.
QString unofferedTypeLabel(const std::string& stored) {
  // Of the types missing from the menu, only "date" has a word of its own; another one is shown as
  // it is stored.
  if (stored == "date") return QStringLiteral("Date");
  return q(stored);
}

// A button with an icon and no text, so whoever creates it has to give it an accessible name; the
// card adds the number of the field.
class TrashButton : public LabButton {
 public:
  TrashButton() {
    setPressScales(false);
    setToolTip(QStringLiteral("Remove this field"));
    setFixedSize(22, 22);
  }

 protected:
  void paintFace(QPainter& p) override {
    // The icon is centred in the button and turns to the stronger colour while the pointer is over
    // it.
    const qreal side = Icons::boxFor(13);
    const QRectF r = QRectF(rect());
    Icons::paint(p, QStringLiteral("trash"), QRectF(r.center().x() - side / 2, r.center().y() - side / 2, side, side),
                 hovering() ? Lab::textMid : Lab::taupe);
  }
};

// One card edits the field at a fixed position, not a particular field: its bindings look the
// position up at each read and write. After a removal the positions shift, and the editor then
// builds its cards anew.
class FieldCard : public PaintedBox {
 public:
  FieldCard(DataFrame& step, int position)
      : PaintedBox([](QPainter& p, const QRectF& r) {
          const QPainterPath shape = Lab::roundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 10);
          p.fillPath(shape, Lab::bgDeep);
          p.strokePath(shape, QPen(Lab::hairline, 1));
        }),
        step_(step), position_(position) {
    // Object names count from 0 and spoken names from 1, so the card at position 0 is
    // "contract.field.0" and its editor is called "Name of field 1". The keyboard hand-over finds
    // the editors by these object names, so both places have to agree.
    const QString id = QStringLiteral("contract.field.") + QString::number(position);
    const QString n = QString::number(position + 1);
    setObjectName(id);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(11, 11, 11, 11);
    column->setSpacing(8);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    name_ = plainField(QStringLiteral("field_name"), Lab::mono(12.5, QFont::DemiBold), Lab::ink, id + ".name");
    name_->setAccessibleName(QStringLiteral("Name of field ") + n);
    row->addWidget(name_, 1);
    type_ = new NamedComboBox;
    type_->setObjectName(id + ".type");
    type_->setAccessibleName(QStringLiteral("Type of field ") + n);
    type_->setFixedWidth(145);
    // Each item carries the stored text as its data, so the labels can be reworded without
    // touching saved contracts.
    for (const auto& t : kTypes) type_->addItem(QString::fromLatin1(t.label), QString::fromLatin1(t.stored));
    row->addWidget(type_);
    auto* remove = new TrashButton;
    remove->setObjectName(id + ".remove");
    remove->setAccessibleName(QStringLiteral("Remove field ") + n);
    row->addWidget(remove);
    column->addLayout(row);
    description_ = plainField(QStringLiteral("What this field means"), Lab::system(11.5), Lab::textMid,
                              id + ".description");
    description_->setAccessibleName(QStringLiteral("What field ") + n + QStringLiteral(" means"));
    column->addWidget(description_);
    values_ = plainField(QStringLiteral("Allowed values, separated by commas"), Lab::mono(10.5, QFont::Medium),
                         Lab::ink, id + ".values", Lab::surfaceHi, 7, 7);
    values_->setAccessibleName(QStringLiteral("Allowed values of field ") + n);
    column->addWidget(values_);

    auto nameBinding = fieldBinding(step, position, FieldText::name);
    auto descriptionBinding = fieldBinding(step, position, FieldText::description);
    auto typeBinding = fieldBinding(step, position, FieldText::type);
    auto valuesBinding = enumValuesBinding(step, position);
    // The editors are still empty when they are bound, and the first fill by sync() is silent, so
    // building a card does not write to the contract.
    bindEditor(name_, nameBinding);
    bindEditor(description_, descriptionBinding);
    bindEditor(values_, valuesBinding);
    // Leaving the field shows the values as stored (trimmed, joined).
    connect(values_, &QLineEdit::editingFinished, this, [this] {
      follow(values_, enumValuesBinding(step_, position_).get(), true);
    });
    // Any change of the choice, picked or set through the accessible
    // interface; the refill in sync() is silent.
    connect(type_, &QComboBox::currentIndexChanged, this, [this, typeBinding](int index) {
      // An index of -1 means a stored type that the menu does not offer. It is not written back,
      // so such a field keeps its type.
      if (index >= 0) typeBinding.set(type_->itemData(index).toString().toStdString());
    });
    connect(remove, &QAbstractButton::clicked, this, [this, &step, position] {
      step.wizard().updateOutputSchema([position](GuidePlan::OutputSchema& s) {
        // The position is tested against the list as it is at the click, so a card that has
        // outlived its field removes nothing.
        if (position < int(s.fields.size())) s.fields.erase(s.fields.begin() + position);
      });
      // Removing a field changes what was approved, so the contract has to be confirmed again.
      step.wizard().setOutputSchemaApproved(false);
      // The keyboard goes to the row now in the removed one's place (else
      // the one before it), on its own Remove button, where no key can
      // overwrite a name; with no field left, to "Add another field".
      const int left = step.wizard().outputSchema() ? int(step.wizard().outputSchema()->fields.size()) : 0;
      if (auto* keyboard = KeyboardFocus::of(this))
        keyboard->handToNamed(left == 0 ? QStringLiteral("Add another field")
                                        : QStringLiteral("contract.field.%1.remove").arg(std::min(position, left - 1)));
    });
    // No value is remembered yet, so this first pass fills the editors from the contract.
    sync();
  }

  // Brings the card in line with the contract without a write back to it, so it can be called
  // after a change from elsewhere as well as after the card's own edits.
  void sync() {
    follow(name_, fieldBinding(step_, position_, FieldText::name).get());
    follow(description_, fieldBinding(step_, position_, FieldText::description).get());
    follow(values_, enumValuesBinding(step_, position_).get());
    const std::string type = fieldType(step_, position_).value_or("");
    // The index stays -1 when no item matches. A stored "date" then leaves nothing selected, and
    // the placeholder below shows "Date".
    int index = -1;
    for (int i = 0; i < type_->count(); ++i)
      if (type_->itemData(i).toString().toStdString() == type) index = i;
    if (type_->currentIndex() != index) {
      // The menu's signal would write the type and withdraw the approval, so it is blocked while
      // the choice is only being shown.
      const QSignalBlocker quiet(type_);
      type_->setCurrentIndex(index);
    }
    type_->setPlaceholderText(index < 0 ? unofferedTypeLabel(type) : QString());
    // The values are hidden and not erased for the other types, so switching to another type and
    // back shows them again.
    values_->setVisible(type == "enum");
  }

 private:
  DataFrame& step_;
  // Does not change during the card's life, so a card's object names stay in step with the field
  // it edits.
  int position_;
  QLineEdit* name_;
  QComboBox* type_;
  QLineEdit* description_;
  QLineEdit* values_;
};

// Keeps a key of what each part last showed and rebuilds a part only when its key differs. The
// text editors are refilled in place instead, so the focus and the cursor survive the many changes
// that typing itself causes.
class ContractEditor : public QWidget {
 public:
  explicit ContractEditor(DataFrame& step) : step_(step) {
    setObjectName(QStringLiteral("contract.editor"));
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(12);
    reactToChanges(&step.wizard(), this, [this] { sync(); });
    reactToChanges(step.schemaSuggestion.get(), this, [this] { sync(); });
    // These signals are queued, so the widgets are brought up to date after the action that sent
    // them has finished and not in the middle of it.
    connect(&step, &DataFrame::inferErrorChanged, this, [this] { sync(); }, Qt::QueuedConnection);
    connect(&step, &DataFrame::offeredSchemaChanged, this, [this] { sync(); }, Qt::QueuedConnection);
    sync();
  }

 private:
  // Replaces `slot` by `widget` in place (or appends it), hiding the old one
  // at once and deleting it later: it may hold the button being clicked.
  void replace(QPointer<QWidget>& slot, QWidget* widget, QVBoxLayout* in, int index) {
    // The old widget keeps its place in the layout until it is deleted, but takes up no room once
    // hidden. Deleting it at once could destroy the button whose click handler is still running.
    if (slot) {
      slot->hide();
      slot->deleteLater();
    }
    slot = widget;
    // A null widget just empties the slot, which is how an error box disappears.
    if (widget) in->insertWidget(index, widget);
  }

  void sync() {
    syncParts();
    // Runs after the parts are in place, because they may have been replaced and the order has to
    // include the new widgets.
    followReadingOrder(this);
  }

  void syncParts() {
    WizardModel& w = step_.wizard();
    // 1. The step-wide error of the last action; one set by an action with
    // a place of its own (the approval, a panel's button) shows there only.
    const std::optional<std::string> topError =
        step_.inferErrorSource().isEmpty() ? step_.inferError() : std::nullopt;
    // The outer optional is empty only before the first pass and the inner one means no error, so
    // the first pass is always treated as a change.
    if (!shownTopError_ || *shownTopError_ != topError) {
      shownTopError_ = topError;
      QWidget* box = topError ? errorBox(q(*topError)) : nullptr;
      if (box) box->setObjectName(QStringLiteral("contract.error"));
      replace(topError_, box, column_, 0);
    }
    // 2. The start panel, or the suggestion, contract and approval.
    const bool hasContract = w.outputSchema().has_value();
    if (!shownHasContract_ || *shownHasContract_ != hasContract) {
      // A new main part starts without a suggestion, cards or approval row. Their remembered keys
      // are forgotten here, otherwise an unchanged key would leave the new columns empty. The old
      // cards go with the widget that holds them.
      shownHasContract_ = hasContract;
      shownSuggestion_.reset();
      shownApproval_.reset();
      cards_.clear();
      // The main part goes below the error box when there is one, so the index is 1 with an error
      // and 0 without.
      replace(main_, hasContract ? buildMain() : startPanel(), column_, topError_ ? 1 : 0);
    }
    // Without a contract the columns used below either do not exist yet or belong to a main part
    // that is on its way out, so nothing past this line may run.
    if (!hasContract) return;

    const SuggestionState& state = step_.schemaSuggestion->state();
    const SuggestionKey suggestion{state, w.goalDescription().empty(), step_.hasOfferedSchema()};
    if (!shownSuggestion_ || !(*shownSuggestion_ == suggestion)) {
      shownSuggestion_ = suggestion;
      // An offered suggestion takes the place of the usual button, progress or failure row. The
      // count as index appends the body under the introduction.
      replace(suggestionBody_, suggestion.offered ? offerBody() : suggestionBody(state, !suggestion.goalEmpty),
              suggestionColumn_, suggestionColumn_->count());
    }

    // The names are refilled and not rebuilt; an editor that wrote the value itself is left as it
    // is.
    follow(name_, schemaNameBinding(step_).get());
    follow(description_, schemaDescriptionBinding(step_).get());
    const int count = int(w.outputSchema()->fields.size());
    // Only a change in the number of fields builds new cards. A replaced contract with the same
    // number reuses them, which works because each card reads its field by position.
    if (int(cards_.size()) != count) {
      for (auto& card : cards_)
        if (card) {
          // The removal may have come from a button on this very card, so it is hidden now and
          // deleted once the event loop runs again.
          card->hide();
          card->deleteLater();
        }
      cards_.clear();
      for (int i = 0; i < count; ++i) {
        auto* card = new FieldCard(step_, i);
        cardsColumn_->addWidget(card);
        cards_.emplace_back(card);
      }
    } else {
      for (auto& card : cards_)
        if (card) card->sync();
    }

    // An error counts here only if the approval raised it. The test at the top takes only errors
    // without a source, so one message does not appear in both places.
    const ApprovalKey approval{w.outputSchemaApproved(),
                               step_.inferErrorSource() == kApproveSource ? step_.inferError() : std::nullopt};
    if (!shownApproval_ || !(*shownApproval_ == approval)) {
      shownApproval_ = approval;
      replace(approval_, approvalRow(approval), mainColumn_, mainColumn_->count());
    }
  }

  QWidget* startPanel() {
    auto* panel = new Panel;
    panel->setObjectName(QStringLiteral("contract.start"));
    auto* title = new TextBlock(QStringLiteral("Define the answer yourself"), Lab::display(15, QFont::DemiBold), Lab::ink);
    auto* text = new TextBlock(QStringLiteral("Start with one field, then rename it or add the fields your app needs."),
                               Lab::system(12), Lab::textLow);
    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    column->addWidget(title);
    column->addWidget(text);
    panel->body()->addLayout(column);
    DataFrame& step = step_;
    auto* start = new GlowButton(QStringLiteral("Start with a blank answer"), QStringLiteral("plus"), true, false,
                                 std::nullopt, [&step] {
                                   // The wizard's change brings sync() round, which finds a
                                   // contract and swaps this panel for the editor. The starter is
                                   // set unapproved, as the user has yet to confirm it.
                                   step.wizard().setOutputSchema(GuidePlan::OutputSchema::blankStarter());
                                   step.wizard().setOutputSchemaApproved(false);
                                 });
    auto* row = new QHBoxLayout;
    row->addWidget(start);
    row->addStretch(1);
    panel->body()->addLayout(row);
    return panel;
  }

  // Builds only the frame and the two text editors and stores the column pointers; syncParts then
  // fills in the suggestion body, the cards and the approval row.
  QWidget* buildMain() {
    auto* main = new QWidget;
    main->setObjectName(QStringLiteral("contract.main"));
    mainColumn_ = new QVBoxLayout(main);
    mainColumn_->setContentsMargins(0, 0, 0, 0);
    mainColumn_->setSpacing(12);

    auto* suggestion = new Panel(QStringLiteral("Create the answer with AI"));
    auto* intro = new TextBlock(QStringLiteral("Tavi can turn your task into a small set of structured fields. You can "
                                               "review and edit everything before examples are created."),
                                Lab::system(11.5), Lab::textLow);
    suggestion->addWidget(intro);
    // The body already holds the introduction, so what is appended to this column appears under
    // it.
    suggestionColumn_ = suggestion->body();
    mainColumn_->addWidget(suggestion);

    auto* contract = new Panel(QStringLiteral("The answer your app will receive"));
    name_ = plainField(QStringLiteral("Answer name"), Lab::display(16, QFont::DemiBold), Lab::ink,
                       QStringLiteral("contract.name"), Lab::bgDeep, 9, 9);
    description_ = plainField(QStringLiteral("What one answer represents"), Lab::system(12), Lab::textMid,
                              QStringLiteral("contract.description"), Lab::bgDeep, 9, 9);
    auto nameBinding = schemaNameBinding(step_);
    auto descriptionBinding = schemaDescriptionBinding(step_);
    // The texts come from follow() in the same syncParts pass; nothing has been shown in these
    // editors yet, so that call fills them.
    bindEditor(name_, nameBinding);
    bindEditor(description_, descriptionBinding);
    contract->addWidget(name_);
    contract->addWidget(description_);
    auto* cards = new QWidget;
    cardsColumn_ = new QVBoxLayout(cards);
    cardsColumn_->setContentsMargins(0, 0, 0, 0);
    cardsColumn_->setSpacing(10);
    contract->addWidget(cards);
    DataFrame& step = step_;
    auto* addField = new GhostButton(QStringLiteral("Add another field"), QStringLiteral("plus"), Lab::accentHi,
                                     std::nullopt, [this, &step] {
                                       // The field goes to the end, so existing positions keep
                                       // their meaning. With three fields before, the new one is
                                       // the fourth and the keyboard goes to
                                       // "contract.field.3.name".
                                       step.wizard().updateOutputSchema(
                                           [](GuidePlan::OutputSchema& s) { s.fields.push_back(newField()); });
                                       step.wizard().setOutputSchemaApproved(false);
                                       // The new field is named first.
                                       if (auto* keyboard = KeyboardFocus::of(this))
                                         keyboard->handToNamed(
                                             QStringLiteral("contract.field.%1.name")
                                                 .arg(step.wizard().outputSchema()->fields.size() - 1));
                                     });
    auto* addRow = new QHBoxLayout;
    addRow->addWidget(addField);
    addRow->addStretch(1);
    contract->body()->addLayout(addRow);
    mainColumn_->addWidget(contract);
    return main;
  }

  QWidget* suggestionBody(const SuggestionState& state, bool haveGoal) {
    DataFrame& step = step_;
    auto* w = new QWidget;
    w->setObjectName(QStringLiteral("contract.suggestion"));
    auto* column = new QVBoxLayout(w);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    switch (state.kind) {
      case SuggestionState::Kind::idle: {
        auto* row = new QHBoxLayout;
        // The button works only when there is a goal text, since that text is what suggestSchema
        // hands to the assistant.
        row->addWidget(new GlowButton(QStringLiteral("Generate fields with Tavi"), QStringLiteral("wand.and.stars"),
                                      haveGoal, false, std::nullopt, [&step] { suggestSchema(step); }));
        row->addStretch(1);
        column->addLayout(row);
        break;
      }
      case SuggestionState::Kind::running: {
        QWidget* busy = busyRow(QStringLiteral("Designing the answer\u2026"));
        busy->setObjectName(QStringLiteral("contract.suggesting"));
        column->addWidget(busy);
        break;
      }
      case SuggestionState::Kind::failed: {
        column->addWidget(errorBox(QStringLiteral("Couldn\u2019t generate the fields. ") + q(state.message)));
        auto* row = new QHBoxLayout;
        // Trying again reads the goal text anew, so a goal edited after the failure is the one
        // used.
        row->addWidget(new GhostButton(QStringLiteral("Try again"), QStringLiteral("arrow.clockwise"), Lab::accentHi,
                                       QStringLiteral("contract.retry"), [&step] { suggestSchema(step); }));
        row->addStretch(1);
        column->addLayout(row);
        break;
      }
    }
    return w;
  }

  // The suggestion that came after the contract was confirmed.
  QWidget* offerBody() {
    DataFrame& step = step_;
    auto* w = new QWidget;
    w->setObjectName(QStringLiteral("contract.offer"));
    auto* column = new QVBoxLayout(w);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(new TextBlock(QStringLiteral("Tavi\u2019s fields arrived after you confirmed your answer. Your "
                                                   "answer is unchanged; use Tavi\u2019s instead to review and confirm "
                                                   "them."),
                                    Lab::system(11.5), Lab::textMid));
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    // Both buttons end the offer and announce it. The queued sync() then finds no offer and puts
    // the usual suggestion body back in this place.
    row->addWidget(new GlowButton(QStringLiteral("Use Tavi\u2019s fields"), QStringLiteral("wand.and.stars"), true,
                                  false, QStringLiteral("contract.offer.take"), [&step] { takeOfferedSchema(step); }));
    row->addWidget(new GhostButton(QStringLiteral("Keep mine"), std::nullopt, Lab::textMid,
                                   QStringLiteral("contract.offer.keep"), [&step] { dismissOfferedSchema(step); }));
    row->addStretch(1);
    column->addLayout(row);
    return w;
  }

  // What the approval row depends on; an equal key keeps the row, so its button is not replaced
  // under the pointer.
  struct ApprovalKey {
    bool approved;
    std::optional<std::string> error;
    bool operator==(const ApprovalKey&) const = default;
  };

  QWidget* approvalRow(const ApprovalKey& key) {
    DataFrame& step = step_;
    auto* w = new QWidget;
    w->setObjectName(QStringLiteral("contract.approval"));
    auto* column = new QVBoxLayout(w);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    if (key.approved)
      row->addWidget(new GlowButton(QStringLiteral("Answer confirmed"), QStringLiteral("checkmark"), false));
    else
      row->addWidget(new GlowButton(QStringLiteral("Use this answer"), QStringLiteral("arrow.right"), true, false,
                                    std::nullopt, [this, &step] {
                                      // The approval can be refused for an incomplete field or a
                                      // failed save, so the keyboard moves on only if the contract
                                      // really is approved afterwards. Otherwise it stays here,
                                      // where the error appears.
                                      approveOutputSchema(step);
                                      // A confirmed answer leads on: the footer's Next, now enabled.
                                      if (step.wizard().outputSchemaApproved())
                                        if (auto* keyboard = KeyboardFocus::of(this)) keyboard->handToNamed(QStringLiteral("Next"));
                                    }));
    auto* note = new TextBlock(key.approved ? QStringLiteral("Generation will be locked to these fields.")
                                            : QStringLiteral("You can change this later, but existing generated "
                                                             "examples will need to be recreated."),
                               Lab::system(11), key.approved ? Lab::green : Lab::taupe);
    note->setObjectName(QStringLiteral("contract.approvalNote"));
    row->addWidget(note, 1, Qt::AlignVCenter);
    column->addLayout(row);
    // The approval's own error, beside the button that was pressed.
    if (key.error) {
      QWidget* box = errorBox(q(*key.error));
      box->setObjectName(QStringLiteral("contract.approve.error"));
      column->addWidget(box);
    }
    return w;
  }

  // Holds its own copy of the state, because a reference would follow the model and then compare
  // equal to itself. Whether the goal is empty belongs to the key as it decides if the button is
  // enabled.
  struct SuggestionKey {
    SuggestionState state;
    bool goalEmpty;
    bool offered;
    bool operator==(const SuggestionKey&) const = default;
  };

  DataFrame& step_;
  QVBoxLayout* column_;
  // Guarded pointers, because replaced widgets are deleted later and a pointer to one has to
  // become null by itself.
  QPointer<QWidget> topError_;
  QPointer<QWidget> main_;
  // Plain pointers into the current main part: buildMain sets them, and syncParts uses them only
  // while there is a contract.
  QVBoxLayout* mainColumn_ = nullptr;
  QVBoxLayout* suggestionColumn_ = nullptr;
  QPointer<QWidget> suggestionBody_;
  QPointer<QLineEdit> name_;
  QPointer<QLineEdit> description_;
  QVBoxLayout* cardsColumn_ = nullptr;
  // In field order, so the index here is the position the card was built with.
  std::vector<QPointer<FieldCard>> cards_;
  QPointer<QWidget> approval_;
  // Twice optional to tell "nothing shown so far" from "shown without an error".
  std::optional<std::optional<std::string>> shownTopError_;
  std::optional<bool> shownHasContract_;
  std::optional<SuggestionKey> shownSuggestion_;
  std::optional<ApprovalKey> shownApproval_;
};

}  // namespace

// The editor is returned without a parent, so the caller has to place it in a layout or take
// ownership of it.
QWidget* outputContractEditor(DataFrame& step) { return new ContractEditor(step); }

QWidget* outputFieldCard(DataFrame& step, int position) { return new FieldCard(step, position); }

// ---- bindings -------------------------------------------------------------------

Binding<std::string> schemaNameBinding(DataFrame& step) {
  // The binding holds the wizard and not the step, so the wizard has to outlive it. Without a
  // contract it reads as empty and ignores writes.
  WizardModel* w = &step.wizard();
  return {[w] { return w->outputSchema() ? w->outputSchema()->recordName : std::string(); },
          [w](std::string v) {
            if (!w->outputSchema()) return;
            // The new text is captured by reference and moved from, which relies on the change
            // being applied before updateOutputSchema returns.
            w->updateOutputSchema([&](GuidePlan::OutputSchema& s) { s.recordName = std::move(v); });
            // An edit makes the contract differ from the file written at approval, so the approval
            // is withdrawn with every write.
            w->setOutputSchemaApproved(false);
          }};
}

Binding<std::string> schemaDescriptionBinding(DataFrame& step) {
  WizardModel* w = &step.wizard();
  return {[w] { return w->outputSchema() ? w->outputSchema()->description : std::string(); },
          [w](std::string v) {
            if (!w->outputSchema()) return;
            w->updateOutputSchema([&](GuidePlan::OutputSchema& s) { s.description = std::move(v); });
            w->setOutputSchemaApproved(false);
          }};
}

namespace {
bool inside(const WizardModel& w, int position) {
  // True only with a contract and a position from 0 up to the last field. The bindings ask this on
  // each call, so an editor left over from a removed field reads an empty text and writes nothing.
  return w.outputSchema() && position >= 0 && position < int(w.outputSchema()->fields.size());
}
// Returns a reference so that one function serves both reading and writing; the field has to
// outlive its use.
std::string& textOf(GuidePlan::OutputField& f, FieldText property) {
  switch (property) {
    case FieldText::name: return f.name;
    case FieldText::type: return f.type;
    case FieldText::description: return f.description;
  }
  return f.name;
}
}  // namespace

Binding<std::string> fieldBinding(DataFrame& step, int position, FieldText property) {
  WizardModel* w = &step.wizard();
  return {[w, position, property] {
            if (!inside(*w, position)) return std::string();
            // Works on a copy because textOf needs a field it may change, while the wizard hands
            // out its contract as read-only.
            GuidePlan::OutputField f = w->outputSchema()->fields[size_t(position)];
            return textOf(f, property);
          },
          [w, position, property](std::string v) {
            if (!inside(*w, position)) return;
            w->updateOutputSchema(
                [&](GuidePlan::OutputSchema& s) { textOf(s.fields[size_t(position)], property) = std::move(v); });
            w->setOutputSchemaApproved(false);
          }};
}

Binding<std::string> enumValuesBinding(DataFrame& step, int position) {
  WizardModel* w = &step.wizard();
  return {[w, position] {
            if (!inside(*w, position)) return std::string();
            const auto& values = w->outputSchema()->fields[size_t(position)].values;
            std::string joined;
            if (values)
              for (const auto& v : *values) joined += (joined.empty() ? "" : ", ") + v;
            return joined;
          },
          [w, position](std::string text) {
            if (!inside(*w, position)) return;
            std::vector<std::string> values;
            size_t start = 0;
            // The equal sign lets an empty text through once, and it yields no value. The last
            // piece has no comma, so its end is the text's length, which puts the next start past
            // the end and stops the loop.
            while (start <= text.size()) {
              size_t comma = text.find(',', start);
              if (comma == std::string::npos) comma = text.size();
              std::string piece = text.substr(start, comma - start);
              const size_t first = piece.find_first_not_of(" \t");
              // Pieces are trimmed of spaces and tabs, and blank ones are dropped: " low, ,high "
              // gives "low" and "high". A comma always separates, so a value cannot contain one.
              if (first != std::string::npos) {
                const size_t last = piece.find_last_not_of(" \t");
                values.push_back(piece.substr(first, last - first + 1));
              }
              start = comma + 1;
            }
            // Clearing the text stores an empty list and not a missing one; both read back as an
            // empty text.
            w->updateOutputSchema([&](GuidePlan::OutputSchema& s) { s.fields[size_t(position)].values = values; });
            w->setOutputSchemaApproved(false);
          }};
}

std::optional<std::string> fieldType(DataFrame& step, int position) {
  const WizardModel& w = step.wizard();
  // No value means that there is no such field, which stays distinct from a field whose type is an
  // empty text.
  if (!inside(w, position)) return std::nullopt;
  return w.outputSchema()->fields[size_t(position)].type;
}

// ---- actions --------------------------------------------------------------------

void approveOutputSchema(DataFrame& step) {
  WizardModel& w = step.wizard();
  const auto& schema = w.outputSchema();
  // A contract without fields counts as incomplete, like one with a field that lacks its name or
  // description.
  bool complete = schema && !schema->fields.empty();
  if (complete)
    for (const auto& f : schema->fields)
      if (f.name.empty() || f.description.empty()) complete = false;
  if (!complete) {
    // The error carries the approval's tag, so it appears beside the button. The contract and its
    // approval are left as they were.
    step.setInferError("Every field needs a name and a short description before it can be used.", kApproveSource);
    return;
  }
  const std::filesystem::path target = engine::Workspace::jobDir("velkor") / "answer.schema.toml";
  try {
    // The file comes first: if it cannot be written, the wizard gets no path, no instruction and
    // no approval for it.
    engine::ApprovedOutputSchema::write(*schema, target);
  } catch (...) {
    step.setInferError("Corvane couldn\u2019t save this answer contract.", kApproveSource);
    return;
  }
  // A copy, because the reference points into the wizard and the calls below change that wizard.
  // The instruction is thus made from the same contract that was written to the file.
  const GuidePlan::OutputSchema approved = *schema;
  w.setSchemaPath(target.string());
  w.setBaselineInstruction(inference::TaskPrompt::fromContract(approved));
  w.setOutputSchemaApproved(true);
  step.setInferError(std::nullopt);
  // Comes last, so whatever reacts to it finds the path, the instruction and the approval already
  // set.
  step.contractApproved();
}

void suggestSchema(DataFrame& step) {
  // The suggestion may outlive this screen: the model is kept alive by the
  // answer's continuation, and the wizard (which outlives every screen)
  // takes the contract; only the step's own error needs the step.
  QPointer<DataFrame> self(&step);
  QPointer<WizardModel> wizardRef(&step.wizard());
  std::shared_ptr<assistant::SchemaSuggestionModel> model = step.schemaSuggestion;
  model->suggest(step.wizard().goalDescription(), [self, wizardRef, model](std::optional<GuidePlan::OutputSchema> proposed) {
    // Without a proposal the contract stays as it is; the editor shows the failure from the
    // suggestion model's own state.
    if (!proposed || !wizardRef) return;
    // A contract confirmed while the suggestion ran stays as confirmed: its
    // file and instruction are written. The suggestion is offered instead,
    // and goes with the screen.
    if (wizardRef->outputSchemaApproved()) {
      if (self) {
        // A later suggestion replaces an offer still waiting, so at most one is open at a time.
        self->offeredSchema = std::move(*proposed);
        emit self->offeredSchemaChanged();
      }
      return;
    }
    // A contract not yet approved is replaced outright, together with edits made to it while the
    // suggestion was running.
    wizardRef->setOutputSchema(std::move(*proposed));
    wizardRef->setOutputSchemaApproved(false);
    // Examples approved under the former contract do not count for the new fields, so that
    // approval falls as well.
    wizardRef->setGeneratedDatasetApproved(false);
    if (self) self->setInferError(std::nullopt);
  });
}

void takeOfferedSchema(DataFrame& step) {
  if (!step.offeredSchema) return;
  WizardModel& w = step.wizard();
  // Moving the contract out leaves the optional still filled with what remains of it, so the reset
  // on the next line is what really ends the offer.
  w.setOutputSchema(std::move(*step.offeredSchema));
  step.offeredSchema.reset();
  // Taken fields still have to be confirmed. Both approvals fall, as they do for a suggestion that
  // arrives while nothing is approved.
  w.setOutputSchemaApproved(false);
  w.setGeneratedDatasetApproved(false);
  step.setInferError(std::nullopt);
  // Sent after the wizard and the step agree, so a listener does not see the offer gone with the
  // old contract still in place.
  emit step.offeredSchemaChanged();
}

void dismissOfferedSchema(DataFrame& step) {
  // With no offer open nothing is announced, which spares the listeners a pass without a change.
  if (!step.offeredSchema) return;
  // Only the offer goes; the confirmed contract, its file and the approvals stay untouched.
  step.offeredSchema.reset();
  emit step.offeredSchemaChanged();
}

}  // namespace app
