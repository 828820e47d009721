#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ferncastle::testkit {

// Writes a fixture file whole (making its parent folders), then sets its mode
// and, when given, its access and modification times (seconds since the epoch;
// the file itself, not a link it names). Returns the path.
std::string WriteFixture(const std::string& path, std::string_view content, mode_t mode = 0644,
                         std::optional<int64_t> modified = std::nullopt);

// A fresh folder under the system's temporary folder, removed with everything
// in it when the guard ends. Throws when no folder can be made.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "ferncastle-test");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  [[nodiscard]] const std::string& path() const { return path_; }
  // The folder, a slash and the name (also for an empty name).
  [[nodiscard]] std::string Path(const std::string& name) const { return path_ + "/" + name; }
  [[nodiscard]] std::string operator/(const std::string& name) const { return Path(name); }
  // Writes a file below the folder and returns its path (see WriteFixture).
  std::string Write(const std::string& relative, std::string_view content, mode_t mode = 0644,
                    std::optional<int64_t> modified = std::nullopt) const;
  // Writes an executable file (mode 0755).
  std::string Script(const std::string& relative, std::string_view text) const;
  // Makes a folder below this one (and its parents) and returns its path.
  std::string MakeDir(const std::string& relative) const;

 private:
  std::string path_;
};

}  // namespace ferncastle::testkit
