#pragma once
#include <filesystem>
#include <optional>

namespace engine::DatasetShape {

// Whether a chat-format file's answers are records: the last assistant turn of
// each row parses as a JSON object, looked at until `sample` such answers are
// found (rows without a readable assistant text are skipped). An answer that
// opens with "{" and does not parse counts as a (broken) record. The first
// answer that is not an object, or a file without any usable row, an empty
// path or an unreadable file, means prose. Never fails.
bool answersAreStructured(const std::filesystem::path& datasetPath, int sample);

// Whether a chat-format file holds a row a run keeps (one the row reader calls
// usable, as the core tool's preparation does); nothing when the file cannot
// be read. Reads up to its first usable row.
std::optional<bool> holdsUsableRow(const std::filesystem::path& path);

}  // namespace engine::DatasetShape
