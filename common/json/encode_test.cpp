/*
 * Tests the JSON encoder through Encode, AppendString, FormatDouble and an Encoder driven by hand:
 * indented and compact layout, kOmitEmpty, map key order, string escapes for each EscapeSet,
 * shortest float text, refusal of NaN and the 64-bit integer limits. Inner and Outer declare their
 * members through JsonFields, and EncodeValue writes them as objects in that declared order. Each
 * expected text is a literal compared whole, so any change in spacing or order shows up.
 */
#include "common/json/encode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/json/serializer.h"

namespace ferncastle::json {
namespace {

struct Inner {
  std::string name;
  bool flag = false;
};
// Found by argument-dependent lookup from EncodeValue; the tuple order is the key order in the
// output.
constexpr auto JsonFields(const Inner*) {
  return std::make_tuple(F("name", &Inner::name), F("flag", &Inner::flag));
}

struct Outer {
  std::string omitted;
  std::string kept;
  int64_t count = 0;
  std::vector<Inner> items;
  std::optional<std::vector<std::string>> absentList;
  std::optional<std::vector<std::string>> omittedList;
  std::map<std::string, Any> data;
  timeutil::Time when;
  Inner nested;
};
// Only some fields carry kOmitEmpty, so one value shows both paths: the empty "omitted" is dropped
// while the empty "kept" is written, and an absent absentList becomes null while an absent
// omittedList vanishes. "when" is written although it is flagged, because IsEmptyValue never
// counts a time as empty.
constexpr auto JsonFields(const Outer*) {
  return std::make_tuple(F("omitted", &Outer::omitted, kOmitEmpty), F("kept", &Outer::kept),
                         F("count", &Outer::count, kOmitEmpty), F("items", &Outer::items),
                         F("absentList", &Outer::absentList),
                         F("omittedList", &Outer::omittedList, kOmitEmpty), F("data", &Outer::data),
                         F("when", &Outer::when, kOmitEmpty), F("nested", &Outer::nested));
}

TEST(EncodeTest, StatusMapIsFourLinesAndALineFeed) {
  // Entered as b then a, but std::map sorts its keys, so "a" comes first; the final line feed
  // comes from Encode because kFileEncoding indents.
  std::map<std::string, Any> status{{"b", 1}, {"a", "x"}};
  auto [text, err] = Encode(status, kFileEncoding);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(text, "{\n   \"a\": \"x\",\n   \"b\": 1\n}\n");
}

TEST(EncodeTest, RecordIndentedWhole) {
  Outer v;
  v.items = {Inner{"one", true}, Inner{}};
  // Keys inserted as z, m, a come out as a, m, z, and an empty Any array or object stays on one
  // line ({} and []) even when indented.
  v.data = {{"z", Any::array()}, {"m", Any::object()}, {"a", 1.5}};
  auto [text, err] = Encode(v, kFileEncoding);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(text,
            "{\n"
            "   \"kept\": \"\",\n"
            "   \"items\": [\n"
            "      {\n"
            "         \"name\": \"one\",\n"
            "         \"flag\": true\n"
            "      },\n"
            "      {\n"
            "         \"name\": \"\",\n"
            "         \"flag\": false\n"
            "      }\n"
            "   ],\n"
            "   \"absentList\": null,\n"
            "   \"data\": {\n"
            "      \"a\": 1.5,\n"
            "      \"m\": {},\n"
            "      \"z\": []\n"
            "   },\n"
            "   \"when\": \"0001-01-01T00:00:00Z\",\n"
            "   \"nested\": {\n"
            "      \"name\": \"\",\n"
            "      \"flag\": false\n"
            "   }\n"
            "}\n");
}

TEST(EncodeTest, CompactHasNoWhiteSpaceAndNoLineFeed) {
  Outer v;
  v.count = 3;
  // An empty but present list has no kOmitEmpty flag, so it is written as [] rather than null; a
  // count of 3 is not empty, so it is kept.
  v.absentList = std::vector<std::string>{};
  v.omittedList = std::vector<std::string>{"x"};
  auto [text, err] = Encode(v, kCompactEncoding);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(text,
            "{\"kept\":\"\",\"count\":3,\"items\":[],\"absentList\":[],\"omittedList\":[\"x\"],"
            "\"data\":{},\"when\":\"0001-01-01T00:00:00Z\",\"nested\":{\"name\":\"\",\"flag\":"
            "false}}");
}

// A long list makes room for itself after its first element; the text is the
// same whether the later elements are shorter or far longer than the first.
TEST(EncodeTest, LongListsAreWrittenWhole) {
  // Expect sizes the reserve from the first element times the remaining 19999. A 1-character first
  // name reserves far too little and a 200-character one far too much, and the text must come out
  // the same either way.
  for (const size_t firstLength : {size_t{1}, size_t{200}}) {
    SCOPED_TRACE(firstLength);
    Outer v;
    v.items.push_back(Inner{std::string(firstLength, 'f'), true});
    for (size_t i = 1; i < 20000; ++i) {
      // Names are 0 to 96 letters long (i % 97), plus "<&>", which the compact encoding escapes,
      // so each written name is longer than the value it comes from.
      v.items.push_back(Inner{std::string(i % 97, static_cast<char>('a' + i % 26)) + "<&>", false});
    }
    std::string want = "{\"kept\":\"\",\"items\":[";
    for (size_t i = 0; i < v.items.size(); ++i) {
      std::string name = v.items[i].name;
      if (i > 0) {
        // Swaps the three raw characters for their escapes; element 0 has no "<&>" suffix, so it
        // is left as it is.
        name = name.substr(0, name.size() - 3) + "\\u003c\\u0026\\u003e";
      }
      want += (i > 0 ? "," : "") + std::string("{\"name\":\"") + name +
              "\",\"flag\":" + (v.items[i].flag ? "true" : "false") + "}";
    }
    want +=
        "],\"absentList\":null,\"data\":{},\"when\":\"0001-01-01T00:00:00Z\","
        "\"nested\":{\"name\":\"\",\"flag\":false}}";
    auto [text, err] = Encode(v, kCompactEncoding);
    ASSERT_EQ(err, nullptr);
    // The size is checked first and the contents with EXPECT_TRUE, so a failure does not print two
    // strings of several megabytes.
    EXPECT_EQ(text.size(), want.size());
    EXPECT_TRUE(text == want);
  }
}

TEST(EncodeTest, StringEscapes) {
  struct Case {
    const char* name;
    std::string in;
    std::string html;
    std::string plain;
  };
  // Only the first case differs between the two columns, because the bool overload always escapes
  // the line separators.
  const Case cases[] = {
      {"html characters", "<a&b>", R"("\u003ca\u0026b\u003e")", R"("<a&b>")"},
      {"quote and backslash", "\"\\", R"("\"\\")", R"("\"\\")"},
      {"named controls", "\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {"other controls", std::string("\x01\x08\x0c\x1f", 4), R"("\u0001\u0008\u000c\u001f")",
       R"("\u0001\u0008\u000c\u001f")"},
      {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")",
       R"("\u2028\u2029")"},
      {"invalid utf-8", "a\xFF\xC3", R"("a\ufffd\ufffd")", R"("a\ufffd\ufffd")"},
      {"valid utf-8 kept", "\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\"",
       "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"nul", std::string("\0", 1), R"("\u0000")", R"("\u0000")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string html;
    AppendString(html, c.in, true);
    EXPECT_EQ(html, c.html);
    std::string plain;
    AppendString(plain, c.in, false);
    EXPECT_EQ(plain, c.plain);
  }
}

TEST(EncodeTest, EscapeSetChoosesTheOptionalEscapes) {
  // Quotation mark, backslash and controls are escaped whatever the set.
  const std::string in = "\"\\\n\x01 <a&b> \xE2\x80\xA8\xE2\x80\xA9 \xFF";
  struct Case {
    const char* name;
    EscapeSet escapes;
    std::string want;
  };
  const Case cases[] = {
      {"all",
       {.html = true, .lineSeparators = true},
       R"("\"\\\n\u0001 \u003ca\u0026b\u003e \u2028\u2029 \ufffd")"},
      {"html only",
       {.html = true, .lineSeparators = false},
       "\"\\\"\\\\\\n\\u0001 \\u003ca\\u0026b\\u003e \xE2\x80\xA8\xE2\x80\xA9 \\ufffd\""},
      {"line separators only",
       {.html = false, .lineSeparators = true},
       R"("\"\\\n\u0001 <a&b> \u2028\u2029 \ufffd")"},
      {"none",
       {.html = false, .lineSeparators = false},
       "\"\\\"\\\\\\n\\u0001 <a&b> \xE2\x80\xA8\xE2\x80\xA9 \\ufffd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    AppendString(out, in, c.escapes);
    EXPECT_EQ(out, c.want);
    // The encoder takes the same set from its options.
    Encoder enc(EncodeOptions{.indent = false,
                              .escapeHTML = c.escapes.html,
                              .escapeLineSeparators = c.escapes.lineSeparators});
    enc.BeginObject();
    enc.Key(in);
    enc.String(in);
    enc.EndObject();
    // The key and the value go through the same escaping, so the expected object holds the case
    // text twice.
    EXPECT_EQ(enc.Finish(), "{" + c.want + ":" + c.want + "}");
  }
}

TEST(EncodeTest, FloatsAreShortestAndReadBack) {
  struct Case {
    double in;
    const char* out;
  };
  // ECMAScript layout: 1e20 is written out in full but 1e21 uses an exponent; 0.000001 stays plain
  // but 1e-7 uses an exponent; 0.1 + 0.2 needs 17 digits to read back.
  const Case cases[] = {
      {1.0, "1"},
      {-2.0, "-2"},
      {0.1, "0.1"},
      {12.75, "12.75"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {123456789.125, "123456789.125"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {0.0, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(FormatDouble(c.in), c.out);
    // Reading each text back with strtod must give exactly the input, which proves the shortest
    // form loses nothing.
    EXPECT_EQ(std::strtod(c.out, nullptr), c.in);
  }
}

TEST(EncodeTest, NaNCannotBeEncoded) {
  std::map<std::string, Any> status{{"x", std::nan("")}};
  auto [text, err] = Encode(status, kFileEncoding);
  ASSERT_NE(err, nullptr);
  // On failure Encode returns empty text along with the encoder's first error.
  EXPECT_EQ(err->Text(), "json: unsupported value: NaN");
  EXPECT_EQ(text, "");
}

TEST(EncodeTest, IntegersInDecimal) {
  // INT64_MIN must be written with its full magnitude, which cannot be obtained by negating the
  // value.
  std::vector<int64_t> v{0, -1, std::numeric_limits<int64_t>::max(),
                         std::numeric_limits<int64_t>::min()};
  // Default options are compact: no white space and no final line feed.
  EXPECT_EQ(Encode(v).value, "[0,-1,9223372036854775807,-9223372036854775808]");
}

}  // namespace
}  // namespace ferncastle::json
