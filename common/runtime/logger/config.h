#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "common/json/fields.h"
#include "common/runtime/logger/level.h"

namespace ferncastle::logger {

// Default rotation limits of the log file.
inline constexpr int64_t kDefaultMaxSizeMB = 20;
inline constexpr int64_t kDefaultMaxAgeDays = 30;
inline constexpr int64_t kDefaultMaxBackups = 5;

// The configuration of one logger. The lower-case accessors give a field with
// its default applied; those whose default is kept also store it.
struct Config {
  std::string Name;
  std::string FileName;
  int64_t MaxSize = 0;     // megabytes
  int64_t MaxAge = 0;      // days
  int64_t MaxBackups = 0;  // rotated files kept
  std::string ServiceName;
  std::string ServiceVersion;
  std::string ServiceOwner;
  std::string CommitSHA;
  std::string BuildNumber;
  std::string BuildVersion;
  std::string CurrentEnvironment;
  std::string Filler;  // host name when it cannot be determined
  logger::LogLevel LogLevel;
  logger::Destination Destination;
  std::string LogFormat;
  int64_t RelativeCallDepth = 0;  // frames between the caller and the logger, for wrappers

  // Name, or the process name (stored).
  std::string name();
  // FileName, or the default path beside the program (stored).
  std::string fileName();
  // Filler, or "-".
  [[nodiscard]] std::string filler() const;
  // ServiceName, or the process name (stored).
  std::string serviceName();
  // LogLevel, or INFO when unset.
  [[nodiscard]] logger::LogLevel logLevel() const;
  // The limits, with their defaults when below 1 (stored).
  int64_t maxSize();
  int64_t maxBackups();
  int64_t maxAge();
  // RelativeCallDepth, or 0 when negative.
  [[nodiscard]] int64_t calldepth() const;
};

constexpr auto JsonFields(const Config*) {
  return std::make_tuple(
      json::F("name", &Config::Name), json::F("filename", &Config::FileName),
      json::F("maxsize", &Config::MaxSize), json::F("maxage", &Config::MaxAge),
      json::F("maxbackups", &Config::MaxBackups), json::F("servicename", &Config::ServiceName),
      json::F("serviceversion", &Config::ServiceVersion),
      json::F("serviceowner", &Config::ServiceOwner), json::F("commitid", &Config::CommitSHA),
      json::F("buildnumber", &Config::BuildNumber), json::F("buildversion", &Config::BuildVersion),
      json::F("environment", &Config::CurrentEnvironment), json::F("filler", &Config::Filler),
      json::F("logLevel", &Config::LogLevel), json::F("destination", &Config::Destination),
      json::F("format", &Config::LogFormat),
      json::F("RelativeCallDepth", &Config::RelativeCallDepth));
}

}  // namespace ferncastle::logger
