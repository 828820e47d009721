/*
 * The NONE service gives an empty digest and is always valid, never reading the reader and
 * ignoring the expected text.
 */
#include "common/checksum/none.h"

namespace ferncastle::checksum {

errors::Result<std::string> none::Calculate(io::Reader& /*reader*/) { return {"", nullptr}; }

errors::Result<bool> none::Validate(io::Reader& /*reader*/, std::string_view /*checksum*/) {
  return {true, nullptr};
}

}  // namespace ferncastle::checksum
