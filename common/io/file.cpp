#include "common/io/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <vector>

#include "common/io/fd.h"
#include "common/io/io.h"
#include "common/path/path.h"

namespace ferncastle::io {
namespace {

// Follows symbolic links to the file they finally name (which may not exist).
std::string FollowLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::vector<char> buffer(PATH_MAX);
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size() - 1);
    if (n < 0) {
      return path;
    }
    std::string target(buffer.data(), static_cast<size_t>(n));
    path = (!target.empty() && target[0] == '/') ? target : path::Split(path).dir + "/" + target;
  }
  return path;
}

errors::Error WriteInPlace(const std::string& path, std::string_view data, mode_t newMode) {
  // Truncated only once it is known to be a regular file.
  auto [file, err] = File::OpenRegular(path, O_RDWR | O_CREAT, newMode);
  if (err) {
    return err;
  }
  if (::ftruncate(file.get(), 0) != 0) {
    return Errno("truncate", path, errno);
  }
  if (auto writeErr = writeHook(file.get(), data)) {
    return writeErr;
  }
  return file.Close();
}

constexpr std::string_view kTempMark = ".tmp-";
constexpr size_t kTempSuffix = 6;  // the X's mkstemp replaces

// The replace's temporary files of the target named `base` start with this.
std::string tempPrefix(std::string_view base) {
  return "." + std::string(base) + std::string(kTempMark);
}

// True when `name` ends in the six letters or digits mkostemp puts for the X's.
bool hasRandomSuffix(std::string_view name) {
  return name.size() >= kTempSuffix &&
         std::all_of(name.end() - kTempSuffix, name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Removes the temporary files of the target `base` in `dir` that a killed run
// left behind: regular files (never what a link names) older than kStaleTempSeconds.
void RemoveStaleTemps(const std::string& dir, std::string_view base) {
  const std::string prefix = tempPrefix(base);
  DIR* folder = ::opendir(dir.c_str());
  if (folder == nullptr) {
    return;
  }
  const int64_t cutoff = static_cast<int64_t>(::time(nullptr)) - kStaleTempSeconds;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string_view name = entry->d_name;
    if (name.size() != prefix.size() + kTempSuffix || !name.starts_with(prefix) ||
        !hasRandomSuffix(name)) {
      continue;
    }
    struct stat st {};
    if (::fstatat(::dirfd(folder), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode) && static_cast<int64_t>(st.st_mtime) < cutoff) {
      (void)::unlinkat(::dirfd(folder), entry->d_name, 0);
    }
  }
  ::closedir(folder);
}

// Removes the temporary file when the replace ends without renaming it.
class TempGuard {
 public:
  explicit TempGuard(std::string path) : path_(std::move(path)) {}
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;
  ~TempGuard() {
    if (!path_.empty()) {
      ::unlink(path_.c_str());
    }
  }
  void Keep() { path_.clear(); }

 private:
  std::string path_;
};

// What using a closed file fails with: "read <name>: file already closed".
errors::Error alreadyClosed(const std::string& op, const std::string& name) {
  return errors::New(op + (name.empty() ? "" : " " + name) + ": file already closed");
}

}  // namespace

errors::Error WriteAllDefault(int fd, std::string_view data) { return WriteAll(fd, data).err; }

errors::Result<File> File::Open(const std::string& path, int flags, mode_t mode) {
  Fd fd(::open(path.c_str(), flags | O_CLOEXEC, mode));
  if (!fd.valid()) {
    return {File(), Errno("open", path, errno)};
  }
  return {File(std::move(fd), path), nullptr};
}

errors::Result<File> File::OpenRegular(const std::string& path, int flags, mode_t mode) {
  auto [file, err] = Open(path, flags | O_NONBLOCK, mode);
  if (err) {
    return {File(), err};
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    return {File(), Errno("stat", path, errno)};
  }
  if (S_ISDIR(st.st_mode)) {
    return {File(), Errno("read", path, EISDIR)};
  }
  if (!S_ISREG(st.st_mode)) {
    return {File(), std::make_shared<SystemError>("open", path, 0, "not a regular file")};
  }
  return {std::move(file), nullptr};
}

errors::Result<size_t> File::Read(char* buffer, size_t size) {
  if (!fd_.valid()) {
    return {0, alreadyClosed("read", name_)};
  }
  return ReadSome(fd_.get(), buffer, size, name_);
}

errors::Error File::Write(std::string_view data) {
  if (!fd_.valid()) {
    return alreadyClosed("write", name_);
  }
  return WriteAll(fd_.get(), data, name_).err;
}

errors::Error File::Close() {
  if (!fd_.valid()) {
    return alreadyClosed("close", name_);
  }
  return io::Close(fd_.release(), name_);
}

errors::Result<Pipe> NewPipe() {
  std::array<int, 2> fds{-1, -1};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
    return {Pipe(), Errno("pipe", "", errno)};
  }
  return {Pipe{File(Fd(fds[0])), File(Fd(fds[1]))}, nullptr};
}

errors::Result<std::string> ReadFile(const std::string& path, size_t limit, struct stat* opened) {
  auto [file, err] = File::OpenRegular(path, O_RDONLY);
  if (err) {
    return {"", err};
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    return {"", Errno("stat", path, errno)};
  }
  if (opened != nullptr) {
    *opened = st;
  }
  if (static_cast<uint64_t>(st.st_size) > limit) {
    return {"", Errno("read", path, EFBIG)};
  }
  // The size is only a hint (files under /proc say 0): the reads are counted too.
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const size_t room = limit - out.size();
    auto [n, readErr] = file.Read(buffer, room < sizeof buffer ? room + 1 : sizeof buffer);
    if (readErr) {
      return {"", readErr};
    }
    if (n == 0) {
      return {std::move(out), nullptr};
    }
    if (n > room) {
      return {"", Errno("read", path, EFBIG)};
    }
    out.append(buffer, n);
  }
}

std::string ReplaceTempPattern(std::string_view name) {
  return tempPrefix(name) + std::string(kTempSuffix, 'X');
}

bool IsReplaceTempName(std::string_view name) {
  // "." + at least one byte of name + ".tmp-" + six letters or digits.
  if (name.size() < 2 + kTempMark.size() + kTempSuffix || name.front() != '.') {
    return false;
  }
  return hasRandomSuffix(name) &&
         name.substr(name.size() - kTempSuffix - kTempMark.size(), kTempMark.size()) == kTempMark;
}

mode_t CurrentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
  }
  return 022;
}

errors::Error ReplaceFile(const std::string& path, std::string_view data, mode_t newMode) {
  const std::string target = FollowLinks(path);
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    return Errno("open", path, EISDIR);
  }
  if (exists && !S_ISREG(st.st_mode)) {
    return std::make_shared<SystemError>("open", path, 0, "not a regular file");
  }
  // The rename needs only the folder's permission: a file the user may not
  // write is refused here, as opening it for writing would be.
  if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
    return Errno("open", path, errno);
  }

  const auto [dir, base] = path::Split(target);
  RemoveStaleTemps(dir, base);
  std::string temp = dir + "/" + ReplaceTempPattern(base);
  Fd fd(makeTempFile(temp.data(), O_CLOEXEC));
  if (!fd.valid()) {
    const int code = errno;
    // Only a folder closed to new files for permission reasons is written
    // in place; a full or read-only file system keeps the old file whole.
    if (code == EACCES || code == EPERM) {
      return WriteInPlace(path, data, newMode);
    }
    return Errno("open", path, code);
  }
  TempGuard guard(temp);
  File file(std::move(fd), temp);
  const mode_t mode = exists ? (st.st_mode & 07777) : (newMode & ~CurrentUmask());
  if (::fchmod(file.get(), mode) != 0) {
    return Errno("chmod", temp, errno);
  }
  if (exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    // Keeping the owner needs privileges; without them the file becomes ours.
    (void)::fchown(file.get(), st.st_uid, st.st_gid);
  }
  if (auto err = writeHook(file.get(), data)) {
    return err;
  }
  if (::fsync(file.get()) != 0) {
    return Errno("sync", temp, errno);
  }
  if (auto err = file.Close()) {
    return err;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return Errno("rename", target, errno);
  }
  guard.Keep();
  return nullptr;
}

}  // namespace ferncastle::io
