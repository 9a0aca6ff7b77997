#pragma once
// Working a control the way assistive tools do, through its accessible
// interfaces and never with a key or mouse event: a box's whole text written
// through the editable-text interface (as dictation writes it), a control's
// primary action (Press, or Toggle for a checkable one) performed.
#include <QAbstractButton>
#include <QAccessible>
#include <QTest>
#include <QWidget>

#include "AppTestSupport.h"

namespace apptest {

// False when the box has no editable-text interface.
inline bool writeAccessibly(QWidget* box, const QString& text) {
  QAccessibleInterface* a = box ? QAccessible::queryAccessibleInterface(box) : nullptr;
  QAccessibleEditableTextInterface* edit = a ? a->editableTextInterface() : nullptr;
  QAccessibleTextInterface* current = a ? a->textInterface() : nullptr;
  if (!edit || !current) return false;
  edit->replaceText(0, current->characterCount(), text);
  settle();
  return true;
}

// False when the control offers no action.
inline bool actAccessibly(QAbstractButton* b) {
  QAccessibleInterface* a = b ? QAccessible::queryAccessibleInterface(b) : nullptr;
  QAccessibleActionInterface* actions = a ? a->actionInterface() : nullptr;
  if (!actions || actions->actionNames().isEmpty()) return false;
  actions->doAction(actions->actionNames().front());
  // The press action clicks after a short animation.
  QTest::qWait(150);
  settle();
  return true;
}

}  // namespace apptest
