/*
 * Builds a chain of text-rewriting steps from the normalizer JSON and runs strings through it.
 * add() recurses into Sequence entries, so nested lists flatten into one ordered steps_ list in
 * which each step works on the result of the one before. The string-returning normalize() runs the
 * whole chain on a copy, while the view-returning one first asks changes() and copies only from
 * the first step that may alter the text.
 */
#include "Normalizer.h"

#include <stdexcept>

#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>

#include "Regex.h"
#include "TokenizerJson.h"
#include "Utf8.h"

namespace lm {
namespace {

class UnicodeForm : public NormalizerStep {
 public:
  UnicodeForm(const icu::Normalizer2* form, const JsonPlace& place) : form_(form) {
    if (!form_) place.fail("Unicode normalisation data is not available");
  }
  bool changes(std::string_view text) const override {
    bool ascii = true;
    for (char c : text) ascii &= static_cast<unsigned char>(c) < 0x80;
    // Pure ASCII is already in all four Unicode forms, so ICU need not be asked.
    if (ascii) return false;
    UErrorCode status = U_ZERO_ERROR;
    icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
    // The call sets status before U_SUCCESS reads it. An ICU error counts as "may change", because
    // false is a promise that the text stays as it is.
    return !(form_->isNormalizedUTF8(piece, status) && U_SUCCESS(status));
  }
  void apply(std::string& text) const override {
    if (!changes(text)) return;
    UErrorCode status = U_ZERO_ERROR;
    icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
    status = U_ZERO_ERROR;
    form_->normalizeUTF8(0, piece, sink, nullptr, status);
    // The result is built in a separate string because piece views text; on an ICU error text
    // keeps its old content.
    if (U_SUCCESS(status)) text = std::move(out);
  }

 private:
  const icu::Normalizer2* form_;
};

class Prepend : public NormalizerStep {
 public:
  explicit Prepend(std::string prefix) : prefix_(std::move(prefix)) {}
  void apply(std::string& text) const override {
    // Empty text stays empty rather than becoming a lone prefix.
    if (!text.empty()) text.insert(0, prefix_);
  }

 private:
  std::string prefix_;
};

class ReplaceString : public NormalizerStep {
 public:
  ReplaceString(std::string from, std::string to) : from_(std::move(from)), to_(std::move(to)) {}
  void apply(std::string& text) const override {
    if (from_.empty() || text.find(from_) == std::string::npos) return;
    text = utf8::replaceAll(text, from_, to_);
  }

 private:
  std::string from_, to_;
};

class ReplaceRegex : public NormalizerStep {
 public:
  ReplaceRegex(Regex regex, std::string to) : regex_(std::move(regex)), to_(std::move(to)) {}
  void apply(std::string& text) const override { text = regex_.replaceAll(text, to_); }

 private:
  Regex regex_;
  std::string to_;
};

class Lowercase : public NormalizerStep {
 public:
  void apply(std::string& text) const override { text = utf8::toLower(text); }
};

class Strip : public NormalizerStep {
 public:
  Strip(bool left, bool right) : left_(left), right_(right) {}
  void apply(std::string& text) const override {
    // The new string is complete before the assignment replaces text, so a stripped view into text
    // is still valid while it is copied.
    text = std::string(utf8::strip(text, left_, right_, utf8::isWhitespace));
  }

 private:
  bool left_, right_;
};

}  // namespace

Normalizer Normalizer::fromJson(const nlohmann::json& spec, const JsonPlace& place) {
  Normalizer normalizer;
  if (!spec.is_null()) normalizer.add(spec, place);
  return normalizer;
}

void Normalizer::add(const nlohmann::json& spec, const JsonPlace& place) {
  std::string type = requireString(spec, "type", place);
  UErrorCode status = U_ZERO_ERROR;
  if (type == "Sequence") {
    const auto& list = requireField(spec, "normalizers", place);
    if (!list.is_array()) place.child("normalizers").fail("expected a list");
    // Entries are appended in list order, and place grows by field and index so that an error
    // points at the exact entry.
    for (size_t i = 0; i < list.size(); ++i) add(list[i], place.child("normalizers").index(i));
  } else if (type == "NFC") {
    steps_.push_back(std::make_shared<UnicodeForm>(icu::Normalizer2::getNFCInstance(status), place));
  } else if (type == "NFD") {
    steps_.push_back(std::make_shared<UnicodeForm>(icu::Normalizer2::getNFDInstance(status), place));
  } else if (type == "NFKC") {
    steps_.push_back(std::make_shared<UnicodeForm>(icu::Normalizer2::getNFKCInstance(status), place));
  } else if (type == "NFKD") {
    steps_.push_back(std::make_shared<UnicodeForm>(icu::Normalizer2::getNFKDInstance(status), place));
  } else if (type == "Prepend") {
    steps_.push_back(std::make_shared<Prepend>(requireString(spec, "prepend", place)));
  } else if (type == "Replace") {
    JsonPattern pattern = requirePattern(spec, place);
    std::string content = requireString(spec, "content", place);
    if (!pattern.isRegex) {
      steps_.push_back(std::make_shared<ReplaceString>(pattern.text, content));
    } else {
      try {
        steps_.push_back(std::make_shared<ReplaceRegex>(Regex(pattern.text), content));
      } catch (const std::invalid_argument& e) {
        // A pattern the Regex constructor rejects is reported at load time, under the field it
        // came from.
        place.child("pattern").fail(e.what());
      }
    }
  } else if (type == "Lowercase") {
    steps_.push_back(std::make_shared<Lowercase>());
  } else if (type == "Strip") {
    steps_.push_back(std::make_shared<Strip>(optionalBool(spec, "strip_left", place, false),
                                             optionalBool(spec, "strip_right", place, false)));
  } else if (type == "ByteLevel") {
    // Only the flag is set; empty() looks at steps_ alone and stays true if this is the sole
    // entry.
    byteLevel_ = true;
  } else {
    place.child("type").fail("unsupported normalizer \"" + type + "\"");
  }
}

std::string Normalizer::normalize(std::string_view text) const {
  std::string out(text);
  for (const auto& step : steps_) step->apply(out);
  return out;
}

std::string_view Normalizer::normalize(std::string_view text, std::string& buffer) const {
  // Testing the original text is valid only up to the first step that may change it, as later
  // steps see other input. With NFC then Lowercase and "abc", NFC answers false and Lowercase
  // keeps the default true, so first is 1 and only Lowercase runs.
  size_t first = 0;
  while (first < steps_.size() && !steps_[first]->changes(text)) ++first;
  // The result views the caller's text here and buffer below, so both must outlive it.
  if (first == steps_.size()) return text;
  buffer.assign(text);
  for (size_t i = first; i < steps_.size(); ++i) steps_[i]->apply(buffer);
  return buffer;
}

}  // namespace lm
