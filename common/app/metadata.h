#pragma once

#include <string>
#include <tuple>

#include "common/app/version.h"
#include "common/errors/errors.h"
#include "common/io/io.h"
#include "common/json/fields.h"
#include "common/timeutil/time.h"

namespace ferncastle::app {

struct FixedFileInfo {
  SymanticVersion FileVersion;
  SymanticVersion ProductVersion;
  std::string FileType;
};

struct StringFileInfo {
  std::string Description;
  std::string Copyright;
  std::string Filename;
  std::string ProductVersion;
  std::string ProductName;
};

// The build metadata of the program, formed once per process.
struct Metadata {
  app::FixedFileInfo FixedFileInfo;
  app::StringFileInfo StringFileInfo;
  timeutil::Time RunningSince;
  timeutil::Time CompiledOn;
  std::string BuildSHA;
};

constexpr auto JsonFields(const FixedFileInfo*) {
  return std::make_tuple(json::F("FileVersion", &FixedFileInfo::FileVersion),
                         json::F("ProductVersion", &FixedFileInfo::ProductVersion),
                         json::F("FileType", &FixedFileInfo::FileType));
}

constexpr auto JsonFields(const StringFileInfo*) {
  return std::make_tuple(json::F("FileDescription", &StringFileInfo::Description),
                         json::F("LegalCopyright", &StringFileInfo::Copyright),
                         json::F("OriginalFilename", &StringFileInfo::Filename),
                         json::F("ProductVersion", &StringFileInfo::ProductVersion),
                         json::F("ProductName", &StringFileInfo::ProductName));
}

constexpr auto JsonFields(const Metadata*) {
  return std::make_tuple(json::F("FixedFileInfo", &Metadata::FixedFileInfo),
                         json::F("StringFileInfo", &Metadata::StringFileInfo),
                         json::F("RunningSince", &Metadata::RunningSince),
                         json::F("CompiledOn", &Metadata::CompiledOn),
                         json::F("BuildSHA", &Metadata::BuildSHA));
}

// The three texts fixed into the program when it is built.
struct BuildTexts {
  std::string metadata;     // JSON shaped like Metadata
  std::string compileTime;  // "Mon, 02 Jan 2006 15:04:05 -0700"
  std::string commit;       // 40 hexadecimal digits
};

// The texts of this build.
BuildTexts ThisBuild();

// Forms a metadata record from build texts: `now` stands in for a compile
// time that does not parse, whose parse error goes to `diagnostics`; the
// record is filled as far as the metadata text decodes, with the decode error.
errors::Result<Metadata> FormMetadata(const BuildTexts& texts, const timeutil::Time& now,
                                      io::Writer& diagnostics);

// The process-wide metadata, formed on the first call; only that call can
// report a decode error.
errors::Result<Metadata> GetMetadata();

}  // namespace ferncastle::app
