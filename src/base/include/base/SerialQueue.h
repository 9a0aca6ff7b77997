#pragma once
// One worker thread running tasks in arrival order.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace base {

class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();  // runs what is queued, then joins
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void async(std::function<void()> task);
  // Runs `task` on the queue and waits for it (never call from the queue itself).
  void sync(const std::function<void()>& task);
  const std::string& label() const { return label_; }
  bool isCurrent() const { return std::this_thread::get_id() == worker_.get_id(); }

 private:
  void run();
  std::string label_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace base
