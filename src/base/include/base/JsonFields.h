#pragma once
// Strict reading of the members of JSON records: a required member that is
// missing, or a value of another kind, fails with a message naming the
// member. The reading is the same for every library; how a failure is worded
// and which error it throws is each library's `Wording`.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace base::json {

struct Wording {
  // Whether a null member counts as missing (otherwise it is a value of the
  // wrong kind).
  bool nullIsMissing = true;
  // The name of member `key` of the object named `path` (empty at the top).
  std::string (*member)(const std::string& path, std::string_view key);
  // The name of entry `index` (from 0) of the list named `list`.
  std::string (*entry)(const std::string& list, std::size_t index);
  std::string (*missing)(const std::string& name);
  std::string (*wrongKind)(const std::string& name, std::string_view expected, const nlohmann::json& found);
  // A whole number that has a fraction, is negative where it may not be, or
  // does not fit; where these are null the failure is worded as wrongKind.
  std::string (*fraction)(const std::string& name) = nullptr;
  std::string (*negative)(const std::string& name) = nullptr;
  std::string (*outOfRange)(const std::string& name) = nullptr;
  // Throws the library's error with `message`; must not return.
  void (*raise)(const std::string& message);
};

// "a string", "an integer", "an array", ... for `value`'s kind.
const char* kindName(const nlohmann::json& value);

// Member `key` when it is there and not null; nullptr otherwise.
const nlohmann::json* present(const nlohmann::json& object, std::string_view key);
// Member `key`, named `name` in the message when it is missing.
const nlohmann::json& required(const Wording& wording, const nlohmann::json& object, std::string_view key,
                               const std::string& name);

// Throws the wording's error with `message`.
[[noreturn]] void fail(const Wording& wording, const std::string& message);
[[noreturn]] void wrongKind(const Wording& wording, const std::string& name, std::string_view expected,
                            const nlohmann::json& found);

// `value` (named `name`) as the kind asked for; `expected` words that kind.
std::string text(const Wording& wording, const nlohmann::json& value, const std::string& name,
                 std::string_view expected);
bool boolean(const Wording& wording, const nlohmann::json& value, const std::string& name, std::string_view expected);
double number(const Wording& wording, const nlohmann::json& value, const std::string& name, std::string_view expected);
const nlohmann::json& object(const Wording& wording, const nlohmann::json& value, const std::string& name,
                             std::string_view expected);
const nlohmann::json& array(const Wording& wording, const nlohmann::json& value, const std::string& name,
                            std::string_view expected);
// A whole number that fits T (int, int64_t or uint64_t), stored as an integer
// or as a number without a fraction (a writer may put 8.0 for 8).
template <class T>
T whole(const Wording& wording, const nlohmann::json& value, const std::string& name, std::string_view expected);

}  // namespace base::json
