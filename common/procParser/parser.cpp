/*
 * Splits text into trimmed, non-empty pieces, and reads one value by position with a range check.
 */
#include "common/procParser/parser.h"

#include "common/exception/exception.h"
#include "common/unicode/unicode.h"

namespace ferncastle::procParser {

std::vector<std::string> splitLines(std::string_view text, std::string_view separator) {
  std::vector<std::string> out;
  text = unicode::TrimSpace(text);
  if (text.empty()) {
    return out;
  }
  auto keep = [&out](std::string_view piece) {
    piece = unicode::TrimSpace(piece);
    if (!piece.empty()) {
      out.emplace_back(piece);
    }
  };
  // With no separator, each character is one piece. Blank characters trim to nothing and are
  // dropped.
  if (separator.empty()) {
    // One piece per character (an invalid byte counts as one).
    for (size_t pos = 0; pos < text.size();) {
      const size_t size = unicode::DecodeRune(text, pos).size;
      keep(text.substr(pos, size));
      pos += size;
    }
    return out;
  }
  // The text is cut at each exact occurrence of the separator, and pieces left empty after
  // trimming are dropped. So "a   b" split at " " gives a and b.
  for (;;) {
    const size_t at = text.find(separator);
    if (at == std::string_view::npos) {
      keep(text);
      return out;
    }
    keep(text.substr(0, at));
    text.remove_prefix(at + separator.size());
  }
}

errors::Result<std::string> getKeyValue(const std::vector<std::string>& values, int position) {
  // A negative or past-the-end position gives an empty value and an error.
  if (position < 0 || static_cast<size_t>(position) >= values.size()) {
    return {"", exception::New("Index out of range")};
  }
  return {values[static_cast<size_t>(position)], nullptr};
}

}  // namespace ferncastle::procParser
