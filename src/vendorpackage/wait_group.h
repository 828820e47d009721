#pragma once

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace ferncastle::vendorpackage {

// Waits for a number of tasks to finish: Add before starting them, Done as
// each ends, Wait until none is left.
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int delta) {
    const std::lock_guard<std::mutex> lock(mutex_);
    count_ += delta;
    if (count_ < 0) {
      // A programming error: more Done than Add.
      std::fputs("WaitGroup: negative counter\n", stderr);
      std::abort();
    }
    if (count_ == 0) {
      zero_.notify_all();
    }
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    zero_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable zero_;
  long count_ = 0;
};

}  // namespace ferncastle::vendorpackage
