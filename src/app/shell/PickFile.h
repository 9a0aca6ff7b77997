#pragma once
// The shared open panel: one existing file (no folder) with one of the given
// extensions, or any file when the list is empty; none when cancelled.
#include <QStringList>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace app {

std::optional<std::string> pickFile(const std::vector<std::string>& extensions, QWidget* parent = nullptr);
// The name filters the panel offers for those extensions.
QStringList pickFileFilters(const std::vector<std::string>& extensions);

}  // namespace app
