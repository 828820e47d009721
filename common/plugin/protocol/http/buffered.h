#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/errors/errors.h"
#include "common/io/io.h"

namespace ferncastle::plugin::protocol::http {

// A reader that reads its source in blocks of at least `size` bytes and keeps
// what was read but not yet taken. The held bytes may grow past one block
// while a request head is gathered.
class BufferedReader final : public io::Reader {
 public:
  static constexpr size_t kDefaultSize = 4096;

  explicit BufferedReader(std::shared_ptr<io::Reader> source, size_t size = kDefaultSize)
      : source_(std::move(source)), size_(size) {}

  // Held bytes first, then the source.
  errors::Result<size_t> Read(char* buffer, size_t size) override;

  // Reads one more block from the source onto the held bytes; 0 at the end.
  errors::Result<size_t> Fill();
  [[nodiscard]] std::string_view Buffered() const { return held_; }
  // Drops the first `n` held bytes.
  void Discard(size_t n) { held_.erase(0, n); }
  [[nodiscard]] size_t Size() const { return size_; }

  // One line without its line ending (CRLF or LF). Fails on the end of the
  // stream before a line feed ("unexpected EOF") and on lines longer than
  // `limit` bytes ("line too long").
  errors::Result<std::string> ReadLine(size_t limit);

 private:
  std::shared_ptr<io::Reader> source_;
  size_t size_;
  std::string held_;
};

}  // namespace ferncastle::plugin::protocol::http
