// The bytes, read as a vendor package's encoded script: decoded bytes or the
// illegal data error pointing into the text, never a crash; what decodes
// re-encodes to the text itself without line ends and with left-over bits
// cleared. The same bytes, encoded: padded alphabet text that decodes back to
// them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/base64/base64.h"
#include "fuzz/fuzz_check.h"

namespace ferncastle::fuzz {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void CheckDecoding(std::string_view text) {
  auto [decoded, err] = base64::Decode(text);
  if (err) {
    const std::string message = errors::Text(err);
    constexpr std::string_view kPrefix = "illegal base64 data at input byte ";
    Check(message.rfind(kPrefix, 0) == 0, "the decoder's one error text", message);
    const std::string at = message.substr(kPrefix.size());
    Check(!at.empty() && at.find_first_not_of("0123456789") == std::string::npos,
          "the error names a byte position", message);
    Check(std::stoull(at) <= text.size(), "the position is within the text", message);
    Check(decoded.empty(), "a failure decodes nothing", text);
    return;
  }
  std::string symbols;
  for (const char c : text) {
    if (c != '\r' && c != '\n') {
      symbols.push_back(c);
    }
  }
  Check(symbols.size() % 4 == 0, "padded input is a whole number of quanta", text);
  Check(decoded.size() <= symbols.size() / 4 * 3, "no more bytes than the symbols carry", text);
  // The canonical form differs from the text only in the bits of the last
  // symbol before the padding that carry no byte.
  const std::string canonical = base64::Encode(decoded);
  Check(canonical.size() == symbols.size(), "re-encoding keeps the length", text);
  const size_t padding = symbols.size() - std::min(symbols.size(), symbols.find('='));
  const size_t last = symbols.size() - padding - 1;
  for (size_t k = 0; k < canonical.size(); ++k) {
    if (padding > 0 && k == last) {
      const unsigned kept = padding == 2 ? 0x30U : 0x3cU;
      Check((kAlphabet.find(canonical[k]) & ~kept) == 0 &&
                (kAlphabet.find(canonical[k]) & kept) == (kAlphabet.find(symbols[k]) & kept),
            "the last symbol loses only its left-over bits", text);
    } else {
      Check(canonical[k] == symbols[k], "re-encoding gives the text back", text);
    }
  }
}

void CheckEncoding(std::string_view data) {
  const std::string encoded = base64::Encode(data);
  Check(encoded.size() == (data.size() + 2) / 3 * 4, "four symbols for every three bytes", encoded);
  const size_t end = encoded.find_first_not_of(kAlphabet);
  Check(end == std::string::npos || encoded.find_first_not_of('=', end) == std::string::npos,
        "alphabet symbols, then padding only", encoded);
  auto [again, err] = base64::Decode(encoded);
  Check(err == nullptr && again == data, "an encoding decodes back", encoded);
}

}  // namespace
}  // namespace ferncastle::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);  // NOLINT: fuzzer bytes
  ferncastle::fuzz::CheckDecoding(bytes);
  ferncastle::fuzz::CheckEncoding(bytes);
  return 0;
}
