/*
 * Checks that level and destination decoding map each sample text to the expected constant without
 * failing. It also checks that both types encode to quoted words or null, and read back through
 * the JSON field table of a small struct.
 */
#include "common/runtime/logger/level.h"

#include <gtest/gtest.h>

#include "common/json/deserializer.h"
#include "common/json/encode.h"

namespace ferncastle::logger {
namespace {

TEST(LevelTest, DecodingNeverFails) {
  struct Case {
    const char* raw;
    LogLevel want;
  };
  // The space inside the quotes of " info" survives trimming, so that text falls to the INFO
  // default like the unknown word, the number and null.
  const Case cases[] = {
      {R"("debug")", kDEBUG}, {R"("TRACE")", kTRACE},
      {R"( "Warn" )", kWARN}, {R"("off")", kOFF},
      {"5", kINFO},           {"null", kINFO},
      {R"(" info")", kINFO},  {R"("verbose")", kINFO},
      {R"("fatal")", kFATAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(LevelFromJSON(c.raw), c.want);
  }
}

TEST(LevelTest, DestinationDecoding) {
  struct Case {
    const char* raw;
    Destination want;
  };
  // MEMORY is not among the decoded words, so it gives FILE even though kMEMORY exists.
  const Case cases[] = {{R"("stderr")", kSTDERR},   {R"("Stdout")", kSTDOUT},
                        {R"("discard")", kDISCARD}, {R"("file")", kFILE},
                        {R"("memory")", kFILE},     {"1", kFILE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(DestinationFromJSON(c.raw), c.want);
  }
  EXPECT_FALSE(kSTDOUT == kMEMORY);  // same order, different value
}

struct Holder {
  LogLevel level;
  Destination destination;
};
constexpr auto JsonFields(const Holder*) {
  return std::make_tuple(json::F("logLevel", &Holder::level),
                         json::F("destination", &Holder::destination));
}

TEST(LevelTest, JsonRoundTrip) {
  Holder h{kDEBUG, kSTDERR};
  EXPECT_EQ(json::Encode(h).value, R"({"logLevel":"DEBUG","destination":"STDERR"})");
  // A default Holder has empty values, which encode as null.
  EXPECT_EQ(json::Encode(Holder{}).value, R"({"logLevel":null,"destination":null})");
  Holder back;
  json::deserializerJSONImpl reader;
  // The key is spelled LogLevel here, and the test still expects it to fill the level field; the
  // null destination decodes to FILE.
  ASSERT_EQ(reader.ReadString(json::Into(back), R"({"LogLevel": "warn", "destination": null})"),
            nullptr);
  EXPECT_EQ(back.level, kWARN);
  EXPECT_EQ(back.destination, kFILE);
}

}  // namespace
}  // namespace ferncastle::logger
