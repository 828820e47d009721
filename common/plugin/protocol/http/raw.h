#pragma once

#include <string>
#include <string_view>

#include "common/errors/errors.h"
#include "common/io/io.h"
#include "common/plugin/protocol/protocol.h"

namespace ferncastle::plugin::protocol::http {

// The standard reason phrase of a status, or empty text.
std::string_view StatusText(ResponseStatus status);

// Writes the exact bytes of a response: the status line, "Connection:
// close", the header lines sorted by name with "X-Request-Id" taken from
// TransactionID, an empty line and the body. Never a Content-Length or a
// transfer coding: the end of the stream ends the body. Nothing is written
// when the body cannot be read; a body above 64 KiB goes out in a second
// write after the head.
errors::Error WriteResponse(io::Writer& writer, const Response& response);

}  // namespace ferncastle::plugin::protocol::http
