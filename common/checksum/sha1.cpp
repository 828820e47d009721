/*
 * SHA-1 service: Calculate streams through Digest; Validate hands off to ValidateSHA with this
 * object's logger, which may be null.
 */
#include "common/checksum/sha1.h"

#include "common/checksum/digest.h"

namespace ferncastle::checksum {

errors::Result<std::string> sha1Impl::Calculate(io::Reader& reader) {
  return Digest(Algorithm::kSha1, reader);
}

errors::Result<bool> sha1Impl::Validate(io::Reader& reader, std::string_view checksum) {
  return ValidateSHA(Algorithm::kSha1, reader, checksum, logger_);
}

}  // namespace ferncastle::checksum
