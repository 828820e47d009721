/*
 * Decides by the mode bits alone; the path is never consulted.
 */
#include "src/system/is_executable.h"

namespace ferncastle::system {

bool isExecutable(const std::string& /*path*/, const struct stat& info) {
  return !S_ISDIR(info.st_mode) && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

}  // namespace ferncastle::system
