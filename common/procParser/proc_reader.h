#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "common/errors/errors.h"
#include "common/io/io.h"
#include "common/procParser/parser.h"

namespace ferncastle::procParser {

// Reads text one line at a time.
class procReader {
 public:
  virtual ~procReader() = default;
  // The next line without its line end, or the error "End of File".
  virtual errors::Result<std::string> ReadLine() = 0;
  // Closes the underlying reader when it can be closed.
  virtual errors::Error Close() = 0;
};

class procReaderFactory {
 public:
  virtual ~procReaderFactory() = default;
  // A line reader over `reader`, which must outlive it.
  virtual std::unique_ptr<procReader> GetReader(const Config& config, io::Reader& reader) = 0;
};

class procReaderFactoryImpl final : public procReaderFactory {
 public:
  std::unique_ptr<procReader> GetReader(const Config& config, io::Reader& reader) override;
};

// Splits its input at line feeds, dropping a carriage return before a line
// feed. A line that does not fit the scanner's 64 KiB buffer together with
// its line feed, or a read failure, ends the input.
class procReaderScanner final : public procReader {
 public:
  static constexpr size_t kMaxLine = 65536;  // bytes, line end included

  explicit procReaderScanner(io::Reader& reader) : reader_(reader) {}

  errors::Result<std::string> ReadLine() override;
  errors::Error Close() override;

 private:
  io::Reader& reader_;
  std::string buffer_;  // bytes read and not yet returned start at start_
  size_t start_ = 0;
  bool ended_ = false;    // no more bytes will be read
  bool stopped_ = false;  // no more lines will be returned
};

}  // namespace ferncastle::procParser
