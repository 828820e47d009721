#pragma once

#include <memory>
#include <utility>

#include "common/checksum/interface.h"
#include "common/runtime/logger/log.h"

namespace ferncastle::checksum {

// SHA-256. Validate ignores letter case only, and logs a mismatch at Trace.
class sha256Impl final : public Service {
 public:
  // A mismatch is logged through `log`; through the process logger when null.
  explicit sha256Impl(std::shared_ptr<logger::Log> log = nullptr) : logger_(std::move(log)) {}

  errors::Result<std::string> Calculate(io::Reader& reader) override;
  errors::Result<bool> Validate(io::Reader& reader, std::string_view checksum) override;

 private:
  std::shared_ptr<logger::Log> logger_;
};

}  // namespace ferncastle::checksum
