/*
 * Lexical operations on slash-separated paths, with no access to the file system except in Abs,
 * which reads the working directory. IsClean decides whether a path is already canonical; Clean
 * returns such a path unchanged and rebuilds any other from its elements. Dir, Join and Rel depend
 * on Clean's form, so changing Clean changes them all.
 */
#include "common/path/path.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/io/io.h"

namespace ferncastle::path {

// Canonical means: not empty, no empty or "." element (so no doubled or trailing slash), and ".."
// only as a leading run in a relative path. So "../a" passes, while "a/..", "/.." and "a/" fail.
bool IsClean(std::string_view path) {
  if (path.empty()) {
    return false;
  }
  if (path == "/" || path == ".") {
    return true;
  }
  const bool rooted = path.front() == '/';
  // A relative path keeps the ".." it starts with; nothing else may climb.
  bool climbing = !rooted;
  size_t i = rooted ? 1 : 0;
  for (;;) {
    const size_t end = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, end - i);
    if (part.empty() || part == ".") {
      return false;
    }
    if (part == "..") {
      if (!climbing) {
        return false;
      }
    } else {
      climbing = false;
    }
    if (end == path.size()) {
      return true;
    }
    i = end + 1;
  }
}

std::string Clean(std::string_view path) {
  if (IsClean(path)) {
    return std::string(path);
  }
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // Example: "a/./b/../../../c" keeps a and skips "."; b is pushed, then popped by the first "..";
  // the second ".." pops a; the third finds nothing to pop and, since the path is relative, is
  // kept, giving "../c". In a rooted path, ".." at the root is dropped, so "/../a" gives "/a".
  while (i < path.size()) {
    const size_t end = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == "..") {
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
  // A relative path that cancels out, such as "a/..", leaves nothing, which is written as ".".
  return out.empty() ? "." : out;
}

std::string Dir(std::string_view path) {
  const size_t slash = path.rfind('/');
  // Keeping the slash lets "/a" give "/" rather than an empty path; a path with no slash gives "",
  // which Clean turns into ".".
  return Clean(slash == std::string_view::npos ? "" : path.substr(0, slash + 1));
}

std::string Base(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  // Trailing slashes go first, so "a/b/" gives "b", and a path made only of slashes stops at "/".
  while (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
  }
  if (path == "/") {
    return "/";
  }
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string Join(std::string_view dir, std::string_view name) {
  if (dir.empty()) {
    // Two empty parts give "" rather than ".".
    return name.empty() ? "" : Clean(name);
  }
  if (name.empty()) {
    return Clean(dir);
  }
  std::string joined(dir);
  joined.push_back('/');
  joined.append(name);
  if (IsClean(joined)) {
    return joined;  // the walk's case: a clean folder and a plain name
  }
  return Clean(joined);
}

// Split does not clean: "/a" gives {"/", "a"} and "a/" gives {"a", ""}.
Parts Split(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    return {".", std::string(path)};
  }
  return {slash == 0 ? "/" : std::string(path.substr(0, slash)),
          std::string(path.substr(slash + 1))};
}

errors::Result<std::string> Rel(std::string_view basePath, std::string_view targetPath) {
  std::string base = Clean(basePath);
  const std::string target = Clean(targetPath);
  if (target == base) {
    return {".", nullptr};
  }
  // A base of "." becomes empty, so it has no elements to share and every relative target is the
  // rest.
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
  // bi and ti advance to the next slash; matching elements move b0 and t0 past it, and the first
  // difference stops the loop. Example: base "a/b/c" and target "a/x" match on "a" and stop at "b"
  // against "x".
  for (;;) {
    while (bi < bl && base[bi] != '/') {
      ++bi;
    }
    while (ti < tl && target[ti] != '/') {
      ++ti;
    }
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
  // If the unmatched base begins with "..", the name of the directory it climbs to is unknown, so
  // no relative path exists (base "../a", target "b").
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

errors::Result<std::string> Abs(std::string_view path) {
  if (!path.empty() && path.front() == '/') {
    return {Clean(path), nullptr};
  }
  // Grown until the working directory fits, however deep it is.
  std::string cwd(4096, '\0');
  // getcwd fails with ERANGE while the buffer is too small, so the buffer doubles and the call is
  // retried; any other errno is returned as an error.
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) {
      return {"", io::Errno("getwd", "", errno)};
    }
    cwd.resize(cwd.size() * 2);
  }
  // Trims the buffer at the NUL that getcwd wrote.
  cwd.resize(cwd.find('\0'));
  return {Join(cwd, path), nullptr};
}

}  // namespace ferncastle::path
