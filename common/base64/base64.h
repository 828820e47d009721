#pragma once

#include <string>
#include <string_view>

#include "common/errors/errors.h"

namespace ferncastle::base64 {

// Standard base64 (RFC 4648, section 4): "=" padding, no line breaks.
std::string Encode(std::string_view data);

// Standard base64 (RFC 4648 alphabet, "=" padding required). Carriage
// returns and line feeds are skipped; any other character outside the
// alphabet fails with "illegal base64 data at input byte N", N counted from 0
// in the given text. Bits left over in the last character are ignored.
errors::Result<std::string> Decode(std::string_view text);

}  // namespace ferncastle::base64
