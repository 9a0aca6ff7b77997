#pragma once
// Cancellation of one kind of activity. Every start takes a token of its own,
// so a Stop reaches the activities of its kind that are queued or running,
// and never one that starts after it or one of another kind.
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace engine {

class CancelToken {
 public:
  bool cancelled() const { return cancelled_.load(); }
  void cancel() { cancelled_.store(true); }

 private:
  std::atomic<bool> cancelled_{false};
};

class CancelGroup {
 public:
  std::shared_ptr<CancelToken> begin() {
    auto token = std::make_shared<CancelToken>();
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(live_, [](const std::weak_ptr<CancelToken>& t) { return t.expired(); });
    live_.push_back(token);
    return token;
  }
  void cancelAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& weak : live_)
      if (auto token = weak.lock()) token->cancel();
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<CancelToken>> live_;
};

}  // namespace engine
