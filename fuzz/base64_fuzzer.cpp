// Bytes as a vendor package's encoded script: decoded bytes or the illegal
// data error pointing into the text, never a crash; decoded bytes encode and
// decode back to themselves.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "src/vendorpackage/base64.h"

namespace ferncastle::fuzz {
namespace {

std::string Encode(std::string_view in) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    auto byte = [&](size_t k) -> unsigned {
      return k < in.size() ? static_cast<unsigned char>(in[k]) : 0U;
    };
    const unsigned v = (byte(i) << 16U) | (byte(i + 1) << 8U) | byte(i + 2);
    out.push_back(kAlphabet[(v >> 18U) & 63U]);
    out.push_back(kAlphabet[(v >> 12U) & 63U]);
    out.push_back(i + 1 < in.size() ? kAlphabet[(v >> 6U) & 63U] : '=');
    out.push_back(i + 2 < in.size() ? kAlphabet[v & 63U] : '=');
  }
  return out;
}

}  // namespace
}  // namespace ferncastle::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ferncastle;  // NOLINT(google-build-using-namespace): one entry point
  const std::string_view text(reinterpret_cast<const char*>(data), size);  // NOLINT: fuzzer bytes
  auto [decoded, err] = vendorpackage::DecodeBase64(text);
  if (err) {
    const std::string message = errors::Text(err);
    constexpr std::string_view kPrefix = "illegal base64 data at input byte ";
    fuzz::Check(message.rfind(kPrefix, 0) == 0, "the decoder's one error text", message);
    const std::string at = message.substr(kPrefix.size());
    fuzz::Check(!at.empty() && at.find_first_not_of("0123456789") == std::string::npos,
                "the error names a byte position", message);
    fuzz::Check(std::stoull(at) <= text.size(), "the position is within the text", message);
    return 0;
  }
  size_t symbols = 0;
  for (const char c : text) {
    symbols += (c == '\r' || c == '\n') ? 0 : 1;
  }
  fuzz::Check(symbols % 4 == 0, "padded input is a whole number of quanta", text);
  fuzz::Check(decoded.size() <= symbols / 4 * 3, "no more bytes than the symbols carry", text);
  const std::string encoded = fuzz::Encode(decoded);
  auto [again, againErr] = vendorpackage::DecodeBase64(encoded);
  fuzz::Check(againErr == nullptr && again == decoded, "an encoding decodes back", encoded);
  return 0;
}
