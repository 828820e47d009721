#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "common/io/fd.h"

namespace ferncastle::handler::version {

// What the walk knows of one entry, for every step that looks at it: its path
// as walked, the open descriptor of its folder (-1 when none is open: use the
// path) and its name there, its own status (links not followed) and, once the
// entry has been opened, the status of the opened descriptor. The walk may
// have opened a regular file already: `fd` is then its descriptor, which a
// step may take. Lives only as long as the walk's own record of the entry.
struct EntryInfo {
  const std::string& path;
  int folderFd = -1;
  const std::string& name;
  struct stat lstat {};
  std::optional<struct stat> opened;
  io::Fd* fd = nullptr;
};

}  // namespace ferncastle::handler::version
