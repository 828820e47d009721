#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "common/errors/errors.h"
#include "common/io/fd.h"
#include "common/io/io.h"

namespace ferncastle::io {

// An open file it owns: reads, writes all of a text and closes with the error
// of the close; dropped unclosed, it closes quietly. Its failures name it:
// "read <name>: reason", or "read: reason" when the name is empty.
class File final : public ReadCloser {
 public:
  File() = default;
  explicit File(Fd fd, std::string name = {}) : fd_(std::move(fd)), name_(std::move(name)) {}
  File(File&&) noexcept = default;
  File& operator=(File&&) noexcept = default;
  ~File() override = default;

  // Opens `path` close-on-exec, named by its path; fails with "open <path>: reason".
  static errors::Result<File> Open(const std::string& path, int flags, mode_t mode = 0);

  [[nodiscard]] int get() const { return fd_.get(); }
  [[nodiscard]] bool valid() const { return fd_.valid(); }
  [[nodiscard]] const std::string& name() const { return name_; }
  // Gives up the descriptor without closing it.
  Fd Release() { return std::move(fd_); }

  // One read (see ReadSome).
  errors::Result<size_t> Read(char* buffer, size_t size) override;
  // All of `data` (see WriteAll). File writes that tests may fail go through
  // writeHook instead.
  errors::Error Write(std::string_view data);
  // Once closed, every call fails with "<op> <name>: file already closed".
  errors::Error Close() override;

 private:
  Fd fd_;
  std::string name_;
};

// Both ends of a new pipe, close-on-exec; fails with "pipe: reason".
struct Pipe {
  File read;
  File write;
};
errors::Result<Pipe> NewPipe();

// Writes all of `data` to an open descriptor. Every file write goes through
// this hook so tests can make a write fail part-way.
errors::Error WriteAllDefault(int fd, std::string_view data);
inline std::function<errors::Error(int fd, std::string_view data)> writeHook = WriteAllDefault;

// Reads a whole file.
errors::Result<std::string> ReadFile(const std::string& path);

// Replaces the file at `path` with `data` so that readers see either the old
// or the new content: a temporary file beside the target (a symbolic link is
// followed to it), fsync, rename over the target, keeping its permission bits,
// owner and group. A new file gets `newMode` less the umask. A directory
// fails with the create error. Where no temporary file can be made, the
// target is truncated and written in place.
errors::Error ReplaceFile(const std::string& path, std::string_view data, mode_t newMode = 0666);

// The mkstemp pattern of ReplaceFile's temporary file for a file named
// `name`: ".<name>.tmp-XXXXXX", hidden and beside the target.
std::string ReplaceTempPattern(std::string_view name);
// True for a name ReplaceFile's temporary files can have, so that a walk of
// the folder can leave them out: they come and go while other runs write.
bool IsReplaceTempName(std::string_view name);

// The process's file creation mask, read without changing it.
mode_t CurrentUmask();

}  // namespace ferncastle::io
