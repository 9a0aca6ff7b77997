#pragma once
// Watches a FIFO that stands where a file belongs while something that must
// refuse it runs. A reader that opened it blocking would wait for a writer
// for ever; after `patience` the watch opens the writing end once, so that
// reader goes on (and the test ends), and says it had to.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace testsupport {

class FifoWatch {
 public:
  FifoWatch(std::filesystem::path fifo, std::chrono::milliseconds patience)
      : fifo_(std::move(fifo)), thread_([this, patience] { watch(patience); }) {}
  ~FifoWatch() { finish(); }
  FifoWatch(const FifoWatch&) = delete;
  FifoWatch& operator=(const FifoWatch&) = delete;

  // The watched work is over; returns whether it had been found waiting on the FIFO.
  bool finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    return blocked_;
  }

 private:
  void watch(std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    if (wake_.wait_for(lock, patience, [this] { return done_; })) return;
    // Opening the writing end without blocking succeeds only while a reader
    // has the FIFO open: the one that is stuck.
    while (!done_) {
      int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        ::close(fd);
        blocked_ = true;
        return;
      }
      wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return done_; });
    }
  }

  std::filesystem::path fifo_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  bool blocked_ = false;
  std::thread thread_;
};

}  // namespace testsupport
