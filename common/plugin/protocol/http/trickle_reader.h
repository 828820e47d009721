#pragma once

#include <algorithm>
#include <string>
#include <utility>

#include "common/io/io.h"

namespace ferncastle::plugin::protocol::http {

// Test input that hands out its bytes `step` at a time, as a pipe may.
class TrickleReader final : public io::Reader {
 public:
  TrickleReader(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  errors::Result<size_t> Read(char* buffer, size_t size) override {
    const size_t n = std::min({size, step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buffer);
    pos_ += n;
    return {n, nullptr};
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

}  // namespace ferncastle::plugin::protocol::http
