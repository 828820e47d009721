#include "common/io/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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
  auto [file, err] = File::Open(path, O_RDWR | O_CREAT | O_TRUNC, newMode);
  if (err) {
    return err;
  }
  if (auto writeErr = writeHook(file.get(), data)) {
    return writeErr;
  }
  return file.Close();
}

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
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return {Pipe(), Errno("pipe", "", errno)};
  }
  return {Pipe{File(Fd(fds[0])), File(Fd(fds[1]))}, nullptr};
}

errors::Result<std::string> ReadFile(const std::string& path) {
  auto [file, err] = File::Open(path, O_RDONLY);
  if (err) {
    return {"", err};
  }
  auto [out, readErr] = ReadAll(file);
  if (readErr) {
    return {"", readErr};
  }
  return {std::move(out), nullptr};
}

namespace {
constexpr std::string_view kTempMark = ".tmp-";
constexpr size_t kTempSuffix = 6;  // the X's mkstemp replaces
}  // namespace

std::string ReplaceTempPattern(std::string_view name) {
  return "." + std::string(name) + std::string(kTempMark) + std::string(kTempSuffix, 'X');
}

bool IsReplaceTempName(std::string_view name) {
  // "." + at least one byte of name + ".tmp-" + six letters or digits.
  if (name.size() < 2 + kTempMark.size() + kTempSuffix || name.front() != '.') {
    return false;
  }
  const std::string_view suffix = name.substr(name.size() - kTempSuffix);
  const bool random = std::all_of(suffix.begin(), suffix.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
  return random &&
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

  const auto [dir, base] = path::Split(target);
  std::string temp = dir + "/" + ReplaceTempPattern(base);
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) {
    return WriteInPlace(path, data, newMode);
  }
  File file(std::move(fd), temp);
  auto fail = [&](errors::Error err) {
    ::unlink(temp.c_str());
    return err;
  };
  const mode_t mode = exists ? (st.st_mode & 07777) : (newMode & ~CurrentUmask());
  if (::fchmod(file.get(), mode) != 0) {
    return fail(Errno("chmod", temp, errno));
  }
  if (exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    // Keeping the owner needs privileges; without them the file becomes ours.
    (void)::fchown(file.get(), st.st_uid, st.st_gid);
  }
  if (auto err = writeHook(file.get(), data)) {
    return fail(err);
  }
  if (::fsync(file.get()) != 0) {
    return fail(Errno("sync", temp, errno));
  }
  if (auto err = file.Close()) {
    return fail(err);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return fail(Errno("rename", target, errno));
  }
  return nullptr;
}

}  // namespace ferncastle::io
