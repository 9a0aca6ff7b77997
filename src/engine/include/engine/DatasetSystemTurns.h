#pragma once
// The system turns a training file's rows carry. Inference can send only one
// system turn, and the model must only ever be asked under one it was trained
// with: `assertSendable` is the check made before every inference.
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

struct DatasetSystemTurns {
  std::vector<std::string> prompts;  // distinct non-empty turns, in order of first appearance
  int rowsWithSystem = 0;
  int rowsTotal = 0;  // readable rows
  bool operator==(const DatasetSystemTurns&) const = default;

  class Failure : public std::exception {
   public:
    enum class Kind { unreadable, mixedPresence, notInTrainingRows };
    static Failure unreadable(std::string path);
    static Failure mixedPresence(int with, int without);
    static Failure notInTrainingRows(std::string sent, std::vector<std::string> known);

    Kind kind() const { return kind_; }
    const std::string& path() const { return path_; }
    int with() const { return with_; }
    int without() const { return without_; }
    const std::string& sent() const { return sent_; }
    const std::vector<std::string>& known() const { return known_; }
    // The user-facing sentence.
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }
    bool operator==(const Failure& other) const;

   private:
    explicit Failure(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::string path_;
    int with_ = 0, without_ = 0;
    std::string sent_;
    std::vector<std::string> known_;
    std::string description_;
  };

  // Reads the rows of a chat-format file; throws Failure (unreadable, or
  // mixedPresence when only some rows carry a system turn). Lines that are not
  // rows are ignored and not counted.
  static DatasetSystemTurns read(const std::filesystem::path& dataset);

  // Passes when `turn` is one of `prompts`, or is empty and there are none;
  // otherwise throws Failure::notInTrainingRows.
  void assertSendable(std::string_view turn) const;
};

}  // namespace engine
