/*
 * Runs tasks one at a time, in queued order, on one worker thread. async adds a task and wakes the
 * worker; sync goes through async and waits. Destruction finishes the queued tasks before joining.
 */
#include "base/SerialQueue.h"

#include <future>

namespace base {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), worker_([this] { run(); }) {}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void SerialQueue::async(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

// Must not be called from a task on the same queue: the worker would wait for itself.
void SerialQueue::sync(const std::function<void()>& task) {
  std::promise<void> done;
  auto future = done.get_future();
  async([&] {
    try {
      task();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  future.get();
}

void SerialQueue::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;  // stopping and drained
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs outside the lock, so a task may itself call async.
    task();
  }
}

}  // namespace base
