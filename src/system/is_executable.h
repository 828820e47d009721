#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

namespace ferncastle::system {

// True when the entry is not a directory and any of its three execute bits
// (owner, group, others) is set. `info` is the entry's own status, links not
// followed, so a symbolic link (all bits set) always counts.
bool isExecutable(const std::string& path, const struct stat& info);

// The executable test of component discovery.
inline std::function<bool(const std::string& path, const struct stat& info)> IsExecutable =
    isExecutable;

}  // namespace ferncastle::system
