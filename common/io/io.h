#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors/errors.h"

namespace ferncastle::io {

// A byte sink. Write takes all of `data` or reports why not.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual errors::Error Write(std::string_view data) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual errors::Error Close() = 0;
};

class WriteCloser : public Writer, public Closer {};

// A byte source. Read fills up to `size` bytes and returns how many; zero
// bytes and no error mean the end of the stream.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual errors::Result<size_t> Read(char* buffer, size_t size) = 0;
};

class ReadCloser : public Reader, public Closer {};

// Reads a stream to its end.
errors::Result<std::string> ReadAll(Reader& reader);

// A reader over bytes held in memory; Close does nothing.
class StringReader final : public ReadCloser {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  errors::Result<size_t> Read(char* buffer, size_t size) override;
  // What is left to read, without copying it; it counts as read then. The
  // view lives as long as the reader.
  std::string_view Take() {
    const std::string_view rest = std::string_view(data_).substr(pos_);
    pos_ = data_.size();
    return rest;
  }
  errors::Error Close() override { return nullptr; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A writer that collects bytes in memory.
class StringWriter final : public Writer {
 public:
  errors::Error Write(std::string_view data) override {
    data_.append(data);
    return nullptr;
  }
  [[nodiscard]] const std::string& str() const { return data_; }

 private:
  std::string data_;
};

// A writer that accepts and drops everything.
class DiscardWriter final : public WriteCloser {
 public:
  errors::Error Write(std::string_view /*data*/) override { return nullptr; }
  errors::Error Close() override { return nullptr; }
};

// Reads from or writes to a file descriptor it does not own (standard streams).
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  // Every read fails with "read: i/o timeout" once the deadline has passed
  // without data, so a peer that stalls cannot hold the reader for ever.
  FdReader(int fd, std::chrono::steady_clock::time_point deadline) : fd_(fd), deadline_(deadline) {}
  errors::Result<size_t> Read(char* buffer, size_t size) override;

 private:
  int fd_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// Each Write is whole relative to other writers of the same descriptor number
// (see WriteLock).
class FdWriter final : public WriteCloser {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  errors::Error Write(std::string_view data) override;
  // Closes the descriptor.
  errors::Error Close() override;

 private:
  int fd_;
};

// An operating system error with the text of strerror and the errno kept.
// A refusal of the program's own has code 0 and its reason in words.
class SystemError final : public errors::ErrorValue {
 public:
  SystemError(std::string op, std::string path, int code, std::string reason = {});
  [[nodiscard]] std::string Text() const override;
  [[nodiscard]] int Code() const { return code_; }

 private:
  std::string op_;
  std::string path_;
  int code_;
  std::string reason_;
};

// "op path: reason" for the errno value.
errors::Error Errno(std::string op, std::string path, int code);
// The errno value of a SystemError, or 0.
int ErrnoOf(const errors::Error& err);

}  // namespace ferncastle::io
