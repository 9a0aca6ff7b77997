#include "base/ErrorText.h"

#include <new>
#include <string_view>

#include "base/JsonProblem.h"
#include "base/Utf8.h"

namespace base {
namespace fs = std::filesystem;

std::string pathForMessage(const fs::path& path) {
  const std::string& text = path.native();
  constexpr size_t kShown = 160;
  if (text.size() <= kShown) return toValidUtf8(text);
  // Cut on whole UTF-8 sequences so the message stays valid text.
  size_t head = 100, tail = text.size() - 50;
  while (head > 0 && (static_cast<unsigned char>(text[head]) & 0xC0) == 0x80) --head;
  while (tail < text.size() && (static_cast<unsigned char>(text[tail]) & 0xC0) == 0x80) ++tail;
  return toValidUtf8(text.substr(0, head)) + "…" + toValidUtf8(text.substr(tail)) + " (a path of " +
         std::to_string(text.size()) + " characters)";
}

std::string textForMessage(std::string_view text, size_t limit) {
  size_t end = 0, characters = 0;
  while (end < text.size() && characters < limit) {
    size_t n = utf8SequenceLength(text, end);
    end += n == 0 ? 1 : n;
    ++characters;
  }
  std::string shown = utf8::printable(text.substr(0, end));
  if (end < text.size()) shown += "…";
  return shown;
}

std::optional<std::string> pathLengthProblem(const fs::path& path) {
  const std::string& text = path.native();
  if (text.size() > kMaxPathCharacters)
    return "is " + std::to_string(text.size()) + " characters long; this system takes paths of at most " +
           std::to_string(kMaxPathCharacters) + " characters";
  for (const auto& part : path)
    if (part.native().size() > kMaxNameCharacters)
      return "holds a name of " + std::to_string(part.native().size()) +
             " characters; this system takes names of at most " + std::to_string(kMaxNameCharacters) + " characters";
  return std::nullopt;
}

namespace {

// "filesystem error: cannot create directories: File name too long [p]" ->
// "cannot create directories <p>: File name too long", the path shortened.
std::string fileSystemText(const fs::filesystem_error& e) {
  std::string_view what = e.what();
  constexpr std::string_view prefix = "filesystem error: ";
  if (what.substr(0, prefix.size()) == prefix) what.remove_prefix(prefix.size());
  if (auto bracket = what.find(" ["); bracket != std::string_view::npos) what = what.substr(0, bracket);
  // What was done comes before the reason, which is the error code's text.
  std::string reason = e.code().message();
  std::string action(what);
  if (action.size() > reason.size() + 2 && action.compare(action.size() - reason.size(), reason.size(), reason) == 0)
    action.resize(action.size() - reason.size() - 2);
  std::string paths;
  if (!e.path1().empty()) paths += " " + pathForMessage(e.path1());
  if (!e.path2().empty()) paths += " and " + pathForMessage(e.path2());
  return toValidUtf8(action) + paths + ": " + reason;
}

}  // namespace

std::string errorText(const std::exception& error) {
  if (const auto* fsError = dynamic_cast<const fs::filesystem_error*>(&error)) return fileSystemText(*fsError);
  if (dynamic_cast<const std::bad_alloc*>(&error)) return "there was not enough memory";
  if (isJsonParseFailure(error.what())) return notValidJson(error.what());
  std::string text = jsonErrorText(error.what());
  // A tensor library's text carries a backtrace after its first line.
  if (auto raised = text.find("\nException raised from"); raised != std::string::npos) text.resize(raised);
  if (text.rfind("std::", 0) == 0) return "an internal error (" + text.substr(5) + ")";
  return text;
}

}  // namespace base
