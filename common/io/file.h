#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "common/errors/errors.h"

namespace ferncastle::io {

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

// The process's file creation mask, read without changing it.
mode_t CurrentUmask();

}  // namespace ferncastle::io
