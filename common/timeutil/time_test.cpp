#include "common/timeutil/time.h"

#include <gtest/gtest.h>

namespace ferncastle::timeutil {
namespace {

TEST(TimeTest, ZeroTimeIsYearOneUTC) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.Unix(), -62135596800);
}

TEST(TimeTest, FormatsRFC3339) {
  struct Case {
    const char* name;
    Time time;
    std::string nano;
    std::string whole;
  };
  const Case cases[] = {
      {"utc with nanos", Time::FromUnix(1709629622, 4521123), "2024-03-05T09:07:02.004521123Z",
       "2024-03-05T09:07:02Z"},
      {"trailing zeros dropped", Time::FromUnix(1709629622, 500000000), "2024-03-05T09:07:02.5Z",
       "2024-03-05T09:07:02Z"},
      {"positive offset", Time::FromUnix(1709629622, 0, 5 * 3600 + 30 * 60),
       "2024-03-05T14:37:02+05:30", "2024-03-05T14:37:02+05:30"},
      {"negative offset", Time::FromUnix(1709629622, 1, -8 * 3600),
       "2024-03-05T01:07:02.000000001-08:00", "2024-03-05T01:07:02-08:00"},
      {"leap day", Time::FromUnix(951782400), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.time.FormatRFC3339Nano(), c.nano);
    EXPECT_EQ(c.time.FormatRFC3339(), c.whole);
    auto [parsed, err] = ParseRFC3339(c.nano);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(parsed, c.time);
  }
}

TEST(TimeTest, ParseRejectsMalformedText) {
  const char* cases[] = {"",
                         "2024-03-05",
                         "2024-03-05T09:07:02",
                         "2024-13-05T09:07:02Z",
                         "2024-02-30T09:07:02Z",
                         "2024-03-05T24:00:00Z",
                         "2024-03-05T09:07:02.Z",
                         "2024-03-05T09:07:02Zjunk",
                         "2024-03-05T09:07:02+0100",
                         "yesterday"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_NE(ParseRFC3339(text).err, nullptr);
  }
}

TEST(TimeTest, RFC1123ZRoundTrip) {
  auto [t, err] = ParseRFC1123Z("Tue, 05 Mar 2024 09:07:02 +0000");
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(t.FormatRFC3339Nano(), "2024-03-05T09:07:02Z");
  EXPECT_EQ(t.FormatRFC1123Z(), "Tue, 05 Mar 2024 09:07:02 +0000");
  auto [east, err2] = ParseRFC1123Z("Tue, 05 Mar 2024 10:07:02 +0100");
  ASSERT_EQ(err2, nullptr);
  EXPECT_EQ(east.FormatRFC3339Nano(), "2024-03-05T10:07:02+01:00");
  EXPECT_TRUE(east.Equal(t));
  EXPECT_NE(ParseRFC1123Z("05 Mar 2024 09:07:02 +0000").err, nullptr);
}

TEST(TimeTest, SubSaturates) {
  const Time now = Time::FromUnix(1709629622);
  EXPECT_EQ(now.Sub(Time::FromUnix(1709629562)).count(), 60'000'000'000);
  EXPECT_EQ(Time::FromUnix(1709629562).Sub(now).count(), -60'000'000'000);
  EXPECT_EQ(now.Sub(Time()).count(), std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace ferncastle::timeutil
