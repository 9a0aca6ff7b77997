#pragma once
// The trainer's error: five cases, each carrying the exact text the user sees.
#include <stdexcept>
#include <string>

namespace training {

class NativeTrainerError : public std::runtime_error {
 public:
  enum class Case { usage, invalidConfiguration, invalidDataset, unsupportedModel, checkpoint };

  static NativeTrainerError usage(const std::string& text) { return {Case::usage, text}; }
  static NativeTrainerError invalidConfiguration(const std::string& text) {
    return {Case::invalidConfiguration, text};
  }
  static NativeTrainerError invalidDataset(const std::string& text) { return {Case::invalidDataset, text}; }
  static NativeTrainerError unsupportedModel(const std::string& text) {
    return {Case::unsupportedModel, text};
  }
  static NativeTrainerError checkpoint(const std::string& text) { return {Case::checkpoint, text}; }

  Case errorCase() const { return case_; }
  // The user-facing message: the case's text, nothing added.
  std::string message() const { return what(); }

 private:
  NativeTrainerError(Case c, const std::string& text) : std::runtime_error(text), case_(c) {}
  Case case_;
};

// A configuration, request or report file whose JSON does not have the
// expected shape; the message names the key and what was wrong with it.
struct JsonDecodingError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace training
