#pragma once

#include <memory>
#include <string_view>

#include "common/errors/errors.h"
#include "common/io/io.h"

namespace ferncastle::logger {

// Wraps a writer so that closing it does nothing: standard streams and
// writers handed in by callers are never closed by the logger.
class nopCloser final : public io::WriteCloser {
 public:
  explicit nopCloser(std::shared_ptr<io::Writer> inner) : inner_(std::move(inner)) {}
  errors::Error Write(std::string_view data) override {
    return inner_ ? inner_->Write(data) : nullptr;
  }
  errors::Error Close() override { return nullptr; }
  [[nodiscard]] const std::shared_ptr<io::Writer>& Inner() const { return inner_; }

 private:
  std::shared_ptr<io::Writer> inner_;
};

// Writes to a standard stream it does not own, each line whole (see
// io::WriteLock). A reader that went away yields EPIPE instead of a SIGPIPE
// that would end the process.
class streamWriter final : public io::Writer {
 public:
  explicit streamWriter(int fd) : fd_(fd) {}
  errors::Error Write(std::string_view data) override;

 private:
  int fd_;
};

std::shared_ptr<io::WriteCloser> StdoutWriter();
std::shared_ptr<io::WriteCloser> StderrWriter();
std::shared_ptr<io::WriteCloser> DiscardWriter();

}  // namespace ferncastle::logger
