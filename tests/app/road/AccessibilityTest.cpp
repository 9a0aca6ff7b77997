// Every screen of the road read the way a screen reader reads it: the
// accessibility tree from the window down, where every visible control and
// every visible text must carry a name (or, for an edit field, its content)
// so it can be read out and pressed. And the road worked as assistive tools
// work it, through the accessible interfaces alone: every press is a
// control's primary action, every text is written through the editable-text
// interface, and on every screen each editable box is written that way once
// more, which the wizard has to follow.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>

#include <set>

#include "road/RoadDriver.h"
#include "app/theme/Icons.h"
#include "app/theme/LabControls.h"
#include "app/shell/Reactions.h"
#include "app/theme/StepWidgets.h"

namespace fs = std::filesystem;

namespace {

// Roles a user acts on or reads: each needs something to say.
bool speaks(QAccessible::Role role) {
  switch (role) {
    case QAccessible::PushButton:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::ComboBox:
    case QAccessible::StaticText:
    case QAccessible::EditableText:
    case QAccessible::Slider:
    case QAccessible::SpinBox:
    case QAccessible::Link:
    case QAccessible::ButtonMenu:
    case QAccessible::ButtonDropDown:
    case QAccessible::PageTab:
    case QAccessible::ProgressBar:
    case QAccessible::Graphic:
    case QAccessible::Chart:
      return true;
    default:
      return false;
  }
}

std::string describe(QAccessibleInterface* a) {
  QObject* o = a->object();
  std::string out = o ? std::string(o->metaObject()->className()) : std::string("?");
  if (o && !o->objectName().isEmpty()) out += " \"" + o->objectName().toStdString() + "\"";
  if (auto* parent = o ? o->parent() : nullptr; parent && !parent->objectName().isEmpty())
    out += " in \"" + parent->objectName().toStdString() + "\"";
  out += " role " + std::to_string(int(a->role()));
  return out;
}

// What the walk found unreadable below `a`; `seen` stops a cycle.
void walk(QAccessibleInterface* a, std::vector<std::string>& unreadable, std::set<QAccessibleInterface*>& seen,
          int& visited) {
  if (!a || !a->isValid() || !seen.insert(a).second) return;
  if (a->state().invisible || a->state().offscreen) return;
  auto* widget = qobject_cast<QWidget*>(a->object());
  if (widget && (!widget->isVisible() || widget->width() <= 1 || widget->height() <= 1)) return;
  ++visited;
  const bool leaf = a->childCount() == 0;
  const QString name = a->text(QAccessible::Name).trimmed();
  const QString value = a->text(QAccessible::Value).trimmed();
  // A plain widget that paints something for the eye alone (an icon, a
  // spinner, a rule) says nothing on purpose; text our own widgets paint has
  // to come through as a name.
  const bool decoration = qobject_cast<app::IconView*>(a->object()) ||
                          (widget && widget->objectName().startsWith(QLatin1String("qt_")));
  const bool editable = a->role() == QAccessible::EditableText || a->role() == QAccessible::ComboBox;
  if (speaks(a->role()) && !decoration && name.isEmpty() && !(editable && !value.isEmpty()))
    unreadable.push_back(describe(a));
  // A leaf of our own painted widgets draws text or figures unless it is
  // one of the marks drawn for the eye alone.
  const bool ownPainted = a->object() && QByteArray(a->object()->metaObject()->className()).startsWith("app::");
  // The logo, spinners beside their line of text, and empty painted boxes
  // (cards, rules, a part between two states) say nothing on purpose.
  static const std::set<QByteArray> marks{"app::SealMark", "app::BusyIndicator", "app::SmallSpinner",
                                          "app::PaintedBox", "app::LiveBox", "app::LabBackground"};
  const bool mark = a->object() && marks.count(a->object()->metaObject()->className());
  if (leaf && ownPainted && !speaks(a->role()) && !decoration && !mark && name.isEmpty())
    unreadable.push_back(describe(a) + " (painted, silent)");
  if (leaf) return;
  for (int i = 0; i < a->childCount(); ++i) walk(a->child(i), unreadable, seen, visited);
}

// Writes every editable box on screen through its accessible interface (its
// text with one letter more) and back; answers the boxes the wizard did not
// follow. A box whose value lives with its own panel until it is sent (the
// goal being asked about) is checked by that panel's test instead.
std::vector<std::string> unfollowedBoxes(road::Road& road) {
  static const std::set<QString> ownState{QStringLiteral("goal.input")};
  std::vector<std::string> out;
  int changes = 0;
  QObject watcher;
  app::reactToChanges(&road.wizard(), &watcher, [&] { ++changes; });
  std::vector<QWidget*> boxes;
  for (auto* e : road.window().findChildren<QLineEdit*>())
    if (!e->isReadOnly() && !e->objectName().startsWith(QLatin1String("qt_"))) boxes.push_back(e);
  for (auto* e : road.window().findChildren<QPlainTextEdit*>())
    if (!e->isReadOnly()) boxes.push_back(e);
  for (QWidget* box : boxes) {
    if (!box->isVisible() || !box->isEnabled() || ownState.count(box->objectName())) continue;
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(box);
    QAccessibleEditableTextInterface* edit = a ? a->editableTextInterface() : nullptr;
    QAccessibleTextInterface* text = a ? a->textInterface() : nullptr;
    const std::string name = box->objectName().toStdString() + " \"" + box->accessibleName().toStdString() + "\"";
    if (!edit || !text) {
      out.push_back(name + " has no editable text interface");
      continue;
    }
    const QString before = text->text(0, text->characterCount());
    apptest::settle();
    changes = 0;
    edit->replaceText(0, text->characterCount(), before + QStringLiteral("x"));
    apptest::settle();
    const bool followed = changes > 0;
    edit->replaceText(0, text->characterCount(), before);
    apptest::settle();
    if (!followed) out.push_back(name + " was written and the wizard did not follow");
  }
  return out;
}

// Stepper buttons read out as what they change, never as their symbols.
std::vector<std::string> symbolNamedSteppers(road::Road& road) {
  std::vector<std::string> out;
  for (auto* stepper : road.window().findChildren<app::PMStepper*>()) {
    if (!stepper->isVisible()) continue;
    for (QAbstractButton* b : {stepper->minusButton(), stepper->plusButton()}) {
      const QString name = b->accessibleName();
      if (name.isEmpty() || name == QLatin1String("minus") || name == QLatin1String("plus"))
        out.push_back(stepper->objectName().toStdString() + " button \"" + name.toStdString() + "\"");
    }
  }
  return out;
}

TEST(Accessibility, EveryScreenOfTheRoadIsReadable) {
  for (const fs::path& p : {road::kResources / "bin/corvane", road::kResources / "models/stories260K/model.safetensors"})
    if (!fs::exists(p)) GTEST_SKIP() << p << " is not laid out";
  apptest::ScopedWorkspace workspace;
  // The package check answers with the package once more; the tree does
  // not change with it, so the walk leaves it out.
  road::Road road(fs::path(APP_TEST_SCRATCH) / "home", false);
  road.accessibleOnly = true;
  // The confirmed contract is left alone: a write would undo the
  // confirmation the next legs stand on (the editor is written, and
  // followed, on the screen before).
  static const std::set<QString> written{QStringLiteral("data-answer-confirmed")};
  std::vector<std::string> screens;
  road.onScreen = [&](const QString& screen) {
    // The whole screen, scrolled through, as a reader moving down it.
    auto* scroll = road.window().findChild<QScrollArea*>(QStringLiteral("detail.scroll"));
    const int pages = scroll && scroll->isVisible() && scroll->verticalScrollBar()->maximum() > 0 ? 2 : 1;
    for (int page = 0; page < pages; ++page) {
      if (page == 1) {
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        apptest::settle();
      }
      std::vector<std::string> unreadable;
      std::set<QAccessibleInterface*> seen;
      int visited = 0;
      walk(QAccessible::queryAccessibleInterface(&road.window()), unreadable, seen, visited);
      EXPECT_GT(visited, 10) << screen.toStdString() << ": the walk found almost nothing";
      EXPECT_EQ(unreadable, std::vector<std::string>{}) << "on " << screen.toStdString();
    }
    if (pages == 2) scroll->verticalScrollBar()->setValue(0);
    EXPECT_EQ(symbolNamedSteppers(road), std::vector<std::string>{}) << "on " << screen.toStdString();
    if (!written.count(screen))
      EXPECT_EQ(unfollowedBoxes(road), std::vector<std::string>{}) << "on " << screen.toStdString();
    // The welcome's step numbers are painted on plain boxes, which the walk
    // takes for decoration: each has to say its number itself.
    if (screen == QLatin1String("welcome")) {
      for (const char* number : {"1", "2", "3"}) {
        const QString name = QStringLiteral("stepCard.%1.number").arg(QLatin1String(number));
        auto* badge = road.window().findChild<QWidget*>(name);
        QAccessibleInterface* a = badge ? QAccessible::queryAccessibleInterface(badge) : nullptr;
        EXPECT_TRUE(a && a->text(QAccessible::Name) == QLatin1String(number)) << name.toStdString();
      }
    }
    screens.push_back(screen.toStdString());
  };
  ASSERT_EQ(road.welcome(), "");
  ASSERT_EQ(road.skipTask(), "");
  ASSERT_EQ(road.chooseModel(), "");
  ASSERT_EQ(road.defineAnswer(), "");
  ASSERT_EQ(road.uploadExamples(), "");
  ASSERT_EQ(road.chooseHeldOut(), "");
  ASSERT_EQ(road.train(8), "");
  ASSERT_EQ(road.next(), "");
  ASSERT_EQ(road.score(5), "");
  ASSERT_EQ(road.next(), "");
  ASSERT_EQ(road.readSample(), "");
  ASSERT_EQ(road.next(), "");
  ASSERT_EQ(road.ship(), "");
  EXPECT_TRUE(road.engine().exportedPackage().has_value());
  // Every step screen was walked, most in more than one state.
  for (const char* screen : {"welcome", "task", "model", "data-answer", "data-checked", "train-running", "score-done",
                             "result-done", "ship-done"})
    EXPECT_NE(std::find(screens.begin(), screens.end(), screen), screens.end()) << screen;
}

}  // namespace
