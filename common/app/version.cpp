/*
 * Builds the version record from the process-wide metadata and encodes it as compact JSON;
 * WriteVersion runs both steps, then writes the text.
 */
#include "common/app/version.h"

#include <fmt/format.h>

#include "common/app/metadata.h"
#include "common/json/encode.h"
#include "common/json/serializer.h"

namespace ferncastle::app {

std::string SymanticVersion::String() const {
  return fmt::format("{}.{}.{}.{}", Major, Minor, Patch, Build);
}

// A metadata error yields an empty record. LastModifiedOn is never set here, so it stays zero.
errors::Result<Version> CreateVersion() {
  auto [metadata, err] = GetMetadata();
  if (err) {
    return {{}, err};
  }
  Version version;
  version.Name = metadata.StringFileInfo.Filename;
  version.FileVersion = metadata.FixedFileInfo.FileVersion.String();
  version.ProductVersion = metadata.StringFileInfo.ProductVersion;
  version.BuildSHA = metadata.BuildSHA;
  version.CompiledOn = metadata.CompiledOn;
  version.RunningSince = metadata.RunningSince;
  return {std::move(version), nullptr};
}

errors::Result<std::string> VersionText(const Version& version) {
  return json::Encode(version, json::kCompactEncoding);
}

errors::Error WriteVersion(io::Writer& writer) {
  auto [version, err] = CreateVersion();
  // Every error returns before the write, so nothing partial reaches the writer.
  if (err) {
    return err;
  }
  auto [text, encodeErr] = VersionText(version);
  if (encodeErr) {
    return encodeErr;
  }
  return writer.Write(text);
}

}  // namespace ferncastle::app
