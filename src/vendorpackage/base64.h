#pragma once

#include <string>
#include <string_view>

#include "common/errors/errors.h"

namespace ferncastle::vendorpackage {

// Standard base64 (RFC 4648 alphabet, "=" padding required). Carriage
// returns and line feeds are skipped; any other character outside the
// alphabet fails with "illegal base64 data at input byte N", N counted from 0
// in the given text. Bits left over in the last character are ignored.
errors::Result<std::string> DecodeBase64(std::string_view text);

}  // namespace ferncastle::vendorpackage
