#pragma once

#include <string>
#include <string_view>

namespace ferncastle::unicode {

constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t value = kReplacement;
  size_t size = 1;  // bytes taken; an invalid byte counts as one
  bool valid = false;
};

// Decodes the UTF-8 sequence at `pos`; an invalid byte yields U+FFFD, size 1.
Rune DecodeRune(std::string_view text, size_t pos);
void AppendRune(std::string& out, char32_t rune);

// True for the 25 code points of Unicode's White_Space property.
bool IsSpace(char32_t rune);
// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view text);

// Simple (one-to-one) case mapping; bytes that are not valid UTF-8 stay as they are.
std::string ToLower(std::string_view text);
std::string ToUpper(std::string_view text);
// Equal under simple case folding ("É" matches "é").
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace ferncastle::unicode
