/*
 * Walks a directory tree depth first, calling a callback for each entry, and supplies the default
 * file-system hooks the walk uses. A Walker looks entries up by full path through lstat and
 * readDirNames. When openFolder and lstatAt are both set, it looks them up relative to each
 * folder's open descriptor instead, which it keeps only for the first kHeldFolders levels. With
 * openRegularAt also set, regular files are opened and examined through their own descriptor. Each
 * folder's names are read in full and sorted by bytes before the folder is reported and its
 * children visited.
 */
#include "common/path/walk.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <numeric>

#include "common/io/io.h"
#include "common/path/path.h"

namespace ferncastle::path {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Every name of an open directory stream but "." and "..".
errors::Result<std::vector<std::string>> readNames(DIR* dir, const std::string& path) {
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; errno is cleared first so only a value
    // readdir sets marks a failure.
    errno = 0;
    const dirent* entry = ::readdir(dir);  // NOLINT(concurrency-mt-unsafe): own stream
    if (entry == nullptr) {
      if (errno != 0) {
        return {{}, io::Errno("readdirent", path, errno)};
      }
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  return {std::move(names), nullptr};
}

// Sorts a folder's names by bytes, keeping each name's type beside it.
void sortFolder(Folder& folder) {
  // When the counts differ, as for names read by path, which carry no types, the types are dropped
  // and the names sorted alone. Otherwise an index order is sorted and both vectors are rebuilt
  // from it, so each type stays beside its name.
  if (folder.types.size() != folder.names.size()) {
    folder.types.clear();
    std::sort(folder.names.begin(), folder.names.end());  // std::string compares bytes
    return;
  }
  std::vector<uint32_t> order(folder.names.size());
  std::iota(order.begin(), order.end(), 0U);
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return folder.names[a] < folder.names[b]; });
  std::vector<std::string> names;
  std::vector<unsigned char> types;
  names.reserve(order.size());
  types.reserve(order.size());
  for (const uint32_t i : order) {
    names.push_back(std::move(folder.names[i]));
    types.push_back(folder.types[i]);
  }
  folder.names = std::move(names);
  folder.types = std::move(types);
}

}  // namespace

// Built once, on first use; every call returns the same object, which the walk compares returned
// errors against.
const errors::Error& SkipDir() {
  static const errors::Error skip = errors::New("skip this directory");
  return skip;
}

errors::Error LstatDefault(const std::string& path, struct stat& info) {
  if (::lstat(path.c_str(), &info) != 0) {
    return io::Errno("lstat", path, errno);
  }
  return nullptr;
}

errors::Result<std::vector<std::string>> ReadDirNamesDefault(const std::string& path) {
  const std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) {
    return {{}, io::Errno("open", path, errno)};
  }
  return readNames(dir.get(), path);
}

errors::Result<Folder> OpenFolderDefault(int parentFd, const std::string& name,
                                         const std::string& path) {
  // The entry was examined as a directory: a link put in its place is not followed.
  io::Fd fd(::openat(parentFd < 0 ? AT_FDCWD : parentFd, parentFd < 0 ? path.c_str() : name.c_str(),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    return {{}, io::Errno("open", path, errno)};
  }
  // Read straight from the descriptor the folder keeps: no second
  // descriptor and no stream to set up for every folder.
  Folder folder{std::move(fd), {}, {}};
  // getdents64 fills the buffer with records of varying length; the first starts at the aligned
  // buffer, and each next one starts d_reclen bytes after the one before.
  alignas(dirent64) std::array<char, 32 * 1024> buffer;
  for (;;) {
    const ssize_t got = ::getdents64(folder.fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      // A read interrupted by a signal is retried instead of failing the listing.
      if (errno == EINTR) {
        continue;
      }
      return {{}, io::Errno("readdirent", path, errno)};
    }
    if (got == 0) {
      break;
    }
    for (size_t at = 0; at < static_cast<size_t>(got);) {
      const auto* entry =
          reinterpret_cast<const dirent64*>(buffer.data() + at);  // NOLINT: kernel records
      at += entry->d_reclen;
      const std::string_view entryName = entry->d_name;
      if (entryName != "." && entryName != "..") {
        folder.names.emplace_back(entryName);
        folder.types.push_back(entry->d_type);
      }
    }
  }
  return {std::move(folder), nullptr};
}

errors::Error LstatAtDefault(int dirFd, const std::string& name, const std::string& path,
                             struct stat& info) {
  // With no folder descriptor the full path is examined; AT_SYMLINK_NOFOLLOW gives a link's own
  // status, as lstat does.
  if (::fstatat(dirFd < 0 ? AT_FDCWD : dirFd, dirFd < 0 ? path.c_str() : name.c_str(), &info,
                AT_SYMLINK_NOFOLLOW) != 0) {
    return io::Errno("lstat", path, errno);
  }
  return nullptr;
}

io::Fd OpenRegularAtDefault(int dirFd, const std::string& name, struct stat& info) {
  // Not blocking, and no link followed: the folder listed a regular file, but
  // the entry may have been replaced since.
  io::Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  // info is filled from the opened file itself. For anything that is not a regular file, fd is
  // closed as it goes out of scope and an invalid descriptor is returned.
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return io::Fd();
  }
  return fd;
}

WalkFS AtFS() {
  return {LstatDefault, ReadDirNamesDefault, OpenFolderDefault, LstatAtDefault,
          OpenRegularAtDefault};
}

namespace {

class Walker {
 public:
  Walker(const WalkEntryFunc& fn, const WalkFS& fs, LeaveOut leaveOut)
      : fn_(fn), fs_(fs), leaveOut_(std::move(leaveOut)), at_(fs.openFolder && fs.lstatAt) {}

  errors::Error Root(const std::string& root) {
    struct stat info {};
    // The root has no folder descriptor (-1), so it is examined by its whole path, which also
    // serves as its name.
    const std::string name = root;
    errors::Error err = at_ ? fs_.lstatAt(-1, name, root, info) : fs_.lstat(root, info);
    if (err) {
      err = fn_(WalkEntry{root, -1, name, nullptr, err});
    } else {
      err = walk(root, -1, name, info, 0);
    }
    // SkipDir that reaches the top, from the root or from a file in the root folder, ends the walk
    // with no error.
    return err == SkipDir() ? nullptr : err;
  }

 private:
  errors::Error report(const std::string& path, int dirFd, const std::string& name,
                       const struct stat* info, const errors::Error& err,
                       io::Fd* opened = nullptr) {
    return fn_(WalkEntry{path, dirFd, name, info, err, opened});
  }

  errors::Result<Folder> list(const std::string& path, int dirFd, const std::string& name,
                              size_t depth) {
    if (!at_) {
      auto [names, err] = fs_.readDirNames(path);
      return {Folder{io::Fd(), std::move(names), {}}, err};
    }
    auto result = fs_.openFolder(dirFd, name, path);
    // Folders at depth kHeldFolders or deeper drop their descriptor after listing. Their children
    // then get dirFd -1, are examined and opened by path, and are never tried through
    // openRegularAt.
    if (depth >= kHeldFolders) {
      result.value.fd.Reset();
    }
    return result;
  }

  errors::Error walk(const std::string& path, int dirFd, const std::string& name,
                     const struct stat& info, size_t depth, io::Fd* opened = nullptr) {
    if (!S_ISDIR(info.st_mode)) {
      return report(path, dirFd, name, &info, nullptr, opened);
    }
    // The names are read before the folder is reported, so the callback sees any read error. A
    // SkipDir or error from the folder's own report stops before any child.
    auto [folder, readErr] = list(path, dirFd, name, depth);
    if (!readErr) {
      sortFolder(folder);
    }
    const errors::Error err = report(path, dirFd, name, &info, readErr);
    // If the callback returns nothing for a read error, the folder's contents stay unvisited but
    // the walk goes on.
    if (readErr || err) {
      return err;
    }
    const int fd = folder.fd.valid() ? folder.fd.get() : -1;
    const bool typed = fd >= 0 && fs_.openRegularAt && !folder.types.empty();
    for (size_t i = 0; i < folder.names.size(); ++i) {
      const std::string& child = folder.names[i];
      // A left-out name is skipped before it is joined or examined, so a left-out entry that has
      // vanished produces no report.
      if (leaveOut_ && leaveOut_(path, fd, child)) {
        continue;
      }
      const std::string childPath = Join(path, child);
      struct stat childInfo {};
      io::Fd childFd;
      if (typed && folder.types[i] == DT_REG) {
        childFd = fs_.openRegularAt(fd, child, childInfo);
      }
      // childFd is closed at the end of this iteration unless the callback moved it out through
      // opened.
      if (childFd.valid()) {
        if (errors::Error childErr = walk(childPath, fd, child, childInfo, depth + 1, &childFd)) {
          return childErr;  // SkipDir from a file passes over the rest of its directory
        }
        continue;
      }
      if (errors::Error statErr = at_ ? fs_.lstatAt(fd, child, childPath, childInfo)
                                      : fs_.lstat(childPath, childInfo)) {
        // An entry that could not be examined is reported without status; SkipDir returned for it
        // is treated as no error.
        if (errors::Error cbErr = report(childPath, fd, child, nullptr, statErr);
            cbErr && cbErr != SkipDir()) {
          return cbErr;
        }
        continue;
      }
      if (errors::Error childErr = walk(childPath, fd, child, childInfo, depth + 1)) {
        // SkipDir from a directory passes over it; from a file, over the rest
        // of its directory.
        if (!S_ISDIR(childInfo.st_mode) || childErr != SkipDir()) {
          return childErr;
        }
      }
    }
    return nullptr;
  }

  const WalkEntryFunc& fn_;
  const WalkFS& fs_;
  LeaveOut leaveOut_;
  bool at_;
};

}  // namespace

errors::Error Walk(const std::string& root, const WalkFunc& fn, const WalkFS& fs) {
  // Adapts the path-and-status callback to WalkEntry; fn and fs are held by reference and stay
  // valid for the whole call.
  const WalkEntryFunc entryFn = [&fn](const WalkEntry& e) { return fn(e.path, e.info, e.err); };
  return Walker(entryFn, fs, nullptr).Root(root);
}

errors::Error WalkEntries(const std::string& root, const WalkEntryFunc& fn, const WalkFS& fs,
                          const LeaveOut& leaveOut) {
  return Walker(fn, fs, leaveOut).Root(root);
}

}  // namespace ferncastle::path
