#pragma once
// Shared by the step screens' tests: which of a screen's visible pieces a
// screen reader would pass over in silence.
#include <QAccessible>
#include <QWidget>

#include <string>
#include <vector>

#include "app/theme/Icons.h"
#include "app/theme/TextBlock.h"

namespace apptest {

// Every leaf widget a person can see carries a text a screen reader reads:
// the widgets that have none, by class and name.
inline std::vector<std::string> unnamedLeaves(QWidget* root) {
  std::vector<std::string> out;
  for (QWidget* w : root->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(root) || w->height() <= 1) continue;  // hidden, or a rule
    bool container = false;
    for (QWidget* c : w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) container |= c->isVisibleTo(root);
    if (container || qobject_cast<app::IconView*>(w) || w->objectName().startsWith("qt_scrollarea")) continue;
    if (auto* t = qobject_cast<app::TextBlock*>(w); t && t->text().isEmpty()) continue;
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    if (!a || a->text(QAccessible::Name).trimmed().isEmpty())
      out.push_back(std::string(w->metaObject()->className()) + " " + w->objectName().toStdString() + " in " +
                    w->parentWidget()->objectName().toStdString());
  }
  return out;
}

}  // namespace apptest
