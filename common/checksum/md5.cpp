/*
 * MD5 service: Calculate streams the input through Digest, and Validate compares that result with
 * the expected text.
 */
#include "common/checksum/md5.h"

#include "common/checksum/digest.h"
#include "common/unicode/unicode.h"

namespace ferncastle::checksum {

errors::Result<std::string> md5Impl::Calculate(io::Reader& reader) {
  return Digest(Algorithm::kMd5, reader);
}

errors::Result<bool> md5Impl::Validate(io::Reader& reader, std::string_view checksum) {
  auto [computed, err] = Calculate(reader);
  if (err) {
    return {false, CannotCalculate(err)};
  }
  // Both sides are trimmed and upper-cased, so "ABC…\n" matches the lower-case digest.
  if (unicode::ToUpper(unicode::TrimSpace(computed)) !=
      unicode::ToUpper(unicode::TrimSpace(checksum))) {
    return {false, errors::New("Checksum validation failed")};
  }
  return {true, nullptr};
}

}  // namespace ferncastle::checksum
