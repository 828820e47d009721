#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "common/errors/errors.h"

namespace ferncastle::path {

// Returned by a walk callback for a directory: its contents are passed over.
const errors::Error& SkipDir();

// Called for every entry: its path, its own status (absent when it could not
// be examined) and the walk's error for it. Any error but SkipDir ends the walk.
using WalkFunc = std::function<errors::Error(const std::string& path, const struct stat* info,
                                             const errors::Error& err)>;

// How the walk looks at the file system; tests replace it to make entries fail.
struct WalkFS {
  // The entry's own status, links not followed.
  std::function<errors::Error(const std::string& path, struct stat& info)> lstat;
  // Every name of a directory, in no particular order.
  std::function<errors::Result<std::vector<std::string>>(const std::string& path)> readDirNames;
};
errors::Error LstatDefault(const std::string& path, struct stat& info);
errors::Result<std::vector<std::string>> ReadDirNamesDefault(const std::string& path);

// Walks the tree under `root`, root first, depth first. A directory's names
// are read in full and sorted by bytes before it is reported; each is joined
// to the directory's path in clean form and examined without following links.
// A directory whose names cannot be read is reported with that error and
// nothing below it is visited; an entry that cannot be examined is reported
// with its error. Returns the error that ended the walk, or none.
errors::Error Walk(const std::string& root, const WalkFunc& fn,
                   const WalkFS& fs = {LstatDefault, ReadDirNamesDefault});

}  // namespace ferncastle::path
