#pragma once
// The keyboard focus inside a scrolling page: whenever a control inside the
// page takes the focus from the keyboard or from the program (Tab, Shift+Tab,
// a screen handing the focus on after a press), the page scrolls so that the
// control shows whole, through every scrolling page it is nested in. A click
// never scrolls: the page would move under the pointer between the press and
// the release. Installed once for the application, as the wheel rule is.
namespace app {

void installFocusInView();

}  // namespace app
