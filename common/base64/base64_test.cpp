/*
 * Table tests for base64: encoding of each tail length and of high bytes, decoding with line ends
 * and left-over bits, a round trip of every length up to 39 bytes, and the offset each malformed
 * input reports.
 */
#include "common/base64/base64.h"

#include <gtest/gtest.h>

namespace ferncastle::base64 {
namespace {

TEST(Base64Test, Encodes) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Lengths 1, 2 and 3 cover both padded tails and the unpadded case; the 100-byte case shows that
  // no line break is ever inserted.
  const Case kCases[] = {
      {"empty", "", ""},
      {"one", "f", "Zg=="},
      {"two", "fo", "Zm8="},
      {"three", "foo", "Zm9v"},
      {"six", "foobar", "Zm9vYmFy"},
      {"high bytes", std::string("\xff\xfe\x00", 3), "//4A"},
      {"long, no line breaks", std::string(100, 'a'),
       "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWF"
       "hYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYQ=="},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(c.in), c.out);
  }
}

TEST(Base64Test, Decodes) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"two padding characters", "YQ==", "a"},
      {"one padding character", "YWI=", "ab"},
      {"no padding", "YWJj", "abc"},
      {"script", "ZWNobyAxLjIuMw==", "echo 1.2.3"},
      {"CR and LF skipped anywhere", "\r\nYW\r\nJj\nYQ=\r\n=\n", "abca"},
      {"left-over bits ignored", "YR==", "a"},
      {"binary bytes", "AP8=", std::string("\0\xff", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [out, err] = Decode(c.text);
    EXPECT_EQ(err, nullptr) << errors::Text(err);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Base64Test, RoundTripsEveryLength) {
  std::string data;
  // Lengths 0 to 39 pass through every remainder mod 3 many times, and the bytes i*37 wrap across
  // the whole char range, high values included.
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    auto [out, err] = Decode(Encode(data));
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(out, data);
    data.push_back(static_cast<char>(i * 37));
  }
}

TEST(Base64Test, Fails) {
  struct Case {
    const char* name;
    std::string text;
    std::string err;
  };
  // Offsets count from 0 over the whole text. An unfinished quantum reports where it began (byte 4
  // of "YWJjZA"), missing second padding reports the end of the input (3 for "YQ="), and a
  // misplaced character reports its own offset.
  const Case cases[] = {
      {"character outside the alphabet", "YW@j", "illegal base64 data at input byte 2"},
      {"blank", "YWJj YQ==", "illegal base64 data at input byte 4"},
      {"URL alphabet", "-_8=", "illegal base64 data at input byte 0"},
      {"padding missing", "YQ", "illegal base64 data at input byte 0"},
      {"padding missing in the second quantum", "YWJjZA", "illegal base64 data at input byte 4"},
      {"one padding character too few", "YQ=", "illegal base64 data at input byte 3"},
      {"padding too early", "Y===", "illegal base64 data at input byte 1"},
      {"padding alone", "=", "illegal base64 data at input byte 0"},
      {"data after the padding", "YQ==YQ==", "illegal base64 data at input byte 4"},
      {"one character", "Y", "illegal base64 data at input byte 0"},
      {"second padding replaced", "YW=j", "illegal base64 data at input byte 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [out, err] = Decode(c.text);
    EXPECT_EQ(errors::Text(err), c.err);
    // On every failure the decoded output is empty, not a partial result.
    EXPECT_EQ(out, "");
  }
}

}  // namespace
}  // namespace ferncastle::base64
