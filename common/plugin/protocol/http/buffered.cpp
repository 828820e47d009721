/*
 * Buffers its source in held_. Read serves held bytes before the source, Fill appends one block of
 * size_ bytes, and ReadLine scans the held bytes for a line feed and fills until it finds one. The
 * head parser reads held_ through Buffered and Discard, and the body readers then share the same
 * held bytes, so no byte is lost between head and body.
 */
#include "common/plugin/protocol/http/buffered.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace ferncastle::plugin::protocol::http {

errors::Result<size_t> BufferedReader::Read(char* buffer, size_t size) {
  if (size == 0) {
    return {0, nullptr};
  }
  if (held_.empty()) {
    // With nothing held, a request of at least one block goes straight to the source and skips a
    // copy.
    if (size >= size_) {
      return source_->Read(buffer, size);
    }
    auto [n, err] = Fill();
    // At the end of the source with nothing held, this returns 0 together with the source's error,
    // if any.
    if (err || n == 0) {
      return {0, err};
    }
  }
  const size_t n = std::min(size, held_.size());
  std::memcpy(buffer, held_.data(), n);
  held_.erase(0, n);
  return {n, nullptr};
}

errors::Result<size_t> BufferedReader::Fill() {
  std::vector<char> block(size_);
  auto [n, err] = source_->Read(block.data(), block.size());
  held_.append(block.data(), n);
  return {n, err};
}

errors::Result<std::string> BufferedReader::ReadLine(size_t limit) {
  size_t searched = 0;
  for (;;) {
    const size_t lf = held_.find('\n', searched);
    if (lf != std::string::npos) {
      // lf counts the bytes before the LF, including any CR. With limit 4096, a line of 4097 bytes
      // fails.
      if (lf > limit) {
        return {"", errors::New("line too long")};
      }
      std::string line = held_.substr(0, lf);
      held_.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      return {std::move(line), nullptr};
    }
    // No LF yet and already more than limit bytes held, so stop before reading further.
    if (held_.size() > limit) {
      return {"", errors::New("line too long")};
    }
    // Only the newly filled bytes are searched on the next pass.
    searched = held_.size();
    auto [n, err] = Fill();
    if (err) {
      return {"", err};
    }
    if (n == 0) {
      return {"", errors::New("unexpected EOF")};
    }
  }
}

}  // namespace ferncastle::plugin::protocol::http
