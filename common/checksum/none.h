#pragma once

#include "common/checksum/interface.h"

namespace ferncastle::checksum {

// No checksum: computes nothing, accepts everything, never reads the stream.
class none final : public Service {
 public:
  errors::Result<std::string> Calculate(io::Reader& reader) override;
  errors::Result<bool> Validate(io::Reader& reader, std::string_view checksum) override;
};

}  // namespace ferncastle::checksum
