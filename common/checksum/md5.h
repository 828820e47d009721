#pragma once

#include "common/checksum/interface.h"

namespace ferncastle::checksum {

// MD5. Validate ignores letter case and surrounding white space.
class md5Impl final : public Service {
 public:
  errors::Result<std::string> Calculate(io::Reader& reader) override;
  errors::Result<bool> Validate(io::Reader& reader, std::string_view checksum) override;
};

}  // namespace ferncastle::checksum
