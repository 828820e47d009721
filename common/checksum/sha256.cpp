/*
 * SHA-256 service: Calculate streams through Digest; Validate hands off to ValidateSHA with this
 * object's logger, which may be null.
 */
#include "common/checksum/sha256.h"

#include "common/checksum/digest.h"

namespace ferncastle::checksum {

errors::Result<std::string> sha256Impl::Calculate(io::Reader& reader) {
  return Digest(Algorithm::kSha256, reader);
}

errors::Result<bool> sha256Impl::Validate(io::Reader& reader, std::string_view checksum) {
  return ValidateSHA(Algorithm::kSha256, reader, checksum, logger_);
}

}  // namespace ferncastle::checksum
