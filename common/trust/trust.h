#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ferncastle::trust {

// How the checker looks at the file system and at the process. Tests replace
// it with a tree held in memory. The functions return 0 or an errno value.
struct FileInfo {
  // The entry's own status, links not followed.
  std::function<int(const std::string& path, struct stat& info)> lstat;
  // The target of a link, as stored.
  std::function<int(const std::string& path, std::string& target)> readlink;
  // Whether the entry (not followed) carries an access ACL; absent and not
  // supported both answer false.
  std::function<int(const std::string& path, bool& present)> hasAccessAcl;
  // The folder relative paths start from.
  std::function<std::string()> cwd;
  uid_t euid = 0;
  gid_t egid = 0;
  // Inside a user namespace that does not map the parent's root, owners it
  // does not map show as the overflow ids; those count as root (group 0).
  std::optional<uid_t> rootUidAlias;
  std::optional<gid_t> rootGidAlias;
};

// The real file system and the running process.
FileInfo SystemFileInfo();

// Whether a /proc/self/uid_map or gid_map text maps the parent's id 0.
bool MapsParentZero(std::string_view mapText);
// The id that stands for root: the overflow id (its /proc/sys/kernel text,
// 65534 when unreadable) when the map text is present and does not map the
// parent's 0; none otherwise.
std::optional<unsigned> RootAlias(const std::optional<std::string>& mapText,
                                  const std::optional<std::string>& overflowText);

struct Verdict {
  bool safe = false;
  // The canonical path when safe; otherwise as far as it was resolved.
  std::string canonical;
  // When not safe: the entry at fault (the file, a folder on the way or a
  // link) and why, e.g. "writable by others".
  std::string culprit;
  std::string reason;
  // The file, or a folder or link on the way to it, does not exist.
  bool missing = false;
  // Not safe, not missing, and this culprit was not reported before by this
  // checker: the caller warns once per culprit.
  bool first = false;
};

// Decides whether files are safe to run or to trust. A file is safe when it,
// each folder of its canonical path from "/" down, and the folder holding
// each link met on the way are owned by root or the effective user, are not
// writable by others (a sticky folder may be, for entries of root or the
// effective user), are group-writable only for group 0 or the effective
// group, and carry no access ACL. Kept for one request: what it learns about
// each entry is kept, so many files in one folder cost one look at the folder.
// One thread at a time.
class Checker {
 public:
  explicit Checker(FileInfo info = SystemFileInfo());

  // Resolves `path` one component at a time, following every link (at most
  // 40, as the kernel does), and decides each entry on the way.
  Verdict Check(const std::string& path);

  // For a file already open: its own owner and mode come from `opened` (the
  // descriptor's fstat), its folders and links from the walk of `path`. The
  // path must still name the same file.
  Verdict CheckOpened(const std::string& path, const struct stat& opened);

 private:
  struct Entry {
    int err = 0;
    struct stat info {};
    std::string target;  // for a link
    bool decided = false;
    std::string fault;  // empty when the entry itself is fine
  };

  Verdict Resolve(const std::string& path, const struct stat* opened);
  Entry& Look(const std::string& path);
  std::string Fault(const std::string& path, const struct stat& info, const std::string& parent);
  bool OwnerOk(uid_t uid) const;
  bool GroupOk(gid_t gid) const;
  Verdict Unsafe(std::string canonical, const std::string& culprit, std::string reason);

  FileInfo fs_;
  std::unordered_map<std::string, Entry> entries_;
  std::set<std::string> reported_;
};

// How many first bytes of a script the kernel reads for its "#!" line.
inline constexpr size_t kScriptHeadSize = 256;

// The interpreter a script's first bytes name after "#!" (spaces and tabs
// allowed before it), up to a space, tab, newline or NUL; none when the bytes
// do not start with "#!" or name nothing.
std::optional<std::string> Interpreter(std::string_view head);

}  // namespace ferncastle::trust
