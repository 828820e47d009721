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
#include "common/runtime/util/scoped_override.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace ferncastle::vendorpackage::testing {

// The shared test kit: temporary folder and scoped override.
using testkit::TempDir;
using testkit::WaitUntil;
using util::ScopedOverride;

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

}  // namespace ferncastle::vendorpackage::testing
