#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/errors/errors.h"
#include "common/io/io.h"

namespace ferncastle::procParser {

// How a line is split into values.
using Mode = int;

inline constexpr Mode ModeKeyValue = 10;   // "Name: value" text, colon and blanks
inline constexpr Mode ModeTabular = 20;    // blank-separated columns
inline constexpr Mode ModeSeparator = 30;  // a configurable separator

// The settings of one parse.
struct Config {
  Mode ParserMode = 0;
  // Skip lines that are completely empty.
  bool IgnoreNewLine = false;
  // Position, from 0, of the value that keys a line in the index.
  int KeyField = 0;
  // The separator of the separator mode.
  std::string Separator;
};

// One line, split into its values (possibly none).
struct Line {
  std::vector<std::string> Values;
  friend bool operator==(const Line&, const Line&) = default;
};

// The result of a parse: every line read, and the lines indexed by their key value.
struct Data {
  std::vector<Line> Lines;
  std::map<std::string, Line> Map;
};

// Turns line-oriented text into Data.
class Parser {
 public:
  virtual ~Parser() = default;
  // Reads `reader` to its end; never closes it. On error the data is empty.
  virtual errors::Result<Data> Parse(const Config& config, io::Reader& reader) = 0;
};

// The text split at every occurrence of `separator` (after every character
// when it is empty), each piece trimmed of Unicode white space, empty pieces
// dropped.
std::vector<std::string> splitLines(std::string_view text, std::string_view separator);

// The value at `position`, or the "Index out of range" exception.
errors::Result<std::string> getKeyValue(const std::vector<std::string>& values, int position);

}  // namespace ferncastle::procParser
