/*
 * Walks a directory tree depth first, calling a callback for every entry, and offers lexical path
 * helpers. Walk lstats the root, then walk recurses. For a directory it reads and sorts the names,
 * reports the directory (with any read error) to the callback, then lstats and visits each child.
 * SkipDir is one shared error object compared with ==: returned for a directory it passes over
 * that directory, and for a file it passes over the rest of its parent. Clean, Base and Rel work
 * on strings alone and never touch the filesystem; join runs through Clean, so child paths come
 * out normalized.
 */
#include "src/handler/version/walk.h"

#include <dirent.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "common/io/io.h"

namespace ferncastle::handler::version {
namespace {

// Lets unique_ptr close the directory stream on every return from ReadDirNamesDefault, including
// the readdir error return.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

std::string join(const std::string& dir, const std::string& name) {
  return Clean(dir + "/" + name);
}

}  // namespace

// Callers compare errors with == against this one static object, so a new error with the same text
// would not count as SkipDir.
const errors::Error& SkipDir() {
  static const errors::Error skip = errors::New("skip this directory");
  return skip;
}

// lstat does not follow links, so a link to a directory is reported as a link and walk does not
// descend into it.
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
    // A null readdir means either end of stream or failure; only errno tells them apart, so it
    // must be cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());  // NOLINT(concurrency-mt-unsafe): own stream
    if (entry == nullptr) {
      if (errno != 0) {
        return {{}, io::Errno("readdirent", path, errno)};
      }
      break;
    }
    const std::string_view name = entry->d_name;
    // Dropping "." and ".." keeps walk from looping into the same directory or climbing to its
    // parent.
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  return {std::move(names), nullptr};
}

namespace {

errors::Error walk(const std::string& path, const struct stat& info, const WalkFunc& fn,
                   const WalkFS& fs) {
  // A non-directory gets exactly one callback, and that callback's result is returned unchanged.
  if (!S_ISDIR(info.st_mode)) {
    return fn(path, &info, nullptr);
  }
  auto [names, readErr] = fs.readDirNames(path);
  if (!readErr) {
    // Byte order puts "B" before "a"; names are sorted only when the read succeeded.
    std::sort(names.begin(), names.end());  // std::string compares bytes
  }
  // The directory is reported before its children. After a read error its children are never
  // visited, and the callback's result is returned even when it is null.
  const errors::Error err = fn(path, &info, readErr);
  if (readErr || err) {
    return err;
  }
  for (const std::string& name : names) {
    const std::string child = join(path, name);
    struct stat childInfo {};
    // A child whose lstat fails is reported with null info. A null or SkipDir reply moves on to
    // the next sibling; any other error ends the whole walk.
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

// A failed root lstat goes only to the callback. A SkipDir that reaches the top is turned into
// success.
errors::Error Walk(const std::string& root, const WalkFunc& fn, const WalkFS& fs) {
  struct stat info {};
  errors::Error err = fs.lstat(root, info);
  err = err ? fn(root, nullptr, err) : walk(root, info, fn, fs);
  return err == SkipDir() ? nullptr : err;
}

// Collapses repeated slashes, drops ".", and lets ".." cancel the element before it. For example,
// "a//b/./../c/" gives parts a and b; ".." pops b; c is added; the result is "a/c". An empty
// result becomes ".".
std::string Clean(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    const size_t end = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == "..") {
      // ".." cancels only a real name; after another ".." it stacks, as in "../../a". Under the
      // root it is dropped, so "/.." cleans to "/".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb out
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) {
      out.push_back('/');
    }
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

// Trailing slashes go first, so "a/b/" gives "b", "///" gives "/", and "" gives ".".
std::string Base(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  while (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
  }
  if (path == "/") {
    return "/";
  }
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Both paths are cleaned first, and a base of "." becomes empty so it has no elements. For
// example, base "a/b" and target "a/c/d" share "a"; one base element is left, so the result is
// "../c/d".
errors::Result<std::string> Rel(std::string_view basePath, std::string_view targetPath) {
  std::string base = Clean(basePath);
  const std::string target = Clean(targetPath);
  if (target == base) {
    return {".", nullptr};
  }
  if (base == ".") {
    base.clear();
  }
  auto cannot = [&] {
    return errors::New(fmt::format("Rel: can't make {} relative to {}", targetPath, basePath));
  };
  const bool baseRooted = !base.empty() && base.front() == '/';
  const bool targetRooted = !target.empty() && target.front() == '/';
  if (baseRooted != targetRooted) {
    return {"", cannot()};
  }
  // Skip the elements both share.
  const size_t bl = base.size();
  const size_t tl = target.size();
  size_t b0 = 0;
  size_t bi = 0;
  size_t t0 = 0;
  size_t ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') {
      ++bi;
    }
    while (ti < tl && target[ti] != '/') {
      ++ti;
    }
    // Compares the current element of each path. The loop stops at the first element that differs
    // or when both paths are used up.
    if (target.compare(t0, ti - t0, base, b0, bi - b0) != 0) {
      break;
    }
    if (bi < bl) {
      ++bi;
    }
    if (ti < tl) {
      ++ti;
    }
    b0 = bi;
    t0 = ti;
    if (b0 >= bl && t0 >= tl) {
      break;
    }
  }
  // A leftover base that starts with ".." cannot be climbed out of without knowing the names above
  // it, as with base "../a" and target "b".
  if (base.compare(b0, bi - b0, "..") == 0) {
    return {"", cannot()};
  }
  if (b0 != bl) {
    // Climb out of what is left of the base, then down into the target.
    const auto seps =
        static_cast<size_t>(std::count(base.begin() + static_cast<long>(b0), base.end(), '/'));
    std::string out = "..";
    for (size_t k = 0; k < seps; ++k) {
      out += "/..";
    }
    if (t0 != tl) {
      out += "/";
      out.append(target, t0);
    }
    return {std::move(out), nullptr};
  }
  // The base is used up, so what remains of the target is the answer: base "a" and target "a/b/c"
  // give "b/c".
  return {target.substr(t0), nullptr};
}

}  // namespace ferncastle::handler::version
