// Bytes as a checksum cache file: refused, or a cache whose paths are in
// strict byte order, each found again, and which serializes back to exactly
// the bytes read (the format has one spelling per cache). The bytes are also
// tried with their checksum made right, so the fuzzer gets past it to the
// records.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "src/handler/version/cache/cache.h"

namespace ferncastle::fuzz {
namespace {

using handler::version::cache::Cache;

void CheckParse(std::string_view bytes) {
  const auto parsed = handler::version::cache::Parse(bytes);
  if (!parsed) {
    return;
  }
  const Cache& cache = parsed->cache;
  Check(!parsed->walkRoot.empty(), "a cache names its walk root");
  for (size_t i = 0; i < cache.size(); ++i) {
    const std::string_view path = cache.PathAt(i);
    Check(!path.empty(), "no empty path", path);
    Check(i == 0 || cache.PathAt(i - 1) < path, "paths in strict byte order", path);
    Check(cache.Find(path) == &cache.EntryAt(i), "each path is found", path);
    Check(cache.EntryAt(i).computedAtNs <= cache.LatestComputedAtNs(),
          "the latest computed-at bounds every record", path);
  }
  Check(handler::version::cache::Serialize(parsed->walkRoot, cache) == bytes,
        "the bytes serialize back");
}

std::string WithRightChecksum(std::string_view bytes) {
  std::string fixed(bytes.substr(0, bytes.size() - 4));
  auto crc = static_cast<uint32_t>(
      crc32_z(0L, reinterpret_cast<const Bytef*>(fixed.data()), fixed.size()));  // NOLINT: zlib
  for (int i = 0; i < 4; ++i, crc >>= 8U) {
    fixed.push_back(static_cast<char>(crc & 0xFFU));
  }
  return fixed;
}

}  // namespace
}  // namespace ferncastle::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);  // NOLINT: fuzzer bytes
  ferncastle::fuzz::CheckParse(bytes);
  if (size >= 4) {
    ferncastle::fuzz::CheckParse(ferncastle::fuzz::WithRightChecksum(bytes));
  }
  return 0;
}
