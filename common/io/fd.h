#pragma once

#include <unistd.h>

#include <cstddef>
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

// The one write loop: writes all of `data` to `fd`, going on after a short
// write and retrying after EINTR. Returns how much was written and, when it
// stopped early, "write <name>: reason" ("write: reason" without a name).
// Every write-everything in the program goes through here, so waiting for a
// non-blocking descriptor to take more (EAGAIN) belongs here alone.
errors::Result<size_t> WriteAll(int fd, std::string_view data, const std::string& name = {});

// One read into `buffer`, retried after EINTR; zero bytes mean the end of the
// stream. Fails with "read <name>: reason".
errors::Result<size_t> ReadSome(int fd, char* buffer, size_t size, const std::string& name = {});

// Closes `fd` and reports "close <name>: reason". EINTR is no failure: on
// Linux the descriptor is gone then and must not be closed again.
errors::Error Close(int fd, const std::string& name = {});

}  // namespace ferncastle::io
