#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

namespace ferncastle::handler::version {

// What the walk knows of one entry, for every step that looks at it: its path
// as walked, the open descriptor of its folder (-1 when none is open: use the
// path) and its name there, its own status (links not followed) and, once the
// entry has been opened, the status of the opened descriptor.
struct EntryInfo {
  std::string path;
  int folderFd = -1;
  std::string name;
  struct stat lstat {};
  std::optional<struct stat> opened;
};

}  // namespace ferncastle::handler::version
