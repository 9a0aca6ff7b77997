#pragma once
// The "normalizer" of tokenizer.json: applied to every stretch of text
// between added tokens before it is split into words.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "TokenizerJson.h"

namespace lm {

class NormalizerStep {
 public:
  virtual ~NormalizerStep() = default;
  virtual void apply(std::string& text) const = 0;
  // False when the step surely leaves `text` as it is.
  virtual bool changes(std::string_view text) const { return true; }
};

class Normalizer {
 public:
  // `place` names the file and field for error messages.
  static Normalizer fromJson(const nlohmann::json& spec, const JsonPlace& place);
  bool empty() const { return steps_.empty(); }
  std::string normalize(std::string_view text) const;
  // The normalized text: `text` itself when no step changes it, else the
  // result written into `buffer`.
  std::string_view normalize(std::string_view text, std::string& buffer) const;
  // A ByteLevel normalizer: the model then works on bytes.
  bool byteLevel() const { return byteLevel_; }

 private:
  void add(const nlohmann::json& spec, const JsonPlace& place);
  std::vector<std::shared_ptr<const NormalizerStep>> steps_;
  bool byteLevel_ = false;
};

}  // namespace lm
