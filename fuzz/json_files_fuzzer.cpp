// Bytes as the text of the configuration file, the status file and the
// manifest: a coded error or a value, never a crash; a value read is written
// again and that text reads back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "common/exception/exception.h"
#include "common/json/deserializer.h"
#include "common/json/serializer.h"
#include "fuzz/fuzz_check.h"
#include "resourceModel/agent/autoupdate/manifest.h"
#include "src/conf/config.h"

namespace ferncastle::fuzz {
namespace {

void CheckCoded(const errors::Error& err) {
  static const std::set<std::string, std::less<>> kCodes = {"JSONBlankString", "JSONInvalidStream",
                                                            "JSONFailedToDeserialize"};
  Check(kCodes.count(exception::Code(err)) == 1, "a read fails with a known code",
        errors::Detailed(err));
}

// A value read from the text encodes, and the encoding reads back and
// encodes to the same bytes.
template <typename T>
void CheckRoundTrip(std::string_view text) {
  json::deserializerJSONImpl reader;
  T value{};
  if (auto err = reader.ReadString(json::Into(value), text)) {
    CheckCoded(err);
    return;
  }
  auto [encoded, encodeErr] = json::Encode(value, json::kFileEncoding);
  Check(encodeErr == nullptr, "a value read encodes", errors::Text(encodeErr));
  T again{};
  const errors::Error againErr = reader.ReadString(json::Into(again), encoded);
  Check(againErr == nullptr, "an encoding reads back", encoded + errors::Detailed(againErr));
  auto [reencoded, reencodeErr] = json::Encode(again, json::kFileEncoding);
  Check(reencodeErr == nullptr && reencoded == encoded, "an encoding is stable",
        encoded + "\n----\n" + reencoded);
}

}  // namespace
}  // namespace ferncastle::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ferncastle;  // NOLINT(google-build-using-namespace): one entry point
  const std::string_view text(reinterpret_cast<const char*>(data), size);  // NOLINT: fuzzer bytes

  // The configuration: decoded as far as it goes, never written.
  json::deserializerJSONImpl reader;
  conf::Config config;
  if (auto err = reader.ReadString(json::Into(config), text)) {
    fuzz::CheckCoded(err);
  }

  fuzz::CheckRoundTrip<conf::StatusMap>(text);
  fuzz::CheckRoundTrip<resource_model::agent::autoupdate::GlobalManifest>(text);
  return 0;
}
