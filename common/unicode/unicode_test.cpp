/*
 * Checks DecodeRune against a table of valid sequences of each length and of several invalid ones.
 * It then checks TrimSpace and the case functions on ASCII, multibyte and invalid input.
 */
#include "common/unicode/unicode.h"

#include <gtest/gtest.h>

namespace ferncastle::unicode {
namespace {

TEST(UnicodeTest, DecodeRune) {
  struct Case {
    const char* name;
    std::string text;
    char32_t value;
    size_t size;
    bool valid;
  };
  // Every invalid case expects the default Rune (U+FFFD, size 1, not valid), even when the bad
  // sequence is longer than one byte.
  const Case cases[] = {
      {"ascii", "a", 'a', 1, true},
      {"two bytes", "\xC3\xA9", 0xE9, 2, true},
      {"three bytes", "\xE2\x80\xA8", 0x2028, 3, true},
      {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"lone continuation", "\x80", kReplacement, 1, false},
      {"truncated", "\xE2\x80", kReplacement, 1, false},
      {"overlong", "\xC0\xAF", kReplacement, 1, false},
      {"surrogate", "\xED\xA0\x80", kReplacement, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Rune r = DecodeRune(c.text, 0);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.size, c.size);
    EXPECT_EQ(r.valid, c.valid);
  }
}

TEST(UnicodeTest, TrimSpaceRemovesUnicodeWhiteSpace) {
  // Both the two-byte U+00A0 and the three-byte U+3000 at the end are trimmed, along with the
  // ASCII spaces.
  EXPECT_EQ(TrimSpace(" \t\r\n x y \xC2\xA0\xE3\x80\x80"), "x y");
  EXPECT_EQ(TrimSpace("\xE2\x80\x83"), "");
  EXPECT_EQ(TrimSpace("a\xC3\xA9"), "a\xC3\xA9");
  // The trailing space goes, but the lone continuation byte stops the trim from both ends and is
  // kept.
  EXPECT_EQ(TrimSpace("\x80 "), "\x80");
}

TEST(UnicodeTest, CaseMapping) {
  EXPECT_EQ(ToLower("Temp.TMP.\xC3\x89"), "temp.tmp.\xC3\xA9");
  EXPECT_EQ(ToUpper("sha256 \xC3\xA9"), "SHA256 \xC3\x89");
  // The invalid 0xFF byte is copied raw, and the X after it is still lowered.
  EXPECT_EQ(ToLower("bad\xFFX"), "bad\xFFx");
  EXPECT_TRUE(EqualFold("Logs", "lOGS"));
  // Valid code points match across case in both directions, É against é and é against É.
  EXPECT_TRUE(EqualFold("\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89"));
  EXPECT_FALSE(EqualFold("logs", "log"));
  EXPECT_FALSE(EqualFold("logs", "logz"));
}

}  // namespace
}  // namespace ferncastle::unicode
