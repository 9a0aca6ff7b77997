// The Model step: the catalogue the core tool reports, one card per model,
// the choice of a ready model and the detail sheet of any model.
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include <optional>

#include "app/theme/BusyRow.h"
#include "app/steps/model/ModelDetailSheet.h"
#include "app/theme/Icons.h"
#include "app/theme/Lab.h"
#include "app/theme/LabControls.h"
#include "app/shell/Reactions.h"
#include "app/shell/StepScreens.h"
#include "app/theme/StepWidgets.h"
#include "app/theme/TextBlock.h"
#include "app/shell/WizardModel.h"

namespace app {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// The card's own opacity is painted into every part of it, since a widget
// takes only one graphics effect and the buttons already carry theirs.
constexpr qreal kDimmedRow = 0.72;
constexpr qreal kDimmedMark = 0.35;

// The choice button: radio mark, name, spec line and summary; the whole
// label area answers clicks.
class ChoiceButton : public LabButton {
 public:
  ChoiceButton(const engine::ModelEntry& m, bool ready, bool selected, qreal opacity)
      : ready_(ready), selected_(selected), opacity_(opacity) {
    setObjectName(QStringLiteral("model.") + q(m.id));
    setAccessibleName(q(m.displayName) + QStringLiteral(", ") + q(m.specLine()) + QStringLiteral(", ") +
                      ModelDetailSheet::statusText(m).toLower());
    // The selected trait: a checked button whose check only the wizard moves.
    setCheckable(true);
    setChecked(selected);
    setPressScales(false);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setEnabled(ready);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(18 + 13, 0, 0, 0);
    row->setSpacing(0);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    auto text = [&](const QString& s, const QFont& font, const QColor& color, const char* name) {
      auto* t = new TextBlock(s, font, withAlpha(color, opacity));
      t->setObjectName(QString::fromLatin1(name));
      t->setAttribute(Qt::WA_TransparentForMouseEvents);
      column->addWidget(t);
      return t;
    };
    text(q(m.displayName), Lab::system(14.5, QFont::DemiBold), Lab::ink, "model.name");
    text(q(m.specLine()), Lab::mono(11.5, QFont::Medium), Lab::textLow, "model.spec");
    if (!m.summary.empty()) text(q(m.summary), Lab::system(11.5), Lab::taupe, "model.summary")->setMaxLines(2);
    // A folder of the user's the catalogue found wanting says what it found.
    if (ModelDetailSheet::incomplete(m)) {
      auto* found = text(q(m.notes), Lab::system(11.5), Lab::accentHi, "model.found");
      found->setWrapping(true);
      found->setMaxLines(3);
      found->setAccessibleName(found->text());
    }
    row->addLayout(column, 1);
  }

 protected:
  void nextCheckState() override {}
  // The ring of the keyboard focus goes round the whole card (the row's),
  // clear of the name and summary this button's face runs up to.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    paintFace(p);
  }
  void paintFace(QPainter& p) override {
    p.setOpacity(opacity_ * (ready_ ? 1.0 : kDimmedMark));
    const QRectF mark(0.75, height() / 2.0 - 9 + 0.75, 16.5, 16.5);
    p.setPen(QPen(selected_ ? Lab::accent : Lab::taupe, 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(mark);
    if (selected_) {
      p.setPen(Qt::NoPen);
      p.setBrush(Lab::accent);
      p.drawEllipse(mark.center(), 4.5, 4.5);
    }
  }

 private:
  bool ready_, selected_;
  qreal opacity_;
};

class DetailsButton : public LabButton {
 public:
  DetailsButton(const engine::ModelEntry& m, qreal opacity) : opacity_(opacity) {
    setObjectName(QStringLiteral("model.") + q(m.id) + QStringLiteral(".details"));
    setAccessibleName(QStringLiteral("What ") + q(m.displayName) + QStringLiteral(" is for"));
    setToolTip(QStringLiteral("What this model is for"));
    setFixedSize(26, 26);
  }

 protected:
  void paintFace(QPainter& p) override {
    p.setOpacity(opacity_);
    const QRectF r = QRectF(rect());
    p.setPen(Qt::NoPen);
    p.setBrush(Lab::accentSoft);
    p.drawEllipse(r);
    const qreal side = Icons::boxFor(12);
    Icons::paint(p, QStringLiteral("chevron.right"),
                 QRectF(r.center().x() - side / 2, r.center().y() - side / 2, side, side), Lab::accentHi,
                 QFont::DemiBold);
  }

 private:
  qreal opacity_;
};

// One model's card, with its halo 3 points beyond it on every side.
class ModelRow : public QWidget {
 public:
  static constexpr int kHalo = 3;
  ModelRow(bool selected, qreal opacity) : selected_(selected), opacity_(opacity) {
    setObjectName(QStringLiteral("model.row"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  }
  // The card's choice button, whose keyboard focus the card's ring shows.
  void setChoice(QWidget* choice) {
    choice_ = choice;
    choice->installEventFilter(this);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(opacity_);
    const QRectF card = QRectF(rect()).adjusted(kHalo, kHalo, -kHalo, -kHalo);
    if (selected_) p.fillPath(Lab::roundedRect(QRectF(rect()), 13 + kHalo), Lab::accentSoft);
    p.fillPath(Lab::roundedRect(card, 13), Lab::surface);
    const qreal line = selected_ ? 1.75 : 1;
    p.strokePath(Lab::roundedRect(card.adjusted(line / 2, line / 2, -line / 2, -line / 2), 13 - line / 2),
                 QPen(selected_ ? withAlpha(Lab::accent, 0.55) : withAlpha(Lab::textLow, 0.28), line));
    if (choice_ && choice_->hasFocus()) {
      p.setOpacity(1);
      Lab::paintFocusRing(p, QRectF(rect()), 13 + kHalo);
    }
  }
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (watched == choice_ && (e->type() == QEvent::FocusIn || e->type() == QEvent::FocusOut)) update();
    return QWidget::eventFilter(watched, e);
  }

 private:
  QWidget* choice_ = nullptr;
  bool selected_;
  qreal opacity_;
};

class ModelStep : public QWidget {
 public:
  explicit ModelStep(StepContext& context) : wizard_(context.wizard) {
    setObjectName(QStringLiteral("step.") + title(Step::model));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(stepHeader(QStringLiteral("Step 2"), QStringLiteral("Choose a starting point"),
                                 QStringLiteral("We\u2019ll personalize one of these small models to do your task. "
                                                "Everything runs on this computer.")));
    body_ = new QVBoxLayout;
    body_->setContentsMargins(0, 20, 0, 0);
    body_->setSpacing(0);
    column->addLayout(body_);
    column->addStretch(1);
    reactToChanges(&wizard_, this, [this] { refresh(); });
    // A catalogue once held is never fetched again; after a failure the next
    // visit asks again.
    if (!wizard_.catalog()) wizard_.loadCatalog();
    refresh();
  }

 private:
  struct Shown {
    bool loading = false;
    std::optional<std::string> error;
    std::optional<engine::CatalogResponse> catalog;
    std::optional<std::string> selected;
    bool operator==(const Shown&) const = default;
  };

  void refresh() {
    Shown now{wizard_.loadingCatalog(), wizard_.catalogError(), wizard_.catalog(), wizard_.selectedModelID()};
    if (shown_ && *shown_ == now) return;
    shown_ = now;
    // The old content may hold the button whose click brought us here.
    if (content_) {
      content_->hide();
      content_->deleteLater();
      content_ = nullptr;
    }
    if (now.loading) {
      content_ = busyRow(QStringLiteral("Loading models\u2026"));
      content_->setObjectName(QStringLiteral("model.loading"));
    } else if (now.error) {
      content_ = errorBox(QStringLiteral("Couldn\u2019t load the model list. ") + q(*now.error));
    } else if (now.catalog) {
      content_ = new QWidget;
      content_->setObjectName(QStringLiteral("model.list"));
      auto* list = new QVBoxLayout(content_);
      // Cards stand 9 apart; each row widget carries its halo's 3 points.
      list->setContentsMargins(0, 0, 0, 0);
      list->setSpacing(9 - 2 * ModelRow::kHalo);
      for (const auto& m : now.catalog->models) list->addWidget(modelRow(m));
    }
    if (content_) body_->addWidget(content_);
  }

  QWidget* modelRow(const engine::ModelEntry& m) {
    const bool ready = m.readyOnDisk();
    const bool selected = wizard_.selectedModelID() && *wizard_.selectedModelID() == m.id;
    const qreal opacity = ready ? 1.0 : kDimmedRow;
    auto* row = new ModelRow(selected, opacity);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(15 + ModelRow::kHalo, 13 + ModelRow::kHalo, 15 + ModelRow::kHalo,
                               13 + ModelRow::kHalo);
    layout->setSpacing(13);
    auto* choice = new ChoiceButton(m, ready, selected, opacity);
    row->setChoice(choice);
    connect(choice, &QAbstractButton::clicked, this, [this, id = m.id] { choose(id); });
    // The accessible toggle checks the button without a click: it chooses
    // the model, and the check goes back to what the wizard holds.
    connect(choice, &QAbstractButton::toggled, this, [this, choice, id = m.id](bool on) {
      if (on) choose(id);
      const QSignalBlocker quiet(choice);
      choice->setChecked(wizard_.selectedModelID() == id);
    });
    layout->addWidget(choice, 1);
    layout->addWidget(modelStatusTag(m, opacity), 0, Qt::AlignVCenter);
    auto* details = new DetailsButton(m, opacity);
    connect(details, &QAbstractButton::clicked, this, [this, m] { openDetails(m); });
    layout->addWidget(details, 0, Qt::AlignVCenter);
    return row;
  }

  void choose(const std::string& id) {
    // The disabled button cannot normally be pressed; look again.
    if (!wizard_.catalog()) return;
    for (const auto& m : wizard_.catalog()->models)
      if (m.id == id && m.readyOnDisk()) wizard_.setSelectedModelID(id);
  }

  void openDetails(const engine::ModelEntry& m) {
    if (sheet_) return;
    sheet_ = new ModelDetailSheet(m, [this] { useDetailModel(); }, this);
    connect(sheet_, &QDialog::finished, this, [this] {
      if (sheet_) sheet_->deleteLater();
      sheet_ = nullptr;
    });
    sheet_->open();
  }

  void useDetailModel() {
    if (!sheet_) return;
    wizard_.setSelectedModelID(sheet_->model().id);
    sheet_->accept();
  }

  WizardModel& wizard_;
  QVBoxLayout* body_;
  QWidget* content_ = nullptr;
  std::optional<Shown> shown_;
  QPointer<ModelDetailSheet> sheet_;  // the open detail sheet, if any
};

}  // namespace

QWidget* makeModelStep(StepContext& context) { return new ModelStep(context); }

}  // namespace app
