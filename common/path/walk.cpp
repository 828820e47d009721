#include "common/path/walk.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "common/io/io.h"
#include "common/path/path.h"

namespace ferncastle::path {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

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
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());  // NOLINT(concurrency-mt-unsafe): own stream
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

namespace {

errors::Error walk(const std::string& path, const struct stat& info, const WalkFunc& fn,
                   const WalkFS& fs) {
  if (!S_ISDIR(info.st_mode)) {
    return fn(path, &info, nullptr);
  }
  auto [names, readErr] = fs.readDirNames(path);
  if (!readErr) {
    std::sort(names.begin(), names.end());  // std::string compares bytes
  }
  const errors::Error err = fn(path, &info, readErr);
  if (readErr || err) {
    return err;
  }
  for (const std::string& name : names) {
    const std::string child = Join(path, name);
    struct stat childInfo {};
    if (errors::Error statErr = fs.lstat(child, childInfo)) {
      if (errors::Error cbErr = fn(child, nullptr, statErr); cbErr && cbErr != SkipDir()) {
        return cbErr;
      }
      continue;
    }
    if (errors::Error childErr = walk(child, childInfo, fn, fs)) {
      // SkipDir from a directory passes over it; from a file, over the rest
      // of its directory.
      if (!S_ISDIR(childInfo.st_mode) || childErr != SkipDir()) {
        return childErr;
      }
    }
  }
  return nullptr;
}

}  // namespace

errors::Error Walk(const std::string& root, const WalkFunc& fn, const WalkFS& fs) {
  struct stat info {};
  errors::Error err = fs.lstat(root, info);
  err = err ? fn(root, nullptr, err) : walk(root, info, fn, fs);
  return err == SkipDir() ? nullptr : err;
}

}  // namespace ferncastle::path
