/*
 * Gives NamedComboBox an accessible object of its own in place of Qt's stock one. The first box
 * constructed installs a factory, and when Qt needs an interface for such a box the factory
 * answers with NamedComboAccessible. That object keeps no copy of the box's state: it reads the
 * box afresh on each query. Its text, its value and its fallback name all come from value(), so
 * they cannot disagree.
 */
#include "app/theme/NamedComboBox.h"

#include <QAbstractItemView>
#include <QAccessibleWidget>
#include <QLineEdit>

namespace app {

namespace {

// The choice is also its text (read only): the accessibility bus carries no
// value of a menu, so a screen reader reads the Text interface for it.
class NamedComboAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
 public:
  explicit NamedComboAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::ComboBox) {}

  // Qt finds the optional interfaces through this call; without the cast the text methods below
  // would not be reached.
  void* interface_cast(QAccessible::InterfaceType t) override {
    if (t == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    return QAccessibleWidget::interface_cast(t);
  }

  // QAccessibleTextInterface: the shown choice, without caret or selection.
  QString text(int start, int end) const override { return value().mid(start, end - start); }
  int characterCount() const override { return int(value().size()); }
  int cursorPosition() const override { return 0; }
  void setCursorPosition(int) override {}
  int selectionCount() const override { return 0; }
  void selection(int, int* start, int* end) const override { *start = *end = 0; }
  void addSelection(int, int) override {}
  void removeSelection(int) override {}
  void setSelection(int, int, int) override {}
  QRect characterRect(int) const override { return {}; }
  int offsetAtPoint(const QPoint&) const override { return -1; }
  void scrollToSubstring(int, int) override {}
  // The whole choice is one run without attributes: for "Number" the run is 0 to 6, whatever
  // offset was asked about.
  QString attributes(int, int* start, int* end) const override {
    *start = 0;
    *end = characterCount();
    return {};
  }

  QString text(QAccessible::Text t) const override {
    switch (t) {
      case QAccessible::Name: {
        const QString name = combo()->accessibleName();
        return name.isEmpty() ? value() : name;
      }
      case QAccessible::Value: return value();
      default: return QAccessibleWidget::text(t);
    }
  }

  // The list of choices, and the line edit of an editable menu.
  int childCount() const override { return combo()->isEditable() ? 2 : 1; }
  // Index 0 is the list and 1 the line edit; childCount and indexOfChild must keep the same
  // numbering.
  QAccessibleInterface* child(int index) const override {
    if (index == 0) return QAccessible::queryAccessibleInterface(combo()->view());
    if (index == 1 && combo()->isEditable()) return QAccessible::queryAccessibleInterface(combo()->lineEdit());
    return nullptr;
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    if (!child) return -1;
    if (child->object() == combo()->view()) return 0;
    if (combo()->isEditable() && child->object() == combo()->lineEdit()) return 1;
    return -1;
  }
  // The point comes in screen coordinates, hence the mapping; null leaves the hit with the menu
  // itself.
  QAccessibleInterface* childAt(int x, int y) const override {
    if (combo()->isEditable() && combo()->lineEdit()->rect().contains(combo()->lineEdit()->mapFromGlobal(QPoint(x, y))))
      return child(1);
    return nullptr;
  }
  QAccessibleInterface* focusChild() const override { return combo()->isEditable() ? child(1) : nullptr; }

  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.expandable = true;
    s.expanded = combo()->view() && combo()->view()->isVisible();
    s.editable = combo()->isEditable();
    return s;
  }

  QStringList actionNames() const override { return {showMenuAction(), pressAction()}; }
  // Both actions toggle: they close an open list and open a closed one. showPopup is virtual, so a
  // list opened here gets its name too.
  void doAction(const QString& action) override {
    if (action != showMenuAction() && action != pressAction()) return;
    if (combo()->view()->isVisible())
      combo()->hidePopup();
    else
      combo()->showPopup();
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

 private:
  // The cast holds because the factory makes this object only for a NamedComboBox.
  QComboBox* combo() const { return static_cast<QComboBox*>(widget()); }
  // What the menu shows: its choice, or the placeholder standing for none.
  QString value() const {
    // An editable menu may hold typed text that matches no entry, so the line edit is read instead
    // of the current item.
    if (combo()->isEditable()) return combo()->lineEdit()->text();
    return combo()->currentIndex() < 0 ? combo()->placeholderText() : combo()->currentText();
  }
};

// Null tells Qt to go on to its other factories, so other widgets keep their usual interfaces.
QAccessibleInterface* namedComboFactory(const QString& className, QObject* object) {
  if (className == QLatin1String(NamedComboBox::staticMetaObject.className()) && object && object->isWidgetType())
    return new NamedComboAccessible(static_cast<QWidget*>(object));
  return nullptr;
}

}  // namespace

NamedComboBox::NamedComboBox(QWidget* parent) : QComboBox(parent) {
  static const bool installed = [] {
    QAccessible::installFactory(namedComboFactory);
    return true;
  }();
  (void)installed;
}

void NamedComboBox::showPopup() {
  // Copied at each opening, so a name set or changed after construction still reaches the list.
  view()->setAccessibleName(accessibleName());
  QComboBox::showPopup();
}

}  // namespace app
