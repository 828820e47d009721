#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "common/errors/errors.h"
#include "common/io/io.h"
#include "common/json/fields.h"
#include "common/timeutil/time.h"

namespace ferncastle::app {

// Four numbers of a file or product version.
struct SymanticVersion {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;
  int64_t Build = 0;

  // "major.minor.patch.build".
  [[nodiscard]] std::string String() const;
};

// The version record every executable of the agent prints for "Version".
struct Version {
  std::string Name;
  std::string FileVersion;
  std::string ProductVersion;
  timeutil::Time LastModifiedOn;
  std::string BuildSHA;
  timeutil::Time CompiledOn;
  timeutil::Time RunningSince;
};

constexpr auto JsonFields(const SymanticVersion*) {
  return std::make_tuple(
      json::F("major", &SymanticVersion::Major), json::F("minor", &SymanticVersion::Minor),
      json::F("patch", &SymanticVersion::Patch), json::F("build", &SymanticVersion::Build));
}

constexpr auto JsonFields(const Version*) {
  return std::make_tuple(
      json::F("name", &Version::Name), json::F("file_version", &Version::FileVersion),
      json::F("product_version", &Version::ProductVersion),
      json::F("lastModifiedOn", &Version::LastModifiedOn), json::F("build_sha", &Version::BuildSHA),
      json::F("compiled_on", &Version::CompiledOn),
      json::F("running_since", &Version::RunningSince));
}

// The version record built from the process-wide metadata.
errors::Result<Version> CreateVersion();

// Writes the version record as compact JSON, without a line feed, in one write.
errors::Error WriteVersion(io::Writer& writer);

// The compact JSON text of a version record.
errors::Result<std::string> VersionText(const Version& version);

}  // namespace ferncastle::app
