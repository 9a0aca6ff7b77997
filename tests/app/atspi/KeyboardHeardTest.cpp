// The window worked by keys alone, as a screen reader follows it over the
// accessibility bus: after a press that opens, rebuilds or replaces what had
// the focus, the focus is on a named control of what is now shown; and Tab
// goes through the rail, the step's own controls top to bottom, then the
// footer, each stop with a name.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QTest>

#include <chrono>
#include <functional>

#include "AppTestSupport.h"
#include "AtSpiBus.h"
#include "OpenWindow.h"
#include "app/shell/CorvaneApp.h"
#include "app/shell/ContentView.h"
#include "app/shell/MainWindow.h"
#include "app/shell/WizardModel.h"
#include "assistant/GuidePlan.h"
#include "engine/AppLog.h"
#include "engine/Engine.h"

using namespace app;

// Filled in by main before the tests run: empty when the display and bus started, otherwise the
// reason they are not there.
QString& atSpiDesktopMissing();

namespace {

// Opens the window with a trained run and three ready models, then attaches a bus reader to it.
// Its helpers press controls by name and check where the focus lands, both in Qt and on the bus.
class KeyboardHeardTest : public apptest::OpenWindow {
 protected:
  void SetUp() override {
    // Skips before anything is opened: without the desktop main falls back to the offscreen
    // platform, and there is no bus of the test's own to read.
    if (!atSpiDesktopMissing().isEmpty()) GTEST_SKIP() << atSpiDesktopMissing().toStdString();
    // A model trained earlier, so the Result and Ship steps have a model to work with.
    apptest::makeTrainedRun(workspace.root(), "model-earlier", std::chrono::system_clock::now(), 6, std::nullopt);
    commands.setAutoRelease(true);
    commands.setCatalog([] {
      // The earlier run's own base model last: its adapter stands for it alone.
      return apptest::catalogOf({apptest::modelEntry("tiny-one", true, "ready"),
                                 apptest::modelEntry("tiny-two", true, "ready"),
                                 apptest::modelEntry("stories260K", true, "ready")},
                                "tiny-one");
    });
    launch();
    // A fatal failure inside launch() only returns from launch(), so it has to be checked here
    // before the window is used.
    if (HasFatalFailure()) return;
    bus = std::make_unique<apptest::AtSpiReader>();
    ASSERT_TRUE(bus->ready()) << bus->failure().toStdString();
  }
  // Puts the starter contract into the model directly, without the button, and lets the screen
  // catch up.
  void blankContract() {
    wizard().setOutputSchema(assistant::GuidePlan::OutputSchema::blankStarter());
    apptest::settle();
  }
  // Tab reaches the control, then Space presses it.
  ::testing::AssertionResult press(const QString& name) {
    // The control is looked up again at each poll, since a screen may still be building it or have
    // it disabled. Focus is then set with the reason a Tab would give, not by sending Tab keys.
    // Success means that Space was sent; what it did is for focusLands to check.
    QWidget* w = nullptr;
    apptest::waitUntil([&] { return (w = find(name)) && w->isEnabled(); }, 5000);
    if (!w || !w->isEnabled()) return ::testing::AssertionFailure() << name.toStdString() << " is not there to press";
    w->setFocus(Qt::TabFocusReason);
    apptest::settle();
    QTest::keyClick(w, Qt::Key_Space);
    return ::testing::AssertionSuccess();
  }
  // Waits until the focus is where `lands` says, then asks the bus what a
  // screen reader announces there.
  ::testing::AssertionResult focusLands(const std::function<bool(QWidget*)>& lands, const std::string& where) {
    QString heard;
    const bool arrived = apptest::waitUntil(
        [&] {
          // The cheap check in Qt comes first, so the bus is asked only once the focus is in the
          // right place. An answer in parentheses or an empty one counts as not yet, and the poll
          // tries again, which gives the bus time to catch up with Qt.
          if (!lands(QApplication::focusWidget())) return false;
          heard = bus->heardFocus();
          return !heard.isEmpty() && !heard.startsWith('(');
        },
        5000);
    QWidget* focus = QApplication::focusWidget();
    // Still empty when the focus never reached the place or had no name there; it is read once
    // more so the failure message can say what is heard.
    if (heard.isEmpty()) heard = bus->heardFocus();
    if (!arrived)
      return ::testing::AssertionFailure() << "the focus is on " << nameOf(focus).toStdString() << " (heard \""
                                           << heard.toStdString() << "\"), not " << where;
    if (heard.isEmpty() || heard.startsWith('('))
      return ::testing::AssertionFailure() << "on " << nameOf(focus).toStdString() << " the bus says \""
                                           << heard.toStdString() << "\"";
    return ::testing::AssertionSuccess();
  }
  static std::function<bool(QWidget*)> named(const QString& name) {
    return [name](QWidget* w) { return w && w->objectName() == name; };
  }
  // The screen is found anew at each check because it may not exist until the press has opened it.
  // isAncestorOf is false for the widget itself, so focus on the screen as a whole does not count,
  // only on a control within it.
  std::function<bool(QWidget*)> inside(const QString& screen) {
    return [this, screen](QWidget* w) {
      QWidget* s = find(screen);
      return w && s && s->isAncestorOf(w);
    };
  }

  // A pointer because the reader connects in its constructor, which has to wait until the window
  // is launched. It stays null in a skipped test.
  std::unique_ptr<apptest::AtSpiReader> bus;
};

}  // namespace

// The cases share one window and run in order, so each starts from what the earlier ones left.
// Moving or removing one can change what a later one finds.
TEST_F(KeyboardHeardTest, APressThatOpensOrReplacesWhatHadTheFocusHandsItToWhatIsShown) {
  // One press: before() brings up the screen, press names the control, lands says whether the
  // focus is in the right place, and where describes that place in failure messages.
  struct Case {
    const char* what;
    std::function<void()> before;
    QString press;
    std::function<bool(QWidget*)> lands;
    std::string where;
  };
  const std::vector<Case> cases = {
      {"Skip on the Task step: the Model step's list comes after the screen", [&] { openStep(Step::goal); },
       QStringLiteral("Skip \u2014 I know what I'm doing"), named("model.tiny-one"), "the first model's card"},
      {"a model chosen by keyboard: the list is drawn again", [&] { openStep(Step::model); },
       QStringLiteral("model.tiny-two"), named("model.tiny-two"), "the card just chosen"},
      // Skipping the task handed over a blank contract.
      {"Next on the Model step", [&] { openStep(Step::model); }, QStringLiteral("Next"),
       named("Generate fields with Tavi"), "the Data step's first control"},
      {"Start with a blank answer: the panel is replaced",
       [&] {
         // With no contract at all the Data step offers the panel that holds this button; the
         // cases before had left one in place.
         wizard().setOutputSchema(std::nullopt);
         openStep(Step::data);
       },
       QStringLiteral("Start with a blank answer"), named("Generate fields with Tavi"), "the contract's first control"},
      {"Add another field", [&] { blankContract(); }, QStringLiteral("Add another field"),
       named("contract.field.1.name"), "the new field's name"},
      {"Use this answer: the button is replaced",
       [&] {
         // Cuts the contract back to one field, dropping the one the previous case added, and
         // fills in its name and description. press() waits for an enabled button, so a contract
         // the step did not accept would fail there after 5 seconds.
         wizard().updateOutputSchema([](assistant::GuidePlan::OutputSchema& s) {
           s.fields.resize(1);
           s.fields[0].name = "vendor";
           s.fields[0].description = "who sold it";
         });
         apptest::settle();
       },
       QStringLiteral("Use this answer"), named("Next"), "the footer's Next, now enabled"},
      {"Next on the Score step",
       [&] {
         wizard().setSelectedModelID("stories260K");  // the earlier run's model
         openStep(Step::score);
       },
       QStringLiteral("Next"),
       inside(QStringLiteral("step.Result")), "a control of the Result step"},
      {"Next on the Result step", [&] { openStep(Step::result); }, QStringLiteral("Next"),
       inside(QStringLiteral("step.Ship it")), "a control of the Ship step"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    // A press that fails ends the whole test, as later cases build on it; a focus in the wrong
    // place is noted and the next case still runs.
    ASSERT_TRUE(press(c.press));
    EXPECT_TRUE(focusLands(c.lands, c.where));
    // What is typed next goes to the control the focus landed on.
    EXPECT_EQ(QApplication::focusWidget() ? QApplication::focusWidget()->window() : nullptr, &corvane->window());
  }
}

TEST_F(KeyboardHeardTest, TabGoesRailThenTheStepTopToBottomThenTheFooterEachStopNamed) {
  wizard().setGoalDescription("Read shop receipts");
  openStep(Step::data);
  blankContract();
  // The rail's last control is the start and the finish of the round: the next Tab leaves the rail
  // for the step's first control.
  auto* last = find<QAbstractButton>(QStringLiteral("Trained models"));
  ASSERT_NE(last, nullptr);
  last->setFocus(Qt::TabFocusReason);
  apptest::settle();
  // From the rail's last control, once round the window.
  QStringList seen, unheard;
  // Forty is only a ceiling that keeps a focus loop from running forever; the round normally ends
  // at the break, when the focus is back on the starting control.
  for (int i = 0; i < 40; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    apptest::settle();
    QWidget* focus = QApplication::focusWidget();
    seen << nameOf(focus);
    const QString heard = bus->heardFocus();
    // Collected rather than asserted, so one run reports all the nameless stops together.
    if (heard.isEmpty() || heard.startsWith('(')) unheard << nameOf(focus) + " \"" + heard + "\"";
    if (focus == last) break;
  }
  EXPECT_TRUE(unheard.isEmpty()) << "stops a screen reader cannot name: " << unheard.join(", ").toStdString();
  const QString order = seen.join(" > ");
  const QStringList expected = {"Generate fields with Tavi", "contract.name", "contract.description",
                                "contract.field.0.name", "contract.field.0.type", "contract.field.0.remove",
                                "contract.field.0.description", "Add another field", "Use this answer", "Back",
                                "rail.Task"};
  // Compares the first nine names, from "Generate fields with Tavi" to "Use this answer". "Back"
  // and the rail are left to the exact comparison of the tail below.
  EXPECT_TRUE(order.startsWith(expected.mid(0, 9).join(" > "))) << order.toStdString();
  // indexOf gives -1 when Back was never reached, and the tail can only be cut from a real
  // position.
  const int back = int(seen.indexOf("Back"));
  ASSERT_GE(back, 0) << order.toStdString();
  // The footer, then round to the rail: its steps, the Data step's parts under the Data row.
  const QStringList tail = seen.mid(back);
  const QStringList railExpected = {"Back", "rail.Task", "rail.Model", "rail.Data", "rail.part.Define the answer",
                                    "rail.part.Add examples", "rail.part.Review and approve", "rail.Train",
                                    "rail.Score", "rail.Result", "rail.Ship", "Trained models"};
  // An exact match, so an extra or missing stop after Back fails, and so does a round that never
  // came back to "Trained models".
  EXPECT_EQ(tail.join(" > ").toStdString(), railExpected.join(" > ").toStdString());

  // Shift+Tab goes back the same way.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
  apptest::settle();
  // The forward round ended on "Trained models", so one step back is the control before it in the
  // rail.
  EXPECT_EQ(nameOf(QApplication::focusWidget()).toStdString(), "rail.Ship");
}

// Checks the names given on the bus against the field's number as people count it, for two fields
// of different types.
TEST_F(KeyboardHeardTest, EachBoxOfAFieldIsNamedAfterItsField) {
  openStep(Step::data);
  blankContract();
  wizard().updateOutputSchema([](assistant::GuidePlan::OutputSchema& s) {
    // Field 2 starts as a copy of field 1, so the contract needs at least one field already.
    // Making it an enum gives it the extra box for allowed values that is read at the end.
    s.fields.resize(2, s.fields.front());
    s.fields[1].type = "enum";
  });
  apptest::settle();
  for (int i = 0; i < 2; ++i) {
    // Object names count from 0 and spoken names from 1: with i = 1, "contract.field.1.name" must
    // be heard as "Name of field 2".
    const QString id = QStringLiteral("contract.field.%1").arg(i);
    const QString n = QString::number(i + 1);
    struct Box {
      QString suffix, heard;
    } boxes[] = {{".name", "Name of field " + n},
                 {".type", "Type of field " + n},
                 {".description", "What field " + n + " means"}};
    for (const Box& b : boxes) {
      QWidget* w = find(id + b.suffix);
      ASSERT_NE(w, nullptr) << (id + b.suffix).toStdString();
      // A read that failed compares as "(none)", which matches no expected name, and the reader's
      // reason is printed with it.
      EXPECT_EQ(bus->name(w).value_or("(none)").toStdString(), b.heard.toStdString()) << bus->failure().toStdString();
    }
  }
  QWidget* values = find(QStringLiteral("contract.field.1.values"));
  ASSERT_NE(values, nullptr);
  EXPECT_EQ(bus->name(values).value_or("(none)").toStdString(), "Allowed values of field 2");
}
