/*
 * Test helpers for the logger. captureWriter is an in-memory writer: it records every write under
 * a lock, counts closes and returns an error that a test can set. The free functions handle files:
 * they read and write whole files in binary, inflate a gzip file and list a directory in sorted
 * order. Together they let a test write through a log writer and then read back each backup,
 * compressed or plain, for comparison.
 */
#pragma once

// Helpers shared by the logger's tests.

#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "common/io/io.h"
#include "tests/support/temp_dir.h"

namespace ferncastle::logger::testing {

// Keeps every write; counts closes; can be told to fail.
class captureWriter final : public io::WriteCloser {
 public:
  // The copy is recorded even when failWith is set, so a failing write still shows in Writes();
  // the returned error is failWith, which is null by default.
  errors::Error Write(std::string_view data) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    writes_.emplace_back(data);
    return failWith;
  }
  // closes is atomic, so a close is counted without taking mutex_; Close itself always succeeds.
  errors::Error Close() override {
    ++closes;
    return nullptr;
  }
  // Returns a copy taken under the lock, so callers can iterate it while other threads keep
  // writing.
  std::vector<std::string> Writes() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }
  // Joins one snapshot from Writes(); writes that arrive afterwards are not included.
  std::string All() {
    std::string out;
    for (const auto& w : Writes()) {
      out += w;
    }
    return out;
  }

  // Returned as is by every Write; null means success.
  errors::Error failWith;
  std::atomic<int> closes{0};

 private:
  std::mutex mutex_;
  std::vector<std::string> writes_;
};

// The shared temporary folder of the test kit.
using testkit::TempDir;

// Binary mode returns bytes such as \r unchanged; a missing file only fails the stream and yields
// an empty string.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteText(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The content of a gzip file; "<not gzip>" when it is not a complete one.
inline std::string ReadGzip(const std::string& path) {
  const std::string packed = ReadText(path);
  z_stream stream{};
  // Window bits 15 + 16 make zlib expect a gzip header and trailer instead of a raw zlib stream.
  if (inflateInit2(&stream, 15 + 16) != Z_OK) {
    return "<not gzip>";
  }
  std::string out;
  std::vector<char> buffer(4096);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  stream.avail_in = static_cast<uInt>(packed.size());
  int rc = Z_OK;
  // Repeats while inflate returns Z_OK, appending what each pass put into the 4096-byte buffer; it
  // stops at Z_STREAM_END or at an error such as Z_BUF_ERROR when the input ends early.
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
    stream.avail_out = static_cast<uInt>(buffer.size());
    rc = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer.data(), buffer.size() - stream.avail_out);
  }
  inflateEnd(&stream);
  // Only a complete stream counts, so truncated or corrupt input gives the marker instead of
  // partial text.
  return rc == Z_STREAM_END ? out : "<not gzip>";
}

// The names in a directory, sorted.
inline std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  // This overload throws std::filesystem::filesystem_error when dir cannot be opened.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace ferncastle::logger::testing
