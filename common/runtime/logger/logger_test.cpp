/*
 * Checks the logger's text line layout, level gating, caller locations, registry rules,
 * destinations, writers, configuration defaults and Shutdown's bounded wait for log-file
 * clean-ups. The LoggerTest fixture pins the clock and the host lookup with ScopedOverride, so
 * every line starts with the same time and host, and it gives each logger a unique name because
 * Create keeps registered loggers for the rest of the process. Most tests install a captureWriter
 * with SetWriter after Create and compare whole lines. Destination tests redirect the real
 * standard streams instead, and the death tests run their bodies in a child process.
 */
#include "common/runtime/logger/logger.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/contextutil/context.h"
#include "common/runtime/logger/caller.h"
#include "common/runtime/logger/logger_testing.h"
#include "common/runtime/logger/rotating_file.h"
#include "common/runtime/logger/text_format.h"
#include "common/runtime/logger/writers.h"
#include "common/runtime/util/scoped_override.h"
#include "common/runtime/util/util.h"

// An argument that counts how often it is formatted.
struct countedArg {};
// Counts calls to the formatter below; a test sets it to zero before logging, so the count shows
// how many suppressed or written calls actually formatted their argument.
inline int formatCount = 0;
template <>
struct fmt::formatter<countedArg> : fmt::formatter<std::string_view> {
  // Derives from the string_view formatter so format specs parse the same way; each format call
  // bumps formatCount and prints the fixed text "counted".
  template <typename FormatContext>
  auto format(const countedArg& /*arg*/, FormatContext& ctx) const {
    ++formatCount;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace ferncastle::logger {
namespace {

using testing::captureWriter;
using testing::TempDir;
using util::ScopedOverride;

// The location a line from this file shows: ShortFile keeps only the last two path components, as
// the LocationCuts cases show ("a/b/c/d" becomes "c/d").
constexpr const char* kThisFile = "logger/logger_test.cpp";

// Its 4521123 nanoseconds print as ".004521" in the expected lines, since the text format
// truncates to microseconds.
timeutil::Time fixedTime() { return timeutil::Time::FromUnix(1709629622, 4521123); }

std::string uniqueName(const std::string& base) {
  // Atomic, so names stay distinct even when made from several threads; the calls yield "test-1",
  // "test-2" and so on.
  static std::atomic<int> counter{0};
  return fmt::format("{}-{}", base, ++counter);
}

// A fixed clock and host; every logger gets a name of its own because the
// registry keeps loggers for the life of the process.
class LoggerTest : public ::testing::Test {
 protected:
  LoggerTest() { util::ForgetHostname(); }
  ~LoggerTest() override { util::ForgetHostname(); }

  // A logger writing into `out`.
  std::shared_ptr<Log> make(Config config, const std::shared_ptr<captureWriter>& out) {
    if (config.Name.empty()) {
      config.Name = uniqueName("test");
    }
    // A zero destination means a log file (see OutOfRangeDestinationIsFile); DISCARD keeps Create
    // from opening any file before SetWriter swaps in `out`.
    if (config.Destination.order == 0) {
      config.Destination = kDISCARD;
    }
    if (config.ServiceName.empty()) {
      config.ServiceName = "SAMPLE-SERVICE";
    }
    // A failed Create still hands back a logger when the name is taken, so SetWriter below runs
    // either way.
    auto [log, err] = Create(config);
    EXPECT_EQ(err, nullptr) << errors::Text(err);
    log->SetWriter(out);
    return log;
  }

  // Replaces NowUTC for the fixture's lifetime so every line carries fixedTime.
  ScopedOverride<std::function<timeutil::Time()>> clock_{NowUTC, fixedTime};
  // Supplies "host-a1" with no error; that host name is the second field of every expected line.
  ScopedOverride<std::function<errors::Result<std::string>()>> host_{
      util::HostnameLookup, []() -> errors::Result<std::string> {
        return {"host-a1", nullptr};
      }};
};

// Shows the full layout: time, host, service, transaction, location, level padded to six
// characters plus a blank, the error code, then the message.
TEST_F(LoggerTest, ExampleLineExactly) {
  auto out = std::make_shared<captureWriter>();
  auto log = make({}, out);
  // Passing the location through Fmt makes the line show "version/handler:215", the two last
  // components of this path and its line, not the call site in this file.
  constexpr errors::SourceLocation kSite{"src/handler/version/handler", 215, "Handle"};
  log->Error("7f3c2a", "ErrFileOperation",
             Fmt<std::string>{"Error while writing versionMD5 : {}", kSite},
             std::string("disk full"));
  EXPECT_EQ(out->Writes(), std::vector<std::string>{
                               "2024/03/05 09:07:02.004521 host-a1 SAMPLE-SERVICE 7f3c2a "
                               "version/handler:215: ERROR  ErrFileOperation Error while writing "
                               "versionMD5 : disk full\n"});
}

TEST_F(LoggerTest, LocationIsTheCallingStatement) {
  auto out = std::make_shared<captureWriter>();
  auto log = make({}, out);
  // Takes the number of the next line, which holds the call whose location the line must show; the
  // same pattern recurs below.
  const int line = __LINE__ + 1;
  log->Info("tx", "Walking : {}", "/opt/agent");
  EXPECT_EQ(out->All(), fmt::format("2024/03/05 09:07:02.004521 host-a1 SAMPLE-SERVICE tx "
                                    "{}:{}: INFO   Walking : /opt/agent\n",
                                    kThisFile, line));
}

// One level's operation and its level word; Error and Fatal also take a code.
struct operation {
  const char* name;
  std::function<void(Log&)> call;
};

const std::vector<operation>& allOperations() {
  static const std::vector<operation> ops = {
      {"TRACE", [](Log& l) { l.Trace("t", "m"); }},
      {"DEBUG", [](Log& l) { l.Debug("t", "m"); }},
      {"INFO", [](Log& l) { l.Info("t", "m"); }},
      {"WARN", [](Log& l) { l.Warn("t", "m"); }},
      {"ERROR", [](Log& l) { l.Error("t", "Code", "m"); }},
      {"FATAL", [](Log& l) { l.Fatal("t", "Code", "m"); }},
  };
  return ops;
}

// Each case makes a fresh logger at the level and calls all six operations; a line appears only
// when its level is at or above the configured one. An unset level reads back as INFO, and OFF
// writes nothing.
TEST_F(LoggerTest, ConfiguredLevelAgainstOperations) {
  struct Case {
    const char* name;
    LogLevel level;
    std::vector<std::string> written;  // level words, in call order
  };
  const Case cases[] = {
      {"TRACE", kTRACE, {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"}},
      {"DEBUG", kDEBUG, {"DEBUG", "INFO", "WARN", "ERROR", "FATAL"}},
      {"unset is INFO", LogLevel{}, {"INFO", "WARN", "ERROR", "FATAL"}},
      {"INFO", kINFO, {"INFO", "WARN", "ERROR", "FATAL"}},
      {"WARN", kWARN, {"WARN", "ERROR", "FATAL"}},
      {"ERROR", kERROR, {"ERROR", "FATAL"}},
      {"FATAL", kFATAL, {"FATAL"}},
      {"OFF writes nothing, not even FATAL", kOFF, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<captureWriter>();
    Config config;
    config.LogLevel = c.level;
    auto log = make(config, out);
    EXPECT_EQ(log->LogLevel(), c.level.IsUnset() ? kINFO : c.level);
    int returned = 0;
    for (const auto& op : allOperations()) {
      op.call(*log);
      // Reaching the next iteration after the FATAL call shows Fatal writes its line and returns
      // instead of ending the process.
      ++returned;  // Fatal returns like the others
    }
    EXPECT_EQ(returned, 6);
    std::vector<std::string> words;
    for (const auto& w : out->Writes()) {
      // The level follows the location "file:line: ".
      const size_t at = w.find(": ") + 2;
      words.push_back(w.substr(at, w.find(' ', at) - at));
    }
    EXPECT_EQ(words, c.written);
  }
}

// Arguments are formatted only when the level passes: two calls below WARN leave the count at zero
// and write nothing, then one Warn formats once and writes one line.
TEST_F(LoggerTest, SuppressedLevelDoesNotFormat) {
  auto out = std::make_shared<captureWriter>();
  Config config;
  config.LogLevel = kWARN;
  auto log = make(config, out);
  formatCount = 0;
  log->Info("t", "{}", countedArg{});
  log->Debug("t", "{}", countedArg{});
  EXPECT_EQ(formatCount, 0);
  EXPECT_EQ(out->Writes().size(), 0U);
  log->Warn("t", "{}", countedArg{});
  EXPECT_EQ(formatCount, 1);
  EXPECT_EQ(out->Writes().size(), 1U);
}

// Each case writes one line at TRACE; the fixed prefix is checked and cut off, and the location is
// replaced by "LOC" so the tables do not depend on line numbers.
TEST_F(LoggerTest, MessageRules) {
  struct Case {
    const char* name;
    std::function<void(Log&)> call;
    std::string want;  // the line after "SAMPLE-SERVICE "
  };
  const std::string loc = fmt::format("{}:", kThisFile);
  // A single final line feed is not doubled, inner line feeds are kept, and an empty message still
  // ends the line. An empty transaction, and any C operation, which takes no transaction, leave
  // the field empty, so two blanks meet around it. Errors print their text, an empty error prints
  // "<nil>".
  const Case cases[] = {
      {"code before the message", [](Log& l) { l.Error("7", "ErrX", "failed {}", 3); },
       "7 LOC ERROR  ErrX failed 3\n"},
      {"fatal with its code", [](Log& l) { l.Fatal("7", "ErrY", "stop {}", "now"); },
       "7 LOC FATAL  ErrY stop now\n"},
      {"one final line feed", [](Log& l) { l.Warn("7", "ends\n"); }, "7 LOC WARN   ends\n"},
      {"line feeds inside kept", [](Log& l) { l.Info("7", "a\nb"); }, "7 LOC INFO   a\nb\n"},
      {"empty message ends the line", [](Log& l) { l.Info("7", ""); }, "7 LOC INFO   \n"},
      {"empty transaction leaves two blanks", [](Log& l) { l.Info("", "m"); }, " LOC INFO   m\n"},
      {"C operation has no transaction", [](Log& l) { l.InfoC(contextutil::Context(), "m {}", 1); },
       " LOC INFO   m 1\n"},
      {"ErrorC", [](Log& l) { l.ErrorC(contextutil::Context(), "ErrZ", "m"); },
       " LOC ERROR  ErrZ m\n"},
      {"error prints its short text",
       [](Log& l) { l.Info("7", "got {}", errors::New("disk full")); },
       "7 LOC INFO   got disk full\n"},
      {"absent error", [](Log& l) { l.Info("7", "got {}", errors::Error()); },
       "7 LOC INFO   got <nil>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<captureWriter>();
    Config config;
    config.LogLevel = kTRACE;
    auto log = make(config, out);
    c.call(*log);
    const auto writes = out->Writes();
    ASSERT_EQ(writes.size(), 1U);
    const std::string prefix = "2024/03/05 09:07:02.004521 host-a1 SAMPLE-SERVICE ";
    ASSERT_EQ(writes[0].substr(0, prefix.size()), prefix);
    std::string rest = writes[0].substr(prefix.size());
    // The line number is that of the lambda in the table; replace it.
    const size_t at = rest.find(loc);
    ASSERT_NE(at, std::string::npos) << rest;
    // Finds the ": " after the line number; replacing up to its colon keeps the blank, so "7
    // logger/logger_test.cpp:316: ERROR" becomes "7 LOC ERROR".
    const size_t end = rest.find(": ", at + loc.size());
    rest.replace(at, end + 1 - at, "LOC");
    EXPECT_EQ(rest, c.want);
  }
}

// TextLine truncates to microseconds (999 ns gives ".000000", 123456789 ns gives ".123456"),
// prints the same clock time for the case given a third argument, and prints a default Time as
// year one.
TEST(TextFormatTest, TimeAndNumbers) {
  struct Case {
    const char* name;
    timeutil::Time when;
    std::string want;
  };
  const Case cases[] = {
      {"microseconds truncated", timeutil::Time::FromUnix(1704164645, 999),
       "2024/01/02 03:04:05.000000"},
      {"shown in UTC", timeutil::Time::FromUnix(1704164645, 123456789, 3600),
       "2024/01/02 03:04:05.123456"},
      {"year one", timeutil::Time(), "0001/01/01 00:00:00.000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = TextLine(c.when, "h", "s", "t", Caller{"a/b", 7, true}, "INFO  ", "m");
    EXPECT_EQ(line, c.want + " h s t a/b:7: INFO   m\n");
  }
  // itoa pads with zeros to the width, and -1 means no padding. A longer value is not cut (123 at
  // width 2 stays "123"), and the sign goes before the zeros, so -42 at width 4 gives "-0042".
  struct Number {
    int64_t value;
    int width;
    const char* want;
  };
  const Number numbers[] = {{5, 2, "05"},      {2024, 4, "2024"},
                            {7, 6, "000007"},  {0, -1, "0"},
                            {215, -1, "215"},  {123, 2, "123"},
                            {-42, 4, "-0042"}, {INT64_MAX, -1, "9223372036854775807"}};
  for (const auto& n : numbers) {
    SCOPED_TRACE(n.want);
    std::string out;
    itoa(out, n.value, n.width);
    EXPECT_EQ(out, n.want);
  }
}

TEST(CallerTest, LocationCuts) {
  struct Case {
    const char* path;
    const char* text;
    const char* json;
  };
  const Case cases[] = {
      {"a/b/c/d", "c/d", "c/d"},
      {"d", "d", "d"},
      {"/d", "/d", "/d"},
      {"c/d", "c/d", "c/d"},
      {"/c/d", "/c/d", "c/d"},
      {"/a/c/d", "c/d", "c/d"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ShortFile(c.path), c.text);
    EXPECT_EQ(TrimmedPath(c.path), c.json);
  }
  const Caller unknown;
  EXPECT_EQ(TextLine(fixedTime(), "h", "s", "t", unknown, "DEBUG ", "m"),
            "2024/03/05 09:07:02.004521 h s t ????:0: DEBUG  m\n");
}

// Wrappers of the logger, as a program would write them. They must stay
// real calls so the stack has their frames.
[[gnu::noinline]] void wrapperWithLevel(Log& log, int depth) {
  // The depth counts frames out from this wrapper, so 1 names the statement that called
  // wrapperWithLevel.
  log.InfoWithLevel("tx", depth, "wrapped");
  asm volatile("");  // not a tail call
}

// Uses the plain operation, so only the configured RelativeCallDepth decides how far out the
// location lies.
[[gnu::noinline]] void plainWrapper(Log& log) {
  log.Warn("tx", "wrapped");
  asm volatile("");
}

[[gnu::noinline]] void outerWrapper(Log& log) {
  // Depth 2 skips both wrapperWithLevel and outerWrapper and names the statement that called
  // outerWrapper.
  wrapperWithLevel(log, 2);
  asm volatile("");
}

TEST_F(LoggerTest, ExtraDepthNamesTheCodeFurtherOut) {
  auto out = std::make_shared<captureWriter>();
  auto log = make({}, out);

  const int wrapperLine = __LINE__ + 1;
  wrapperWithLevel(*log, 1);
  // As in the wrappers, the empty volatile asm after each call keeps the call from being turned
  // into a jump.
  asm volatile("");
  const int outerLine = __LINE__ + 1;
  outerWrapper(*log);
  asm volatile("");
  wrapperWithLevel(*log, 1000);  // further out than the stack goes
  asm volatile("");

  const auto writes = out->Writes();
  ASSERT_EQ(writes.size(), 3U);
  const std::string head = "2024/03/05 09:07:02.004521 host-a1 SAMPLE-SERVICE tx ";
  EXPECT_EQ(writes[0], fmt::format("{}{}:{}: INFO   wrapped\n", head, kThisFile, wrapperLine));
  EXPECT_EQ(writes[1], fmt::format("{}{}:{}: INFO   wrapped\n", head, kThisFile, outerLine));
  EXPECT_EQ(writes[2], head + "????:0: INFO   wrapped\n");
}

// A wrapper the compiler folds into its caller: its call still counts as a
// frame, so one frame out is the line that called the wrapper.
[[gnu::always_inline]] inline void inlinedWrapper(Log& log, int depth) {
  log.WarnWithLevel("tx", depth, "inlined");
}

[[gnu::always_inline]] inline void inlinedPlainWrapper(Log& log) { log.Warn("tx", "inlined"); }

// The same outcome is reached two ways: an explicit depth of 1, and a configured RelativeCallDepth
// of 1 with the plain Warn.
TEST_F(LoggerTest, InlinedWrapperCountsAsAFrame) {
  const std::string head = "2024/03/05 09:07:02.004521 host-a1 SAMPLE-SERVICE tx ";
  {
    auto out = std::make_shared<captureWriter>();
    auto log = make({}, out);
    const int line = __LINE__ + 1;
    inlinedWrapper(*log, 1);
    asm volatile("");
    EXPECT_EQ(out->All(), fmt::format("{}{}:{}: WARN   inlined\n", head, kThisFile, line));
  }
  {
    auto out = std::make_shared<captureWriter>();
    Config config;
    config.RelativeCallDepth = 1;
    auto log = make(config, out);
    const int line = __LINE__ + 1;
    inlinedPlainWrapper(*log);
    asm volatile("");
    EXPECT_EQ(out->All(), fmt::format("{}{}:{}: WARN   inlined\n", head, kThisFile, line));
  }
}

// Returns the number after "Field:" in /proc/self/status, in kB; stol skips the leading blanks and
// stops at " kB". It returns -1 when the field is absent.
long statusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

[[gnu::noinline]] Caller resolveHere() {
  // Depth 1 makes the location that of resolveHere's caller; noinline and the asm keep that frame
  // real.
  const Caller caller = ResolveCaller(errors::SourceLocation::current(), 1);
  asm volatile("");
  return caller;
}

// The symbolizer's tables are made once for the process, not once per thread
// that logs through a wrapper. Runs in a fresh process so the first
// resolution is really the first.
TEST(CallerDeathTest, OneSymbolizerForAllThreads) {
  // The threadsafe style re-runs the test binary for the child, so the child's first resolution is
  // the first in its process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first resolution's RSS growth is measured, then twenty threads resolve once each; peak
  // memory (VmHWM) over the baseline must stay under three times that growth. _Exit gives the exit
  // code without running destructors, and stderr must contain "first".
  EXPECT_EXIT(
      {
        const long before = statusKiB("VmRSS");
        if (!resolveHere().known) {
          std::fprintf(stderr, "caller not resolved\n");
          std::_Exit(1);
        }
        const long first = statusKiB("VmRSS") - before;
        for (int i = 0; i < 20; ++i) {
          std::thread([] { (void)resolveHere(); }).join();
        }
        const long all = statusKiB("VmHWM") - before;
        std::fprintf(stderr, "first %ld KiB, all %ld KiB\n", first, all);
        std::_Exit(all < 3 * first ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "first");
}

// Depth 1 names the statement that called plainWrapper. Depth 0 names the Warn inside it, still in
// this file but not on the calling line, and a negative depth acts as 0.
TEST_F(LoggerTest, RelativeCallDepth) {
  struct Case {
    const char* name;
    int64_t depth;
    bool outer;  // the wrapper's caller, else the wrapper itself
  };
  const Case cases[] = {
      {"one frame out", 1, true}, {"zero", 0, false}, {"negative is zero", -3, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<captureWriter>();
    Config config;
    config.RelativeCallDepth = c.depth;
    auto log = make(config, out);
    const int line = __LINE__ + 1;
    plainWrapper(*log);
    asm volatile("");
    const std::string text = out->All();
    if (c.outer) {
      EXPECT_EQ(text, fmt::format("2024/03/05 09:07:02.004521 host-a1 SAMPLE-SERVICE tx "
                                  "{}:{}: WARN   wrapped\n",
                                  kThisFile, line));
    } else {
      EXPECT_NE(text.find(fmt::format("tx {}:", kThisFile)), std::string::npos) << text;
      EXPECT_EQ(text.find(fmt::format(":{}:", line)), std::string::npos) << text;
    }
  }
}

// A second Create of a name returns the registered logger unchanged (still WARN) with an error
// naming the new record's file.
TEST_F(LoggerTest, CreateTwiceKeepsTheFirstLogger) {
  auto out = std::make_shared<captureWriter>();
  Config first;
  first.Name = uniqueName("twice");
  first.LogLevel = kWARN;
  auto log = make(first, out);

  Config second;
  second.Name = first.Name;
  second.FileName = "/var/log/other.log";
  second.LogLevel = kTRACE;
  auto [again, err] = Create(second);
  EXPECT_EQ(again, log);
  EXPECT_EQ(errors::Text(err), fmt::format("LoggerAlreadyInitialized for name :: {} and File :: "
                                           "/var/log/other.log",
                                           first.Name));
  EXPECT_EQ(log->LogLevel(), kWARN);  // unchanged

  // Without a file name the error names the default path of the new record.
  const ScopedOverride name(util::ProcessName, [] { return std::string("ferncastle"); });
  const ScopedOverride dir(util::InvocationPath, [] { return std::string("/opt/app"); });
  Config third;
  third.Name = first.Name;
  EXPECT_EQ(errors::Text(Create(third).err),
            fmt::format("LoggerAlreadyInitialized for name :: {} and File :: "
                        "/opt/app/ferncastle-{}.log",
                        first.Name, first.Name));
}

// A non-null logger together with an error is Create's taken-name result, so "Discard-Logger" is
// registered before this call; GetViaName returns that same logger.
TEST_F(LoggerTest, DiscardLoggerIsAlwaysRegistered) {
  Config config;
  config.Name = "Discard-Logger";
  auto [log, err] = Create(config);
  EXPECT_NE(log, nullptr);
  EXPECT_NE(err, nullptr);
  EXPECT_EQ(GetViaName("Discard-Logger"), log);
}

// Update of an unknown name registers a new logger with no error; a second Update changes the
// level of that same object.
TEST_F(LoggerTest, UpdateOfUnknownNameCreates) {
  Config config;
  config.Name = uniqueName("update");
  config.Destination = kDISCARD;
  config.LogLevel = kERROR;
  auto [log, err] = Update(config);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(GetViaName(config.Name), log);
  EXPECT_EQ(log->LogLevel(), kERROR);

  config.LogLevel = kDEBUG;
  auto [same, err2] = Update(config);
  EXPECT_EQ(err2, nullptr);
  EXPECT_EQ(same, log);
  EXPECT_EQ(log->LogLevel(), kDEBUG);
}

// Update swaps the writer installed by SetWriter for the DISCARD output without closing it, so
// "second" never reaches `out`. With the service name emptied, later lines show the overridden
// process name as the service.
TEST_F(LoggerTest, UpdateReplacesSetWriterWithoutClosingIt) {
  auto out = std::make_shared<captureWriter>();
  Config config;
  config.Name = uniqueName("setwriter");
  auto log = make(config, out);
  log->Info("t", "first");
  const auto installed = log->GetWriter();

  config.Destination = kDISCARD;
  config.ServiceName = "";  // Update applies no defaults but lines still name a service
  const ScopedOverride name(util::ProcessName, [] { return std::string("ferncastle"); });
  auto [same, err] = Update(config);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(out->closes.load(), 0);
  EXPECT_NE(log->GetWriter(), installed);
  log->Info("t", "second");
  EXPECT_EQ(out->Writes().size(), 1U);

  auto again = std::make_shared<captureWriter>();
  log->SetWriter(again);
  log->Info("t", "third");
  EXPECT_NE(again->All().find(" ferncastle t "), std::string::npos) << again->All();
}

// failWith makes the capture's Write fail; Error still returns, and the one attempted write was
// recorded.
TEST_F(LoggerTest, WriteErrorsAreIgnored) {
  auto out = std::make_shared<captureWriter>();
  out->failWith = errors::New("disk full");
  auto log = make({}, out);
  log->Error("t", "ErrX", "still returns");
  EXPECT_EQ(out->Writes().size(), 1U);
}

// With the read end closed, the write fails with EPIPE; reaching the text comparison shows SIGPIPE
// did not end the process.
TEST(WritersTest, ClosedPipeDoesNotEndTheProcess) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  streamWriter writer(fds[1]);
  const errors::Error err = writer.Write("line\n");
  ::close(fds[1]);
  EXPECT_EQ(errors::Text(err), "write: broken pipe");
}

// Each 100 KiB line is larger than a Linux pipe's default 64 KiB buffer, so it goes out in several
// pieces. The drain thread reads until end of file, which comes once both writers join and the
// write end closes.
TEST(WritersTest, LinesFromTwoThreadsStayWhole) {
  // Lines larger than the pipe go out in pieces; each must still arrive whole.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  constexpr size_t kLines = 100;
  constexpr size_t kLineSize = 100 * 1024;
  std::string got;
  std::thread drain([&] {
    char buffer[65536];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
      got.append(buffer, static_cast<size_t>(n));
    }
  });
  // One destination shared by both threads, as a logger shares its own.
  auto destination = std::make_shared<streamWriter>(fds[1]);
  std::vector<std::thread> writers;
  for (const char mark : {'a', 'b'}) {
    writers.emplace_back([&destination, mark] {
      const std::string line = std::string(kLineSize - 1, mark) + "\n";
      for (size_t i = 0; i < kLines; ++i) {
        EXPECT_EQ(destination->Write(line), nullptr);
      }
    });
  }
  for (auto& writer : writers) {
    writer.join();
  }
  ::close(fds[1]);
  drain.join();
  ::close(fds[0]);

  ASSERT_EQ(got.size(), 2 * kLines * kLineSize);
  size_t whole = 0;
  // Stepping by whole line sizes only works if no line was split; a piece of another line shifts
  // the marks and fails the check below.
  for (size_t start = 0; start < got.size(); start += kLineSize) {
    const std::string_view line(got.data() + start, kLineSize);
    const char mark = line.front();
    if (line.find_first_not_of(mark) == kLineSize - 1 && line.back() == '\n') {
      ++whole;
    }
  }
  EXPECT_EQ(whole, 2 * kLines);
}

// Sends a standard stream to a file for the life of the guard.
class redirect {
 public:
  // dup saves the stream's descriptor, the file is opened and truncated, and dup2 places it on the
  // stream. The destructor restores the saved descriptor, and copying is deleted so that
  // descriptor is closed once.
  redirect(int fd, const std::string& path) : fd_(fd), saved_(::dup(fd)) {
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(file, fd);
    ::close(file);
  }
  redirect(const redirect&) = delete;
  redirect& operator=(const redirect&) = delete;
  ~redirect() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  int fd_;
  int saved_;
};

// The streams are redirected before Create, so a logger writing to STDOUT or STDERR reaches the
// files. The line must appear only in the matching file, MEMORY and DISCARD leave both empty, and
// the guards end each case so the real streams return.
TEST_F(LoggerTest, Destinations) {
  TempDir dir;
  struct Case {
    const char* name;
    Destination destination;
    int fd;  // the stream the line should reach, or -1
  };
  const Case cases[] = {
      {"STDOUT", kSTDOUT, STDOUT_FILENO},
      {"STDERR", kSTDERR, STDERR_FILENO},
      {"MEMORY drops lines", kMEMORY, -1},
      {"DISCARD drops lines", kDISCARD, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string outPath = dir / "stdout";
    const std::string errPath = dir / "stderr";
    {
      const redirect toOut(STDOUT_FILENO, outPath);
      const redirect toErr(STDERR_FILENO, errPath);
      Config config;
      config.Name = uniqueName("dest");
      config.ServiceName = "S";
      config.Destination = c.destination;
      auto [log, err] = Create(config);
      ASSERT_EQ(err, nullptr);
      const int line = __LINE__ + 1;
      log->Info("t", "to {}", c.name);
      const std::string want = fmt::format(
          "2024/03/05 09:07:02.004521 host-a1 S t {}:{}: INFO   to {}\n", kThisFile, line, c.name);
      (void)want;
      EXPECT_EQ(testing::ReadText(outPath), c.fd == STDOUT_FILENO ? want : "");
      EXPECT_EQ(testing::ReadText(errPath), c.fd == STDERR_FILENO ? want : "");
    }
  }
}

// A zero destination with a file name writes to that file, opened lazily: the directory stays
// empty after Create, and the first line creates "logs/app.log". WaitForCleanups must report
// completion before the writer is closed.
TEST_F(LoggerTest, OutOfRangeDestinationIsFile) {
  TempDir dir;
  Config config;
  config.Name = uniqueName("file");
  config.FileName = dir / "logs/app.log";
  config.ServiceName = "S";
  auto [log, err] = Create(config);  // the zero destination
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(testing::List(dir.path()).size(), 0U);  // opened on the first line
  log->Info("t", "to the file");
  const std::string text = testing::ReadText(dir / "logs/app.log");
  EXPECT_NE(text.find(" INFO   to the file\n"), std::string::npos) << text;
  ASSERT_TRUE(WaitForCleanups(std::chrono::seconds(30)));
  (void)log->GetWriter()->Close();
}

// Get without Create builds the process logger at INFO: it writes to
// InvocationPath/ProcessName.log, names the process as its service, and is what GetViaName("")
// returns.
TEST_F(LoggerTest, GetBeforeCreateWritesBesideTheProgram) {
  TempDir dir;
  const std::string process = uniqueName("prog");
  const ScopedOverride name(util::ProcessName, [&] { return process; });
  const ScopedOverride path(util::InvocationPath, [&] { return dir.path(); });
  auto log = Get();
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(GetViaName(""), log);
  EXPECT_EQ(log->LogLevel(), kINFO);
  log->Debug("t", "hidden");
  log->Info("t", "shown");
  const std::string text = testing::ReadText(dir / (process + ".log"));
  EXPECT_NE(text.find(fmt::format(" host-a1 {} t ", process)), std::string::npos) << text;
  EXPECT_NE(text.find(" INFO   shown\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
  ASSERT_TRUE(WaitForCleanups(std::chrono::seconds(30)));
  (void)log->GetWriter()->Close();
}

TEST(LoggerDeathTest, UnknownNameStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An unknown name other than the process's own ends the process with this message.
  EXPECT_DEATH((void)GetViaName("no-such-logger"),
               "logger with Name: no-such-logger does not exist");
}

// The accessors return defaults and store them back, so afterwards MaxSize, Name and FileName hold
// the default values. A given file name is used as is; another logger name gives
// "process-Name.log" with blanks removed; the process name itself gives "process.log".
TEST(ConfigTest, AccessorsApplyDefaults) {
  const ScopedOverride name(util::ProcessName, [] { return std::string("ferncastle"); });
  const ScopedOverride dir(util::InvocationPath, [] { return std::string("/opt/app"); });
  Config c;
  EXPECT_EQ(c.filler(), "-");
  EXPECT_EQ(c.logLevel(), kINFO);
  EXPECT_EQ(c.calldepth(), 0);
  EXPECT_EQ(c.maxSize(), 20);
  EXPECT_EQ(c.maxBackups(), 5);
  EXPECT_EQ(c.maxAge(), 30);
  EXPECT_EQ(c.MaxSize, 20);  // stored
  EXPECT_EQ(c.serviceName(), "ferncastle");
  EXPECT_EQ(c.fileName(), "/opt/app/ferncastle.log");
  EXPECT_EQ(c.Name, "ferncastle");
  EXPECT_EQ(c.FileName, "/opt/app/ferncastle.log");

  struct Case {
    const char* name;
    const char* loggerName;
    const char* fileName;
    const char* want;
  };
  const Case cases[] = {
      {"file name given", "x", "/var/log/x.log", "/var/log/x.log"},
      {"another name, blanks removed", "Discard Logger", "",
       "/opt/app/ferncastle-DiscardLogger.log"},
      {"the process name", "ferncastle", "", "/opt/app/ferncastle.log"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Config config;
    config.Name = k.loggerName;
    config.FileName = k.fileName;
    EXPECT_EQ(config.fileName(), k.want);
  }
  Config deep;
  deep.RelativeCallDepth = -3;
  EXPECT_EQ(deep.calldepth(), 0);
  deep.MaxSize = 7;
  EXPECT_EQ(deep.maxSize(), 7);
}

// Eight threads write 200 lines each to one file. Parsing checks every line is complete, each
// thread's numbers arrive in order, and the line ends with that thread's own run of x's.
TEST_F(LoggerTest, ConcurrentLinesStayWhole) {
  TempDir dir;
  Config config;
  config.Name = uniqueName("threads");
  config.FileName = dir / "app.log";
  config.Destination = kFILE;
  config.ServiceName = "S";
  auto [log, err] = Create(config);
  ASSERT_EQ(err, nullptr);
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) {
        log->Info("tx", "thread {} line {} {}", t, i,
                  std::string(static_cast<size_t>(50 + t), 'x'));
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  const std::string text = testing::ReadText(dir / "app.log");
  std::vector<int> seen(kThreads, 0);
  size_t start = 0;
  int count = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(start, end - start);
    int t = -1;
    int i = -1;
    const size_t at = line.find("INFO   thread ");
    ASSERT_NE(at, std::string::npos) << line;
    ASSERT_EQ(std::sscanf(line.c_str() + at, "INFO   thread %d line %d", &t, &i), 2) << line;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(i, seen[static_cast<size_t>(t)]++) << line;  // in order per thread
    // Each thread's tail is 50 plus its number of x's, and the 51 includes the blank before them,
    // so a line ending with another thread's text fails here.
    EXPECT_EQ(line.substr(line.size() - static_cast<size_t>(51 + t)),
              " " + std::string(static_cast<size_t>(50 + t), 'x'));
    ++count;
    start = end + 1;
  }
  EXPECT_EQ(count, kThreads * kLines);
  ASSERT_TRUE(WaitForCleanups(std::chrono::seconds(30)));
  (void)log->GetWriter()->Close();
}

}  // namespace
}  // namespace ferncastle::logger

namespace ferncastle::logger {
namespace {

TEST(ShutdownTest, WaitsForTheCleanUp) {
  TempDir dir;
  const std::string file = dir / "app.log";
  // The five writes leave the current file and four backups, each compressed and holding one line,
  // once Shutdown's wait has let the clean-up finish.
  RotatingFile writer({file, 20, 0, 0, true, timeutil::NowUTC});
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(writer.Write("0123456789abcdef\n"), nullptr);
  }
  Shutdown();
  // A quick clean-up is finished within the bound Shutdown waits.
  const auto names = testing::List(dir.path());
  EXPECT_EQ(names.size(), 5U);
  for (const auto& name : names) {
    if (name != "app.log") {
      EXPECT_EQ(testing::ReadGzip(dir / name), "0123456789abcdef\n") << name;
    }
  }
  ASSERT_EQ(writer.Close(), nullptr);
}

// A clean-up that cannot go on (its backup is held by a lease, so opening it
// blocks) does not hold up the exit: Shutdown returns while it still waits.
TEST(ShutdownTest, DoesNotWaitPastItsBound) {
  TempDir dir;
  const std::string file = dir / "app.log";
  const std::string held = BackupName(file, timeutil::Time::FromUnix(1709629622, 0));
  { std::ofstream(held) << "held\n"; }
  // Breaking the lease signals its holder; the signal must not end the test.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGIO, &ignore, &previous), 0);
  const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A write lease makes another open of the held backup wait, so the clean-up cannot finish while
  // it is held.
  if (::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
    ::close(fd);
    (void)::sigaction(SIGIO, &previous, nullptr);
    GTEST_SKIP() << "no lease on this file system";
  }
  RotatingFile writer({file, 20, 0, 0, true, timeutil::NowUTC});
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(writer.Write("0123456789abcdef\n"), nullptr);
  }
  // Shutdown returns within its two-second bound while the clean-up is still held up, so the
  // backup is neither compressed nor replaced.
  Shutdown();
  struct stat st {};
  EXPECT_EQ(::stat(held.c_str(), &st), 0) << "the held backup was compressed";
  EXPECT_NE(::stat((held + ".gz").c_str(), &st), 0);

  // Dropping the lease lets the held clean-up go on; WaitForCleanups then waits for it to end.
  ASSERT_EQ(::fcntl(fd, F_SETLEASE, F_UNLCK), 0);
  ::close(fd);
  ASSERT_TRUE(WaitForCleanups(std::chrono::seconds(30)));
  (void)::sigaction(SIGIO, &previous, nullptr);
  // Log files are opened without blocking: the held backup was passed over,
  // not lost.
  std::string kept;
  // The held backup still has its content afterwards, so it was passed over rather than lost.
  std::getline(std::ifstream(held), kept);
  EXPECT_EQ(kept, "held");
  ASSERT_EQ(writer.Close(), nullptr);
}

}  // namespace
}  // namespace ferncastle::logger
