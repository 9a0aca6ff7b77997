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
};

class Normalizer {
 public:
  // `place` names the file and field for error messages.
  static Normalizer fromJson(const nlohmann::json& spec, const JsonPlace& place);
  bool empty() const { return steps_.empty(); }
  std::string normalize(std::string_view text) const;
  // A ByteLevel normalizer: the model then works on bytes.
  bool byteLevel() const { return byteLevel_; }

 private:
  void add(const nlohmann::json& spec, const JsonPlace& place);
  std::vector<std::shared_ptr<const NormalizerStep>> steps_;
  bool byteLevel_ = false;
};

}  // namespace lm
