#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/timeutil/time.h"

namespace ferncastle::logger {

// Extra values of an event, by name.
using DataMap = std::map<std::string, std::any>;

// An error described in an event.
struct Error {
  std::string ID;
  std::string Message;
  std::string Type;
  std::string StackTrace;
};

// One structured event.
struct Event {
  timeutil::Time Date;
  std::string Source;
  std::string LogLevel;  // a level word, or any text given to LogEvent
  std::string Message;
  std::string ID;
  std::string Description;
  int64_t Duration = 0;  // unit chosen by the caller
  std::optional<logger::Error> Error;
  DataMap Data;
};

// The host a logger runs on.
struct Host {
  std::string Name;
};

// The service a logger writes for.
struct Service {
  std::string Name;
  std::string Version;
  std::string Owner;
  std::string BuildNumber;
  std::string CommitSHA;
  std::string BuildVersion;
  std::string Environment;
};

}  // namespace ferncastle::logger
