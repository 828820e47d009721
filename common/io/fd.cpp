/*
 * Writes, reads and closes raw descriptors and retries after EINTR. Waits on non-blocking
 * descriptors are limited by a StreamBudget of idle time. WriteAll loops over write, and when a
 * non-blocking descriptor answers EAGAIN, waitWritable polls for POLLOUT and charges the measured
 * wait to the budget. Any write that takes bytes resets the budget. Standard output and standard
 * error each keep one static budget that lasts across calls, and other descriptors get a fresh
 * budget for each call. WriteLock hands out one mutex per descriptor number from a map that sits
 * behind its own mutex.
 */
#include "common/io/fd.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <map>

#include "common/io/io.h"

namespace ferncastle::io {

namespace {

// Waits until `fd` can take more or the budget is spent. False when spent.
errors::Result<bool> waitWritable(int fd, StreamBudget& budget, const std::string& name) {
  // The loop goes round again after EINTR or after a poll timeout, reading Left anew each time.
  // For example, with a 200 ms limit and a poll broken by a signal after 150 ms, the next poll
  // waits 50 ms.
  for (;;) {
    const auto left = budget.Left();
    if (left <= std::chrono::nanoseconds::zero()) {
      return {false, nullptr};
    }
    // Rounding up keeps 0.4 ms left from becoming a zero timeout, which would make poll return at
    // once. The clamp keeps huge limits within poll's int.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd ready{fd, POLLOUT, 0};
    const auto start = std::chrono::steady_clock::now();
    const int n = ::poll(&ready, 1, static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX)));
    // errno is saved right away, so the clock read and Spend cannot change it before it is
    // checked.
    const int pollErrno = errno;
    budget.Spend(std::chrono::steady_clock::now() - start);
    if (n > 0) {
      return {true, nullptr};  // room, or an error the write will report
    }
    if (n < 0 && pollErrno != EINTR) {
      return {false, Errno("poll", name, pollErrno)};
    }
  }
}

}  // namespace

std::chrono::nanoseconds StreamBudget::Left() const {
  // A negative limit_ reads the global on every call, so changing streamInactivityLimit also
  // affects budgets that already exist.
  const std::chrono::milliseconds limit = limit_.count() >= 0 ? limit_ : streamInactivityLimit;
  return limit - std::chrono::nanoseconds(idle_.load(std::memory_order_relaxed));
}

StreamBudget* StandardStreamBudget(int fd) {
  static StreamBudget out;
  static StreamBudget err;
  if (fd == STDOUT_FILENO) {
    return &out;
  }
  if (fd == STDERR_FILENO) {
    return &err;
  }
  return nullptr;
}

std::mutex& WriteLock(int fd) {
  // Never destroyed: lines may still be written while the process ends.
  static auto* guard = new std::mutex();
  // operator[] creates a descriptor's mutex the first time its number is used. The nodes of a
  // std::map never move, so references handed out stay valid as more numbers are added. The guard
  // covers only the map lookup and not the write.
  static auto* locks = new std::map<int, std::mutex>();
  const std::lock_guard<std::mutex> hold(*guard);
  return (*locks)[fd];
}

errors::Result<size_t> WriteAll(int fd, std::string_view data, const std::string& name,
                                StreamBudget* budget) {
  // This budget is used only when fd is neither standard stream, so such a descriptor starts from
  // zero idle time on every call.
  StreamBudget own;
  if (budget == nullptr) {
    budget = StandardStreamBudget(fd);
  }
  if (budget == nullptr) {
    budget = &own;
  }
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      // Only a write that took bytes counts as progress and resets the idle time.
      if (n > 0) {
        budget->Progress();
      }
      continue;
    }
    const int code = errno;
    if (code == EINTR) {
      continue;
    }
    if (code != EAGAIN && code != EWOULDBLOCK) {
      return {done, Errno("write", name, code)};
    }
    // Only EAGAIN or EWOULDBLOCK gets here. A poll failure ends the write with the count so far,
    // and so does a spent budget, which then reports a timeout.
    auto [writable, pollErr] = waitWritable(fd, *budget, name);
    if (pollErr) {
      return {done, pollErr};
    }
    if (!writable) {
      return {done,
              errors::New(name.empty() ? "write: i/o timeout" : "write " + name + ": i/o timeout")};
    }
  }
  return {done, nullptr};
}

errors::Result<size_t> ReadSome(int fd, char* buffer, size_t size, const std::string& name) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) {
      return {static_cast<size_t>(n), nullptr};
    }
    if (errno != EINTR) {
      return {0, Errno("read", name, errno)};
    }
  }
}

errors::Error Close(int fd, const std::string& name) {
  if (::close(fd) != 0 && errno != EINTR) {
    return Errno("close", name, errno);
  }
  return nullptr;
}

}  // namespace ferncastle::io
