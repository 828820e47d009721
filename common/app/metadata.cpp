/*
 * Forms the program's build metadata from the texts compiled into it and keeps one copy of it per
 * process.
 */
#include "common/app/metadata.h"

#include <mutex>

#include "common/json/deserializer.h"
#include "ferncastle_build_info.h"

namespace ferncastle::app {

BuildTexts ThisBuild() {
  return {FERNCASTLE_METADATA_TEXT, FERNCASTLE_COMPILE_TIME, FERNCASTLE_BUILD_SHA};
}

errors::Result<Metadata> FormMetadata(const BuildTexts& texts, const timeutil::Time& now,
                                      io::Writer& diagnostics) {
  // A compile time that fails to parse is not an error: it is reported to diagnostics and replaced
  // by `now`.
  auto [compiled, parseErr] = timeutil::ParseRFC1123Z(texts.compileTime);
  if (parseErr) {
    (void)diagnostics.Write(errors::Text(parseErr) + "\n");
    compiled = now;
  }
  // These three members are set before decoding, so they stand even when the metadata text fails
  // to decode partway.
  Metadata metadata;
  metadata.RunningSince = now;
  metadata.BuildSHA = texts.commit;
  metadata.CompiledOn = compiled;
  auto err = json::deserializerJSONImpl{}.ReadString(json::Into(metadata), texts.metadata);
  return {std::move(metadata), err};
}

errors::Result<Metadata> GetMetadata() {
  static std::once_flag once;
  static Metadata metadata;
  errors::Error err;
  // Only the first caller's err is set; later calls get the stored record with no error.
  std::call_once(once, [&err] {
    // Standard output carries the program's one answer; a diagnostic goes
    // to standard error.
    io::FdWriter diagnostics(2);
    auto formed = FormMetadata(ThisBuild(), timeutil::Now(), diagnostics);
    metadata = std::move(formed.value);
    err = formed.err;
  });
  return {metadata, err};
}

}  // namespace ferncastle::app
