#include "inference/GrammarConstrainedProcessor.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "assistant/JsonFields.h"
#include "base/Utf8.h"

namespace inference {

namespace {

constexpr int64_t kDefaultMaxLen = 64;
// A number may not run on for ever: a model that keeps choosing digits would
// otherwise never reach the closing brace within its token limit.
constexpr int32_t kMaxNumberBytes = 32;
// An integer stays within the signed 64-bit range, where JSON readers keep it
// an integer; that bounds it to 20 characters.
constexpr uint64_t kMaxPositiveInteger = 9223372036854775807ULL;
constexpr uint64_t kMaxNegativeMagnitude = 9223372036854775808ULL;

// The JSON number grammar, -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, with
// at most two exponent digits: readers refuse a number beyond the range of a
// double (1e400), and with the length limit below two digits stay within it.
enum NumberState : uint8_t {
  start, minus, zero, whole, point, fraction, exponent, exponentSign, exponentDigit, exponentDigits
};

bool accepting(uint8_t state) {
  return state == zero || state == whole || state == fraction || state == exponentDigit || state == exponentDigits;
}

// Bytes still needed before the number may end.
int32_t bytesToAccept(uint8_t state) { return accepting(state) ? 0 : 1; }

bool isDigit(uint8_t b) { return b >= '0' && b <= '9'; }

// The next state, or nothing when the byte does not continue the number.
std::optional<uint8_t> numberTransition(uint8_t state, uint8_t b, bool integer) {
  const bool digit = isDigit(b);
  const bool exp = !integer && (b == 'e' || b == 'E');
  switch (state) {
    case start:
      if (b == '-') return minus;
      [[fallthrough]];
    case minus:
      if (b == '0') return zero;
      if (digit) return whole;
      return std::nullopt;
    case zero:
      if (b == '.' && !integer) return point;
      if (exp) return exponent;
      return std::nullopt;
    case whole:
      if (digit) return whole;
      if (b == '.' && !integer) return point;
      if (exp) return exponent;
      return std::nullopt;
    case point:
      if (digit) return fraction;
      return std::nullopt;
    case fraction:
      if (digit) return fraction;
      if (exp) return exponent;
      return std::nullopt;
    case exponent:
      if (b == '+' || b == '-') return exponentSign;
      [[fallthrough]];
    case exponentSign:
      if (digit) return exponentDigit;
      return std::nullopt;
    case exponentDigit:
      if (digit) return exponentDigits;
      return std::nullopt;
    case exponentDigits:
      return std::nullopt;
  }
  return std::nullopt;
}

bool isHexDigit(uint8_t b) { return isDigit(b) || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F'); }

// Printable ASCII that a string takes as it is: the bytes the mask can accept
// for whole subtrees of tokens at once.
bool isPlainContent(uint8_t b) { return b >= 0x20 && b < 0x7F && b != '"' && b != '\\'; }

// A text as a JSON string, quotes included; throws for text that is not UTF-8.
std::string quoted(const std::string& text, const char* what) {
  if (!base::isValidUtf8(text)) throw GrammarError::malformedSchema(std::string(what) + " is not UTF-8");
  return nlohmann::json(text).dump();
}

// Narrows the candidates [low, high) of a sorted list that share their first
// `offset` bytes to those whose next byte is `b`.
bool narrow(const std::vector<std::string>& values, Walk& walk, uint8_t b) {
  int32_t low = walk.choiceHigh, high = walk.choiceLow;
  for (int32_t i = walk.choiceLow; i < walk.choiceHigh; ++i) {
    const std::string& v = values[static_cast<size_t>(i)];
    if (v.size() > static_cast<size_t>(walk.offset) && static_cast<uint8_t>(v[static_cast<size_t>(walk.offset)]) == b) {
      low = std::min(low, i);
      high = i + 1;
    }
  }
  if (low >= high) return false;
  walk.choiceLow = low;
  walk.choiceHigh = high;
  ++walk.offset;
  return true;
}

const std::vector<std::string>& booleanWords() {
  static const std::vector<std::string> words = {"false", "true"};
  return words;
}

}  // namespace

// ---------------------------------------------------------------- errors

GrammarError::GrammarError(Case kind, std::string payload, const std::string& message)
    : std::runtime_error(message), kind(kind), payload(std::move(payload)) {}

GrammarError GrammarError::malformedSchema(const std::string& text) {
  return GrammarError(Case::malformedSchema, text, "Output schema could not be read: " + text);
}

GrammarError GrammarError::noLegalToken(const std::string& text) {
  return GrammarError(Case::noLegalToken, text,
                      "Constrained decoding stalled at " + text + ": no token could continue the output");
}

// ---------------------------------------------------------------- schema

GrammarSchema GrammarSchema::parse(std::string_view text) {
  if (!base::isValidUtf8(text)) throw GrammarError::malformedSchema("schema is not UTF-8");
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    throw assistant::DecodingError(std::string("the schema is not JSON: ") + e.what());
  }
  assistant::JsonFields top(value);
  GrammarSchema schema;
  schema.type = top.text("type");
  const std::vector<assistant::JsonFields> fields = top.objects("fields");
  for (size_t i = 0; i < fields.size(); ++i) {
    const assistant::JsonFields& f = fields[i];
    Field field;
    field.name = f.text("name");
    assistant::JsonFields s = f.object("schema");
    field.schema.type = s.text("type");
    field.schema.values = s.optionalTexts("values");
    // The reader above has checked the shape down to here.
    const nlohmann::json& raw = value["fields"][i]["schema"];
    if (auto found = raw.find("max_len"); found != raw.end() && !found->is_null()) {
      if (!found->is_number_integer())
        throw assistant::DecodingError("\"" + s.pathOf("max_len") + "\" must be a whole number");
      field.schema.maxLen = found->is_number_unsigned() && found->get<uint64_t>() > uint64_t(INT64_MAX)
                                ? INT64_MAX
                                : found->get<int64_t>();
    }
    schema.fields.push_back(std::move(field));
  }
  return schema;
}

// ---------------------------------------------------------------- vocabulary

VocabularyTable::VocabularyTable(size_t count, const TokenBytes& bytesOf) : bytes_(count) {
  std::vector<int32_t> ids;
  for (size_t id = 0; id < count; ++id) {
    std::optional<std::string> b = bytesOf(static_cast<int32_t>(id));
    if (!b || b->empty()) continue;
    bytes_[id] = std::move(*b);
    ids.push_back(static_cast<int32_t>(id));
  }
  // Sorted by bytes, the tokens under any trie node are one run of the list.
  std::stable_sort(ids.begin(), ids.end(), [&](int32_t a, int32_t b) { return bytes_[a] < bytes_[b]; });
  order_ = ids;
  nodes_.emplace_back();
  build(ids, 0, ids.size(), 0, 0);
}

uint32_t VocabularyTable::build(std::vector<int32_t>& ids, size_t lo, size_t hi, size_t depth, uint32_t node) {
  // [lo, hi) share their first `depth` bytes; those of exactly that length come first.
  size_t mid = lo;
  while (mid < hi && bytes_[ids[mid]].size() == depth) ++mid;
  nodes_[node].tokenBegin = static_cast<uint32_t>(lo);
  nodes_[node].tokenEnd = static_cast<uint32_t>(mid);
  nodes_[node].subtreeEnd = static_cast<uint32_t>(hi);
  // Children, one per distinct next byte, laid out next to each other.
  std::vector<std::pair<size_t, size_t>> groups;
  for (size_t i = mid; i < hi;) {
    const char b = bytes_[ids[i]][depth];
    size_t j = i;
    while (j < hi && bytes_[ids[j]][depth] == b) ++j;
    groups.emplace_back(i, j);
    i = j;
  }
  const uint32_t first = static_cast<uint32_t>(nodes_.size());
  nodes_[node].firstChild = first;
  nodes_[node].childCount = static_cast<uint32_t>(groups.size());
  nodes_.resize(nodes_.size() + groups.size());
  int32_t plain = 0;
  for (size_t g = 0; g < groups.size(); ++g) {
    const uint32_t child = first + static_cast<uint32_t>(g);
    const uint8_t b = static_cast<uint8_t>(bytes_[ids[groups[g].first]][depth]);
    nodes_[child].byte = b;
    int32_t below = static_cast<int32_t>(build(ids, groups[g].first, groups[g].second, depth + 1, child));
    if (plain >= 0) plain = (isPlainContent(b) && below >= 0) ? std::max(plain, below + 1) : -1;
  }
  nodes_[node].plainDepth = plain;
  return static_cast<uint32_t>(plain < 0 ? -1 : plain);
}

// ---------------------------------------------------------------- processor

GrammarConstrainedProcessor::GrammarConstrainedProcessor(const GrammarSchema& schema,
                                                         std::optional<size_t> vocabularySize,
                                                         VocabularyTable::TokenBytes tokenBytes)
    : tokenBytes_(std::move(tokenBytes)), steps_(compile(schema)) {
  if (vocabularySize) vocabulary(*vocabularySize);
}

GrammarConstrainedProcessor::GrammarConstrainedProcessor(const GrammarSchema& schema,
                                                         std::shared_ptr<const VocabularyTable> table)
    : vocabTable_(std::move(table)), steps_(compile(schema)) {}

std::vector<GrammarStep> GrammarConstrainedProcessor::compile(const GrammarSchema& schema) {
  auto literal = [](std::string bytes) {
    GrammarStep step;
    step.bytes = std::move(bytes);
    return step;
  };
  std::vector<GrammarStep> steps{literal("{")};
  if (schema.fields.empty()) {
    steps.push_back(literal("}"));
    return steps;
  }
  for (size_t i = 0; i < schema.fields.size(); ++i) {
    const GrammarSchema::Field& field = schema.fields[i];
    steps.push_back(literal(quoted(field.name, "a field name") + ":"));
    GrammarStep value;
    const std::string& type = field.schema.type;
    if (type == "enum") {
      value.kind = GrammarStep::Kind::choice;
      for (const std::string& v : field.schema.values.value_or(std::vector<std::string>{})) {
        std::string q = quoted(v, "an enum value");
        value.choices.push_back(q.substr(1, q.size() - 2));
      }
      std::sort(value.choices.begin(), value.choices.end());
      value.choices.erase(std::unique(value.choices.begin(), value.choices.end()), value.choices.end());
    } else if (type == "number" || type == "integer") {
      value.kind = GrammarStep::Kind::number;
      value.integer = type == "integer";
    } else if (type == "bool") {
      value.kind = GrammarStep::Kind::boolean;
    } else {
      value.kind = GrammarStep::Kind::string;
      value.maxBytes = std::max<int64_t>(0, field.schema.maxLen.value_or(kDefaultMaxLen));
    }
    steps.push_back(std::move(value));
    steps.push_back(literal(i + 1 < schema.fields.size() ? "," : "}"));
  }
  return steps;
}

void GrammarConstrainedProcessor::advance(Walk& walk) const {
  const int32_t next = walk.stepIndex + 1;
  walk = Walk{};
  walk.stepIndex = next;
  walk.finished = static_cast<size_t>(next) >= steps_.size();
}

bool GrammarConstrainedProcessor::consume(uint8_t b, Walk& walk) const {
  if (walk.finished || static_cast<size_t>(walk.stepIndex) >= steps_.size()) return false;
  const GrammarStep& step = steps_[static_cast<size_t>(walk.stepIndex)];
  switch (step.kind) {
    case GrammarStep::Kind::literal:
      if (static_cast<size_t>(walk.offset) >= step.bytes.size() ||
          static_cast<uint8_t>(step.bytes[static_cast<size_t>(walk.offset)]) != b)
        return false;
      if (static_cast<size_t>(++walk.offset) == step.bytes.size()) advance(walk);
      return true;

    case GrammarStep::Kind::string: {
      if (!walk.valueOpen) {
        if (b != '"') return false;
        walk.valueOpen = true;
        return true;
      }
      const int64_t used = walk.offset;
      if (walk.lowSurrogate > 0) {
        // After a high surrogate only its low half may follow: \uDC00-\uDFFF.
        const uint8_t due = walk.lowSurrogate;
        const bool fits = due == 4   ? b == '\\'
                          : due == 3 ? b == 'u'
                          : due == 2 ? (b == 'd' || b == 'D')
                                     : ((b >= 'c' && b <= 'f') || (b >= 'C' && b <= 'F'));
        if (!fits) return false;
        if (--walk.lowSurrogate == 0) walk.escape = 3;  // two hex digits to go
        ++walk.offset;
        return true;
      }
      if (walk.escape == 1) {
        if (b == 'u') {
          // Four hex digits follow: room for all of them or no \u at all.
          if (used + 5 > step.maxBytes) return false;
          walk.escape = 5;
        } else if (b == '"' || b == '\\' || b == '/' || b == 'b' || b == 'f' || b == 'n' || b == 'r' || b == 't') {
          walk.escape = 0;
        } else {
          return false;
        }
        ++walk.offset;
        return true;
      }
      if (walk.escape > 1) {
        if (!isHexDigit(b)) return false;
        // A surrogate is legal only as a pair, a high one (\uD800-\uDBFF)
        // followed at once by a low one: JSON readers refuse a lone half.
        if (walk.escape == 5) {
          walk.surrogateGuard = b == 'd' || b == 'D';
        } else if (walk.escape == 4 && walk.surrogateGuard) {
          walk.surrogateGuard = false;
          if ((b >= 'c' && b <= 'f') || (b >= 'C' && b <= 'F')) return false;
          if (b == '8' || b == '9' || (b >= 'a' && b <= 'b') || (b >= 'A' && b <= 'B')) {
            // This digit, two more and the six bytes of the low half must fit.
            if (used + 9 > step.maxBytes) return false;
            walk.highSurrogate = true;
          }
        }
        --walk.escape;
        if (walk.escape == 1) {
          walk.escape = 0;
          if (walk.highSurrogate) {
            walk.highSurrogate = false;
            walk.lowSurrogate = 4;
          }
        }
        ++walk.offset;
        return true;
      }
      if (walk.utf8Pending > 0) {
        if (b < walk.utf8Low || b > walk.utf8High) return false;
        --walk.utf8Pending;
        walk.utf8Low = 0x80;
        walk.utf8High = 0xBF;
        ++walk.offset;
        return true;
      }
      if (b == '"') {
        advance(walk);
        return true;
      }
      if (b == '\\') {
        if (used + 2 > step.maxBytes) return false;
        walk.escape = 1;
        ++walk.offset;
        return true;
      }
      if (b < 0x20) return false;
      int need = 0;  // continuation bytes of a multi-byte character
      if (b >= 0x80) {
        if (b >= 0xC2 && b <= 0xDF) need = 1;
        else if (b >= 0xE0 && b <= 0xEF) need = 2;
        else if (b >= 0xF0 && b <= 0xF4) need = 3;
        else return false;
      }
      // The whole character must fit, or the string could never be closed.
      if (used + 1 + need > step.maxBytes) return false;
      walk.utf8Pending = static_cast<uint8_t>(need);
      walk.utf8Low = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;
      walk.utf8High = b == 0xED ? 0x9F : b == 0xF4 ? 0x8F : 0xBF;
      ++walk.offset;
      return true;
    }

    case GrammarStep::Kind::choice:
      if (!walk.valueOpen) {
        if (b != '"') return false;
        walk.valueOpen = true;
        walk.choiceLow = 0;
        walk.choiceHigh = static_cast<int32_t>(step.choices.size());
        return true;
      }
      // Escaped forms hold a quote only after a backslash, so a quote that
      // some candidate ends at closes the value.
      if (b == '"' && walk.choiceLow < walk.choiceHigh &&
          step.choices[static_cast<size_t>(walk.choiceLow)].size() == static_cast<size_t>(walk.offset)) {
        advance(walk);
        return true;
      }
      return narrow(step.choices, walk, b);

    case GrammarStep::Kind::number: {
      // A byte is taken only while the number can still be completed within its length.
      auto next = numberTransition(walk.numberState, b, step.integer);
      if (next && step.integer) {
        // A digit is taken only while the integer stays within its range.
        if (b == '-') walk.negativeInteger = true;
        if (isDigit(b)) {
          const uint64_t limit = walk.negativeInteger ? kMaxNegativeMagnitude : kMaxPositiveInteger;
          const uint64_t digit = b - '0';
          if (walk.integerMagnitude > (limit - digit) / 10) next.reset();
          else walk.integerMagnitude = walk.integerMagnitude * 10 + digit;
        }
        if (next) {
          walk.numberState = *next;
          ++walk.offset;
          return true;
        }
      } else if (next && walk.offset + 1 + bytesToAccept(*next) <= kMaxNumberBytes) {
        walk.numberState = *next;
        ++walk.offset;
        return true;
      }
      // Any other byte ends the number, if the number is complete, and belongs to what follows.
      if (!accepting(walk.numberState)) return false;
      advance(walk);
      return consume(b, walk);
    }

    case GrammarStep::Kind::boolean: {
      if (!walk.valueOpen) {
        walk.valueOpen = true;
        walk.choiceLow = 0;
        walk.choiceHigh = static_cast<int32_t>(booleanWords().size());
      }
      const auto& words = booleanWords();
      if (!narrow(words, walk, b)) return false;
      if (words[static_cast<size_t>(walk.choiceLow)].size() == static_cast<size_t>(walk.offset)) advance(walk);
      return true;
    }
  }
  return false;
}

const VocabularyTable* GrammarConstrainedProcessor::vocabulary(size_t size) {
  if (vocabTable_ && (vocabTable_->count() == size || !tokenBytes_)) return vocabTable_.get();
  if (!tokenBytes_) return nullptr;
  vocabTable_ = std::make_shared<VocabularyTable>(size, tokenBytes_);
  return vocabTable_.get();
}

void GrammarConstrainedProcessor::visit(const VocabularyTable& table, const VocabularyTable::Node& node,
                                        const Walk& walk, std::vector<uint8_t>& allowed, bool& any) const {
  const auto& order = table.order();
  auto mark = [&](uint32_t begin, uint32_t end) {
    for (uint32_t i = begin; i < end; ++i) allowed[static_cast<size_t>(order[i])] = 1;
    any = any || begin < end;
  };
  mark(node.tokenBegin, node.tokenEnd);
  if (node.childCount == 0) return;
  // Inside a string with room for the longest token below, a subtree of plain
  // bytes is legal as a whole: no need to walk it.
  if (node.plainDepth >= 0 && !walk.finished) {
    const GrammarStep& step = steps_[static_cast<size_t>(walk.stepIndex)];
    if (step.kind == GrammarStep::Kind::string && walk.valueOpen && walk.escape == 0 && walk.utf8Pending == 0 &&
        walk.lowSurrogate == 0 && walk.offset + node.plainDepth <= step.maxBytes) {
      mark(node.tokenEnd, node.subtreeEnd);
      return;
    }
  }
  const auto& nodes = table.nodes();
  for (uint32_t c = node.firstChild; c < node.firstChild + node.childCount; ++c) {
    Walk next = walk;
    if (consume(nodes[c].byte, next)) visit(table, nodes[c], next, allowed, any);
  }
}

bool GrammarConstrainedProcessor::markLegal(const VocabularyTable& table, std::vector<uint8_t>& allowed) const {
  allowed.assign(table.count(), 0);
  bool any = false;
  if (!walk_.finished && !table.nodes().empty()) visit(table, table.nodes()[0], walk_, allowed, any);
  return any;
}

void GrammarConstrainedProcessor::process(std::span<float> logits) {
  if (walk_.finished) return;
  const VocabularyTable* table = vocabulary(logits.size());
  if (!table || !markLegal(*table, allowed_)) {
    ++stalls_;
    return;
  }
  constexpr float minusInfinity = -std::numeric_limits<float>::infinity();
  const size_t known = std::min(logits.size(), allowed_.size());
  for (size_t i = 0; i < known; ++i)
    if (!allowed_[i]) logits[i] = minusInfinity;
  for (size_t i = known; i < logits.size(); ++i) logits[i] = minusInfinity;
}

void GrammarConstrainedProcessor::accept(int32_t tokenID) {
  if (walk_.finished || !vocabTable_ || tokenID < 0 || static_cast<size_t>(tokenID) >= vocabTable_->count()) return;
  std::string_view bytes = vocabTable_->bytes(tokenID);
  Walk next = walk_;
  for (char c : bytes) {
    if (!consume(static_cast<uint8_t>(c), next)) {
      ++rejectedSamples_;
      return;
    }
  }
  walk_ = next;
  emitted_.append(bytes);
}

std::vector<int32_t> GrammarConstrainedProcessor::legalTokenIDs() const {
  if (walk_.finished || !vocabTable_) return {};
  std::vector<uint8_t> allowed;
  markLegal(*vocabTable_, allowed);
  std::vector<int32_t> ids;
  for (size_t i = 0; i < allowed.size(); ++i)
    if (allowed[i]) ids.push_back(static_cast<int32_t>(i));
  return ids;
}

std::string GrammarConstrainedProcessor::emittedText() const {
  std::string text;
  for (size_t i = 0; i < emitted_.size();) {
    size_t n = base::utf8SequenceLength(emitted_, i);
    if (n == 0) {
      text += "\xEF\xBF\xBD";
      i += 1;
    } else {
      text.append(emitted_, i, n);
      i += n;
    }
  }
  return text;
}

}  // namespace inference
