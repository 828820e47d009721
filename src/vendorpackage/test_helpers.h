#pragma once

// Helpers shared by this folder's tests only.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/base64/base64.h"

namespace ferncastle::vendorpackage::testing {

// Puts a replaced variable back when the test ends.
template <typename T>
class Restore {
 public:
  explicit Restore(T& target) : target_(target), saved_(target) {}
  Restore(const Restore&) = delete;
  Restore& operator=(const Restore&) = delete;
  ~Restore() { target_ = saved_; }

 private:
  T& target_;
  T saved_;
};

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vendorpackage-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() { std::filesystem::remove_all(path_); }
  [[nodiscard]] const std::string& path() const { return path_; }

  // Writes an executable file.
  std::string Script(const std::string& name, const std::string& text) const {
    const std::string file = path_ + "/" + name;
    std::ofstream(file) << text;
    ::chmod(file.c_str(), 0755);
    return file;
  }

 private:
  std::string path_;
};

// Sets PATH for this test process only and restores it.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& path) {
    const char* old = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): tests set it alone
    had_ = old != nullptr;
    saved_ = had_ ? old : "";
    ::setenv("PATH", path.c_str(), 1);
  }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;
  ~ScopedPath() {
    if (had_) {
      ::setenv("PATH", saved_.c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  static std::string Current() {
    const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe)
    return path != nullptr ? path : "";
  }

 private:
  bool had_ = false;
  std::string saved_;
};

// Scripts as a configuration holds them.
inline std::string EncodeBase64(const std::string& data) { return base64::Encode(data); }

// Polls `done` until it holds or the bound passes; whether it held.
template <typename F>
bool WaitUntil(F done, std::chrono::seconds bound = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace ferncastle::vendorpackage::testing
