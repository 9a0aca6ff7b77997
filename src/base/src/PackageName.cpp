/*
 * Judges a proposed package name and words the reason when it is refused. packageNameProblem is
 * the whole check: it runs the character, length and run folder tests on the name itself, then
 * turns the name into its Swift module name and tests that against Swift's reserved words and the
 * table in SwiftNames.cpp. The first failure wins, and isValidPackageName is the same check
 * reduced to yes or no.
 */
#include "base/PackageName.h"

#include <algorithm>

#include "base/SwiftNames.h"

namespace base {

namespace {
bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool asciiDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

// The empty test has to come first, because front() needs at least one character. "my-tool_2"
// passes; "2tool" fails on its first character.
bool isPlainPackageName(std::string_view name) {
  if (name.empty() || !asciiLetter(name.front())) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return asciiLetter(c) || asciiDigit(c) || c == '_' || c == '-'; });
}

// The clause has no subject, so the caller supplies one; packageNameProblem puts "it " in front.
std::optional<std::string> packageNameLengthProblem(std::string_view name) {
  if (name.size() <= kMaxPackageNameCharacters) return std::nullopt;
  return "is " + std::to_string(name.size()) + " characters long; a package name has at most " +
         std::to_string(kMaxPackageNameCharacters);
}

std::optional<std::string> runFolderTakenBy(std::string_view name) {
  std::string lower(name);
  // Case is folded before comparing, so "Data" is refused as well as "data".
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  // The package is built inside the run folder, beside these.
  for (const char* own : {"adapter", "data"})
    if (lower == own) return lower;
  return std::nullopt;
}

bool isNameTheSwiftSourcesUse(std::string_view swiftName) { return swift::nameUse(swiftName).has_value(); }

bool isSwiftKeyword(std::string_view word) {
  static constexpr std::string_view keywords[] = {
      "associatedtype", "borrowing", "class", "consuming", "deinit", "enum", "extension", "fileprivate", "func",
      "import", "init", "inout", "internal", "let", "nonisolated", "open", "operator", "precedencegroup", "private",
      "protocol", "public", "rethrows", "static", "struct", "subscript", "typealias", "var", "break", "case",
      "catch", "continue", "default", "defer", "do", "else", "fallthrough", "for", "guard", "if", "in", "repeat",
      "return", "switch", "throw", "where", "while", "Any", "as", "await", "false", "is", "nil", "self", "Self",
      "super", "throws", "true", "try", "Type", "Protocol"};
  return std::find(std::begin(keywords), std::end(keywords), word) != std::end(keywords);
}

bool isSwiftReservedName(std::string_view name) { return isSwiftKeyword(name) || name == "some" || name == "any"; }

bool isValidPackageName(std::string_view name) { return !packageNameProblem(name); }

std::optional<std::string> packageNameProblem(std::string_view name) {
  if (!isPlainPackageName(name)) return std::string(kPackageNameRule);
  if (auto tooLong = packageNameLengthProblem(name)) return "it " + *tooLong;
  if (auto folder = runFolderTakenBy(name))
    return "the run folder's own " + *folder + "/ folder has that name; choose another name";
  // The name has passed the character test, so '-' is the one character left that a module name
  // can't carry: "my-tool" is judged as "my_tool" from here.
  const std::string module = packageModuleName(name);
  if (isSwiftReservedName(module)) return module + " is a word Swift keeps for itself; choose another name";
  if (auto meets = swift::nameMeets(module, true)) return *meets + "; choose another name";
  if (auto meets = swift::packageMeets(name, module)) return *meets + "; choose another name";
  return std::nullopt;
}

// Not reversible: "a-b" and "a_b" both give "a_b".
std::string packageModuleName(std::string_view name) {
  std::string module(name);
  std::replace(module.begin(), module.end(), '-', '_');
  return module;
}

}  // namespace base
