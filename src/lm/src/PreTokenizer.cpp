/*
 * Cuts text into words through a chain of steps built from the pre_tokenizer JSON.
 * PreTokenizer::split feeds the pieces from one step into the next, collecting them in Words, and
 * lets the last step write straight to the caller's sink. Three known regular expressions are
 * recognised by their exact text and matched by hand in matchAt; other patterns go to Regex. Words
 * are views, so steps that rewrite text park the new string in words.owned, and those views last
 * until that Words is cleared.
 */
#include "PreTokenizer.h"

#include <stdexcept>
#include <utility>

#include "Regex.h"
#include "Utf8.h"

namespace lm {

// What sets the three patterns below apart; matchAt hard-codes what they share. wordRulesFor holds
// the only combinations in use.
struct WordRules {
  bool ignoreCaseContractions;  // (?i:'s|'t|...) rather than 's|'t|...
  bool anyPrefixBeforeLetters;  // [^\r\n\p{L}\p{N}]?\p{L}+ rather than ' ?\p{L}+'
  int maxDigits;                // \p{N}{1,3}, \p{N}: 3 or 1; 0 for ' ?\p{N}+'
  bool newlinesAfterSymbols;    // ' ?[^\s\p{L}\p{N}]+[\r\n]*'
  bool newlineRuns;             // '\s*[\r\n]+'
};

namespace {

// These strings are lookup keys compared character by character in wordRulesFor. A pattern that
// differs in any way, even if equivalent, takes the Regex path.
const char* const kLlama3Pattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
const char* const kQwenPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
// ByteLevelStep also looks its rules up by this string, so it must stay equal to the one
// wordRulesFor compares.
const char* const kGpt2Pattern = R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// Character classes the rules distinguish.
enum Cls : uint8_t { kLetter, kNumber, kSpace, kNewline, kOther };

Cls classify(char32_t c) {
  // Line breaks are tested first because they are whitespace too. A rule for \s must therefore
  // accept both kSpace and kNewline.
  if (c == '\r' || c == '\n') return kNewline;
  if (utf8::isLetter(c)) return kLetter;
  if (utf8::isNumber(c)) return kNumber;
  if (utf8::isWhitespace(c)) return kSpace;
  return kOther;
}

// Classes of the 128 ASCII characters, computed once so that charAt needs only a table lookup for
// them.
struct AsciiClasses {
  Cls table[128];
  AsciiClasses() {
    for (char32_t c = 0; c < 128; ++c) table[c] = classify(c);
  }
};
const AsciiClasses kAscii;

struct Char {
  char32_t cp;
  Cls cls;
  // Length in bytes, not characters, so that adding it to a position gives the next character.
  size_t len;
};

// The character at byte `pos` with its class and length.
inline Char charAt(std::string_view text, size_t pos) {
  auto b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) return {b, kAscii.table[b], 1};
  size_t next = pos;
  // utf8::next moves `next` past the character, and the distance moved is its byte length.
  char32_t c = utf8::next(text, next);
  return {c, classify(c), next - pos};
}

// The end of the run of characters of class `a` starting at byte `pos`.
size_t runEnd(std::string_view text, size_t pos, Cls a) {
  // Returns pos unchanged when the first character has another class or the text has ended, so
  // callers pass a position they have already accepted and may get it back.
  while (pos < text.size()) {
    Char c = charAt(text, pos);
    if (c.cls != a) break;
    pos += c.len;
  }
  return pos;
}

// Folds just what (?i:...) needs for the contraction letters s, t, r, e, v, m, l and d: 'S' (83)
// becomes 's' (115). Beyond ASCII only U+017F folds to one of them.
char32_t foldContraction(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c == 0x017F) return 's';  // LATIN SMALL LETTER LONG S folds to s
  return c;
}

// The end of the word starting at byte i: the first alternative of the
// pattern that matches there, as a backtracking regex engine would pick it.
size_t matchAt(const WordRules& r, std::string_view text, size_t i) {
  // Requires i < text.size(), as charAt reads that byte at once. The blocks below follow the order
  // of the alternatives, so moving one changes which match wins.
  const size_t n = text.size();
  const Char c = charAt(text, i);
  const size_t j = i + c.len;  // just after c

  // Contractions come before everything else: "'tis" gives "'t" and then "is". If no ending fits,
  // control falls through and the apostrophe is treated like any other symbol.
  if (c.cp == '\'' && j < n) {
    Char a = charAt(text, j);
    char32_t x = r.ignoreCaseContractions ? foldContraction(a.cp) : a.cp;
    if (x == 's' || x == 't' || x == 'm' || x == 'd') return j + a.len;
    size_t k = j + a.len;
    if (k < n) {
      Char b = charAt(text, k);
      char32_t y = r.ignoreCaseContractions ? foldContraction(b.cp) : b.cp;
      if ((x == 'r' && y == 'e') || (x == 'v' && y == 'e') || (x == 'l' && y == 'l')) return k + b.len;
    }
  }

  if (c.cls == kLetter) return runEnd(text, j, kLetter);
  // [^\r\n\p{L}\p{N}] leaves kSpace and kOther. So "(foo" is one word under the Llama 3 and Qwen
  // rules but "(" and "foo" under GPT-2's, where only a plain space may lead. Without a letter
  // after it the prefix is not consumed here.
  bool prefixAllowed = r.anyPrefixBeforeLetters ? (c.cls == kSpace || c.cls == kOther) : c.cp == ' ';
  if (prefixAllowed && j < n) {
    Char d = charAt(text, j);
    if (d.cls == kLetter) return runEnd(text, j + d.len, kLetter);
  }

  if (c.cls == kNumber) {
    if (r.maxDigits == 0) return runEnd(text, j, kNumber);
    size_t end = j;
    // count starts at 1 because c is the first digit. With maxDigits 3, "12345" gives "123" and
    // "45"; with 1 the loop does not run and each digit is a word.
    for (int count = 1; count < r.maxDigits && end < n; ++count) {
      Char d = charAt(text, end);
      if (d.cls != kNumber) break;
      end += d.len;
    }
    return end;
  }
  // Only the GPT-2 rules let a space join the number after it. Under the others " 12" falls
  // through to the whitespace rules and gives " " and "12".
  if (r.maxDigits == 0 && c.cp == ' ' && j < n) {
    Char d = charAt(text, j);
    if (d.cls == kNumber) return runEnd(text, j + d.len, kNumber);
  }

  // Handles the optional space before a symbol run: if a symbol follows the space, the run is
  // measured from that symbol while the word still starts at i.
  Char symbol = c;
  size_t symbolEnd = j;
  if (c.cp == ' ' && j < n) {
    Char d = charAt(text, j);
    if (d.cls == kOther) {
      symbol = d;
      symbolEnd = j + d.len;
    }
  }
  if (symbol.cls == kOther) {
    size_t end = runEnd(text, symbolEnd, kOther);
    // With this rule " !!\n" is one word; without it the line break starts a word of its own.
    if (r.newlinesAfterSymbols) end = runEnd(text, end, kNewline);
    return end;
  }

  // Whitespace from here on: find the run's end, its last character and the
  // end of its last line break.
  size_t end = i, lastStart = i, afterNewline = 0;
  // \s covers both classes, so the run goes on across line breaks. lastStart keeps the byte where
  // the last character begins, since a whitespace character may take several bytes.
  while (end < n) {
    Char w = charAt(text, end);
    if (w.cls != kSpace && w.cls != kNewline) break;
    lastStart = end;
    end += w.len;
    // Always above 0 once set, so 0 can mean that the run holds no line break.
    if (w.cls == kNewline) afterNewline = end;
  }
  // \s* backs off only as far as the last line break. For "  \n  x" this returns 3, and the two
  // spaces left over then split into " " and " x".
  if (r.newlineRuns && afterNewline > 0) return afterNewline;  // \s*[\r\n]+
  if (end == n) return end;              // \s+(?!\S) at the end of the text
  // In "a   b" the run starts at 1 and lastStart is 3, so this word is two spaces and the next one
  // is " b".
  if (lastStart > i) return lastStart;   // \s+(?!\S) leaves the last space to the next word
  // Reached by a single whitespace character with other text after it, where the lookahead cannot
  // hold.
  return end;                            // \s+
}

enum class Behavior { isolated, removed, mergedWithPrevious, mergedWithNext, contiguous };

Behavior parseBehavior(const std::string& name, const JsonPlace& place) {
  if (name == "Isolated") return Behavior::isolated;
  if (name == "Removed") return Behavior::removed;
  if (name == "MergedWithPrevious") return Behavior::mergedWithPrevious;
  if (name == "MergedWithNext") return Behavior::mergedWithNext;
  if (name == "Contiguous") return Behavior::contiguous;
  place.fail("unsupported split behavior \"" + name + "\"");
}

// Turns the matches of a delimiter pattern into words by the split behaviour.
void splitByMatches(std::string_view piece, const std::vector<std::pair<size_t, size_t>>& matches,
                    Behavior behavior, bool invert, const WordSink& out) {
  struct Span {
    size_t begin, end;
    bool match;
  };
  // The spans tile the piece, gaps and matches in order, which needs matches that are sorted and
  // do not overlap. "a-b" with the match (1, 2) gives "a", "-" and "b".
  std::vector<Span> spans;
  size_t at = 0;
  for (auto [b, e] : matches) {
    if (b > at) spans.push_back({at, b, false});
    spans.push_back({b, e, true});
    at = e;
  }
  if (at < piece.size()) spans.push_back({at, piece.size(), false});
  // Inverting swaps the roles: matched text becomes content and the gaps become delimiters for the
  // behaviours below.
  if (invert) {
    for (auto& s : spans) s.match = !s.match;
  }
  std::vector<Span> merged;
  for (size_t i = 0; i < spans.size(); ++i) {
    const Span& s = spans[i];
    switch (behavior) {
      case Behavior::isolated:
        merged.push_back(s);
        break;
      case Behavior::removed:
        if (!s.match) merged.push_back(s);
        break;
      case Behavior::mergedWithPrevious:
        // The merged span is marked as a match so that it takes no second delimiter: "a--b" split
        // at each "-" gives "a-", "-" and "b".
        if (s.match && !merged.empty() && !merged.back().match) {
          merged.back().end = s.end;
          merged.back().match = true;
        } else {
          merged.push_back(s);
        }
        break;
      case Behavior::mergedWithNext:
        // The mirror case: a delimiter waits at the back until content joins it, and clearing the
        // mark closes the word. "a--b" gives "a", "-" and "-b".
        if (!s.match && !merged.empty() && merged.back().match) {
          merged.back().end = s.end;
          merged.back().match = false;
        } else {
          merged.push_back(s);
        }
        break;
      case Behavior::contiguous:
        // Neighbouring matches grow into one span, so "a--b" gives "a", "--" and "b".
        if (s.match && !merged.empty() && merged.back().match) {
          merged.back().end = s.end;
        } else {
          merged.push_back(s);
        }
        break;
    }
  }
  for (const Span& s : merged) {
    // A regex that can match the empty string yields spans of no length; they produce no word.
    if (s.end > s.begin) out(piece.substr(s.begin, s.end - s.begin));
  }
}

// Splits at the matches of one pattern, held as rules_, regex_ or literal_. PreTokenizer::add
// fills at most one of them, and matches() tries them in that order.
class SplitStep : public PreTokenizerStep {
 public:
  SplitStep(std::shared_ptr<const WordRules> rules, std::shared_ptr<const Regex> regex, std::string literal,
            Behavior behavior, bool invert)
      : rules_(std::move(rules)), regex_(std::move(regex)), literal_(std::move(literal)),
        behavior_(behavior), invert_(invert) {}

  void split(std::string_view piece, bool, const WordSink& out, Words&) const override {
    if (piece.empty()) return;
    // The words of splitWords are the matches themselves and cover the whole piece, so isolating
    // them would hand out the same words; this path skips both lists.
    if (rules_ && behavior_ == Behavior::isolated && !invert_) {
      splitWords(*rules_, piece, out);
      return;
    }
    splitByMatches(piece, matches(piece), behavior_, invert_, out);
  }

 private:
  std::vector<std::pair<size_t, size_t>> matches(std::string_view piece) const {
    std::vector<std::pair<size_t, size_t>> found;
    if (rules_) {
      splitWords(*rules_, piece, [&](std::string_view w) {
        // splitWords hands out views into piece, so the pointer difference is the word's offset.
        size_t b = static_cast<size_t>(w.data() - piece.data());
        found.emplace_back(b, b + w.size());
      });
    } else if (regex_) {
      found = regex_->findAll(piece);
    } else if (!literal_.empty()) {
      // Resuming after each hit keeps the matches apart: "aa" in "aaa" is found once, at 0. An
      // empty literal is excluded above because the search would never advance.
      for (size_t at = 0; (at = piece.find(literal_, at)) != std::string_view::npos; at += literal_.size())
        found.emplace_back(at, at + literal_.size());
    }
    return found;
  }

  std::shared_ptr<const WordRules> rules_;
  std::shared_ptr<const Regex> regex_;
  std::string literal_;
  Behavior behavior_;
  bool invert_;
};

class ByteLevelStep : public PreTokenizerStep {
 public:
  ByteLevelStep(bool addPrefixSpace, bool useRegex)
      : addPrefixSpace_(addPrefixSpace), rules_(useRegex ? wordRulesFor(kGpt2Pattern) : nullptr) {}

  void split(std::string_view piece, bool, const WordSink& out, Words& words) const override {
    if (addPrefixSpace_ && !piece.empty() && piece.front() != ' ') {
      // piece must be pointed at the stored copy, as the words handed out are views into it. A
      // deque keeps its elements in place on push_back, so views into strings stored earlier stay
      // valid too.
      words.owned.push_back(" " + std::string(piece));
      piece = words.owned.back();
    }
    if (rules_) {
      splitWords(*rules_, piece, out);
    } else if (!piece.empty()) {
      out(piece);
    }
  }

 private:
  bool addPrefixSpace_;
  std::shared_ptr<const WordRules> rules_;
};

class MetaspaceStep : public PreTokenizerStep {
 public:
  enum class Prepend { always, first, never };
  MetaspaceStep(std::string replacement, Prepend prepend, bool split)
      : replacement_(std::move(replacement)), prepend_(prepend), split_(split) {}

  void split(std::string_view piece, bool atTextStart, const WordSink& out, Words& words) const override {
    std::string text;
    text.reserve(piece.size() + replacement_.size() * 4);
    bool prepend = prepend_ == Prepend::always || (prepend_ == Prepend::first && atTextStart);
    if (prepend && !piece.empty() && piece.substr(0, replacement_.size()) != replacement_) text = replacement_;
    // Going byte by byte is sound in UTF-8, where the byte of a space never occurs inside a longer
    // character.
    for (char c : piece) {
      if (c == ' ') {
        text += replacement_;
      } else {
        text.push_back(c);
      }
    }
    // The string is stored before any view of it is taken, since text ends with this call while
    // the words must live on.
    words.owned.push_back(std::move(text));
    std::string_view all = words.owned.back();
    if (!split_) {
      if (!all.empty()) out(all);
      return;
    }
    // Each word begins at a replacement character (merged with the text after it).
    size_t start = 0;
    // The search starts at byte 1 so that a leading replacement opens the first word instead of
    // ending an empty one. With the default three-byte replacement R, "RabRc" has its next hit at
    // 5, giving "Rab" and then "Rc".
    for (size_t at = all.find(replacement_, replacement_.size() > 0 ? 1 : 0); at != std::string_view::npos;
         at = all.find(replacement_, at + replacement_.size())) {
      if (at > start) out(all.substr(start, at - start));
      start = at;
    }
    if (start < all.size()) out(all.substr(start));
  }

 private:
  std::string replacement_;
  Prepend prepend_;
  bool split_;
};

// Separates digits from other text, counting only ASCII 0 to 9, unlike \p{N} in the word rules.
// "ab12c" gives "ab", "12", "c", or "ab", "1", "2", "c" when individual_ is set.
class DigitsStep : public PreTokenizerStep {
 public:
  explicit DigitsStep(bool individual) : individual_(individual) {}
  void split(std::string_view piece, bool, const WordSink& out, Words&) const override {
    size_t start = 0, i = 0;
    while (i < piece.size()) {
      bool digit = piece[i] >= '0' && piece[i] <= '9';
      if (!digit) {
        ++i;
        continue;
      }
      // Hands on the text pending since the last digit; directly after a digit start equals i and
      // nothing is pending.
      if (i > start) out(piece.substr(start, i - start));
      size_t end = i + 1;
      if (!individual_) {
        while (end < piece.size() && piece[end] >= '0' && piece[end] <= '9') ++end;
      }
      out(piece.substr(i, end - i));
      start = i = end;
    }
    if (start < piece.size()) out(piece.substr(start));
  }

 private:
  bool individual_;
};

}  // namespace

std::shared_ptr<const WordRules> wordRulesFor(const std::string& pattern) {
  // The values follow the field order of WordRules, so reordering its fields would silently change
  // them. Every call for the same pattern shares one immutable object.
  static const auto llama3 = std::make_shared<const WordRules>(WordRules{true, true, 3, true, true});
  static const auto qwen = std::make_shared<const WordRules>(WordRules{true, true, 1, true, true});
  static const auto gpt2 = std::make_shared<const WordRules>(WordRules{false, false, 0, false, false});
  if (pattern == kLlama3Pattern) return llama3;
  if (pattern == kQwenPattern) return qwen;
  if (pattern == kGpt2Pattern) return gpt2;
  // Not an error: PreTokenizer::add takes null as the sign to compile the pattern with Regex.
  return nullptr;
}

void splitWords(const WordRules& rules, std::string_view text, const WordSink& out) {
  size_t i = 0;
  while (i < text.size()) {
    size_t j = matchAt(rules, text, i);
    // Forces at least one byte of progress, so the loop ends and no word is empty.
    if (j <= i) j = i + 1;
    out(text.substr(i, j - i));
    i = j;
  }
}

PreTokenizer PreTokenizer::fromJson(const nlohmann::json& spec, const JsonPlace& place) {
  PreTokenizer pre;
  // A null spec leaves no steps, and split() then hands over non-empty text as a single word.
  if (!spec.is_null()) pre.add(spec, place);
  return pre;
}

void PreTokenizer::add(const nlohmann::json& spec, const JsonPlace& place) {
  std::string type = requireString(spec, "type", place);
  if (type == "Sequence") {
    const auto& list = requireField(spec, "pretokenizers", place);
    if (!list.is_array()) place.child("pretokenizers").fail("expected a list");
    // Nested sequences flatten into the one steps_ list in reading order.
    for (size_t i = 0; i < list.size(); ++i) add(list[i], place.child("pretokenizers").index(i));
  } else if (type == "Split") {
    JsonPattern pattern = requirePattern(spec, place);
    Behavior behavior = parseBehavior(requireString(spec, "behavior", place), place.child("behavior"));
    bool invert = optionalBool(spec, "invert", place, false);
    std::shared_ptr<const WordRules> rules;
    std::shared_ptr<const Regex> regex;
    std::string literal;
    if (pattern.isRegex) {
      // The hand-written rules are tried first, and a Regex is compiled only when none fit. A
      // literal pattern skips both, even if its text equals one of the known expressions.
      rules = wordRulesFor(pattern.text);
      if (!rules) {
        try {
          regex = std::make_shared<const Regex>(pattern.text);
        } catch (const std::invalid_argument& e) {
          place.child("pattern").fail(e.what());
        }
      }
    } else {
      literal = pattern.text;
    }
    steps_.push_back(std::make_shared<SplitStep>(rules, regex, literal, behavior, invert));
  } else if (type == "ByteLevel") {
    // Set even when no step is added below, because the flag concerns the model and not the
    // splitting.
    byteLevel_ = true;
    bool addPrefixSpace = optionalBool(spec, "add_prefix_space", place, false);
    bool useRegex = optionalBool(spec, "use_regex", place, true);
    // With both options off the step would pass each piece on unchanged, so it is left out.
    if (addPrefixSpace || useRegex) steps_.push_back(std::make_shared<ByteLevelStep>(addPrefixSpace, useRegex));
  } else if (type == "Metaspace") {
    std::string replacement = optionalString(spec, "replacement", place, "\xE2\x96\x81");
    MetaspaceStep::Prepend prepend = MetaspaceStep::Prepend::always;
    // prepend_scheme takes precedence: add_prefix_space is read only when the scheme is absent,
    // and if both are missing the replacement is always prepended.
    if (spec.contains("prepend_scheme")) {
      std::string scheme = requireString(spec, "prepend_scheme", place);
      if (scheme == "always") {
        prepend = MetaspaceStep::Prepend::always;
      } else if (scheme == "first") {
        prepend = MetaspaceStep::Prepend::first;
      } else if (scheme == "never") {
        prepend = MetaspaceStep::Prepend::never;
      } else {
        place.child("prepend_scheme").fail("unsupported value \"" + scheme + "\"");
      }
    } else if (!optionalBool(spec, "add_prefix_space", place, true)) {
      prepend = MetaspaceStep::Prepend::never;
    }
    steps_.push_back(
        std::make_shared<MetaspaceStep>(replacement, prepend, optionalBool(spec, "split", place, true)));
  } else if (type == "Digits") {
    steps_.push_back(std::make_shared<DigitsStep>(optionalBool(spec, "individual_digits", place, false)));
  } else {
    place.child("type").fail("unsupported pre-tokenizer \"" + type + "\"");
  }
}

void PreTokenizer::split(std::string_view text, bool atTextStart, Words& words, const WordSink& out) const {
  // Frees the strings of the previous call, so its words must no longer be in use and text must
  // not view into words.owned.
  words.clear();
  if (steps_.empty()) {
    if (!text.empty()) out(text);
    return;
  }
  // Steps before the last write into the larger of the two lists, the last
  // call's result; the last step hands its words straight on.
  std::swap(words.items, words.scratch);
  words.items.clear();
  words.items.push_back(text);
  WordSink collect = [&](std::string_view w) { words.scratch.push_back(w); };
  // Runs all steps but the last, so not at all for a single step. Within a round items is only
  // read and collect appends only to scratch; the swap then makes the output the next input.
  for (size_t k = 0; k + 1 < steps_.size(); ++k) {
    words.scratch.clear();
    for (auto piece : words.items) steps_[k]->split(piece, atTextStart, collect, words);
    words.items.swap(words.scratch);
  }
  // These words view text or words.owned, so a sink may keep them while both remain untouched.
  for (auto piece : words.items) steps_.back()->split(piece, atTextStart, out, words);
}

}  // namespace lm
