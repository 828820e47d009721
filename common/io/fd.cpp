#include "common/io/fd.h"

#include <cerrno>

#include "common/io/io.h"

namespace ferncastle::io {

errors::Result<size_t> WriteAll(int fd, std::string_view data, const std::string& name) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    // EAGAIN on a non-blocking descriptor ends the write here for now; a wait
    // for POLLOUT within the stream's inactivity budget would go in this place.
    return {done, Errno("write", name, errno)};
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
