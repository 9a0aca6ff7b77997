#pragma once
// Holds a generation to exactly one compact JSON object of a simple record
// schema: a logits hook that, before every sampling step, leaves only the
// tokens whose bytes can continue a valid output, and follows the sampled
// tokens byte by byte.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lm/Model.h"
#include "lm/Tokenizer.h"

namespace inference {

struct GrammarError : std::runtime_error {
  enum class Case { malformedSchema, noLegalToken };
  Case kind;
  std::string payload;
  // "Output schema could not be read: <text>"
  static GrammarError malformedSchema(const std::string& text);
  // "Constrained decoding stalled at <text>: no token could continue the output"
  static GrammarError noLegalToken(const std::string& text);

 private:
  GrammarError(Case kind, std::string payload, const std::string& message);
};

struct GrammarSchema {
  struct ValueSchema {
    std::string type;  // "enum", "number", "integer", "bool"; anything else is a string
    std::optional<int64_t> maxLen;  // content bytes of a string; 64 when absent
    std::optional<std::vector<std::string>> values;  // the choices of an "enum"
  };
  struct Field {
    std::string name;
    ValueSchema schema;
  };
  std::string type;
  std::vector<Field> fields;  // in output order

  // {"type", "fields": [{"name", "schema": {"type", "values"?, "max_len"?}}]};
  // other keys are ignored. Text that is not UTF-8 fails with malformedSchema;
  // text that is not such JSON fails with assistant::DecodingError naming the
  // member.
  static GrammarSchema parse(std::string_view text);
};

// One compiled piece of the output.
struct GrammarStep {
  enum class Kind { literal, string, choice, number, boolean };
  Kind kind = Kind::literal;
  std::string bytes;                 // literal: exactly these bytes
  int64_t maxBytes = 0;              // string: content bytes, escapes counted in full
  std::vector<std::string> choices;  // choice: the allowed contents in their escaped JSON form, sorted
  bool integer = false;              // number: no fraction and no exponent
  bool operator==(const GrammarStep&) const = default;
};

// The position in the steps. Small and copied freely: testing a token runs
// its bytes on a copy.
struct Walk {
  int32_t stepIndex = 0;
  int32_t offset = 0;  // bytes of the current literal or value so far
  bool valueOpen = false;
  bool finished = false;
  uint8_t escape = 0;          // string: 1 after a backslash, 2-5: hex digits of \u still due, plus one
  bool surrogateGuard = false;  // the \u escape began with d: it may be a surrogate
  bool highSurrogate = false;   // the \u escape is a high surrogate (\uD800-\uDBFF)
  uint8_t lowSurrogate = 0;     // bytes of the "\uDC".."\uDF" that must follow a high surrogate, still due
  uint8_t utf8Pending = 0;     // continuation bytes of a character still due
  uint8_t utf8Low = 0x80, utf8High = 0xBF;  // range of the next continuation byte
  uint8_t numberState = 0;
  uint64_t integerMagnitude = 0;  // integer: the digits so far, as a number
  bool negativeInteger = false;
  int32_t choiceLow = 0, choiceHigh = 0;  // the choices that begin with the value so far
};

// The bytes every token id contributes to the output, and a trie of them so a
// mask can be found by walking shared prefixes once.
class VocabularyTable {
 public:
  // The raw bytes of a token, or nothing for a token that can never be part of
  // the output (special and unknown tokens).
  using TokenBytes = std::function<std::optional<std::string>(int32_t id)>;

  VocabularyTable(size_t count, const TokenBytes& bytesOf);
  // The tokenizer's raw token bytes; special tokens and the ids without a token give nothing.
  static TokenBytes bytesOf(std::shared_ptr<const lm::Tokenizer> tokenizer);

  size_t count() const { return bytes_.size(); }
  // Empty for ids that are never legal.
  std::string_view bytes(int32_t id) const { return bytes_[static_cast<size_t>(id)]; }

  struct Node {
    uint32_t firstChild = 0, childCount = 0;  // children are contiguous, in byte order
    uint8_t byte = 0;
    // Longest token below this node, in bytes past it, when every byte below
    // is plain string content (printable ASCII other than quote and
    // backslash); -1 otherwise.
    int32_t plainDepth = 0;
    uint32_t tokenBegin = 0, tokenEnd = 0;  // in order(): tokens ending exactly here
    uint32_t subtreeEnd = 0;                // [tokenBegin, subtreeEnd): this node and everything below
  };
  const std::vector<Node>& nodes() const { return nodes_; }
  const std::vector<int32_t>& order() const { return order_; }

 private:
  uint32_t build(std::vector<int32_t>& ids, size_t lo, size_t hi, size_t depth, uint32_t node);
  std::vector<std::string> bytes_;
  std::vector<Node> nodes_;
  std::vector<int32_t> order_;
};

class GrammarConstrainedProcessor : public lm::LogitProcessor {
 public:
  // Builds the vocabulary table of `vocabularySize` ids at once when given,
  // otherwise at the first step, sized to the logits.
  GrammarConstrainedProcessor(const GrammarSchema& schema, std::optional<size_t> vocabularySize,
                              VocabularyTable::TokenBytes tokenBytes);
  // Shares a table built once for a tokenizer; ids past its end are never legal.
  GrammarConstrainedProcessor(const GrammarSchema& schema, std::shared_ptr<const VocabularyTable> table);

  // The logits hook of the language-model library.
  void prompt(std::span<const int32_t> tokens) override {}
  void process(std::span<float> logits) override;
  void didSample(int32_t token) override { accept(token); }

  void accept(int32_t tokenID);
  std::vector<int32_t> legalTokenIDs() const;

  std::string emittedText() const;  // invalid UTF-8 shows as U+FFFD
  bool isComplete() const { return walk_.finished; }
  int64_t stalls() const { return stalls_; }
  int64_t rejectedSamples() const { return rejectedSamples_; }
  const std::vector<GrammarStep>& steps() const { return steps_; }
  const Walk& walk() const { return walk_; }

  // The steps of one compact object with the fields in order and no white
  // space; names and enum values are written as JSON strings. Throws
  // malformedSchema for a name or value that is not UTF-8.
  static std::vector<GrammarStep> compile(const GrammarSchema& schema);
  // Whether `byte` continues the output from `walk`, which it moves on.
  bool consume(uint8_t byte, Walk& walk) const;

 private:
  const VocabularyTable* vocabulary(size_t size);
  // Sets allowed[id] for every id legal from the current walk; false when none is.
  bool markLegal(const VocabularyTable& table, std::vector<uint8_t>& allowed) const;
  void visit(const VocabularyTable& table, const VocabularyTable::Node& node, const Walk& walk,
             std::vector<uint8_t>& allowed, bool& any) const;
  void advance(Walk& walk) const;

  VocabularyTable::TokenBytes tokenBytes_;
  std::shared_ptr<const VocabularyTable> vocabTable_;
  std::vector<GrammarStep> steps_;
  Walk walk_;
  int64_t stalls_ = 0;
  int64_t rejectedSamples_ = 0;
  std::string emitted_;
  std::vector<uint8_t> allowed_;  // scratch of process()
};

}  // namespace inference
