/*
 * Builds the window's content and keeps it in line with the wizard and the engine. Clicks here
 * mostly just change the wizard; a change in either model leads to refresh, which takes a snapshot
 * of the engine, applies the navigation rules to it, and then updates the rail, the step screen,
 * the footer and the sheet. Step screens are destroyed when another step opens, so what must
 * outlast them lives in the wizard, the engine or the planning model held here. The rail rows
 * paint themselves from two flags that refresh hands them.
 */
#include "app/shell/ContentView.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "app/theme/BusyRow.h"
#include "app/theme/Icons.h"
#include "app/theme/KeyboardFocus.h"
#include "app/theme/Lab.h"
#include "app/theme/LabControls.h"
#include "app/theme/PaintedBox.h"
#include "app/shell/Reactions.h"
#include "app/shell/StepScreens.h"
#include "app/theme/TextBlock.h"
#include "app/shell/TrainedModelsView.h"
#include "app/shell/WelcomeView.h"
#include "app/shell/WizardModel.h"
#include "assistant/PlanModel.h"
#include "engine/Engine.h"

namespace app {

// Gathers into one record what the navigation rules need to know of the engine. It is a snapshot:
// it ages as soon as the engine moves on, so callers take a new one before relying on it. With no
// current scores, or scores of 0 rows, evalAccuracy is left as EngineState initialises it.
EngineState engineStateOf(const engine::Engine& e, const WizardModel& wizard) {
  EngineState s;
  s.phase = e.phase();
  s.output = e.output();
  s.trainStatus = e.trainStatus();
  s.finalLoss = e.finalLoss();
  // The Score step is ticked, and the footer quotes the figure, once the
  // trained model has a structured scorecard of at least one answered row:
  // a run stopped before its first answer has no figure to quote. Figures of
  // an adapter that is not the chosen model's current run are not quoted.
  if (const auto* scores = wizard.currentScores(e); scores && scores->rows > 0) s.evalAccuracy = scores->accuracy();
  // The package and the adapter are asked of the wizard, not the engine alone, because both
  // answers depend on the wizard's current choices.
  s.exportedPackage = wizard.currentPackage(e);
  s.hasTrainedModel = wizard.adapterUsable(e);
  s.busy = e.busy();
  s.training = e.training();
  s.generating = e.generating();
  return s;
}

// ---- rail pieces ---------------------------------------------------------------

// A row of the rail: a button that is highlighted while its place is the
// current one and ticked once it is done.
class RailRow : public LabButton {
 public:
  RailRow(const QString& title, const QString& id, int height, QWidget* parent) : LabButton(parent) {
    setText(title);
    setAccessibleName(title);
    setObjectName(id);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(height);
  }
  // Called for each row on every refresh, so an unchanged pair returns before it touches
  // accessibility or asks for a repaint.
  void setState(bool active, bool done) {
    if (active == active_ && done == done_) return;
    active_ = active;
    done_ = done;
    // The tick, as a screen reader hears it.
    setAccessibleDescription(done ? QStringLiteral("done") : QString());
    update();
  }
  bool active() const { return active_; }
  bool done() const { return done_; }

 protected:
  bool active_ = false;
  bool done_ = false;
};

// One step of the rail: icon tile, title and subtitle, a tick when done.
class StepRow : public RailRow {
 public:
  // The title doubles as the end of the object name, so rewording a step's title also changes the
  // name by which the row is found.
  StepRow(Step step, QWidget* parent)
      : RailRow(title(step), QStringLiteral("rail.") + title(step), 50, parent), step_(step) {}
  Step step() const { return step_; }

 protected:
  void paintFace(QPainter& p) override {
    const QRectF r = QRectF(rect());
    if (active_) {
      p.fillPath(Lab::roundedRect(r, 11), Lab::accentSoft);
      p.fillPath(Lab::roundedRect(QRectF(r.left(), r.top(), 3, r.height()), 1.5), Lab::accent);
    }
    // In a row 50 high the centre is at 25, so the tile spans 10 to 40 both ways and the text
    // starts at 40 + 11 = 51.
    const QRectF tile(10, r.center().y() - 15, 30, 30);
    // Pulled in by half a pixel so that the 1-pixel rim, which is stroked centred on the path,
    // stays inside the tile.
    const QPainterPath tileShape = Lab::roundedRect(tile.adjusted(0.5, 0.5, -0.5, -0.5), 9);
    p.fillPath(tileShape, Lab::surface);
    // Being current wins over being done: a finished step that is open shows the accent colour,
    // and only its tick at the right still tells that it is done.
    const QColor rim = active_ ? withAlpha(Lab::accent, 0.3) : done_ ? withAlpha(Lab::green, 0.35) : Lab::hairline;
    p.strokePath(tileShape, QPen(rim, 1));
    const qreal icon = Icons::boxFor(14);
    Icons::paint(p, systemImage(step_), QRectF(tile.center().x() - icon / 2, tile.center().y() - icon / 2, icon, icon),
                 active_ ? Lab::accentHi : done_ ? Lab::green : Lab::textLow);
    const QFont titleFont = Lab::system(13.5, QFont::DemiBold);
    const QFont subFont = Lab::mono(11, QFont::Medium);
    const QFontMetricsF tm(titleFont), sm(subFont);
    // Title and subtitle, 1 pixel apart, are centred as one block. drawText with a point expects
    // the baseline, hence the ascent added to each line's top below.
    const qreal textH = tm.height() + 1 + sm.height();
    const qreal x = tile.right() + 11;
    const qreal top = r.center().y() - textH / 2;
    p.setFont(titleFont);
    p.setPen(active_ ? Lab::accentHi : Lab::ink);
    p.drawText(QPointF(x, top + tm.ascent()), title(step_));
    p.setFont(subFont);
    p.setPen(Lab::textLow);
    p.drawText(QPointF(x, top + tm.height() + 1 + sm.ascent()), subtitle(step_));
    if (done_) {
      const qreal check = Icons::boxFor(12);
      Icons::paint(p, QStringLiteral("checkmark"),
                   QRectF(r.right() - 10 - check, r.center().y() - check / 2, check, check), Lab::green, QFont::Bold);
    }
  }

 private:
  Step step_;
};

// One Data sub-part, indented under the Data row; a plain button.
class PartRow : public RailRow {
 public:
  PartRow(DataStepPart part, QWidget* parent)
      : RailRow(title(part), QStringLiteral("rail.part.") + title(part), 28, parent), part_(part) {
    setPressScales(false);
  }
  DataStepPart part() const { return part_; }

 protected:
  void paintFace(QPainter& p) override {
    const QRectF r = QRectF(rect());
    // In a row 28 high the circle spans 22 to 40 across and 5 to 23 down; its right edge at 40
    // lines up with that of the step rows' icon tiles.
    const QRectF circle(22, r.center().y() - 9, 18, 18);
    QPainterPath dot;
    dot.addEllipse(circle);
    p.fillPath(dot, active_ ? Lab::accent : done_ ? Lab::green : Lab::hairline);
    if (done_) {
      const qreal check = Icons::boxFor(8);
      Icons::paint(p, QStringLiteral("checkmark"),
                   QRectF(circle.center().x() - check / 2, circle.center().y() - check / 2, check, check), Lab::bgDeep,
                   QFont::Bold);
    } else {
      p.setFont(Lab::mono(9, QFont::DemiBold));
      p.setPen(active_ ? Lab::onAccent : Lab::textLow);
      // The number comes from the part's raw value, not its place in the list: raw value 0 shows
      // 1. If partsFor leaves a part out, the numbers skip it rather than close up.
      p.drawText(circle, Qt::AlignCenter, QString::number(rawValue(part_) + 1));
    }
    const QFont f = Lab::system(11.5, active_ ? QFont::DemiBold : QFont::Normal);
    const QFontMetricsF fm(f);
    p.setFont(f);
    p.setPen(active_ ? Lab::accentHi : Lab::textLow);
    p.drawText(QPointF(circle.right() + 8, r.center().y() - fm.height() / 2 + fm.ascent()), text());
  }

 private:
  DataStepPart part_;
};

namespace {

// The rail's "Trained models" button: a plain button on a soft accent tile.
class RailModelsButton : public QAbstractButton {
 public:
  explicit RailModelsButton(QWidget* parent = nullptr) : QAbstractButton(parent) {
    setText(QStringLiteral("Trained models"));
    setAccessibleName(text());
    setObjectName(text());
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    const QFontMetricsF fm(font12());
    // Room for the taller of text and icon plus 9 pixels above and below, rounded up because
    // widget heights are whole: 16.2 gives 34.2, so 35.
    setFixedHeight(int(std::ceil(std::max(fm.height(), Icons::boxFor(13)) + 18)));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect());
    p.fillPath(Lab::roundedRect(r, 10), Lab::accentSoft);
    const qreal icon = Icons::boxFor(13);
    Icons::paint(p, QStringLiteral("square.stack.3d.up.fill"), QRectF(10, r.center().y() - icon / 2, icon, icon),
                 Lab::accentHi);
    const QFont f = font12();
    const QFontMetricsF fm(f);
    p.setFont(f);
    p.setPen(Lab::accentHi);
    p.drawText(QPointF(10 + icon + 9, r.center().y() - fm.height() / 2 + fm.ascent()), text());
    if (hasFocus()) Lab::paintFocusRing(p, r, 10);
  }

 private:
  // Shared by the constructor, which measures the height, and paintEvent, which draws, so the two
  // cannot drift apart.
  static QFont font12() { return Lab::system(12.5, QFont::DemiBold); }
};

}  // namespace

// ---- ContentView ------------------------------------------------------------------

ContentView::ContentView(WizardModel& wizard, engine::Engine& engine, QWidget* parent)
    : QStackedWidget(parent), wizard_(wizard), engine_(engine), plan_(std::make_unique<PlanModel>()) {
  setObjectName(QStringLiteral("content"));
  QPalette pal = palette();
  pal.setColor(QPalette::WindowText, Lab::ink);
  pal.setColor(QPalette::Text, Lab::ink);
  setPalette(pal);
  keyboard_ = new KeyboardFocus(this);

  wizardBody_ = new LabBackground;
  wizardBody_->setObjectName(QStringLiteral("wizard"));
  auto* row = new QHBoxLayout(wizardBody_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  row->addWidget(buildRail());
  row->addWidget(buildDetail(), 1);
  addWidget(wizardBody_);

  // Both models lead to the same full refresh, so no view needs to know which of them changed. The
  // direct call below fills the view before any change has been reported.
  reactToChanges(&wizard_, this, [this] { refresh(); });
  reactToChanges(&engine_, this, [this] { refresh(); });
  refresh();
}

// Defined here because the header only forward-declares PlanModel, and unique_ptr needs the
// complete type to delete it.
ContentView::~ContentView() = default;

bool ContentView::focusNextPrevChild(bool next) { return keyboard_->moveFocus(next); }

// Made anew for each use. The engine side is only as recent as the last assignment to
// engineState_.
NavigationRules ContentView::rules() { return NavigationRules(wizard_, engineState_); }

QWidget* ContentView::buildRail() {
  auto* rail = new PaintedBox([](QPainter& p, const QRectF& r) {
    p.fillRect(r, Lab::bgDeep);
    p.fillRect(QRectF(r.right() - 1, r.top(), 1, r.height()), Lab::hairline);
  });
  rail->setObjectName(QStringLiteral("rail"));
  rail_ = rail;
  rail->setFixedWidth(236);
  auto* column = new QVBoxLayout(rail);
  column->setContentsMargins(12, 16, 12, 16);
  column->setSpacing(4);

  auto* brand = new QWidget;
  auto* brandRow = new QHBoxLayout(brand);
  brandRow->setContentsMargins(8, 6, 8, 16);
  brandRow->setSpacing(10);
  brandRow->addWidget(new SealMark(26, 7));
  brandRow->addWidget(plainLabel(QStringLiteral("Corvane"), Lab::display(17, QFont::DemiBold), Lab::ink));
  brandRow->addStretch(1);
  column->addWidget(brand);

  for (Step step : allSteps) {
    auto* r = new StepRow(step, rail);
    // Only the wizard's step is set here; the highlight and the screen follow in refresh.
    connect(r, &QAbstractButton::clicked, this, [this, step] { wizard_.setStep(step); });
    stepRows_.push_back(r);
    column->addWidget(r);
    if (step == Step::data) {
      // A holder of its own keeps the sub-parts' place right after the Data row, so
      // rebuildSubsteps can replace them without disturbing the rows below.
      auto* holder = new QWidget;
      substepsLayout_ = new QVBoxLayout(holder);
      substepsLayout_->setContentsMargins(0, 0, 0, 4);
      substepsLayout_->setSpacing(2);
      column->addWidget(holder);
    }
  }
  column->addStretch(1);

  auto* models = new RailModelsButton;
  connect(models, &QAbstractButton::clicked, this, [this] { wizard_.setShowingModels(true); });
  column->addWidget(models);
  column->addSpacing(8);

  auto* privacy = new QWidget;
  auto* privacyRow = new QHBoxLayout(privacy);
  privacyRow->setContentsMargins(8, 0, 8, 4);
  privacyRow->setSpacing(7);
  auto* dot = new PaintedBox([](QPainter& p, const QRectF& r) {
    QPainterPath circle;
    circle.addEllipse(r);
    p.fillPath(circle, Lab::green);
  });
  dot->setFixedSize(7, 7);
  Lab::addShadow(dot, Lab::green, 0.6, 3, 0, 0);
  privacyRow->addWidget(dot);
  QFont privacyFont = Lab::mono(10, QFont::Medium);
  privacyFont.setLetterSpacing(QFont::AbsoluteSpacing, 1.4);
  privacyRow->addWidget(plainLabel(QStringLiteral("ON-DEVICE \u00B7 PRIVATE"), privacyFont, Lab::taupe));
  privacyRow->addStretch(1);
  column->addWidget(privacy);
  return rail;
}

QWidget* ContentView::buildDetail() {
  auto* detail = new PaintedBox([](QPainter& p, const QRectF& r) { p.fillRect(r, Lab::bg); });
  detail->setObjectName(QStringLiteral("detail"));
  auto* column = new QVBoxLayout(detail);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // Invisible, zero-sized, but present for automation: the current step's title.
  marker_ = new QLabel(detail);
  marker_->setObjectName(QStringLiteral("wizard.currentStep"));
  marker_->setTextFormat(Qt::PlainText);
  marker_->setFixedSize(0, 0);
  column->addWidget(marker_);

  stepArea_ = new QScrollArea;
  stepArea_->setObjectName(QStringLiteral("detail.scroll"));
  stepArea_->setFrameShape(QFrame::NoFrame);
  // The step's own controls take the focus, not the area around them.
  stepArea_->setFocusPolicy(Qt::NoFocus);
  // The body takes the width of the viewport, so a step's content has to fit or wrap within it;
  // there is no horizontal scroll bar to fall back on.
  stepArea_->setWidgetResizable(true);
  stepArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  stepArea_->viewport()->setAutoFillBackground(false);
  column->addWidget(stepArea_, 1);

  column->addWidget(hairlineRule());
  column->addWidget(buildFooter());
  return detail;
}

QWidget* ContentView::buildFooter() {
  auto* footer = new PaintedBox([](QPainter& p, const QRectF& r) { p.fillRect(r, Lab::bg); });
  footer->setObjectName(QStringLiteral("footer"));
  footer_ = footer;
  auto* row = new QHBoxLayout(footer);
  row->setContentsMargins(20, 11, 20, 11);
  row->setSpacing(12);
  spinner_ = new BusyIndicator(16);
  spinner_->setObjectName(QStringLiteral("footer.spinner"));
  // The status line beside it says what is under way; the ring stays unnamed.
  spinner_->setAccessibleName(QString());
  row->addWidget(spinner_, 0, Qt::AlignVCenter);
  status_ = new TextBlock(QString(), Lab::mono(12.5, QFont::Medium), Lab::textLow);
  status_->setObjectName(QStringLiteral("footer.status"));
  // A failure's reason is read whole: it takes a second line rather than
  // losing its middle.
  status_->setWrapping(true);
  status_->setMaxLines(2);
  row->addWidget(status_, 1, Qt::AlignVCenter);
  back_ = new GhostButton(QStringLiteral("Back"), std::nullopt, QColor(), std::nullopt, [this] {
    NavigationRules r = rules();
    r.goBack();
  });
  row->addWidget(back_);
  next_ = new GlowButton(QStringLiteral("Next"), std::nullopt, true, false, std::nullopt, [this] {
    // The engine may have moved on since the last refresh, so the snapshot is renewed and
    // canAdvance asked again, even though the button was enabled when it was pressed.
    engineState_ = engineStateOf(engine_, wizard_);
    NavigationRules r = rules();
    if (r.canAdvance()) r.forward();
  });
  row->addWidget(next_);
  return footer;
}

// Replaces the Data sub-parts with those that fit the dataset's origin, and records that origin so
// refresh can tell when the rows are out of date. The new rows have no state yet; refresh sets it
// straight afterwards.
void ContentView::rebuildSubsteps() {
  // Hidden first: a row with the focus hands it to its successor.
  for (auto* r : partRows_) {
    r->hide();
    r->deleteLater();
  }
  partRows_.clear();
  for (DataStepPart part : partsFor(wizard_.datasetOrigin())) {
    auto* r = new PartRow(part, nullptr);
    connect(r, &QAbstractButton::clicked, this, [this, part] {
      // The sub-parts stay visible during other steps, so a press has to open the Data step as
      // well as choose the part.
      wizard_.setStep(Step::data);
      wizard_.setDataStepPart(part);
    });
    substepsLayout_->addWidget(r);
    partRows_.push_back(r);
  }
  substepsFor_ = wizard_.datasetOrigin();
}

// Swaps in the screen of the wizard's step, building it from scratch. Moving between Data parts
// keeps the same step and so the same screen, and returns false.
bool ContentView::showStep() {
  const Step step = wizard_.step();
  if (shownStep_ == step && stepBody_) return false;
  if (stepBody_) {
    // takeWidget gives the body back from the scroll area, which otherwise owns it. The delete is
    // immediate, so this must not run from inside an event handler of the old screen.
    stepArea_->takeWidget();
    delete stepBody_;
  }
  StepContext context{wizard_, engine_, *plan_};
  auto* padded = new QWidget;
  padded->setObjectName(QStringLiteral("detail.body"));
  auto* column = new QVBoxLayout(padded);
  column->setContentsMargins(32, 28, 32, 28);
  column->setSpacing(0);
  column->addWidget(makeStepScreen(step, context));
  stepBody_ = padded;
  stepArea_->setWidget(padded);
  shownStep_ = step;
  return true;
}

void ContentView::refresh() {
  engineState_ = engineStateOf(engine_, wizard_);
  // A press on a screen or in the footer that opens another screen hands
  // the keyboard to that screen's first control; the rail keeps its own.
  QWidget* focus = QApplication::focusWidget();
  // Worked out before any screen is replaced, since deleting the widget with the focus would lose
  // the answer. Focus in the sheet does not count, as isAncestorOf looks only within one window.
  const bool keyboardOnScreen = focus && isAncestorOf(focus) && !rail_->isAncestorOf(focus);
  if (!wizard_.started()) {
    // The wizard layout goes away with its step screen; the welcome screen
    // is built afresh each time it comes back.
    if (!welcome_) {
      if (stepBody_) {
        stepArea_->takeWidget();
        delete stepBody_;
        stepBody_ = nullptr;
        shownStep_.reset();
      }
      welcome_ = new WelcomeView(wizard_);
      addWidget(welcome_);
      // Made current before the keyboard is handed over, because a page that is not shown cannot
      // take the focus.
      setCurrentWidget(welcome_);
      if (keyboardOnScreen) keyboard_->handTo(welcome_);
    }
    setCurrentWidget(welcome_);
  } else {
    if (welcome_) {
      // removeWidget only takes the page out of the stack; deletion is a separate step, left to
      // the event loop. Clearing the pointer makes the next return to the welcome screen build a
      // new one.
      removeWidget(welcome_);
      welcome_->deleteLater();
      welcome_ = nullptr;
    }
    setCurrentWidget(wizardBody_);
    NavigationRules r = rules();
    for (auto* row : stepRows_) row->setState(row->step() == wizard_.step(), r.isDone(row->step()));
    if (substepsFor_ != wizard_.datasetOrigin()) rebuildSubsteps();
    for (auto* row : partRows_)
      row->setState(wizard_.step() == Step::data && wizard_.dataStepPart() == row->part(), r.dataPartDone(row->part()));
    marker_->setText(title(wizard_.step()));
    // Compared before shownPart_ is overwritten. It catches a move between Data parts, where
    // showStep returns false yet the keyboard should still go to the newly opened part.
    const bool partOpened = wizard_.step() == Step::data && shownPart_ != wizard_.dataStepPart();
    shownPart_ = wizard_.dataStepPart();
    // showStep has to stay the left operand: it builds the screen, and behind a true partOpened or
    // a false keyboardOnScreen it would be skipped. It also sets stepBody_, which is read only
    // afterwards.
    if ((showStep() || partOpened) && keyboardOnScreen) keyboard_->handTo(stepBody_, footer_);
    spinner_->setVisible(engineState_.busy || engineState_.generating);
    status_->setText(r.footerStatus());
    // Without a forward title the button is hidden; with one it is shown, but greyed out while the
    // rules do not allow the step forward.
    if (auto forward = r.forwardTitle()) {
      next_->setTitle(*forward);
      next_->setEnabled(r.canAdvance());
      next_->setVisible(true);
    } else {
      next_->setVisible(false);
    }
  }
  syncSheet();
}

// Brings the sheet in line with the wizard's flag, whichever side changed first. When the two
// already agree it does nothing, so refresh can call it each time.
void ContentView::syncSheet() {
  if (wizard_.showingModels() && !sheet_) {
    sheet_ = new TrainedModelsView(wizard_, engine_, window());
    connect(sheet_, &QDialog::finished, this, [this](int result) {
      // The sheet is still emitting finished here, so it is deleted later. The pointer is cleared
      // before the flag is lowered, so that syncSheet does not try to reject a sheet that has
      // already closed.
      sheet_->deleteLater();
      sheet_ = nullptr;
      wizard_.setShowingModels(false);
      // A run opened from the sheet: its step's first control takes the
      // keyboard (once the step is shown), not the button that opened the sheet.
      if (result == QDialog::Accepted)
        QTimer::singleShot(0, this, [this] {
          if (wizard_.started() && stepBody_) keyboard_->handTo(stepBody_, footer_);
        });
    });
    // open returns at once and leaves the event loop running, so refreshes go on behind the sheet;
    // the outcome arrives through finished.
    sheet_->open();
  } else if (!wizard_.showingModels() && sheet_) {
    // The wizard lowered the flag itself. reject emits finished, so the cleanup above runs on this
    // path too, with a result that leaves the keyboard alone.
    sheet_->reject();
  }
}

}  // namespace app
