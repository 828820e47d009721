#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/errors/errors.h"
#include "common/plugin/protocol/http/buffered.h"
#include "common/plugin/protocol/protocol.h"

namespace ferncastle::plugin::protocol::http {

// Largest request head taken.
constexpr size_t kHeaderLimit = 1 << 20;

// Reads one HTTP/1.x request head from the reader and builds the request:
// the target as received, header names in canonical form without "Host",
// and the body left in the reader behind a stream that frames it. Empty
// input fails with "EOF".
errors::Result<Request> ReadRequest(const std::shared_ptr<BufferedReader>& reader);

// "content-type" -> "Content-Type"; a name holding a byte that is not a token
// character is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// True when the name is a non-empty HTTP token (no blank, separator or line break).
bool ValidHeaderName(std::string_view name);

// The path of a request target, percent escapes resolved, without the query.
// Fails on a target that is not a path, "*" or an absolute URL, and on a bad
// escape.
errors::Result<std::string> DecodedPath(std::string_view target);

}  // namespace ferncastle::plugin::protocol::http
