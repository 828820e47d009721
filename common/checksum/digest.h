#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/errors/errors.h"
#include "common/io/io.h"
#include "common/runtime/logger/log.h"

namespace ferncastle::checksum {

enum class Algorithm { kMd5, kSha1, kSha256 };

// Feeds the whole stream, 64 KiB at a time, into a fresh digest and returns it
// in lower-case hexadecimal; empty text and the read error when reading fails.
errors::Result<std::string> Digest(Algorithm algorithm, io::Reader& reader);
// The same, reading into the caller's buffer, which may serve file after file.
errors::Result<std::string> Digest(Algorithm algorithm, io::Reader& reader, std::span<char> buffer);
// Bytes in lower-case hexadecimal, as Digest returns them.
std::string Hex(std::span<const unsigned char> bytes);
// The read size of Digest without a buffer.
inline constexpr size_t kReadBytes = 65536;

// The Validate failure when the digest cannot be computed.
errors::Error CannotCalculate(const errors::Error& cause);

// Validate of the SHA services: letter case ignored, white space kept; a
// mismatch is logged at Trace through `log` (the process logger when null).
errors::Result<bool> ValidateSHA(Algorithm algorithm, io::Reader& reader, std::string_view checksum,
                                 const std::shared_ptr<logger::Log>& log);

}  // namespace ferncastle::checksum
