/*
 * Writes test fixtures and manages a throwaway folder. TempDir makes a unique folder with mkdtemp,
 * routes its writes through WriteFixture, and removes the whole tree when it is destroyed,
 * ignoring removal errors.
 */
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace ferncastle::testkit {

std::string WriteFixture(const std::string& path, std::string_view content, mode_t mode,
                         std::optional<int64_t> modified) {
  const std::filesystem::path file(path);
  if (file.has_parent_path()) {
    std::filesystem::create_directories(file.parent_path());
  }
  {
    // The inner block closes the stream before the times are set, so a late flush cannot move the
    // modification time past the one requested.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), mode);
  if (modified) {
    // Access and modification times are both set to the same whole second, with zero nanoseconds.
    const timespec times[2] = {{*modified, 0}, {*modified, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  return path;
}

TempDir::TempDir(const std::string& prefix) {
  // mkdtemp replaces the six X's in place, so /tmp/ferncastle-test-XXXXXX becomes a unique folder
  // name held in pattern's own buffer.
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& relative, std::string_view content, mode_t mode,
                           std::optional<int64_t> modified) const {
  return WriteFixture(Path(relative), content, mode, modified);
}

std::string TempDir::Script(const std::string& relative, std::string_view text) const {
  return Write(relative, text, 0755);
}

std::string TempDir::MakeDir(const std::string& relative) const {
  const std::string dir = Path(relative);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace ferncastle::testkit
