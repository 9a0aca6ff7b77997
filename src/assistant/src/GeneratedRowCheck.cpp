/*
 * Judges one generated example, an input text and its JSON answer, against an output contract, and
 * tells whether an input repeats earlier ones. problems() walks the contract's fields and gathers
 * every complaint as a message, so an empty list means the row passed. Duplicates are found either
 * by comparing with a list of texts or through DuplicateIndex, which must be filled with add() in
 * the order the texts came. Both ways rest on the same normalise() and wordSet() and the same 0.85
 * limit, so a change to one has to be made in the other for their answers to agree.
 */
#include "assistant/GeneratedRowCheck.h"

#include <QString>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <unordered_set>

#include "assistant/ContractSchema.h"
#include "assistant/JsonText.h"
#include "assistant/Text.h"
#include "base/ErrorText.h"

namespace assistant::GeneratedRowCheck {
using nlohmann::json;

namespace {

const std::unordered_set<std::string>& placeholders() {
  // Looked up after lower-casing, so an entry written with capitals would never match.
  static const std::unordered_set<std::string> set = {
      "...", "\u2026", "todo", "tbd", "n/a", "na", "null", "none", "unknown", "?", "-", "--", "xxx", "lorem ipsum"};
  return set;
}

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Lower case, white space runs collapsed to one space, no blanks at the ends.
std::string normalise(const std::string& value) {
  QString lower = qs(value).toLower();
  return lower.simplified().toStdString();
}

// Marks count as part of a word, so a letter followed by a combining accent is not cut in two.
bool isWordCharacter(char32_t c) {
  return QChar::isLetterOrNumber(c) || QChar::isMark(c);
}

// Any other character ends a word: "Due_date 3.5" gives 3, 5, date and due. Being a set, it
// ignores repeats and order.
std::set<std::string> wordSet(const std::string& value) {
  std::set<std::string> words;
  std::u32string word;
  auto flush = [&] {
    if (!word.empty()) words.insert(QString::fromUcs4(word.data(), static_cast<qsizetype>(word.size())).toStdString());
    word.clear();
  };
  for (char32_t c : qs(value).toLower().toStdU32String()) {
    if (isWordCharacter(c)) {
      word += c;
    } else {
      flush();
    }
  }
  // The last word has no separator after it to flush it.
  flush();
  return words;
}

std::string fixed(double value, int decimals) {
  // The largest double has 309 digits before the point, so with a sign, the point and one or two
  // decimals it fits and the conversion cannot run out of room.
  char buf[400];
  auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals).ptr;
  return std::string(buf, end);
}

// Commas are dropped from the input, so 1250 is found in "1,250". The number is then tried in
// several spellings, rounded ones included: 3.14159 also matches an input that says 3.14 or 3.1.
bool containsNumber(const json& number, std::string input) {
  std::erase(input, ',');
  double value = number.get<double>();
  std::vector<std::string> candidates = {jsontext::plainNumber(number)};
  double rounded = std::round(value);  // halves away from zero
  // The size test runs before the cast, which would be undefined for a double outside the range of
  // int64_t.
  if (value == rounded && std::fabs(rounded) < 1e15) candidates.push_back(std::to_string(static_cast<int64_t>(rounded)));
  candidates.push_back(fixed(value, 2));
  candidates.push_back(fixed(value, 1));
  for (const auto& c : candidates)
    if (input.find(c) != std::string::npos) return true;
  return false;
}

bool isGrounded(const std::string& value, const std::string& input) {
  if (normalise(input).find(normalise(value)) != std::string::npos) return true;
  std::set<std::string> valueWords = wordSet(value);
  // A value made of punctuation has no words to look for; leaving here also avoids dividing by
  // zero below.
  if (valueWords.empty()) return true;
  std::set<std::string> inputWords = wordSet(input);
  size_t found = 0;
  for (const auto& w : valueWords) found += inputWords.count(w);
  return static_cast<double>(found) / static_cast<double>(valueWords.size()) >= 0.8;
}

std::string quotedList(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + base::textForMessage(values[i]) + "\"";
  }
  return out + "]";
}

// A wrong type or a blank text ends the check at once. Otherwise the tests are independent, so one
// value can add several messages.
void checkText(const GuidePlan::OutputField& field, const json& value, const std::string& input,
               std::vector<std::string>& out) {
  const std::string name = base::nameForMessage(field.name);
  if (!value.is_string()) {
    out.push_back("`" + name + "` should be text");
    return;
  }
  const std::string raw = value.get<std::string>();
  const std::string trimmed = text::trimmed(raw);
  if (trimmed.empty()) return;
  // Counts the untrimmed text, so blanks at the ends use up the limit too, while the tests below
  // look at the trimmed text.
  long long length = text::characterCount(raw);
  if (length > ContractSchema::kTextLimit)
    out.push_back("`" + name + "` is " + std::to_string(length) + " characters, over " +
                  std::to_string(ContractSchema::kTextLimit));
  if (placeholders().count(text::lowercased(trimmed)))
    out.push_back("`" + name + "` is a placeholder (\"" + base::textForMessage(trimmed) + "\")");
  // A field with a normalization is exempt from the search in the input, and so is any field whose
  // type is not exactly "string".
  if (field.type == "string" && field.evidence == "must_appear_in_input" && !field.normalization &&
      !isGrounded(trimmed, input))
    out.push_back("`" + name + "` = \"" + base::textForMessage(trimmed) + "\" is not supported by the input");
}

}  // namespace

// Compares with each earlier text in turn and the first match decides. Likeness is shared words
// over all distinct words of both: two texts of 20 words sharing 19 give 19/21, reported as 90%,
// while sharing 18 gives 18/22, about 0.82, which is no match.
std::optional<std::string> duplicateReason(const std::string& input, const std::vector<std::string>& previous) {
  const std::string normalised = normalise(input);
  const std::set<std::string> words = wordSet(input);
  for (const std::string& earlier : previous) {
    if (normalise(earlier) == normalised) return "input repeats an earlier example";
    std::set<std::string> earlierWords = wordSet(earlier);
    // Two texts without words would give 0/0; such texts can only match as exact repeats, above.
    if (words.empty() || earlierWords.empty()) continue;
    size_t shared = 0;
    for (const auto& w : words) shared += earlierWords.count(w);
    // Shared words are in both counts, so they are taken off once.
    size_t either = words.size() + earlierWords.size() - shared;
    double ratio = static_cast<double>(shared) / static_cast<double>(either);
    if (ratio >= 0.85)
      return "input is a near-duplicate of an earlier example (" + std::to_string(static_cast<int>(ratio * 100)) +
             "% same words)";
  }
  return std::nullopt;
}

// A text's position is its index in wordCounts_, and the other two members store that same number,
// so all three must grow together.
void DuplicateIndex::add(const std::string& earlier) {
  const size_t position = wordCounts_.size();
  // emplace leaves an existing entry alone, so a repeated text keeps its earliest position.
  firstWithText_.emplace(normalise(earlier), position);
  const std::set<std::string> words = wordSet(earlier);
  wordCounts_.push_back(words.size());
  for (const std::string& word : words) withWord_[word].push_back(position);
}

// Gives the same answer as comparing in turn, but visits only texts that share a word with the
// input. Texts from the first exact repeat onward are left out of the count, since they could not
// decide the result.
std::optional<std::string> DuplicateIndex::duplicateReason(const std::string& input) const {
  std::optional<size_t> repeat;
  if (auto it = firstWithText_.find(normalise(input)); it != firstWithText_.end()) repeat = it->second;
  const std::set<std::string> words = wordSet(input);
  // Words shared with each earlier text that has any; texts without words never match this way.
  std::unordered_map<size_t, size_t> shared;
  for (const std::string& word : words)
    if (auto it = withWord_.find(word); it != withWord_.end())
      for (size_t position : it->second)
        if (!repeat || position < *repeat) ++shared[position];
  std::optional<size_t> near;
  double nearRatio = 0;
  for (const auto& [position, count] : shared) {
    // The map has no order, so the smallest matching position is kept by hand and anything later
    // than the best so far is skipped.
    if (near && position > *near) continue;
    size_t either = words.size() + wordCounts_[position] - count;
    double ratio = static_cast<double>(count) / static_cast<double>(either);
    if (ratio >= 0.85) {
      near = position;
      nearRatio = ratio;
    }
  }
  // The first earlier text that matches decides, as when they are compared in turn.
  if (near && (!repeat || *near < *repeat))
    return "input is a near-duplicate of an earlier example (" + std::to_string(static_cast<int>(nearRatio * 100)) +
           "% same words)";
  if (repeat) return "input repeats an earlier example";
  return std::nullopt;
}

// Messages come in a fixed order: empty input, unexpected fields, then the contract's fields in
// their own order. A null counts as missing, and every field of the contract is looked for,
// whatever its required flag says.
std::vector<std::string> problems(const std::string& input, const json& answer,
                                  const GuidePlan::OutputSchema& contract) {
  std::vector<std::string> out;
  if (text::trimmed(input).empty()) out.push_back(kEmptyInput);
  std::set<std::string> names;
  for (const auto& field : contract.fields) names.insert(field.name);
  for (const auto& [key, value] : answer.items())  // a json object iterates its keys in ascending order
    if (!names.count(key)) out.push_back("unexpected field `" + base::nameForMessage(key) + "`");

  for (const auto& field : contract.fields) {
    const std::string& key = field.name;
    const std::string name = base::nameForMessage(key);
    auto it = answer.find(key);
    if (it == answer.end() || it->is_null()) {
      out.push_back("missing field `" + name + "`");
      continue;
    }
    const json& value = *it;
    if (field.type == "number") {
      if (!value.is_number()) {
        out.push_back("`" + name + "` should be a number");
      } else if (field.evidence == "must_appear_in_input" && !containsNumber(value, input)) {
        out.push_back("`" + name + "` = " + jsontext::plainNumber(value) + " does not appear in the input");
      }
    } else if (field.type == "bool") {
      if (!value.is_boolean()) out.push_back("`" + name + "` should be true or false");
    } else if (field.type == "enum") {
      if (!value.is_string()) {
        out.push_back("`" + name + "` should be one of the declared values");
      } else {
        // An enum field without declared values gets an empty list, so any text in it is reported.
        const auto allowed = field.values.value_or(std::vector<std::string>{});
        const std::string text = value.get<std::string>();
        if (std::find(allowed.begin(), allowed.end(), text) == allowed.end())
          out.push_back("`" + name + "` = \"" + base::textForMessage(text) + "\" is not one of " + quotedList(allowed));
      }
    } else {
      // Any type other than number, bool and enum ends up here, an unknown one included.
      checkText(field, value, input, out);
    }
  }
  return out;
}

}  // namespace assistant::GeneratedRowCheck
