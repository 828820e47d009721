// The plugin process end to end: one request in on standard input, one
// response out on standard output, log lines on standard error, exit 0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "tests/e2e/harness.h"

namespace ferncastle::e2e {
namespace {

using ::testing::StartsWith;

// Matches a version 4 UUID in lower-case hexadecimal: the third group starts with 4, and the
// fourth with 8, 9, a or b.
const char* const kUUID = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// Gives the "path:line" of the one listener source line holding `needle`, the location the plugin
// puts into its error texts. If the needle is missing or appears twice, the result is empty and
// the expectation fails.
std::string Listener(const std::string& needle) {
  return SourceLine("src/listener/listener.cpp", needle);
}
std::string Startup(const std::string& needle) {
  return SourceLine("src/main/startup.cpp", needle);
}
// The log location of the program entry's one error line.
std::string EntryLogLocation() {
  // SourceLine gives for instance "src/main/main.cpp:21"; cutting after the first slash leaves
  // "main/main.cpp:21", the form a log line carries.
  const std::string line = SourceLine("src/main/main.cpp", "\"ErrProcessRequest\"");
  return line.substr(line.find('/') + 1);  // last two path elements
}
std::string ListenerLogLocation() {
  // The same cut as in EntryLogLocation, for the listener's error line.
  const std::string line = Listener("\"ErrHandleRequest\"");
  return line.substr(line.find('/') + 1);
}

// A folder with a configuration file for a plugin run.
class PluginTest : public ::testing::Test {
 protected:
  // The tests below get request answers with this "{}" configuration, while a configuration that
  // cannot be read ends the run with no answer, as StartupTest shows.
  void SetUp() override { config_ = dir_.Write("version_agent_plugin_cfg.json", "{}"); }

  RunResult Request(const std::string& input) {
    RunOptions options;
    // The second argument names a log file in the test folder, but the expectations read log lines
    // from standard error.
    options.args = {config_, dir_.path() + "/ferncastle.log"};
    options.input = input;
    options.workDir = dir_.path();
    return RunPlugin(options);
  }

  // Checks the run ended normally and wrote nothing else than `lines` of log.
  static void ExpectLog(const RunResult& run, const std::vector<LogLine>& lines) {
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_FALSE(run.timedOut);
    const std::vector<LogLine> got = ParseLog(run.err);
    // ASSERT returns from this helper on a count mismatch, so the loop never indexes past either
    // vector.
    ASSERT_EQ(got.size(), lines.size()) << run.err;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(got[i].service, "FERNCASTLE");
      EXPECT_EQ(got[i].transaction, lines[i].transaction);
      EXPECT_EQ(got[i].location, lines[i].location);
      EXPECT_EQ(got[i].level, lines[i].level);
      EXPECT_EQ(got[i].message, lines[i].message);
    }
  }

  TempDir dir_;
  std::string config_;
};

// Empty input reaches end of file before any request line. The answer is 400 with an empty
// X-Request-Id, and its body is the error text, a line feed, then the source location of the
// failure.
TEST_F(PluginTest, EmptyInputIsABadRequest) {
  const RunResult run = Request("");
  EXPECT_EQ(run.out,
            "HTTP/1.1 400 Bad Request\r\n"
            "Connection: close\r\n"
            "Content-Type: text/plain\r\n"
            "Halvorin-Plugin-Error-Code: ReadRequestFailed: EOF\r\n"
            "X-Request-Id: \r\n"
            "\r\n"
            "EOF\n" +
                Listener("\"ReadRequestFailed\"") + ": ReadRequestFailed");
  // The transaction is empty because no request id was read.
  ExpectLog(run, {{"", "", ListenerLogLocation(), "ERROR",
                   "ErrHandleRequest Unable to handle request; status 400 and "
                   "ReadRequestFailed: EOF"}});
}

TEST_F(PluginTest, MalformedRequestsAreBadRequests) {
  struct Case {
    const char* name;
    std::string input;
    std::string reason;  // the reader's error text
  };
  // Each reason is the exact error text of the reader. It appears twice in the answer: after the
  // error-code name in the header, and as the first line of the body.
  const Case kCases[] = {
      {"garbage request line", "hello there\r\n\r\n", "bad target"},
      {"a word alone", "hello\r\n\r\n", "bad method"},
      {"binary garbage", std::string("\x01\x02\x03\r\n\r\n", 7), "bad method"},
      {"bad version", "GET /version HTTP/9\r\n\r\n", "bad version"},
      {"header without a colon", "GET /version HTTP/1.1\r\nX-Request-Id\r\n\r\n", "bad field"},
      {"truncated head", "GET /version HTTP/1.1\r\nX-Request-Id: a", "partial message"},
      {"two different Content-Length values",
       "POST /version HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "bad Content-Length"},
      {"bad percent escape", "GET /%zz HTTP/1.1\r\n\r\n",
       "parse \"/%zz\": invalid URL escape \"%zz\""},
  };
  // Looked up once, because every case fails at the same source line.
  const std::string location = Listener("\"ReadRequestFailed\"");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const RunResult run = Request(c.input);
    EXPECT_EQ(run.out,
              "HTTP/1.1 400 Bad Request\r\n"
              "Connection: close\r\n"
              "Content-Type: text/plain\r\n"
              "Halvorin-Plugin-Error-Code: ReadRequestFailed: " +
                  c.reason +
                  "\r\n"
                  "X-Request-Id: \r\n"
                  "\r\n" +
                  c.reason + "\n" + location + ": ReadRequestFailed");
    ExpectLog(run, {{"", "", ListenerLogLocation(), "ERROR",
                     "ErrHandleRequest Unable to handle request; status 400 and "
                     "ReadRequestFailed: " +
                         c.reason}});
  }
}

// Routes match case and the trailing slash exactly, so each path has no route. The id 7f3c2a still
// comes through with a lower-case field name, and it is the first of two fields. A body, a Host
// field or a chunked body leave the answer unchanged.
TEST_F(PluginTest, APathWithoutARouteGetsTheNotSupportedAnswer) {
  struct Case {
    const char* name;
    std::string input;
  };
  const Case kCases[] = {
      {"upper-case path", "GET /Version HTTP/1.1\r\nX-Request-Id: 7f3c2a\r\n\r\n"},
      {"trailing slash", "GET /version/ HTTP/1.1\r\nX-Request-Id: 7f3c2a\r\n\r\n"},
      {"lower-case field name", "GET /Version HTTP/1.1\r\nx-request-id: 7f3c2a\r\n\r\n"},
      {"first of two", "GET /version/ HTTP/1.1\r\nX-Request-Id: 7f3c2a\r\nX-Request-Id: b\r\n\r\n"},
      {"with a body and a host",
       "POST /Version HTTP/1.1\r\nHost: agent\r\nContent-Length: 3\r\nX-Request-Id: 7f3c2a\r\n"
       "\r\nabc"},
      {"chunked body",
       "POST /Version HTTP/1.1\r\nTransfer-Encoding: chunked\r\nX-Request-Id: 7f3c2a\r\n"
       "\r\n3\r\nabc\r\n0\r\n\r\n"},
  };
  // Every case fails at the same source line, so it is looked up once.
  const std::string location = Listener("\"UnsupportedPluginPath\"");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const RunResult run = Request(c.input);
    EXPECT_EQ(run.out,
              "HTTP/1.1 500 Internal Server Error\r\n"
              "Connection: close\r\n"
              "Content-Type: text/plain\r\n"
              "Halvorin-Plugin-Error-Code: UnsupportedPluginPath not supported\r\n"
              "X-Request-Id: 7f3c2a\r\n"
              "\r\n" +
                  location + ": UnsupportedPluginPath not supported");
    // The request id becomes the transaction field of the log line.
    ExpectLog(run, {{"", "7f3c2a", ListenerLogLocation(), "ERROR",
                     "ErrHandleRequest Unable to handle request; status 500 and "
                     "UnsupportedPluginPath not supported"}});
  }
}

// Without an X-Request-Id field, the plugin answers with a new UUID. The regex captures it, so the
// log check can require the same id as its transaction.
TEST_F(PluginTest, WithoutAnIdTheAnswerCarriesANewUUID) {
  const RunResult run = Request("GET /Version HTTP/1.1\r\n\r\n");
  const std::regex kAnswer(
      "HTTP/1\\.1 500 Internal Server Error\r\n"
      "Connection: close\r\n"
      "Content-Type: text/plain\r\n"
      "Halvorin-Plugin-Error-Code: UnsupportedPluginPath not supported\r\n"
      "X-Request-Id: (" +
      std::string(kUUID) + ")\r\n\r\n" + Listener("\"UnsupportedPluginPath\"") +
      ": UnsupportedPluginPath not supported");
  std::smatch m;
  // regex_match has to cover the whole output, so any extra byte fails the test.
  ASSERT_TRUE(std::regex_match(run.out, m, kAnswer)) << run.out;
  ExpectLog(run, {{"", m[1].str(), ListenerLogLocation(), "ERROR",
                   "ErrHandleRequest Unable to handle request; status 500 and "
                   "UnsupportedPluginPath not supported"}});
}

// The "Version" argument writes the record without reading a request, so the whole input stays
// unread, and nothing goes to standard error.
TEST(VersionCommandTest, WritesOneCompactJSONObjectAndNothingElse) {
  RunOptions options;
  options.args = {"Version"};
  options.input = "GET /version HTTP/1.1\r\n\r\n";
  const RunResult run = RunPlugin(options);
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.exitStatus, 0);
  // A date and time with optional fractional seconds, ending in Z or a numeric offset.
  // running_since may use either form, while compiled_on has to end in Z.
  const std::string kTime = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?(Z|[+-]\d{2}:\d{2}))";
  const std::regex kRecord(R"(\{"name":"ferncastle","file_version":"1\.0\.0\.0",)"
                           R"("product_version":"1\.0\.0","lastModifiedOn":"0001-01-01T00:00:00Z",)"
                           R"("build_sha":"[0-9a-f]{40}","compiled_on":"\d{4}-\d{2}-\d{2}T)"
                           R"(\d{2}:\d{2}:\d{2}Z","running_since":")" +
                           kTime + R"("\})");
  EXPECT_TRUE(std::regex_match(run.out, kRecord)) << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.inputLeft, options.input.size());  // no request was read
}

// Each case fails while the configuration is read. The run writes no answer and leaves all of its
// input unread; it logs one line from the program entry and creates no ferncastle.log in the
// working folder.
TEST(StartupTest, AConfigurationThatCannotBeReadEndsTheRunBeforeTheRequest) {
  struct Case {
    const char* name;
    const char* argument;  // the configuration path, relative to the working directory
    const char* content;   // null: no file
  };
  // In "wrong kind", Timeout is given as a string; the other tests pass it as a number.
  const Case kCases[] = {
      {"missing", "version_agent_plugin_cfg.json", nullptr},
      {"empty", "version_agent_plugin_cfg.json", ""},
      {"closing brace", "version_agent_plugin_cfg.json", "}"},
      {"array", "version_agent_plugin_cfg.json", "["},
      {"wrong kind", "version_agent_plugin_cfg.json", R"({"Timeout": "5"})"},
      // Only "Version" names the command; in lower case it is a configuration path.
      {"lower-case version", "version", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.content != nullptr) {
      dir.Write(c.argument, c.content);
    }
    RunOptions options;
    options.args = {c.argument};
    options.workDir = dir.path();
    options.input = "GET /version HTTP/1.1\r\n\r\n";
    const RunResult run = RunPlugin(options);
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.inputLeft, options.input.size());
    const std::vector<LogLine> log = ParseLog(run.err);
    ASSERT_EQ(log.size(), 1U) << run.err;
    EXPECT_EQ(log[0].transaction, "main");
    EXPECT_EQ(log[0].level, "ERROR");
    EXPECT_EQ(log[0].location, EntryLogLocation());
    EXPECT_EQ(log[0].message, "ErrProcessRequest Unable to process Request ErrConfigReading\n" +
                                  Startup("\"ConfigInitializationFailed\"") +
                                  ": ConfigInitializationFailed");
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/ferncastle.log"));
  }
}

// With no arguments, the plugin reads version_agent_plugin_cfg.json from the working folder, which
// SetUp wrote. With no input it then answers 400; a configuration that failed would have given no
// output. 26 is the length of "HTTP/1.1 400 Bad Request\r\n": 8 + 1 + 3 + 1 + 3 + 1 + 7 + 2.
TEST_F(PluginTest, TheDefaultConfigurationPathIsInTheWorkingDirectory) {
  RunOptions options;
  options.workDir = dir_.path();
  const RunResult run = RunPlugin(options);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out.substr(0, 26), "HTTP/1.1 400 Bad Request\r\n");
}

TEST_F(PluginTest, AnAnswerThatCannotBeWrittenIsLogged) {
  struct Case {
    const char* name;
    Output output;
    std::string reason;
  };
  // Without a standard output at all, the answer goes to /dev/null, put in
  // its place at the start: nothing fails to write.
  const Case kCases[] = {
      {"the broker went away", Output::kClosedPipe, "write: broken pipe"},
      {"no standard output", Output::kClosed, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.args = {config_};
    options.workDir = dir_.path();
    options.output = c.output;
    options.input = "GET /Version HTTP/1.1\r\nX-Request-Id: t1\r\n\r\n";
    const RunResult run = RunPlugin(options);
    // Signal 0 shows that writing to a pipe with no reader did not end the process through
    // SIGPIPE.
    EXPECT_EQ(run.signal, 0);
    std::vector<LogLine> lines = {{"", "t1", ListenerLogLocation(), "ERROR",
                                   "ErrHandleRequest Unable to handle request; status 500 and "
                                   "UnsupportedPluginPath not supported"}};
    // Only the broken-pipe case adds the entry's error line. It carries the write error, then the
    // source line of the route failure.
    if (!c.reason.empty()) {
      lines.push_back({"", "main", EntryLogLocation(), "ERROR",
                       "ErrProcessRequest Unable to process Request " + c.reason + "\n" +
                           Startup("\"ProceesRouteFailed\"") + ": ProceesRouteFailed"});
    }
    ExpectLog(run, lines);
  }
}

// start is compared as a prefix. substr stops at the end of the output, so an output shorter than
// start fails the equality.
TEST(CommandLineTest, HelpAndVersionOptionsWriteToStandardOutput) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string start;
  };
  const Case kCases[] = {
      {"-v", {"-v"}, "ferncastle version 1.0.0\n"},
      {"--version", {"--version"}, "ferncastle version 1.0.0\n"},
      {"-h", {"-h"}, "ferncastle\nUsage: "},
      {"help", {"help"}, "ferncastle\nUsage: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.args = c.args;
    const RunResult run = RunPlugin(options);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out.substr(0, c.start.size()), c.start);
    EXPECT_EQ(run.err, "");
  }
}

TEST(CommandLineTest, AnUnknownOptionIsAUsageErrorAndLogged) {
  // No logger exists yet: the entry's logger writes beside the program, so
  // the program runs from a folder of its own.
  TempDir dir;
  const std::string program = dir.path() + "/ferncastle";
  // The symbolic link gives the program a path inside the test folder, so the log file written
  // beside the program lands in that folder.
  std::filesystem::create_symlink(Binary(), program);
  RunOptions options;
  options.program = program;
  options.args = {"-x"};
  const RunResult run = RunPlugin(options);
  EXPECT_EQ(run.exitStatus, 0);
  // The usage error goes to standard output and still exits 0, and its text continues with the
  // usage.
  EXPECT_THAT(run.out, StartsWith("Incorrect Usage: The following argument was not expected: "
                                  "-x\n\nferncastle\nUsage: "));
  const std::string log = dir.path() + "/ferncastle.log";
  const std::string text = ReadText(log);
  const std::vector<LogLine> lines = ParseLog(text);
  // Exactly one line is expected in the log file, holding the entry's error with the argument
  // text.
  ASSERT_EQ(lines.size(), 1U) << text;
  EXPECT_EQ(lines[0].message,
            "ErrProcessRequest Unable to process Request The following argument was not "
            "expected: -x");
}

}  // namespace
}  // namespace ferncastle::e2e
