// Bytes as an RFC 3339 time text (the status file's last report time): a
// time or an error, never a crash; a time read is written again and that
// text reads back to the same instant and offset.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/timeutil/time.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ferncastle;  // NOLINT(google-build-using-namespace): one entry point
  const std::string_view text(reinterpret_cast<const char*>(data), size);  // NOLINT: fuzzer bytes
  auto [t, err] = timeutil::ParseRFC3339(text);
  if (err) {
    fuzz::Check(!errors::Text(err).empty(), "a failure says why");
    return 0;
  }
  const std::string formatted = t.FormatRFC3339Nano();
  auto [back, backErr] = timeutil::ParseRFC3339(formatted);
  fuzz::Check(backErr == nullptr, "a formatted time reads back",
              formatted + " " + errors::Text(backErr));
  fuzz::Check(back == t, "the same instant and offset", std::string(text) + " -> " + formatted);
  const timeutil::Civil fields = t.Fields();
  fuzz::Check(fields.year >= 0 && fields.year <= 9999 && fields.month >= 1 && fields.month <= 12 &&
                  fields.day >= 1 && fields.day <= 31 && fields.hour < 24 && fields.minute < 60 &&
                  fields.second < 60 && fields.nanosecond < 1000000000,
              "calendar fields in range", formatted);
  (void)t.UTC().FormatRFC3339();
  (void)t.FormatRFC1123Z();
  return 0;
}
