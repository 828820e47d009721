/*
 * Checks Time end to end: the zero value, formatting and parsing in both text forms, saturating
 * subtraction, and the fallback to UTC with a single warning when TZ is unusable. Table cases
 * format a Time, then parse the nanosecond text back and compare with operator==, so the offset as
 * well as the instant must survive the round trip. Zone cases run in child processes through
 * EXPECT_EXIT, since zone state lives for the whole process; each child prints one line that the
 * parent matches as a regular expression.
 */
#include "common/timeutil/time.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace ferncastle::timeutil {
namespace {

TEST(TimeTest, ZeroTimeIsYearOneUTC) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  // The zero value has offset 0, so it prints "Z". It lies zero seconds after year one, so Unix()
  // is exactly the year-one-to-epoch distance.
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
  // The offset cases move the wall clock, not the instant: 09:07:02Z plus 5h30 gives
  // 14:37:02+05:30, and minus 8h gives 01:07:02-08:00 on the same day.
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
    // operator== also compares offsets, so parsing must keep "+05:30" and "-08:00" rather than
    // only the instant.
    auto [parsed, err] = ParseRFC3339(c.nano);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(parsed, c.time);
  }
}

TEST(TimeTest, ParseRejectsMalformedText) {
  // In order, these lack a time, lack a zone, name month 13, name 30 February, name hour 24, have
  // a dot with no digits, have trailing text, give an offset without a colon, and are not a date
  // at all.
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
  // 10:07:02+01:00 and 09:07:02Z are the same instant, so Equal holds even though operator== would
  // fail on the offsets.
  EXPECT_TRUE(east.Equal(t));
  EXPECT_NE(ParseRFC1123Z("05 Mar 2024 09:07:02 +0000").err, nullptr);
}

TEST(TimeTest, SubSaturates) {
  const Time now = Time::FromUnix(1709629622);
  // 1709629622 − 1709629562 = 60 seconds, which is 60e9 nanoseconds.
  EXPECT_EQ(now.Sub(Time::FromUnix(1709629562)).count(), 60'000'000'000);
  EXPECT_EQ(Time::FromUnix(1709629562).Sub(now).count(), -60'000'000'000);
  // The zero time is about two thousand years earlier, which is far more nanoseconds than int64
  // holds (about 292 years), so the result pins at the maximum.
  EXPECT_EQ(now.Sub(Time()).count(), std::numeric_limits<int64_t>::max());
}

// Runs in a fresh process: TZ is read once. Makes a FIFO and a folder to
// point TZ at, reports the offset and the warning, and ends; SIGALRM ends it
// if the zone loading blocks.
[[noreturn]] void reportZone(const std::string& tz, bool relative) {
  ::alarm(60);
  // mkdtemp rewrites the X's in place, so the template must be a writable array and not a literal.
  char tmpl[] = "/tmp/zone-test-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string fifo = dir + "/fifo";
  (void)::mkfifo(fifo.c_str(), 0600);
  (void)::mkdir((dir + "/folder").c_str(), 0700);
  std::string value = tz;
  // Absolute cases replace "@" with "<dir>/". Relative cases drop it, so TZ names a bare file that
  // is looked up under TZDIR.
  if (const size_t at = value.find('@'); at != std::string::npos) {
    value.replace(at, 1, relative ? "" : dir + "/");
  }
  ::setenv("TZ", value.c_str(), 1);
  if (relative) {
    ::setenv("TZDIR", dir.c_str(), 1);
  }
  const int32_t offset = LocalOffset(1709629622);
  const std::string warning = TakeZoneWarning();
  // The second take must come back empty, because the reason is handed out only once.
  const std::string again = TakeZoneWarning();
  const std::string shown = Time::FromUnix(1709629622).Local().FormatRFC3339();
  std::filesystem::remove_all(dir);
  std::fprintf(stderr, "offset=%d shown=%s warning=[%s] again=[%s]\n", offset, shown.c_str(),
               warning.c_str(), again.c_str());
  // _Exit skips atexit handlers and static destructors and ends the child with code 0, the code
  // the parent's ExitedWithCode(0) requires.
  std::_Exit(0);
}

TEST(ZoneDeathTest, UnusableZoneGivesUTCAndOneWarning) {
  // The "threadsafe" style re-runs the test binary for each child, so each child reads TZ in a
  // fresh process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* tz;  // "@" stands for the test folder
    bool relative;   // the folder is TZDIR and TZ names a file inside it
    const char* report;
  };
  // POSIX TZ signs run west-positive, so "UTC-23:59" means 23h59 east: 23·3600 + 59·60 = 86340,
  // and 09:07:02 becomes 09:06:02 on the next day. "UTC-05:30" gives 19800. ±24 hours or more
  // falls back to UTC. A missing file also yields UTC, but with no warning.
  const Case cases[] = {
      {":@fifo", false,
       "offset=0 shown=2024-03-05T09:07:02Z warning=\\[TZ \":/tmp/zone-test-.*/fifo\" names "
       "/tmp/zone-test-.*/fifo, which is not a regular file: times are shown in UTC\\] "
       "again=\\[\\]"},
      {"@fifo", false, "offset=0 shown=2024-03-05T09:07:02Z warning=\\[TZ .*not a regular file"},
      {":@fifo", true,
       "offset=0 shown=2024-03-05T09:07:02Z warning=\\[TZ \":fifo\" names "
       "/tmp/zone-test-.*/fifo, which is not a regular file"},
      {":@folder", false, "offset=0 shown=2024-03-05T09:07:02Z warning=\\[TZ .*not a regular file"},
      {"UTC-24:59", false,
       "offset=0 shown=2024-03-05T09:07:02Z warning=\\[TZ \"UTC-24:59\" gives an offset of 24 "
       "hours or more: times are shown in UTC\\] again=\\[\\]"},
      {"UTC+24", false, "offset=0 shown=2024-03-05T09:07:02Z warning=\\[TZ \"UTC\\+24\" gives"},
      {"UTC-23:59", false, "offset=86340 shown=2024-03-06T09:06:02\\+23:59 warning=\\[\\]"},
      {"UTC-05:30", false, "offset=19800 shown=2024-03-05T14:37:02\\+05:30 warning=\\[\\]"},
      {":@missing", false, "offset=0 shown=2024-03-05T09:07:02Z warning=\\[\\]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    // The report regex is matched against the child's stderr.
    EXPECT_EXIT(reportZone(c.tz, c.relative), ::testing::ExitedWithCode(0), c.report);
  }
}

}  // namespace
}  // namespace ferncastle::timeutil
