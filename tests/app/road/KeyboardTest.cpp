// The window worked from the keyboard alone (offscreen): every control that
// takes the focus shows it, Tab follows the reading order of the answer
// contract editor field by field, and a step reached by the keyboard hands
// the focus to its first control.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <optional>

#include "AppTestSupport.h"
#include "OpenWindow.h"
#include "app/shell/CorvaneApp.h"
#include "app/shell/MainWindow.h"
#include "app/shell/WizardModel.h"
#include "engine/AppLog.h"
#include "engine/Engine.h"

using namespace app;

namespace {

// The pixels of `ringed` that stand out from `plain` by at least 3:1.
int standingOut(const QImage& plain, const QImage& ringed);

class KeyboardTest : public apptest::OpenWindow {
 protected:
  void SetUp() override { launch(); }
  // The Data step's answer editor with a blank answer of two fields.
  void twoFieldContract() {
    wizard().setGoalDescription("Read shop receipts");
    openStep(Step::data);
    QTest::mouseClick(find<QAbstractButton>("Start with a blank answer"), Qt::LeftButton);
    apptest::settle();
    QTest::mouseClick(find<QAbstractButton>("Add another field"), Qt::LeftButton);
    apptest::settle();
  }
  // `shown` pictured without the keyboard focus, then once `focused` has
  // taken it by Tab; empty pictures when it could not take it.
  std::pair<QImage, QImage> withoutAndWithFocus(QWidget* shown, QWidget* focused) {
    corvane->window().setFocus();
    apptest::settle();
    const QImage plain = shown->grab().toImage();
    focused->setFocus(Qt::TabFocusReason);
    apptest::settle();
    if (!focused->hasFocus()) return {};
    return {plain, shown->grab().toImage()};
  }
  // The ring stands out once round `shown` while `focused` has the focus.
  void expectRingRound(QWidget* shown, QWidget* focused) {
    ASSERT_NE(shown, nullptr);
    ASSERT_NE(focused, nullptr);
    const auto [plain, ringed] = withoutAndWithFocus(shown, focused);
    ASSERT_FALSE(ringed.isNull()) << "the focus was not taken";
    ASSERT_EQ(plain.size(), ringed.size());
    const int seen = standingOut(plain, ringed);
    const int round = 2 * (plain.width() + plain.height());
    EXPECT_GE(seen, round * 7 / 10) << seen << " pixels stand out, once round is " << round;
  }
};

}  // namespace

TEST_F(KeyboardTest, EveryKindOfButtonShowsTheFocus) {
  // Where each is shown, and the button.
  struct Case {
    std::optional<Step> step;  // none: the welcome screen
    const char* button;
  } cases[] = {
      {std::nullopt, "Add intelligence to my app"},  // the welcome screen's action
      {std::nullopt, "Trained models"},              // its top bar's capsule
      {Step::model, "footer"},                       // the footer's buttons
      {Step::goal, "Trained models"},                // the rail's
      {Step::data, "Start with a blank answer"},     // a panel's
      {Step::data, "Add another field"},
      {Step::data, "contract.field.0.remove"},
  };
  for (const Case& c : cases) {
    if (c.step) {
      openStep(*c.step);
      if (*c.step == Step::data && !wizard().outputSchema() && QString(c.button) != "Start with a blank answer") {
        QTest::mouseClick(find<QAbstractButton>("Start with a blank answer"), Qt::LeftButton);
        apptest::settle();
      }
    }
    QAbstractButton* b = find<QAbstractButton>(c.button);
    if (QWidget* bar = QString(c.button) == "footer" ? find(c.button) : nullptr)
      for (auto* inBar : bar->findChildren<QAbstractButton*>())
        if (inBar->isVisible() && inBar->isEnabled()) b = inBar;
    ASSERT_NE(b, nullptr) << c.button;
    ASSERT_TRUE(b->focusPolicy() & Qt::TabFocus) << c.button << " is never reached by Tab";
    corvane->window().setFocus();
    apptest::settle();
    ASSERT_FALSE(b->hasFocus());
    const QImage plain = b->grab().toImage();
    b->setFocus(Qt::TabFocusReason);
    apptest::settle();
    ASSERT_TRUE(b->hasFocus()) << c.button;
    EXPECT_NE(b->grab().toImage(), plain) << c.button << " looks the same with the focus";
  }
}

namespace {

// WCAG's relative luminance and contrast ratio of two colours.
double luminance(QColor c) {
  const auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}
double contrast(QColor a, QColor b) {
  const double x = luminance(a), y = luminance(b);
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// The pixels of `ringed` that stand out from `plain` by at least 3:1.
int standingOut(const QImage& plain, const QImage& ringed) {
  int seen = 0;
  for (int y = 0; y < plain.height(); ++y)
    for (int x = 0; x < plain.width(); ++x)
      if (contrast(plain.pixelColor(x, y), ringed.pixelColor(x, y)) >= 3.0) ++seen;
  return seen;
}

}  // namespace

TEST_F(KeyboardTest, TheRingStandsOutOnTheButtonsFilledWithTheAccent) {
  // Where each is shown, and the button.
  struct Case {
    std::optional<Step> step;  // none: the welcome screen
    const char* button;
  } cases[] = {
      {std::nullopt, "Add intelligence to my app"},
      {Step::goal, "Get advice"},
      {Step::data, "Use this answer"},
      {Step::score, "Next"},  // the footer's, always enabled there
  };
  wizard().setGoalDescription("Read shop receipts");
  for (const Case& c : cases) {
    if (c.step) openStep(*c.step);
    if (c.step == Step::data && !wizard().outputSchema()) {
      QTest::mouseClick(find<QAbstractButton>("Start with a blank answer"), Qt::LeftButton);
      apptest::settle();
    }
    QAbstractButton* b = find<QAbstractButton>(c.button);
    ASSERT_NE(b, nullptr) << c.button;
    ASSERT_TRUE(b->isEnabled()) << c.button;
    corvane->window().setFocus();
    apptest::settle();
    const QImage plain = b->grab().toImage();
    b->setFocus(Qt::TabFocusReason);
    apptest::settle();
    ASSERT_TRUE(b->hasFocus()) << c.button;
    const QImage ringed = b->grab().toImage();
    ASSERT_EQ(plain.size(), ringed.size());
    // A ring a person sees: once round the button, in pixels that stand out
    // from what was there by at least 3:1.
    const int seen = standingOut(plain, ringed);
    const int round = 2 * (plain.width() + plain.height());
    EXPECT_GE(seen, round * 8 / 10) << c.button << ": " << seen << " pixels stand out, once round is " << round;
  }
}

TEST_F(KeyboardTest, TabGoesThroughTheContractEditorInReadingOrder) {
  twoFieldContract();
  auto* generate = find<QAbstractButton>("Generate fields with Tavi");
  ASSERT_NE(generate, nullptr);
  generate->setFocus(Qt::TabFocusReason);
  const QStringList expected = {
      "Generate fields with Tavi",   "contract.name",         "contract.description",
      "contract.field.0.name",       "contract.field.0.type", "contract.field.0.remove",
      "contract.field.0.description", "contract.field.1.name", "contract.field.1.type",
      "contract.field.1.remove",     "contract.field.1.description", "Add another field"};
  QStringList seen{nameOf(QApplication::focusWidget())};
  while (seen.size() < expected.size()) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    seen << nameOf(QApplication::focusWidget());
  }
  EXPECT_EQ(seen.join(" > ").toStdString(), expected.join(" > ").toStdString());
}

TEST_F(KeyboardTest, AStepReachedByTheKeyboardTakesWhatIsTypedNext) {
  auto* start = find<QAbstractButton>("Add intelligence to my app");
  ASSERT_NE(start, nullptr);
  start->setFocus(Qt::TabFocusReason);
  QTest::keyClick(start, Qt::Key_Space);
  ASSERT_TRUE(apptest::waitUntil([&] { return wizard().started() && find<QPlainTextEdit>("goal.input"); }));
  apptest::settle();
  QWidget* focus = QApplication::focusWidget();
  ASSERT_NE(focus, nullptr) << "the focus went nowhere";
  QTest::keyClicks(focus, "Read receipts");
  apptest::settle();
  EXPECT_EQ(find<QPlainTextEdit>("goal.input")->toPlainText().toStdString(), "Read receipts")
      << "the focus is on " << nameOf(focus).toStdString();
}

namespace {

QString heardFocus() {
  QWidget* w = QApplication::focusWidget();
  if (!w) return QStringLiteral("(nothing)");
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
  return a ? a->text(QAccessible::Name) : QStringLiteral("(no interface)");
}

}  // namespace

// A field removed by the keyboard hands it to the row now in its place, else
// the one before, on that row's own Remove button (no key overwrites a
// name there); the last one removed, to "Add another field".
TEST_F(KeyboardTest, RemovingAFieldHandsTheKeyboardToTheRowInItsPlace) {
  wizard().setGoalDescription("Read shop receipts");
  openStep(Step::data);
  QTest::mouseClick(find<QAbstractButton>("Start with a blank answer"), Qt::LeftButton);
  apptest::settle();
  for (int i = 0; i < 2; ++i) {
    QTest::mouseClick(find<QAbstractButton>("Add another field"), Qt::LeftButton);
    apptest::settle();
  }
  ASSERT_EQ(wizard().outputSchema()->fields.size(), 3u);
  struct Press {
    const char* remove;
    const char* landsOn;
  };
  const Press presses[] = {
      {"contract.field.2.remove", "Remove field 2"},  // the last: the one before
      {"contract.field.0.remove", "Remove field 1"},  // the first: the row now in its place
      {"contract.field.0.remove", "Add another field"},
  };
  for (const Press& p : presses) {
    SCOPED_TRACE(p.remove);
    auto* b = find<QAbstractButton>(p.remove);
    ASSERT_NE(b, nullptr);
    b->setFocus(Qt::TabFocusReason);
    apptest::settle();
    QTest::keyClick(b, Qt::Key_Space);
    apptest::settle();
    EXPECT_EQ(heardFocus(), p.landsOn);
  }
  EXPECT_TRUE(wizard().outputSchema()->fields.empty());
}

// Back on the welcome screen by the keyboard, the focus is on its first
// control, a named one; Tab goes round its controls with no unnamed stop.
TEST_F(KeyboardTest, TheWelcomeScreenComesBackWithTheFocusOnItsFirstControl) {
  openStep(Step::model);
  auto* back = find<QAbstractButton>("Back");
  ASSERT_NE(back, nullptr);
  wizard().setStep(Step::goal);
  apptest::settle();
  back = find<QAbstractButton>("Back");
  ASSERT_NE(back, nullptr);
  back->setFocus(Qt::TabFocusReason);
  QTest::keyClick(back, Qt::Key_Space);
  apptest::settle();
  ASSERT_FALSE(wizard().started());
  EXPECT_EQ(heardFocus(), "Trained models");
  QStringList stops;
  for (int i = 0; i < 6; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    apptest::settle();
    stops << heardFocus();
  }
  for (const QString& s : stops) EXPECT_FALSE(s.isEmpty()) << stops.join(" | ").toStdString();
}

// The answer editor's boxes show a ring a person sees, not only the caret:
// once round the box, in pixels that stand out by at least 3:1.
TEST_F(KeyboardTest, TheContractsFieldBoxesShowARing) {
  twoFieldContract();
  for (const char* name : {"contract.field.1.name", "contract.field.1.description", "contract.name"}) {
    SCOPED_TRACE(name);
    auto* box = find<QLineEdit>(name);
    expectRingRound(box, box);
  }
}

// Item 4: the Loss chart with the keyboard focus shows the ring round it.
TEST_F(KeyboardTest, TheFocusedLossChartShowsARing) {
  openStep(Step::train);
  auto* chart = find("train.lossChart");
  auto* view = find("train.lossChart.view");
  ASSERT_NE(chart, nullptr);
  ASSERT_NE(view, nullptr);
  ASSERT_NE(view->focusPolicy() & Qt::TabFocus, 0) << "a Tab stop";
  expectRingRound(chart, view);
}

// Item 4: a model card's ring goes round the card, never through its name,
// spec line or summary.
TEST_F(KeyboardTest, TheModelCardsRingGoesRoundItsTextNeverThroughIt) {
  engine::ModelEntry m = apptest::modelEntry("stories260K", true, "ready");
  m.localPath = "/models/stories260K";
  m.summary = "A tiny story model, quick to personalize on any computer.";
  commands.setCatalog([=] { return apptest::catalogOf({m}, "stories260K"); });
  openStep(Step::model);
  ASSERT_TRUE(apptest::waitUntil([&] { return find("model.row") != nullptr; }));
  apptest::settle();
  QWidget* row = find("model.row");
  auto* choice = find<QAbstractButton>("model.stories260K");
  ASSERT_NE(choice, nullptr);
  expectRingRound(row, choice);
  const auto [plain, ringed] = withoutAndWithFocus(row, choice);
  ASSERT_FALSE(ringed.isNull());
  const qreal scale = plain.devicePixelRatio();
  for (const char* name : {"model.name", "model.spec", "model.summary"}) {
    SCOPED_TRACE(name);
    auto* text = row->findChild<QWidget*>(name);
    ASSERT_NE(text, nullptr);
    const QRect at(text->mapTo(row, QPoint(0, 0)) * scale, text->size() * scale);
    int crossing = 0;
    for (int y = at.top(); y <= at.bottom(); ++y)
      for (int x = at.left(); x <= at.right(); ++x)
        if (contrast(plain.pixelColor(x, y), ringed.pixelColor(x, y)) >= 3.0) ++crossing;
    EXPECT_EQ(crossing, 0) << "ring pixels over the text";
  }
}
