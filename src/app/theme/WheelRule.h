#pragma once
// The mouse wheel over a scrolling page: a slider, spin box or menu inside
// the page takes the wheel only while it has the keyboard focus; otherwise
// the wheel scrolls the page, as it does over the page's text. Installed
// once for the application, it holds for every such control, made now or
// later, and gives them a focus the wheel alone never takes.
namespace app {

void installWheelRule();

}  // namespace app
