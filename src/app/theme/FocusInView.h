#pragma once
// The keyboard focus inside a scrolling page: whenever a control inside the
// page takes the focus from the keyboard or from the program (Tab, Shift+Tab,
// a screen handing the focus on after a press), the page scrolls so that the
// control shows whole, through every scrolling page it is nested in. A click
// never scrolls: the page would move under the pointer between the press and
// the release. Installed once for the application, as the wheel rule is.
#include <QtCore/qnamespace.h>

class QWidget;

namespace app {

void installFocusInView();

// Hands `w` the focus, as setFocus(reason) does; when `w` holds it already
// (a screen handing the keyboard to what it has just rewritten) or its
// window is not in front yet (a sheet closing), shows it whole by the same
// rule all the same.
void handFocus(QWidget* w, Qt::FocusReason reason);

// Scrolls the pages `w` is in until it shows whole, now and once the layouts
// have settled, by the same rule: for what a press brought up beside the
// control that keeps the focus (a refusal under the button pressed).
void bringIntoView(QWidget* w);

}  // namespace app
