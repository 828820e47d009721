#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/errors/errors.h"

namespace ferncastle::io {

// Owns one file descriptor and closes it when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset(std::exchange(other.fd_, -1));
    }
    return *this;
  }
  ~Fd() { Reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and holds `fd` instead.
  void Reset(int fd = -1) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// How long a stream may take nothing before the writes to it give up: a
// minute, like the request read. A replaceable value: tests shorten it while
// no other thread writes.
inline std::chrono::milliseconds streamInactivityLimit = std::chrono::minutes(1);

// The inactivity budget of one stream. Time spent waiting for the stream to
// take more adds up across writes and starts again from zero whenever it
// takes a byte, so a reader that stopped for good costs the limit once per
// run, not once per write.
class StreamBudget {
 public:
  // The limit is streamInactivityLimit, read at each wait.
  StreamBudget() = default;
  explicit StreamBudget(std::chrono::milliseconds limit) : limit_(limit) {}

  // The stream took bytes.
  void Progress() { idle_.store(0, std::memory_order_relaxed); }
  void Spend(std::chrono::nanoseconds waited) {
    idle_.fetch_add(waited.count(), std::memory_order_relaxed);
  }
  // What is left to wait, zero or less when spent.
  [[nodiscard]] std::chrono::nanoseconds Left() const;

 private:
  std::chrono::milliseconds limit_{-1};  // negative: streamInactivityLimit
  std::atomic<int64_t> idle_{0};         // nanoseconds waited since the last progress
};

// The run-long budget of standard output (1) or standard error (2); nullptr
// for any other descriptor.
StreamBudget* StandardStreamBudget(int fd);

// The lock a whole write to `fd` is made under, one per descriptor number,
// so lines written by different threads or writers never mix.
std::mutex& WriteLock(int fd);

// The one write loop: writes all of `data` to `fd`, going on after a short
// write and retrying after EINTR. Returns how much was written and, when it
// stopped early, "write <name>: reason" ("write: reason" without a name).
// A non-blocking descriptor that answers EAGAIN is waited for (poll) within
// `budget`: by default the run-long one of a standard stream, else a budget
// of its own for this call. Once it is spent, what is left is dropped with
// "write <name>: i/o timeout". O_NONBLOCK is never cleared: whoever handed
// the descriptor over shares that open file.
errors::Result<size_t> WriteAll(int fd, std::string_view data, const std::string& name = {},
                                StreamBudget* budget = nullptr);

// One read into `buffer`, retried after EINTR; zero bytes mean the end of the
// stream. Fails with "read <name>: reason".
errors::Result<size_t> ReadSome(int fd, char* buffer, size_t size, const std::string& name = {});

// Closes `fd` and reports "close <name>: reason". EINTR is no failure: on
// Linux the descriptor is gone then and must not be closed again.
errors::Error Close(int fd, const std::string& name = {});

}  // namespace ferncastle::io
