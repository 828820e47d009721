// Faults in the framing of the one request: whatever arrives on standard
// input, exactly one well-formed response leaves on standard output and the
// program exits 0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>

#include "tests/e2e/harness.h"

namespace ferncastle::e2e {
namespace {

// /Version has no route, so a request read in full gets the no-route answer.
const std::string kRequestLine = "GET /Version HTTP/1.1\r\n";

// `size` bytes from a fixed-seed generator, NUL bytes and line ends included.
std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string out(size, '\0');
  for (auto& c : out) {
    c = static_cast<char>(byte(gen));
  }
  return out;
}

// X-Request-Id is empty because no request head was parsed. The body is the reason, a newline,
// then the listener source location.
std::string BadRequest(const std::string& reason) {
  return "HTTP/1.1 400 Bad Request\r\n"
         "Connection: close\r\n"
         "Content-Type: text/plain\r\n"
         "Halvorin-Plugin-Error-Code: ReadRequestFailed: " +
         reason +
         "\r\n"
         "X-Request-Id: \r\n"
         "\r\n" +
         reason + "\n" + SourceLine("src/listener/listener.cpp", "\"ReadRequestFailed\"") +
         ": ReadRequestFailed";
}

// The answer to a request that was read whole: its path has no route.
std::string NoRoute(const std::string& requestID) {
  // The X-Request-Id header echoes the request's X-Request-Id.
  return "HTTP/1.1 500 Internal Server Error\r\n"
         "Connection: close\r\n"
         "Content-Type: text/plain\r\n"
         "Halvorin-Plugin-Error-Code: UnsupportedPluginPath not supported\r\n"
         "X-Request-Id: " +
         requestID +
         "\r\n"
         "\r\n" +
         SourceLine("src/listener/listener.cpp", "\"UnsupportedPluginPath\"") +
         ": UnsupportedPluginPath not supported";
}

struct Case {
  const char* name;
  std::string input;
  std::string response;  // the whole of standard output
  // 0 writes as fast as the pipe accepts.
  size_t chunk = 0;      // trickle the input this many bytes at a time
};

class FramingFaultTest : public ::testing::Test {
 protected:
  // The no-route expectations show that "{}" is enough configuration for the run to reach the
  // request.
  void SetUp() override { config_ = dir_.Write("version_agent_plugin_cfg.json", "{}"); }

  RunResult Request(const Case& c) {
    RunOptions options;
    options.args = {config_, dir_.path() + "/ferncastle.log"};
    options.input = c.input;
    options.inputChunk = c.chunk;
    // Each chunk is followed by a 2 ms pause; without chunks there is no pause.
    options.inputPause = std::chrono::milliseconds(c.chunk > 0 ? 2 : 0);
    options.workDir = dir_.path();
    // The large inputs and the byte-at-a-time case take time to deliver; 120 s leaves room for
    // them.
    options.timeout = std::chrono::seconds(120);
    return RunPlugin(options);
  }

  TempDir dir_;
  std::string config_;
};

TEST_F(FramingFaultTest, EveryFramingFaultGetsExactlyOneResponse) {
  // 2 << 20 is 2,097,152 bytes.
  const std::string twoMiB(size_t{2} << 20, 'a');
  // In the cases with several requests or surplus body bytes, only the first request gets an
  // answer; the later bytes are not read as a second request. The NUL case passes an explicit
  // length so the string keeps the bytes after the NUL.
  const Case kCases[] = {
      {"64 KiB of binary garbage", RandomBytes(size_t{64} << 10, 7), BadRequest("bad method")},
      {"binary garbage after a request line", kRequestLine + RandomBytes(4096, 11),
       BadRequest("bad field")},
      {"a NUL byte in a field value", kRequestLine + std::string("X-A: a\0b\r\n\r\n", 11),
       BadRequest("bad value")},
      {"a 2 MiB header field", kRequestLine + "X-Big: " + twoMiB + "\r\n\r\n",
       BadRequest("header limit exceeded")},
      {"a 2 MiB request target", "GET /" + twoMiB + " HTTP/1.1\r\n\r\n",
       BadRequest("header limit exceeded")},
      {"200000 small header fields",
       [] {
         // Each field is 8 bytes, so there are 1,600,000 bytes of fields after the request line.
         std::string in = kRequestLine;
         for (int i = 0; i < 200000; ++i) {
           in += "X-N: v\r\n";
         }
         return in + "\r\n";
       }(),
       BadRequest("header limit exceeded")},
      {"a head without its empty line", kRequestLine + "X-Request-Id: t1\r\n",
       BadRequest("partial message")},
      {"a request trickled one byte at a time",
       kRequestLine + "Host: agent\r\nX-Request-Id: t1\r\nContent-Length: 5\r\n\r\nhello",
       NoRoute("t1"), 1},
      {"a head trickled and cut short", kRequestLine + "X-Request-Id: t1\r\nX-B",
       BadRequest("partial message"), 3},
      {"a body longer than declared",
       "POST /Version HTTP/1.1\r\nX-Request-Id: t1\r\nContent-Length: 3\r\n\r\nabcdefgh"
       "GET /Version HTTP/1.1\r\n\r\n",
       NoRoute("t1")},
      {"a body shorter than declared",
       "POST /Version HTTP/1.1\r\nX-Request-Id: t1\r\nContent-Length: 300\r\n\r\nabc",
       NoRoute("t1")},
      {"two requests in a row",
       kRequestLine + "X-Request-Id: t1\r\n\r\n" + kRequestLine + "X-Request-Id: t2\r\n\r\n",
       NoRoute("t1")},
      {"a broken chunked body",
       "POST /Version HTTP/1.1\r\nX-Request-Id: t1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       NoRoute("t1")},
      {"a Content-Length beyond 64 bits",
       "POST /Version HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       BadRequest("bad Content-Length")},
      {"a negative Content-Length", "POST /Version HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
       BadRequest("bad Content-Length")},
      {"Content-Length beside chunked coding",
       "POST /Version HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       BadRequest("bad Transfer-Encoding")},
      {"an unknown transfer coding",
       "POST /Version HTTP/1.1\r\nX-Request-Id: t1\r\nTransfer-Encoding: gzip\r\n\r\n",
       BadRequest("unsupported transfer encoding: \"gzip\"")},
      // An obsolete line folding continues the field before it.
      {"a folded header line", kRequestLine + "X-Request-Id: t1\r\nX-A: a\r\n folded\r\n\r\n",
       NoRoute("t1")},
      {"bare line feeds", "GET /Version HTTP/1.1\nX-Request-Id: t1\n\n", BadRequest("bad version")},
      {"an HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", BadRequest("bad version")},
  };
  // Each case runs in the fixture's folder and shares its configuration file.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const RunResult run = Request(c);
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_FALSE(run.timedOut);
    // Comparing only the first 2000 bytes keeps a failure message short; the size check catches
    // output that is longer or shorter.
    EXPECT_EQ(run.out.substr(0, 2000), c.response.substr(0, 2000));
    EXPECT_EQ(run.out.size(), c.response.size());
    // One error line in the log, for the one error response.
    const std::vector<LogLine> log = ParseLog(run.err);
    // The log is cut to 2000 bytes too, because faulty input can be echoed at length.
    ASSERT_EQ(log.size(), 1U) << run.err.substr(0, 2000);
    EXPECT_EQ(log[0].level, "ERROR");
    EXPECT_THAT(log[0].message,
                ::testing::StartsWith("ErrHandleRequest Unable to handle request; status "));
  }
}

TEST_F(FramingFaultTest, ABrokerThatStallsGetsA400AfterTheReadTimeout) {
  // Part of a head, and standard input held open: the plugin gives up on the
  // request after a minute instead of waiting for ever.
  RunOptions options;
  options.args = {config_, dir_.path() + "/ferncastle.log"};
  options.input = kRequestLine + "X-Request-Id: t1\r\nX-Par";
  // holdInput keeps standard input open after the last byte, so the plugin never sees EOF and has
  // to give up on its own.
  options.holdInput = true;
  options.workDir = dir_.path();
  // 180 s leaves room for the plugin's one-minute limit before the harness kills the run.
  options.timeout = std::chrono::seconds(180);
  const RunResult run = RunPlugin(options);
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_FALSE(run.timedOut);
  // The reason the plugin reports is "read: i/o timeout".
  EXPECT_EQ(run.out, BadRequest("read: i/o timeout"));
}

}  // namespace
}  // namespace ferncastle::e2e
