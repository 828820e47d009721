#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "common/io/fd.h"

namespace ferncastle::path {

// Returned by a walk callback for a directory: its contents are passed over.
const errors::Error& SkipDir();

// Called for every entry: its path, its own status (absent when it could not
// be examined) and the walk's error for it. Any error but SkipDir ends the walk.
using WalkFunc = std::function<errors::Error(const std::string& path, const struct stat* info,
                                             const errors::Error& err)>;

// A listed folder: its descriptor (invalid when the walk does not keep it
// open) and every name in it, in no particular order, with each name's type
// as the folder lists it (DT_REG, DT_DIR, ... or DT_UNKNOWN; empty when not
// known at all).
struct Folder {
  io::Fd fd;
  std::vector<std::string> names;
  std::vector<unsigned char> types;
};

// How the walk looks at the file system; tests replace it to make entries fail.
struct WalkFS {
  // The entry's own status, links not followed.
  std::function<errors::Error(const std::string& path, struct stat& info)> lstat;
  // Every name of a directory, in no particular order.
  std::function<errors::Result<std::vector<std::string>>(const std::string& path)> readDirNames;
  // When both are set they replace the two above, so that entries are looked
  // at relative to their folder's descriptor instead of by full path. A
  // `parentFd` of -1 means none is open: `path` is used then.
  std::function<errors::Result<Folder>(int parentFd, const std::string& name,
                                       const std::string& path)>
      openFolder = nullptr;
  std::function<errors::Error(int dirFd, const std::string& name, const std::string& path,
                              struct stat& info)>
      lstatAt = nullptr;
  // When set too, an entry its folder lists as a regular file is opened (a
  // link is not followed) and examined through the descriptor: one system
  // call less than examining it by name and opening it afterwards. Returns an
  // invalid descriptor for anything but a regular file, or when opening
  // fails; the entry is then examined by name as usual.
  std::function<io::Fd(int dirFd, const std::string& name, struct stat& info)> openRegularAt =
      nullptr;
};
errors::Error LstatDefault(const std::string& path, struct stat& info);
errors::Result<std::vector<std::string>> ReadDirNamesDefault(const std::string& path);
errors::Result<Folder> OpenFolderDefault(int parentFd, const std::string& name,
                                         const std::string& path);
errors::Error LstatAtDefault(int dirFd, const std::string& name, const std::string& path,
                             struct stat& info);
io::Fd OpenRegularAtDefault(int dirFd, const std::string& name, struct stat& info);
// The seams of openFolder, lstatAt and openRegularAt over openat and fstatat.
WalkFS AtFS();

// Folders nested deeper than this are listed without keeping their
// descriptors, so a deep tree cannot use up the descriptor limit.
inline constexpr size_t kHeldFolders = 32;

// An entry as the walk reports it, with where it lies: the open descriptor
// of its folder (-1 for the root, and when the folder is not kept open) and
// its name there. `opened` is the entry's own descriptor when the walk opened
// it (see openRegularAt); `info` is then its status. The callback may take it;
// what it leaves is closed after the callback.
struct WalkEntry {
  const std::string& path;
  int dirFd;
  const std::string& name;
  const struct stat* info;
  const errors::Error& err;
  io::Fd* opened = nullptr;
};
using WalkEntryFunc = std::function<errors::Error(const WalkEntry& entry)>;
// Names the walk leaves out of a folder: neither examined nor reported. Asked
// with the folder's path, its descriptor (-1 when not open) and the name.
using LeaveOut =
    std::function<bool(const std::string& folder, int folderFd, const std::string& name)>;

// Walks the tree under `root`, root first, depth first. A directory's names
// are read in full and sorted by bytes before it is reported; each is joined
// to the directory's path in clean form and examined without following links.
// A directory whose names cannot be read is reported with that error and
// nothing below it is visited; an entry that cannot be examined is reported
// with its error. Returns the error that ended the walk, or none.
errors::Error Walk(const std::string& root, const WalkFunc& fn,
                   const WalkFS& fs = {LstatDefault, ReadDirNamesDefault, nullptr, nullptr});
// The same walk, reporting where each entry lies and leaving out names.
errors::Error WalkEntries(const std::string& root, const WalkEntryFunc& fn,
                          const WalkFS& fs = AtFS(), const LeaveOut& leaveOut = nullptr);

}  // namespace ferncastle::path
