/*
 * Frames a request body that sits in a shared BufferedReader. LengthBody hands out at most the
 * declared byte count. ChunkedBody parses each chunk-size line, reads that chunk's data, and reads
 * and drops the trailer lines after the zero-size chunk. Both clamp every read to what is left, so
 * bytes after the body stay in the source. ChunkedBody keeps its first error in err_ and returns
 * it from every later Read.
 */
#include "common/plugin/protocol/http/body.h"

#include <algorithm>

namespace ferncastle::plugin::protocol::http {
namespace {

// Longest chunk-size line and trailer line taken.
constexpr size_t kLineLimit = 4096;

}  // namespace

errors::Result<size_t> LengthBody::Read(char* buffer, size_t size) {
  if (left_ == 0 || size == 0) {
    return {0, nullptr};
  }
  // The clamp is done in uint64_t before narrowing. With left_=10 and size=4096, want is 10, and
  // the read cannot run into bytes past the body.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(left_, size));
  auto [n, err] = source_->Read(buffer, want);
  left_ -= n;
  if (err) {
    return {n, err};
  }
  if (n == 0) {
    return {0, errors::New("unexpected EOF")};
  }
  return {n, nullptr};
}

errors::Error ChunkedBody::nextChunk() {
  // Before the first chunk there is no earlier data, so there is no CRLF to check.
  if (started_) {
    // The line ending after the data of the chunk before.
    auto [end, err] = source_->ReadLine(kLineLimit);
    if (err) {
      return err;
    }
    if (!end.empty()) {
      return errors::New("malformed chunked encoding");
    }
  }
  started_ = true;
  auto [line, err] = source_->ReadLine(kLineLimit);
  if (err) {
    return err;
  }
  // Chunk extensions after ';' are ignored, and blanks among the digits are skipped: "1 a" reads
  // as 0x1a.
  const std::string size = line.substr(0, line.find(';'));
  uint64_t value = 0;
  size_t digits = 0;
  for (const char c : size) {
    int digit = -1;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else if (c == ' ' || c == '\t') {
      continue;
    }
    // At most 16 hex digits keeps value within uint64_t: sixteen 'f's is 2^64-1, and a 17th digit
    // would overflow.
    if (digit < 0 || ++digits > 16) {
      return errors::New("malformed chunked encoding");
    }
    value = value * 16 + static_cast<uint64_t>(digit);
  }
  if (digits == 0) {
    return errors::New("malformed chunked encoding");
  }
  left_ = value;
  // A zero-size chunk is the last one. Its trailer lines are consumed up to the empty line, so the
  // stream stops right after the body.
  if (value == 0) {
    // Trailer fields up to the empty line.
    for (;;) {
      auto [trailer, terr] = source_->ReadLine(kLineLimit);
      if (terr) {
        return terr;
      }
      if (trailer.empty()) {
        break;
      }
    }
    done_ = true;
  }
  return nullptr;
}

errors::Result<size_t> ChunkedBody::Read(char* buffer, size_t size) {
  if (err_) {
    return {0, err_};
  }
  // A new chunk header is read only once the current chunk is used up. A zero size sets done_ and
  // ends the loop.
  while (!done_ && left_ == 0) {
    if (auto err = nextChunk()) {
      err_ = err;
      return {0, err};
    }
  }
  // After the last chunk, reads return 0 with no error, which marks the end of the body.
  if (done_ || size == 0) {
    return {0, nullptr};
  }
  const size_t want = static_cast<size_t>(std::min<uint64_t>(left_, size));
  auto [n, err] = source_->Read(buffer, want);
  left_ -= n;
  if (err) {
    err_ = err;
    return {n, err};
  }
  // The source ended in the middle of a chunk.
  if (n == 0) {
    err_ = errors::New("unexpected EOF");
    return {0, err_};
  }
  return {n, nullptr};
}

}  // namespace ferncastle::plugin::protocol::http
