#pragma once
// Lines of one kind that a server can make the link write without end (a
// line of its error output, a refusal of what it sent), kept to a bounded few
// in the application log: the first ones as they come, a note once a line is
// left out, and when the stream ends the last ones after a count of what was
// left out. So the log grows by a few kilobytes a stream, however much
// the server writes.
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <utility>

namespace assistant {

class CappedLog {
 public:
  struct Wording {
    // Logged once, when the first line is left out.
    std::string leftOutFromNowOn;
    // Logged at the end, before the last lines, when any were left out:
    // the count of the lines and of their bytes.
    std::function<std::string(size_t lines, size_t bytes)> leftOut;
  };
  CappedLog(std::string tag, size_t first, size_t last, Wording wording);

  // `bytes`: how much the server wrote for the line, which may be more than
  // the line kept.
  void add(std::string line, size_t bytes);
  // Writes the count and the last lines, and starts afresh.
  void end();

 private:
  std::string tag_;
  size_t first_, last_;
  Wording wording_;
  size_t logged_ = 0;
  std::deque<std::pair<std::string, size_t>> kept_;
  size_t leftOutLines_ = 0;
  size_t leftOutBytes_ = 0;
};

}  // namespace assistant
