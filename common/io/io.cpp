/*
 * Reads and writes bytes through the Reader and Writer interfaces. ReadAll drains any Reader into
 * a string. StringReader serves bytes held in memory, and FdReader can wait in poll up to an
 * optional deadline before one ReadSome. FdWriter holds a per-descriptor lock around WriteAll, so
 * each Write goes out whole. SystemError keeps the errno and builds the "op path: reason" text
 * that Errno and ErrnoOf work with.
 */
#include "common/io/io.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "common/io/fd.h"

namespace ferncastle::io {

// Bytes are appended before the error is checked, so the part a failing read did return is kept in
// the result; a read of 0 bytes with no error ends the loop.
errors::Result<std::string> ReadAll(Reader& reader) {
  std::string out;
  char buffer[65536];
  for (;;) {
    auto [n, err] = reader.Read(buffer, sizeof buffer);
    out.append(buffer, n);
    if (err) {
      return {std::move(out), err};
    }
    if (n == 0) {
      return {std::move(out), nullptr};
    }
  }
}

errors::Result<size_t> StringReader::Read(char* buffer, size_t size) {
  // pos_ never passes data_.size(), so the subtraction cannot wrap; at the end n is 0, which
  // callers take as end of stream.
  const size_t n = std::min(size, data_.size() - pos_);
  std::memcpy(buffer, data_.data() + pos_, n);
  pos_ += n;
  return {n, nullptr};
}

errors::Result<size_t> FdReader::Read(char* buffer, size_t size) {
  // Without a deadline the loop is skipped and the read may block; with one, each pass recomputes
  // the time left, so a poll cut short by EINTR waits only for what remains.
  while (deadline_) {
    // Rounding up means 0.2 ms left waits 1 ms instead of spinning with a 0 timeout; a deadline
    // already passed gives a negative count, clamped to 0, so poll only reports what is ready now.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
    pollfd ready{fd_, POLLIN, 0};
    const int n =
        ::poll(&ready, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX)));
    if (n > 0) {
      break;  // data, end of stream or an error: read tells which
    }
    if (n == 0) {
      return {0, errors::New("read: i/o timeout")};
    }
    if (errno != EINTR) {
      return {0, Errno("poll", "", errno)};
    }
  }
  return ReadSome(fd_, buffer, size);
}

errors::Error FdWriter::Write(std::string_view data) {
  // The lock is held across all of WriteAll, so two writers of one descriptor cannot interleave
  // the pieces of their writes.
  const std::lock_guard<std::mutex> whole(WriteLock(fd_));
  return WriteAll(fd_, data).err;
}

errors::Error FdWriter::Close() { return io::Close(fd_); }

SystemError::SystemError(std::string op, std::string path, int code, std::string reason)
    : op_(std::move(op)), path_(std::move(path)), code_(code), reason_(std::move(reason)) {}

std::string SystemError::Text() const {
  // A reason given in words replaces strerror, and its first letter is lowered: "No such file or
  // directory" becomes "no such file or directory".
  std::string reason =
      !reason_.empty()
          ? reason_
          : std::strerror(code_);  // NOLINT(concurrency-mt-unsafe): glibc's is thread-safe
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  if (op_.empty()) {
    return reason;
  }
  // With op "open" and path "/x": "open /x: reason"; with no path: "open: reason"; with no op, the
  // reason alone.
  return path_.empty() ? op_ + ": " + reason : op_ + " " + path_ + ": " + reason;
}

errors::Error Errno(std::string op, std::string path, int code) {
  return std::make_shared<SystemError>(std::move(op), std::move(path), code);
}

int ErrnoOf(const errors::Error& err) {
  // A null error or an error of another type gives 0.
  const auto* sys = dynamic_cast<const SystemError*>(err.get());
  return sys != nullptr ? sys->Code() : 0;
}

}  // namespace ferncastle::io
