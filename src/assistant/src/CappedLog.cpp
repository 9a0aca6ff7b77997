#include "assistant/CappedLog.h"

#include "assistant/Host.h"

namespace assistant {

CappedLog::CappedLog(std::string tag, size_t first, size_t last, Wording wording)
    : tag_(std::move(tag)), first_(first), last_(last), wording_(std::move(wording)) {}

void CappedLog::add(std::string line, size_t bytes) {
  if (logged_ < first_) {
    appLog(tag_, line);
    ++logged_;
    return;
  }
  kept_.emplace_back(std::move(line), bytes);
  if (kept_.size() > last_) {
    // Said once, when a line is first left out: not before, since the
    // stream may end with nothing more than the lines still kept.
    if (leftOutLines_++ == 0) appLog(tag_, wording_.leftOutFromNowOn);
    leftOutBytes_ += kept_.front().second;
    kept_.pop_front();
  }
}

void CappedLog::end() {
  if (leftOutLines_ > 0) appLog(tag_, wording_.leftOut(leftOutLines_, leftOutBytes_));
  for (const auto& kept : kept_) appLog(tag_, kept.first);
  logged_ = 0;
  kept_.clear();
  leftOutLines_ = leftOutBytes_ = 0;
}

}  // namespace assistant
