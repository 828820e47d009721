/*
 * Config accessors that fill in defaults on first read: names fall back to the process name, the
 * log file to a path under the invocation folder, limits below 1 to the package defaults, and the
 * call depth to no less than 0. Most store the value they computed, so later reads see the same
 * value.
 */
#include "common/runtime/logger/config.h"

#include <algorithm>

#include "common/path/path.h"
#include "common/runtime/util/util.h"

namespace ferncastle::logger {

std::string Config::name() {
  if (Name.empty()) {
    Name = util::ProcessName();
  }
  return Name;
}

std::string Config::fileName() {
  if (!FileName.empty()) {
    return FileName;
  }
  const std::string process = util::ProcessName();
  std::string base = process;
  // With process "agent" and Name "Job Runner" the file is "agent-JobRunner.log" under the
  // invocation path; when Name equals the process name there is no suffix. Calling name() also
  // stores Name.
  if (const std::string own = name(); own != process) {
    std::string compact = own;
    compact.erase(std::remove(compact.begin(), compact.end(), ' '), compact.end());
    base += "-" + compact;
  }
  FileName = path::Join(util::InvocationPath(), base + ".log");
  return FileName;
}

std::string Config::filler() const { return Filler.empty() ? "-" : Filler; }

std::string Config::serviceName() {
  if (ServiceName.empty()) {
    ServiceName = util::ProcessName();
  }
  return ServiceName;
}

logger::LogLevel Config::logLevel() const { return LogLevel.IsUnset() ? kINFO : LogLevel; }

int64_t Config::maxSize() {
  if (MaxSize < 1) {
    MaxSize = kDefaultMaxSizeMB;
  }
  return MaxSize;
}

int64_t Config::maxBackups() {
  if (MaxBackups < 1) {
    MaxBackups = kDefaultMaxBackups;
  }
  return MaxBackups;
}

int64_t Config::maxAge() {
  if (MaxAge < 1) {
    MaxAge = kDefaultMaxAgeDays;
  }
  return MaxAge;
}

int64_t Config::calldepth() const { return std::max<int64_t>(RelativeCallDepth, 0); }

}  // namespace ferncastle::logger
