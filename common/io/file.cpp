#include "common/io/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, newMode));
  if (fd.get() < 0) {
    return Errno("open", path, errno);
  }
  if (auto err = writeHook(fd.get(), data)) {
    return err;
  }
  if (::close(fd.release()) != 0) {
    return Errno("close", path, errno);
  }
  return nullptr;
}

}  // namespace

errors::Error WriteAllDefault(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Errno("write", "", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

errors::Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return {"", Errno("open", path, errno)};
  }
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return {"", Errno("read", path, errno)};
    }
    if (n == 0) {
      return {std::move(out), nullptr};
    }
    out.append(buffer, static_cast<size_t>(n));
  }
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
  std::string temp = dir + "/." + base + ".tmp-XXXXXX";
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    return WriteInPlace(path, data, newMode);
  }
  auto fail = [&](errors::Error err) {
    ::unlink(temp.c_str());
    return err;
  };
  const mode_t mode = exists ? (st.st_mode & 07777) : (newMode & ~CurrentUmask());
  if (::fchmod(fd.get(), mode) != 0) {
    return fail(Errno("chmod", temp, errno));
  }
  if (exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    // Keeping the owner needs privileges; without them the file becomes ours.
    (void)::fchown(fd.get(), st.st_uid, st.st_gid);
  }
  if (auto err = writeHook(fd.get(), data)) {
    return fail(err);
  }
  if (::fsync(fd.get()) != 0) {
    return fail(Errno("sync", temp, errno));
  }
  if (::close(fd.release()) != 0) {
    return fail(Errno("close", temp, errno));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return fail(Errno("rename", target, errno));
  }
  return nullptr;
}

}  // namespace ferncastle::io
