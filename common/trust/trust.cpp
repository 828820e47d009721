/*
 * Resolves a path one component at a time, as the kernel would, and judges every entry met on the
 * way: its owner, write bits for others and for the group, the sticky-folder case, and access
 * ACLs. All file-system access goes through FileInfo callbacks, so the system versions here can be
 * replaced by a fake. Checker caches each path's lstat and readlink results and its fault, and
 * records culprits already reported so callers can warn only once. Resolve feeds components
 * through a deque, splicing in link targets and the working folder, and ends with either the
 * canonical path of a safe file or the first culprit. RootAlias works out the id that stands for
 * root in a user namespace whose map leaves out parent id 0.
 */
#include "common/trust/trust.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

namespace ferncastle::trust {
namespace {

// The kernel's limit on links followed while resolving one path.
constexpr int kMaxLinks = 40;

int LstatSystem(const std::string& path, struct stat& info) {
  // Returns errno rather than -1 so callers can test for ENOENT or ENOTDIR; 0 means success.
  return ::lstat(path.c_str(), &info) == 0 ? 0 : errno;
}

int ReadlinkSystem(const std::string& path, std::string& target) {
  std::string buffer(256, '\0');
  for (;;) {
    // readlink does not terminate the text and truncates silently. A result that fills the buffer
    // may be cut off, so the buffer doubles and the read repeats: a 300-byte target returns 256,
    // then fits in 512.
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) {
      return errno;
    }
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      target = std::move(buffer);
      return 0;
    }
    buffer.resize(buffer.size() * 2);
  }
}

int AccessAclSystem(const std::string& path, bool& present) {
  present = false;
  // A size query with a null buffer succeeds only when the attribute exists. ENODATA (no ACL) and
  // ENOTSUP (no extended attributes) both mean no ACL.
  if (::lgetxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0) {
    present = true;
    return 0;
  }
  if (errno == ENODATA || errno == ENOTSUP) {
    return 0;
  }
  return errno;
}

std::string CwdSystem() {
  std::string buffer(4096, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::strlen(buffer.c_str()));
      return buffer;
    }
    // Errors other than ERANGE give an empty string, which Resolve reports as "no working folder".
    if (errno != ERANGE) {
      return {};
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::string> ReadSmallFile(const char* path) {
  std::ifstream in(path);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Join(const std::string& folder, const std::string& name) {
  // Join("/", "usr") gives "/usr", not "//usr".
  return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  // Parent("/usr/bin") is "/usr", Parent("/usr") is "/", and Parent("/") stays "/", so ".." at the
  // root stays at the root.
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Puts the components of `path` in front of `pending`, in order.
void PushFront(std::deque<std::string>& pending, const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Empty pieces from doubled or trailing slashes are dropped: "a//b/" gives "a" and "b". The <=
  // bound lets the last piece be read.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) {
      end = path.size();
    }
    if (end > start) {
      parts.push_back(path.substr(start, end - start));
    }
    start = end + 1;
  }
  pending.insert(pending.begin(), parts.begin(), parts.end());
}

std::string Examined(int err) { return std::string("cannot be examined: ") + std::strerror(err); }

}  // namespace

FileInfo SystemFileInfo() {
  FileInfo info;
  info.lstat = LstatSystem;
  info.readlink = ReadlinkSystem;
  info.hasAccessAcl = AccessAclSystem;
  info.cwd = CwdSystem;
  info.euid = ::geteuid();
  info.egid = ::getegid();
  if (auto uid = RootAlias(ReadSmallFile("/proc/self/uid_map"),
                           ReadSmallFile("/proc/sys/kernel/overflowuid"))) {
    info.rootUidAlias = static_cast<uid_t>(*uid);
  }
  if (auto gid = RootAlias(ReadSmallFile("/proc/self/gid_map"),
                           ReadSmallFile("/proc/sys/kernel/overflowgid"))) {
    info.rootGidAlias = static_cast<gid_t>(*gid);
  }
  return info;
}

// Each line is "inside outside count". True when some range starts at parent id 0 with a non-zero
// count, as "0 0 4294967295" does outside any user namespace.
bool MapsParentZero(std::string_view mapText) {
  std::istringstream lines{std::string(mapText)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    unsigned long inside = 0;
    unsigned long outside = 0;
    unsigned long count = 0;
    if (fields >> inside >> outside >> count && outside == 0 && count > 0) {
      return true;
    }
  }
  return false;
}

std::optional<unsigned> RootAlias(const std::optional<std::string>& mapText,
                                  const std::optional<std::string>& overflowText) {
  // An unreadable map gives no alias, and so does a map that includes parent id 0, because real
  // root is then visible.
  if (!mapText || MapsParentZero(*mapText)) {
    return std::nullopt;
  }
  // Used when the overflow text is absent or does not start with a number.
  unsigned id = 65534;
  if (overflowText) {
    std::istringstream in(*overflowText);
    unsigned parsed = 0;
    if (in >> parsed) {
      id = parsed;
    }
  }
  return id;
}

Checker::Checker(FileInfo info) : fs_(std::move(info)) {}

Verdict Checker::Check(const std::string& path) { return Resolve(path, nullptr); }

Verdict Checker::CheckOpened(const std::string& path, const struct stat& opened) {
  return Resolve(path, &opened);
}

bool Checker::OwnerOk(uid_t uid) const {
  return uid == 0 || uid == fs_.euid || (fs_.rootUidAlias && uid == *fs_.rootUidAlias);
}

bool Checker::GroupOk(gid_t gid) const {
  return gid == 0 || gid == fs_.egid || (fs_.rootGidAlias && gid == *fs_.rootGidAlias);
}

Checker::Entry& Checker::Look(const std::string& path) {
  // try_emplace runs the lookup only the first time a path is seen, so a change made on disk later
  // is not noticed for the rest of this Checker's life.
  auto [it, added] = entries_.try_emplace(path);
  Entry& entry = it->second;
  if (added) {
    entry.err = fs_.lstat(path, entry.info);
    if (entry.err == 0 && S_ISLNK(entry.info.st_mode)) {
      entry.err = fs_.readlink(path, entry.target);
    }
  }
  return entry;
}

std::string Checker::Fault(const std::string& path, const struct stat& info,
                           const std::string& parent) {
  const std::string owner = "owned by uid " + std::to_string(info.st_uid);
  if (S_ISLNK(info.st_mode)) {
    // A link cannot be changed in place; only in a folder open to others
    // (kept by its sticky bit) may its owner replace it.
    const mode_t folder = parent.empty() ? 0 : Look(parent).info.st_mode;
    const bool open = (folder & S_IWOTH) != 0 && (folder & S_ISVTX) != 0;
    // A link owned by kOther inside a 01777 folder is a fault; the same link inside a 0755 folder
    // is not.
    return open && !OwnerOk(info.st_uid) ? owner : std::string();
  }
  if (!OwnerOk(info.st_uid)) {
    return owner;
  }
  // Write access for everyone is allowed only on sticky folders such as /tmp.
  if ((info.st_mode & S_IWOTH) != 0 && !(S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0)) {
    return "writable by others";
  }
  if ((info.st_mode & S_IWGRP) != 0 && !GroupOk(info.st_gid)) {
    return "group-writable by gid " + std::to_string(info.st_gid);
  }
  bool acl = false;
  // Checked only after the mode bits pass. Failing to read the ACL is itself a fault.
  if (const int err = fs_.hasAccessAcl(path, acl); err != 0) {
    return Examined(err);
  }
  return acl ? "has an access ACL" : std::string();
}

Verdict Checker::Unsafe(std::string canonical, const std::string& culprit, std::string reason) {
  Verdict v;
  v.canonical = std::move(canonical);
  v.culprit = culprit;
  v.reason = std::move(reason);
  // insert reports true only the first time a culprit is seen, across every Check on this Checker.
  v.first = reported_.insert(culprit).second;
  return v;
}

Verdict Checker::Resolve(const std::string& path, const struct stat* opened) {
  auto missing = [](const std::string& at) {
    Verdict v;
    v.canonical = at;
    v.culprit = at;
    v.reason = "not found";
    v.missing = true;
    return v;
  };
  if (path.empty()) {
    return missing(path);
  }
  std::deque<std::string> pending;
  PushFront(pending, path);
  // Working-folder components go in front, so "x" with cwd "/opt" resolves as "/opt/x".
  if (path.front() != '/') {
    const std::string cwd = fs_.cwd();
    if (cwd.empty() || cwd.front() != '/') {
      return Unsafe(path, path, "no working folder");
    }
    PushFront(pending, cwd);
  }

  std::string current;  // canonical and safe so far; empty before "/" is decided
  std::string next = "/";
  int links = 0;
  for (;;) {
    Entry& entry = Look(next);
    // ENOTDIR means some component on the way is not a folder, so the path is treated as missing.
    if (entry.err == ENOENT || entry.err == ENOTDIR) {
      return missing(next);
    }
    if (entry.err != 0) {
      return Unsafe(next, next, Examined(entry.err));
    }
    // A trailing link is not last, because its target still has to be walked.
    const bool last = pending.empty() && !S_ISLNK(entry.info.st_mode);
    // For CheckOpened, the final entry is judged by the descriptor's stat and must match the
    // path's dev and inode. This fault is not cached, since it depends on what was opened.
    if (last && opened != nullptr) {
      if (opened->st_dev != entry.info.st_dev || opened->st_ino != entry.info.st_ino) {
        return Unsafe(next, next, "replaced since it was opened");
      }
      if (std::string fault = Fault(next, *opened, current); !fault.empty()) {
        return Unsafe(next, next, std::move(fault));
      }
    } else {
      // Faults are cached per path. The parent given is the canonical folder on this walk.
      if (!entry.decided) {
        entry.fault = Fault(next, entry.info, current);
        entry.decided = true;
      }
      if (!entry.fault.empty()) {
        return Unsafe(next, next, entry.fault);
      }
    }

    if (S_ISLNK(entry.info.st_mode)) {
      if (++links > kMaxLinks) {
        return Unsafe(next, next, "too many links");
      }
      if (entry.target.empty()) {
        return missing(next);
      }
      // An absolute target restarts from "/". A relative one resolves against the folder holding
      // the link: "/bin" → "usr/bin" continues at "/usr".
      if (entry.target.front() == '/') {
        current = "/";
      }
      PushFront(pending, entry.target);
    } else if (S_ISDIR(entry.info.st_mode)) {
      current = next;
    } else if (!pending.empty()) {
      return missing(next);  // a file used as a folder
    } else {
      current = next;
    }

    // The next component that names an entry below `current`.
    for (;;) {
      if (pending.empty()) {
        // Every component has been used, so current is the canonical path of a file whose whole
        // chain passed.
        Verdict v;
        v.safe = true;
        v.canonical = current;
        return v;
      }
      std::string name = std::move(pending.front());
      pending.pop_front();
      if (name == ".") {
        continue;
      }
      if (name == "..") {
        // ".." is applied to the text, which matches the kernel here because current contains no
        // links.
        current = Parent(current);
        continue;
      }
      next = Join(current, name);
      break;
    }
  }
}

// The name starts after "#!" and any blanks, and ends at a blank, a newline or a NUL: "#!/bin/sh
// -e\n" gives "/bin/sh", while "#!\n" gives no interpreter.
std::optional<std::string> Interpreter(std::string_view head) {
  if (!head.starts_with("#!")) {
    return std::nullopt;
  }
  size_t start = 2;
  while (start < head.size() && (head[start] == ' ' || head[start] == '\t')) {
    ++start;
  }
  size_t end = start;
  while (end < head.size() && head[end] != ' ' && head[end] != '\t' && head[end] != '\n' &&
         head[end] != '\0') {
    ++end;
  }
  if (end == start) {
    return std::nullopt;
  }
  return std::string(head.substr(start, end - start));
}

}  // namespace ferncastle::trust
