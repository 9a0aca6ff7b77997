#pragma once
// The folder the application keeps everything it writes in.
#include <filesystem>

namespace base {

// $XDG_DATA_HOME/Corvane, or ~/.local/share/Corvane when XDG_DATA_HOME is
// unset or not absolute. Reading it creates nothing.
std::filesystem::path workspaceRoot();

}  // namespace base
