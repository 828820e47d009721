/*
 * Tests the JSON line format and the pieces under it. They cover the exact bytes written to a
 * file, and how context records and event data reach the resource and the event. They also cover
 * per-second sampling by severity, the gate and the outputs built from a Config, event records in
 * JSON and text format, object escaping, and the standard error and memory destinations. The
 * JSONLineTest fixture fixes the clock and the host name and gives each logger a file in a
 * temporary folder, so lines can be compared byte for byte.
 */
#include "common/runtime/logger/json_format.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/contextutil/context.h"
#include "common/json/fields.h"
#include "common/runtime/logger/logger.h"
#include "common/runtime/logger/logger_testing.h"
#include "common/runtime/logger/rotating_file.h"
#include "common/runtime/util/scoped_override.h"
#include "common/runtime/util/util.h"

namespace ferncastle::logger {
namespace {

using testing::captureWriter;
using testing::ReadText;
using testing::TempDir;
using util::ScopedOverride;

// The caller text expected for statements in this file: its path cut to the last two elements.
constexpr const char* kThisFile = "logger/json_format_test.cpp";
// A fixed call site handed to Fmt, so that the Caller field reads "version/handler:215" whatever
// line the test statement is on.
constexpr errors::SourceLocation kSite{"src/handler/version/handler", 215, "Handle"};

// Appends a counter shared by all tests, giving "json-1", "json-2" and so on, so no two loggers
// made in one run share a name.
std::string uniqueName(const std::string& base) {
  static std::atomic<int> counter{0};
  return fmt::format("{}-{}", base, ++counter);
}

// A final piece without a line feed is kept with "<no line feed>" appended, so a missing
// terminator fails the comparison; empty text gives no lines.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start) + "<no line feed>");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Loggers write JSON lines into a log file of their own in a temporary
// folder; the clock and the host are fixed.
class JSONLineTest : public ::testing::Test {
 protected:
  // Host name state is forgotten before and after each test, so that no test inherits it from
  // another.
  JSONLineTest() { util::ForgetHostname(); }
  ~JSONLineTest() override {
    // The writers are closed first, and then the cleanups must finish within 30 seconds or the
    // test fails.
    for (const auto& log : made_) {
      (void)log->GetWriter()->Close();
    }
    EXPECT_TRUE(WaitForCleanups(std::chrono::seconds(30)));
    util::ForgetHostname();
  }

  // Fills only what the case left empty: a unique name, the "JSON" format and a service name; the
  // destination becomes FILE when its order is 0. The file is always this fixture's file. The
  // logger is kept so the destructor can close it.
  std::shared_ptr<Log> make(Config config) {
    if (config.Name.empty()) {
      config.Name = uniqueName("json");
    }
    config.FileName = file();
    if (config.Destination.order == 0) {
      config.Destination = kFILE;
    }
    if (config.LogFormat.empty()) {
      config.LogFormat = "JSON";
    }
    if (config.ServiceName.empty()) {
      config.ServiceName = "SAMPLE-SERVICE";
    }
    auto [log, err] = Create(config);
    EXPECT_EQ(err, nullptr) << errors::Text(err);
    made_.push_back(log);
    return log;
  }

  [[nodiscard]] std::string file() const { return dir_ / "app.log"; }
  [[nodiscard]] std::vector<std::string> lines() const { return splitLines(ReadText(file())); }

  TempDir dir_;
  // The fixed instant from which every expected Date and text-line timestamp below is built.
  timeutil::Time now_ = timeutil::Time::FromUnix(1709629622, 4521123);
  // The lambda reads now_ through this, so a test that changes now_ moves the clock for later
  // entries.
  ScopedOverride<std::function<timeutil::Time()>> clock_{NowUTC, [this] { return now_; }};
  // Every logger gets the host name "host-a1" from this override, which is why it appears in each
  // expected Host object and text prefix.
  ScopedOverride<std::function<errors::Result<std::string>()>> host_{
      util::HostnameLookup, []() -> errors::Result<std::string> {
        return {"host-a1", nullptr};
      }};
  std::vector<std::shared_ptr<Log>> made_;
};

// The transaction "7f3c2a" becomes CorrelationId, and the error identifier is placed before the
// formatted message. Only Service.Name appears because the other service fields are empty.
TEST_F(JSONLineTest, ExampleLineExactly) {
  auto log = make({});
  log->Error("7f3c2a", "ErrFileOperation",
             Fmt<std::string>{"Error while writing versionMD5 : {}", kSite},
             std::string("disk full"));
  EXPECT_EQ(ReadText(file()),
            R"({"Caller":"version/handler:215","Event":{"Date":"2024-03-05T09:07:02.004521123Z",)"
            R"("Type":"ERROR","Message":"ErrFileOperation Error while writing versionMD5 : disk )"
            R"(full"},"Host":{"HostName":"host-a1"},"Service":{"Name":"SAMPLE-SERVICE"},)"
            R"("Resource":{"CorrelationId":"7f3c2a"}})"
            "\n");
}

// The capture writer receives nothing while the line still lands in the file. With no transaction
// and no context, the Resource object is empty.
TEST_F(JSONLineTest, CallerIsTheCallingStatementAndSetWriterDoesNotRedirect) {
  auto log = make({});
  auto out = std::make_shared<captureWriter>();
  log->SetWriter(out);
  // __LINE__ + 1 is the line of the Info call, which the Caller field must name.
  const int line = __LINE__ + 1;
  log->Info("", "m");
  EXPECT_EQ(out->Writes().size(), 0U);
  EXPECT_EQ(lines(), std::vector<std::string>{fmt::format(
                         R"({{"Caller":"{}:{}","Event":{{"Date":"2024-03-05T09:07:02.004521123Z",)"
                         R"("Type":"INFO","Message":"m"}},"Host":{{"HostName":"host-a1"}},)"
                         R"("Service":{{"Name":"SAMPLE-SERVICE"}},"Resource":{{}}}})",
                         kThisFile, line)});
}

// Calls getResourceFromContext directly and writes the result through an object encoder, one case
// per kind of context.
TEST(ResourceTest, FromContext) {
  contextutil::contextData own;
  own.ClientID = "c";
  own.PartnerID = "p";
  own.RequestID = "r";
  own.UserID = "u";
  own.CompanyID = "co";
  own.SiteID = "s";
  own.AgentID = "a";
  own.EndpointID = "e";
  own.TransactionID = "from-context";
  contextutil::contextData noTransaction;
  noTransaction.RequestID = "r";
  const contextutil::Context withOwn = contextutil::WithContextData({}, own);
  const contextutil::Context withoutTx = contextutil::WithContextData({}, noTransaction);
  // The record is stored under a key that GetContextData does not read, so the resource gets only
  // the transaction.
  const contextutil::Context other = contextutil::Context().WithValue(0, own);

  struct Case {
    const char* name;
    const contextutil::Context* context;
    const char* transaction;
    std::string want;
  };
  // A record with its own transaction beats "7f3c2a". In object form RequestId comes last, even
  // though RequestID is the fourth field.
  const Case cases[] = {
      {"no context", nullptr, "7f3c2a", R"({"CorrelationId":"7f3c2a"})"},
      {"no context, no transaction", nullptr, "", "{}"},
      {"record with its own transaction", &withOwn, "7f3c2a",
       R"({"ClientId":"c","PartnerId":"p","CorrelationId":"from-context","UserId":"u",)"
       R"("CompanyId":"co","SiteId":"s","AgentId":"a","EndpointId":"e","RequestId":"r"})"},
      {"record without one", &withoutTx, "7f3c2a", R"({"CorrelationId":"7f3c2a","RequestId":"r"})"},
      {"record under a foreign key", &other, "tx", R"({"CorrelationId":"tx"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectEncoder enc;
    enc.OpenObject();
    getResourceFromContext(c.context, c.transaction).MarshalLogObject(enc);
    enc.CloseObject();
    EXPECT_EQ(enc.Finish(), c.want);
  }
}

// The context's transaction "ctx-tx" replaces both the empty transaction and "ignored-tx".
TEST_F(JSONLineTest, ContextsAndEventData) {
  contextutil::contextData record;
  record.RequestID = "req";
  record.TransactionID = "ctx-tx";
  const contextutil::Context context = contextutil::WithContextData({}, record);

  auto log = make({});
  log->InfoC(context, Fmt<>{"by context", kSite});
  // After this call, Warn and Error carry the context and the event data entry "count", which
  // appears in the event object after Message.
  log->With({ContextOption(context), EventDataOption("count", 3)});
  log->Warn("ignored-tx", Fmt<>{"by option", kSite});
  log->Error("", "ErrX", Fmt<>{"data", kSite});
  const std::string head =
      R"({"Caller":"version/handler:215","Event":{"Date":"2024-03-05T09:07:02.004521123Z",)";
  const std::string tail = R"(},"Host":{"HostName":"host-a1"},"Service":{"Name":"SAMPLE-SERVICE"},)"
                           R"("Resource":{"CorrelationId":"ctx-tx","RequestId":"req"}})";
  const auto got = lines();
  ASSERT_EQ(got.size(), 3U);
  // For the first line, only the part from "Event" onward is compared.
  EXPECT_EQ(got[0].substr(got[0].find("\"Event\"")),
            R"("Event":{"Date":"2024-03-05T09:07:02.004521123Z","Type":"INFO",)"
            R"("Message":"by context"},"Host":{"HostName":"host-a1"},)"
            R"("Service":{"Name":"SAMPLE-SERVICE"},)"
            R"("Resource":{"CorrelationId":"ctx-tx","RequestId":"req"}})");
  EXPECT_EQ(got[1], head + R"("Type":"WARN","Message":"by option","count":3)" + tail);
  EXPECT_EQ(got[2], head + R"("Type":"ERROR","Message":"ErrX data","count":3)" + tail);
}

TEST_F(JSONLineTest, SamplingPerSecondAndSeverity) {
  Config config;
  // With TRACE the gate is debug, so only the sampling thins out the entries.
  config.LogLevel = kTRACE;
  auto log = make(config);
  // Of these 250, entries 1 to 100 pass and then 200; entry 250 gives 150 % 100 = 50 and is
  // dropped.
  for (int i = 1; i <= 250; ++i) {
    log->Info("", "info {}", i);
  }
  // Warnings have their own counter: 1 to 100 pass, and 150 gives 50 % 100, so no warning after
  // 100 passes.
  for (int i = 1; i <= 150; ++i) {
    log->Warn("", "warn {}", i);
  }
  // One second later the info window has ended, so entries 251 to 253 open a new window as numbers
  // 1 to 3.
  now_ = timeutil::Time::FromUnix(now_.Unix() + 1, now_.Nanosecond());
  for (int i = 251; i <= 253; ++i) {
    log->Info("", "info {}", i);
  }
  std::vector<std::string> want;
  for (int i = 1; i <= 100; ++i) {
    want.push_back(fmt::format("info {}", i));
  }
  want.emplace_back("info 200");
  for (int i = 1; i <= 100; ++i) {
    want.push_back(fmt::format("warn {}", i));
  }
  for (int i = 251; i <= 253; ++i) {
    want.push_back(fmt::format("info {}", i));
  }
  std::vector<std::string> got;
  for (const auto& line : lines()) {
    // 11 is the length of "Message":", so at points to the first character of the message.
    const size_t at = line.find(R"("Message":")") + 11;
    got.push_back(line.substr(at, line.find('"', at) - at));
  }
  EXPECT_EQ(got, want);
}

TEST(SamplerTest, WindowsAndCounters) {
  sampler s;
  // All calls happen at one instant in the middle of a second, so they share one window.
  const timeutil::Time t0 = timeutil::Time::FromUnix(100, 500000000);
  std::vector<int> passed;
  for (int i = 1; i <= 301; ++i) {
    if (s.Allow(severity::debug, t0)) {
      passed.push_back(i);
    }
  }
  // Of 301 entries, 1 to 100, 200 and 300 pass, which is 102.
  EXPECT_EQ(passed.size(), 102U);
  EXPECT_EQ(passed[99], 100);
  EXPECT_EQ(passed[100], 200);
  EXPECT_EQ(passed[101], 300);
  // Still inside the window that opened at t0, then a new one.
  EXPECT_FALSE(s.Allow(severity::debug, timeutil::Time::FromUnix(101, 499999999)));
  // The previous check was entry 302 (202 % 100 = 2, dropped). At exactly one second after t0,
  // resetAt is no longer ahead, so this entry opens a new window as number 1.
  EXPECT_TRUE(s.Allow(severity::debug, timeutil::Time::FromUnix(101, 500000000)));
  // dpanic has its own counter, so its first entry passes despite the debug count.
  EXPECT_TRUE(s.Allow(severity::dpanic, t0));
  EXPECT_TRUE(s.Allow(severity::info, timeutil::Time()));  // the zero time does not overflow
}

TEST(PipelineTest, SeverityGateAndOutputs) {
  struct Case {
    const char* name;
    LogLevel level;
    severity gate;
  };
  const Case cases[] = {
      {"TRACE", kTRACE, severity::debug}, {"DEBUG", kDEBUG, severity::debug},
      {"INFO", kINFO, severity::info},    {"WARN", kWARN, severity::warn},
      {"ERROR", kERROR, severity::error}, {"FATAL", kFATAL, severity::dpanic},
      {"OFF", kOFF, severity::info},      {"unset", LogLevel{}, severity::info},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.LogLevel = c.level;
    EXPECT_EQ(buildPipelineConfig(config, nullptr).gate, c.gate);
    // An unset level has order 0 and is checked only for the gate.
    if (c.level.order != 0) {
      EXPECT_EQ(severityOf(c.level), c.gate);
    }
  }
  EXPECT_EQ(severityOf(kOFF), severity::info);
  EXPECT_EQ(severityOf(LogLevel{0, "WARN", ""}), severity::info);  // a LogEvent level

  struct Output {
    const char* name;
    Destination destination;
    size_t outputs;
  };
  // MEMORY gives no output, just as DISCARD does; FILE has one output because a file writer is
  // passed in.
  const Output outputs[] = {{"STDOUT", kSTDOUT, 1},
                            {"STDERR", kSTDERR, 1},
                            {"FILE", kFILE, 1},
                            {"MEMORY is like DISCARD", kMEMORY, 0},
                            {"DISCARD", kDISCARD, 0}};
  auto file = std::make_shared<captureWriter>();
  for (const auto& o : outputs) {
    SCOPED_TRACE(o.name);
    Config config;
    config.Destination = o.destination;
    EXPECT_EQ(buildPipelineConfig(config, file).outputs.size(), o.outputs);
  }
}

// The level of a LogEvent record is not one of the level constants, so the event logs at info, and
// configured gates above info drop it.
TEST_F(JSONLineTest, LogEventIsGatedAtInfoInJSON) {
  struct Case {
    const char* name;
    LogLevel configured;
    bool written;
  };
  const Case cases[] = {{"ERROR drops it", kERROR, false}, {"WARN drops it", kWARN, false},
                        {"FATAL drops it", kFATAL, false}, {"OFF lets it pass", kOFF, true},
                        {"unset", LogLevel{}, true},       {"TRACE", kTRACE, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)::unlink(file().c_str());
    // The file was removed just before, so ReadText sees only this case's line.
    Config config;
    config.LogLevel = c.configured;
    auto log = make(config);
    Event event;
    // The surrounding spaces are trimmed, as the expected Type "WARN" shows.
    event.LogLevel = " WARN ";
    event.Message = "event";
    event.Date = timeutil::Time::FromUnix(1);  // replaced by the clock
    // The Caller field must name the LogEvent call on the next line.
    const int line = __LINE__ + 1;
    log->LogEvent(nullptr, event);
    const std::string want = fmt::format(
        R"({{"Caller":"{}:{}","Event":{{"Date":"2024-03-05T09:07:02.004521123Z","Type":"WARN",)"
        R"("Message":"event"}},"Host":{{"HostName":"host-a1"}},)"
        R"("Service":{{"Name":"SAMPLE-SERVICE"}},"Resource":{{}}}})"
        "\n",
        kThisFile, line);
    EXPECT_EQ(ReadText(file()), c.written ? want : "");
    (void)log->GetWriter()->Close();
  }
}

// Audit information that writes itself.
class audit final : public ObjectMarshaler {
 public:
  // Writes text containing < and >, so the two formats show their different escaping of the same
  // value.
  void MarshalLogObject(ObjectEncoder& enc) const override {
    enc.AddString("Who", "ops<admin>");
    enc.AddInt64("Seq", 7);
  }
};

// An event with every field set: a Date with a one-hour offset, quotes and a line feed in Message,
// and & in Description. It also has a negative Duration, an Error without a stack trace, Data
// given out of key order, and an audit object.
Event fullEvent() {
  Event e;
  e.Date = timeutil::Time::FromUnix(1709629622, 4521123, 3600);
  e.Source = "handler";
  e.LogLevel = "INFO";
  e.Message = "say \"hi\"\nbye";
  e.ID = "ev-1";
  e.Description = "a&b";
  e.Duration = -5;
  e.Error = logger::Error{"E1", "broken", "IO", ""};
  e.Data = DataMap{{"b", 1}, {"a", std::string("<x>")}};
  e.Audit = std::make_shared<audit>();
  return e;
}

TEST_F(JSONLineTest, EventRecordsInBothFormats) {
  contextutil::contextData record;
  record.RequestID = "req";
  const contextutil::Context context = contextutil::WithContextData({}, record);

  auto json = make({});
  json->LogEvent(&context, fullEvent());
  const auto got = lines();
  ASSERT_EQ(got.size(), 1U);
  // In the JSON line the Date is the clock's, and <, > and & stay unescaped. Error uses "ID", the
  // empty StackTrace is left out, and the Data entries sit in key order between Error and Audit.
  EXPECT_EQ(got[0].substr(got[0].find("\"Event\"")),
            R"("Event":{"Date":"2024-03-05T09:07:02.004521123Z","Source":"handler",)"
            R"("Type":"INFO","Message":"say \"hi\"\nbye","Id":"ev-1","Description":"a&b",)"
            R"("Duration":-5,"Error":{"ID":"E1","Message":"broken","Type":"IO"},"a":"<x>",)"
            R"("b":1,"Audit":{"Who":"ops<admin>","Seq":7}},"Host":{"HostName":"host-a1"},)"
            R"("Service":{"Name":"SAMPLE-SERVICE"},"Resource":{"RequestId":"req"}})");

  // A DISCARD text logger whose output SetWriter then sends to the capture writer.
  auto out = std::make_shared<captureWriter>();
  Config config;
  config.Name = uniqueName("text");
  config.Destination = kDISCARD;
  config.ServiceName = "S";
  auto [text, err] = Create(config);
  ASSERT_EQ(err, nullptr);
  text->SetWriter(out);
  const int line = __LINE__ + 1;
  text->LogEvent(&context, fullEvent());
  // The text form keeps the event's own Date with its offset and escapes <, > and &. It uses "Id"
  // and "RequestID", nests Data, and has no Host or Service objects. The empty transaction leaves
  // two spaces after the service name.
  EXPECT_EQ(out->All(),
            fmt::format("2024/03/05 09:07:02.004521 host-a1 S  {}:{}: INFO ", kThisFile, line) +
                R"({"Event":{"Date":"2024-03-05T10:07:02.004521123+01:00","Source":"handler",)"
                R"("Type":"INFO","Message":"say \"hi\"\nbye","Id":"ev-1",)"
                R"("Description":"a\u0026b","Duration":-5,"Error":{"Id":"E1","Message":"broken",)"
                R"("Type":"IO"},"Data":{"a":"\u003cx\u003e","b":1},)"
                R"("Audit":{"Who":"ops\u003cadmin\u003e","Seq":7}},)"
                R"("Resource":{"RequestID":"req"}})"
                "\n");
}

// An event with no level and no Date: OFF does not stop it, the level slot stays blank, and the
// zero Date is still written.
TEST_F(JSONLineTest, TextEventWithEmptyLevel) {
  auto out = std::make_shared<captureWriter>();
  Config config;
  config.Name = uniqueName("text");
  config.Destination = kDISCARD;
  config.ServiceName = "S";
  config.LogLevel = kOFF;  // events are not filtered by the logger
  auto [log, err] = Create(config);
  ASSERT_EQ(err, nullptr);
  log->SetWriter(out);
  Event event;
  event.Message = "m";
  const int line = __LINE__ + 1;
  log->LogEvent(nullptr, event);
  EXPECT_EQ(out->All(),
            fmt::format("2024/03/05 09:07:02.004521 host-a1 S  {}:{}:  ", kThisFile, line) +
                R"({"Event":{"Date":"0001-01-01T00:00:00Z","Message":"m"},"Resource":{}})"
                "\n");
}

TEST_F(JSONLineTest, DataWithoutJSONForm) {
  Event event;
  event.LogLevel = "ERROR";
  // NaN has no JSON form, and the two formats handle that differently.
  event.Data = DataMap{{"ratio", std::nan("")}};

  auto json = make({});
  json->LogEvent(nullptr, event);
  const auto got = lines();
  ASSERT_EQ(got.size(), 1U);
  // The JSON line keeps the entry but records the failure as a "ratioError" member.
  EXPECT_NE(got[0].find(R"("Type":"ERROR","ratioError":"json: unsupported value: NaN"},)"),
            std::string::npos)
      << got[0];

  auto out = std::make_shared<captureWriter>();
  Config config;
  config.Name = uniqueName("text");
  config.Destination = kDISCARD;
  config.ServiceName = "S";
  auto [text, err] = Create(config);
  ASSERT_EQ(err, nullptr);
  text->SetWriter(out);
  const int line = __LINE__ + 1;
  text->LogEvent(nullptr, event);
  // EncodeContent fails here, so the text line falls back to PrintContent, which prints every
  // field and the NaN as text.
  EXPECT_EQ(out->All(),
            fmt::format("2024/03/05 09:07:02.004521 host-a1 S  {}:{}: ERROR ", kThisFile, line) +
                "{Event:{Date:0001-01-01T00:00:00Z Source: LogLevel:ERROR Message: ID: "
                "Description: Duration:0 Error:<nil> Data:map[ratio:NaN] Audit:<nil>} "
                "Resource:{ClientID: PartnerID: CorrelationID: RequestID: UserID: CompanyID: "
                "SiteID: AgentID: EndpointID:}}\n");
}

TEST(ObjectWriterTest, RecordsAndEscapes) {
  struct Case {
    const char* name;
    std::function<void(ObjectEncoder&)> write;
    std::string want;
  };
  const Case cases[] = {
      {"empty host", [](ObjectEncoder& e) { Host{}.MarshalLogObject(e); }, "{}"},
      {"service with a name only",
       [](ObjectEncoder& e) { Service{"S", "", "", "", "", "", ""}.MarshalLogObject(e); },
       R"({"Name":"S"})"},
      {"full service",
       [](ObjectEncoder& e) {
         Service{"S", "1.0", "team", "42", "abc", "1.0.42", "prod"}.MarshalLogObject(e);
       },
       R"({"Name":"S","Version":"1.0","Owner":"team","BuildNumber":"42","CommitId":"abc",)"
       R"("BuildVersion":"1.0.42","Environment":"prod"})"},
      {"zero duration left out",
       [](ObjectEncoder& e) {
         Event ev;
         // A zero Duration is left out, while the zero Date is still written.
         ev.Duration = 0;
         ev.Message = "m";
         ev.MarshalLogObject(e);
       },
       R"({"Date":"0001-01-01T00:00:00Z","Message":"m"})"},
      {"content",
       [](ObjectEncoder& e) {
         LogContent c;
         c.Resource.CorrelationID = "t";
         c.MarshalLogObject(e);
       },
       R"({"Event":{"Date":"0001-01-01T00:00:00Z"},"Resource":{"CorrelationId":"t"}})"},
      {"escapes",
       [](ObjectEncoder& e) {
         e.AddString("s",
                     std::string("q\" b\\ n\n r\r t\t c\x01 del\x7f <>& \xe2\x80\xa8 bad\xff") +
                         std::string(1, '\0'));
       },
       "{\"s\":\"q\\\" b\\\\ n\\n r\\r t\\t c\\u0001 del\x7f <>& \xe2\x80\xa8 "
       "bad\\ufffd\\u0000\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectEncoder enc;
    enc.OpenObject();
    c.write(enc);
    enc.CloseObject();
    EXPECT_EQ(enc.Finish(), c.want);
  }
}

// The format name is matched case by case: "json" gives a text line whose prefix holds the service
// name, the transaction "t" and the caller.
TEST_F(JSONLineTest, LowerCaseJsonWritesText) {
  Config config;
  config.LogFormat = "json";
  auto log = make(config);
  log->Info("t", Fmt<>{"plain", kSite});
  EXPECT_EQ(ReadText(file()),
            "2024/03/05 09:07:02.004521 host-a1 SAMPLE-SERVICE t version/handler:215: INFO   "
            "plain\n");
}

// Sends standard error to a file for the life of the guard.
class redirectStderr {
 public:
  // The original descriptor is duplicated first so the destructor can restore it. The new file's
  // descriptor is closed after dup2, because descriptor 2 now refers to the file.
  explicit redirectStderr(const std::string& path) : saved_(::dup(STDERR_FILENO)) {
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
  }
  redirectStderr(const redirectStderr&) = delete;
  redirectStderr& operator=(const redirectStderr&) = delete;
  // Puts standard error back from the saved copy, then releases the copy.
  ~redirectStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST_F(JSONLineTest, StandardErrorAndMemoryDestinations) {
  const std::string errPath = dir_ / "stderr";
  {
    // The guard's scope ends before the file is read, so standard error is restored by then and
    // both loggers have written.
    const redirectStderr guard(errPath);
    Config toStderr;
    toStderr.Destination = kSTDERR;
    make(toStderr)->Info("t", Fmt<>{"to stderr", kSite});
    Config toMemory;
    toMemory.Destination = kMEMORY;
    // MEMORY has no output in the pipeline, so this line is written nowhere.
    make(toMemory)->Info("t", Fmt<>{"to memory", kSite});
  }
  EXPECT_EQ(ReadText(errPath),
            R"({"Caller":"version/handler:215","Event":{"Date":"2024-03-05T09:07:02.004521123Z",)"
            R"("Type":"INFO","Message":"to stderr"},"Host":{"HostName":"host-a1"},)"
            R"("Service":{"Name":"SAMPLE-SERVICE"},"Resource":{"CorrelationId":"t"}})"
            "\n");
  // Only "stderr" is in the folder, so neither logger created its log file.
  EXPECT_EQ(testing::List(dir_.path()), std::vector<std::string>{"stderr"});
}

}  // namespace
}  // namespace ferncastle::logger
