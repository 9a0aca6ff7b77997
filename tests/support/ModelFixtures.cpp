/*
 * Gives tests their temporary folders, whole-file reading and writing, chat rows and model
 * folders. The two model lookups return an empty path when the model is absent, so callers can
 * skip instead of fail. The last two functions work as a pair: one makes a model whose template
 * rejects repeated roles, the other makes a row that triggers the rejection.
 */
#include "ModelFixtures.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace testsupport {
namespace fs = std::filesystem;

fs::path makeTemporaryFolder(std::string_view label) {
  // mkdtemp replaces the six X's in place, so it needs a writable string, which then holds the
  // real path.
  std::string pattern = (fs::temp_directory_path() / (std::string(label) + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

TemporaryFolder::TemporaryFolder(std::string_view label) : path_(makeTemporaryFolder(label)) {}

TemporaryFolder::~TemporaryFolder() {
  // With an error code remove_all reports failure without a filesystem exception, which must not
  // leave a destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void writeText(const fs::path& file, const std::string& text) {
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("could not write " + file.string());
}

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// A final newline adds no empty line: "a\nb\n" gives two entries and empty text none, while blank
// lines in between are kept.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string chatRow(const std::vector<Turn>& turns) {
  nlohmann::json messages = nlohmann::json::array();
  for (const auto& [role, content] : turns) messages.push_back({{"role", role}, {"content", content}});
  return nlohmann::json{{"messages", messages}}.dump();
}

fs::path shippedModel() {
  fs::path folder = CORVANE_SHIPPED_MODEL_DIR;
  std::error_code ec;
  return fs::exists(folder / "model.safetensors", ec) ? folder : fs::path();
}

fs::path fixtureModel(const std::string& name) {
  fs::path folder = fs::path(CORVANE_FIXTURES_DIR) / "models" / name;
  std::error_code ec;
  return fs::exists(folder / "config.json", ec) ? folder : fs::path();
}

fs::path alternatingTemplateModel(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  // Copies only the files directly in the folder. copy_file throws if the target exists, so `to`
  // must not already hold files of the same names.
  for (const auto& entry : fs::directory_iterator(from))
    if (entry.is_regular_file()) fs::copy_file(entry.path(), to / entry.path().filename());
  nlohmann::json config = nlohmann::json::object();
  // Keeps the model's other tokenizer settings and replaces only the template.
  if (fs::exists(to / "tokenizer_config.json")) config = nlohmann::json::parse(readText(to / "tokenizer_config.json"));
  config["chat_template"] =
      "{% for message in messages %}{% if loop.index0 > 0 and message['role'] == messages[loop.index0 - 1]['role'] %}"
      "{{ raise_exception('Conversation roles must alternate') }}{% endif %}"
      "{{ message['role'] }}: {{ message['content'] }}\n{% endfor %}";
  writeText(to / "tokenizer_config.json", config.dump());
  return to;
}

std::string withTwoUserTurns(const std::string& rows) {
  // Uses the first line only; without a newline find() gives npos and the whole text is parsed.
  nlohmann::json row = nlohmann::json::parse(rows.substr(0, rows.find('\n')));
  // Inserted at index 1, so user, assistant becomes user, user, assistant.
  row["messages"].insert(row["messages"].begin() + 1, nlohmann::json{{"role", "user"}, {"content", "and another"}});
  return row.dump() + "\n";
}

}  // namespace testsupport
