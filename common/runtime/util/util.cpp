#include "common/runtime/util/util.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <optional>

#include "common/clar/os_args.h"
#include "common/io/io.h"

namespace ferncastle::util {
namespace {

// Argument zero as the program entry recorded it; glibc's copy of argv[0]
// when the entry has not recorded the arguments (test programs).
std::string argumentZero() {
  const auto& args = clar::OsArgs();
  if (!args.empty()) {
    return args.front();
  }
  return program_invocation_name != nullptr ? program_invocation_name : "";
}

struct hostnameCache {
  std::mutex mutex;
  std::optional<std::string> name;
};

hostnameCache& cache() {
  static hostnameCache c;
  return c;
}

}  // namespace

std::string BaseName(const std::string& path) {
  if (path.empty()) {
    return ".";
  }
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') {
    trimmed.pop_back();
  }
  const size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos || trimmed.size() == 1) {
    return trimmed;
  }
  return trimmed.substr(slash + 1);
}

std::string ProcessNameDefault() {
  static const std::string name = BaseName(argumentZero());
  return name;
}

std::string InvocationPathDefault() {
  static const std::string path = clar::Dir(argumentZero());
  return path;
}

errors::Result<std::string> HostnameLookupDefault() {
  // Room for the longest name and its terminating NUL.
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof buffer) != 0) {
    return {"", io::Errno("gethostname", "", errno)};
  }
  return {buffer, nullptr};
}

std::string Hostname(const std::string& fallback) {
  hostnameCache& c = cache();
  {
    const std::lock_guard<std::mutex> lock(c.mutex);
    if (c.name) {
      return *c.name;
    }
  }
  // The lookup runs without the lock: it may be slow or replaced by a test.
  auto [name, err] = HostnameLookup();
  if (err) {
    return fallback;
  }
  const std::lock_guard<std::mutex> lock(c.mutex);
  if (!c.name) {
    c.name = std::move(name);
  }
  return *c.name;
}

void ForgetHostname() {
  hostnameCache& c = cache();
  const std::lock_guard<std::mutex> lock(c.mutex);
  c.name.reset();
}

}  // namespace ferncastle::util
