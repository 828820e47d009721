#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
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
  // Opens `path` as Open does but never waits (O_NONBLOCK: a FIFO cannot hold
  // the program) and keeps it only when it is a regular file, or a link to
  // one. A directory fails with "read <path>: is a directory", anything else
  // with "open <path>: not a regular file".
  static errors::Result<File> OpenRegular(const std::string& path, int flags, mode_t mode = 0);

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

// Reads a whole regular file (see File::OpenRegular). One larger than
// `limit` bytes, by its size or by what the reads give, fails with
// "read <path>: file too large". `opened`, when given, gets the fstat of the
// descriptor read from.
errors::Result<std::string> ReadFile(const std::string& path, size_t limit = SIZE_MAX,
                                     struct stat* opened = nullptr);

// Makes the temporary file of a replace from a mkostemp pattern: the
// descriptor, or -1 with errno set. Tests make it fail with a chosen errno.
inline std::function<int(char* pattern, int flags)> makeTempFile = ::mkostemp;

// How old a temporary file of the replace must be before a later write of the
// same target removes it: by then the run that made it is gone.
inline constexpr int64_t kStaleTempSeconds = 600;

// Replaces the file at `path` with `data` so that readers see either the old
// or the new content: a temporary file ".<base>.tmp-XXXXXX" beside the target
// (a symbolic link is followed to it), fsync, rename over the target, keeping
// its permission bits, owner and group. A new file gets `newMode` less the
// umask. A target that is not a regular file, or that the effective user may
// not write, fails with an "open <path>" error and is left alone. Only where
// the folder refuses the temporary file for permission reasons (EACCES,
// EPERM) is the target truncated and written in place; any other failure
// keeps the old file. A failed write removes its temporary file, and
// temporary files of the same target older than kStaleTempSeconds (left by a
// killed run) are removed.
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
