/*
 * Keeps facts about the process that other code asks for. Argument zero is the value recorded by
 * SetArgumentZero or, without one, the C library's program_invocation_name; the process name and
 * start directory are derived from it once and then kept. The host name is fetched through the
 * replaceable HostnameLookup and cached under a mutex after the first success.
 */
#include "common/runtime/util/util.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <optional>

#include "common/io/io.h"
#include "common/path/path.h"

namespace ferncastle::util {
namespace {

std::optional<std::string>& recordedArgumentZero() {
  static std::optional<std::string> recorded;
  return recorded;
}

std::string argumentZero() {
  if (const auto& recorded = recordedArgumentZero()) {
    return *recorded;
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

void SetArgumentZero(std::string arg0) { recordedArgumentZero() = std::move(arg0); }

std::string ProcessNameDefault() {
  // The static is set on the first call, so a SetArgumentZero made after that no longer changes
  // the name.
  static const std::string name = path::Base(argumentZero());
  return name;
}

std::string InvocationPathDefault() {
  static const std::string dir = path::Dir(argumentZero());
  return dir;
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
  // Failures are not cached, so the next call asks the lookup again.
  if (err) {
    return fallback;
  }
  const std::lock_guard<std::mutex> lock(c.mutex);
  // Another thread may have stored a name while this one was looking it up. The first stored name
  // wins, so every caller sees one value.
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
