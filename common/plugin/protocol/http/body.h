#pragma once

#include <cstdint>
#include <memory>

#include "common/io/io.h"
#include "common/plugin/protocol/http/buffered.h"

namespace ferncastle::plugin::protocol::http {

// The body of a request that declares a Content-Length: exactly that many
// bytes; a stream that ends early fails with "unexpected EOF".
class LengthBody final : public io::Reader {
 public:
  LengthBody(std::shared_ptr<BufferedReader> source, uint64_t length)
      : source_(std::move(source)), left_(length) {}
  errors::Result<size_t> Read(char* buffer, size_t size) override;

 private:
  std::shared_ptr<BufferedReader> source_;
  uint64_t left_;
};

// The body of a request in chunked transfer coding, decoded; trailer fields
// are read and dropped.
class ChunkedBody final : public io::Reader {
 public:
  explicit ChunkedBody(std::shared_ptr<BufferedReader> source) : source_(std::move(source)) {}
  errors::Result<size_t> Read(char* buffer, size_t size) override;

 private:
  errors::Error nextChunk();

  std::shared_ptr<BufferedReader> source_;
  uint64_t left_ = 0;  // bytes of the current chunk not yet read
  bool started_ = false;
  bool done_ = false;
  errors::Error err_;
};

}  // namespace ferncastle::plugin::protocol::http
