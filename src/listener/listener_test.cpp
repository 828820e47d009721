/*
 * Tests the listener end to end through the HTTP server over an in-memory reader and writer,
 * checking the exact bytes written and the lines logged. RouteTableOverride swaps the global
 * routeTable for one test and puts the old one back on destruction. Cycle runs one Process on a
 * fresh listener and collects the error, the output and the log. Expected error bodies contain
 * "path:line" locations, which SourceLine finds by scanning the source file, so the tests keep
 * passing when lines move.
 */
#include "src/listener/listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "common/plugin/protocol/http/server.h"
#include "tests/support/fake_log.h"
#include "tests/support/mock_config_service.h"

namespace ferncastle::listener {
namespace {

namespace protocol = plugin::protocol;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// The line of the one statement in a source file of the repository that
// holds `needle`, as "path:line".
std::string SourceLine(const std::string& path, const std::string& needle) {
  // The macro gives the directory that repository paths are relative to.
  std::ifstream in(std::string(FERNCASTLE_SOURCE_DIR) + "/" + path);
  std::string text;
  int number = 0;
  int found = 0;
  int matches = 0;
  while (std::getline(in, text)) {
    ++number;
    // The last match's number is returned. The expectation below fails the test when the needle is
    // absent, which yields "path:0", or when it appears more than once.
    if (text.find(needle) != std::string::npos) {
      found = number;
      ++matches;
    }
  }
  EXPECT_EQ(matches, 1) << needle;
  return path + ":" + std::to_string(found);
}

// Replaces the route table for one test.
class RouteTableOverride {
 public:
  explicit RouteTableOverride(std::vector<protocol::Route> routes)
      : saved_(std::exchange(routeTable, [routes] { return routes; })) {}
  RouteTableOverride(const RouteTableOverride&) = delete;
  RouteTableOverride& operator=(const RouteTableOverride&) = delete;
  ~RouteTableOverride() { routeTable = std::move(saved_); }

 private:
  std::function<std::vector<protocol::Route>()> saved_;
};

class FailingWriter final : public io::Writer {
 public:
  // Every write fails, so Process must report the send error.
  errors::Error Write(std::string_view /*data*/) override {
    return errors::New("write: broken pipe");
  }
};

struct CycleRun {
  errors::Error err;
  std::string out;
  std::vector<testkit::FakeLog::Line> lines;
};

// Each call builds its own writer, log and listener, so cases do not share output or log lines.
CycleRun Cycle(const std::string& request) {
  auto out = std::make_shared<io::StringWriter>();
  auto log = std::make_shared<testkit::FakeLog>();
  ListenImpl listener(protocol::http::ServerHTTPFactory{}.GetServer(
                          std::make_shared<io::StringReader>(request), out),
                      log, std::make_shared<testkit::MockConfigService>());
  CycleRun run;
  run.err = listener.Process();
  run.out = out->str();
  run.lines = log->Lines();
  return run;
}

std::vector<std::string> Messages(const std::vector<testkit::FakeLog::Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    // Gives "LEVEL [transaction] message", so one string comparison checks all three fields.
    out.push_back(l.level + " [" + l.transaction + "] " + l.message);
  }
  return out;
}

protocol::HandleRoute Answer(errors::Result<protocol::Response> result) {
  // The result is captured by copy and returned for every request.
  return [result](const protocol::Request&) { return result; };
}

TEST(ListenerTest, EmptyInputIsABadRequest) {
  const CycleRun run = Cycle("");
  EXPECT_EQ(run.err, nullptr);
  // Reading empty input fails with EOF. The result is a 400 with an empty request id. The header
  // joins the error chain outermost first, while the body lists it innermost first, one line per
  // link, with each annotation's source location.
  EXPECT_EQ(run.out,
            "HTTP/1.1 400 Bad Request\r\n"
            "Connection: close\r\n"
            "Content-Type: text/plain\r\n"
            "Halvorin-Plugin-Error-Code: ReadRequestFailed: EOF\r\n"
            "X-Request-Id: \r\n"
            "\r\n"
            "EOF\n" +
                SourceLine("src/listener/listener.cpp", "\"ReadRequestFailed\"") +
                ": ReadRequestFailed");
  EXPECT_THAT(Messages(run.lines),
              ElementsAre("ERROR [] ErrHandleRequest Unable to handle request; status 400 and "
                          "ReadRequestFailed: EOF"));
}

TEST(ListenerTest, APathWithoutARouteIsNotSupported) {
  struct Case {
    const char* name;
    std::string request;
  };
  // Covers an empty table, a path whose case differs, a trailing slash, a lower-case id header
  // that is still read, and two ids where the first one wins.
  const Case kCases[] = {
      {"no table", "GET /version HTTP/1.1\r\nX-Request-Id: tx-1\r\n\r\n"},
      {"other case", "GET /Version HTTP/1.1\r\nX-Request-Id: tx-1\r\n\r\n"},
      {"trailing slash", "GET /version/ HTTP/1.1\r\nx-request-id: tx-1\r\n\r\n"},
      {"first of two ids", "GET /a HTTP/1.1\r\nX-Request-Id: tx-1\r\nX-Request-Id: tx-2\r\n\r\n"},
  };
  // An empty table, so no path matches in any case.
  const RouteTableOverride routes({});
  const std::string location = SourceLine("src/listener/listener.cpp", "\"UnsupportedPluginPath\"");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const CycleRun run = Cycle(c.request);
    EXPECT_EQ(run.err, nullptr);
    EXPECT_EQ(run.out,
              "HTTP/1.1 500 Internal Server Error\r\n"
              "Connection: close\r\n"
              "Content-Type: text/plain\r\n"
              "Halvorin-Plugin-Error-Code: UnsupportedPluginPath not supported\r\n"
              "X-Request-Id: tx-1\r\n"
              "\r\n" +
                  location + ": UnsupportedPluginPath not supported");
    EXPECT_THAT(Messages(run.lines),
                ElementsAre("ERROR [tx-1] ErrHandleRequest Unable to handle request; status 500 "
                            "and UnsupportedPluginPath not supported"));
  }
}

TEST(ListenerTest, WithoutAnIdTheErrorResponseCarriesANewOne) {
  const RouteTableOverride routes({});
  const CycleRun run = Cycle("GET /version HTTP/1.1\r\n\r\n");
  // A version-4 UUID: the third group starts with 4, and the fourth starts with one of 8, 9, a or
  // b.
  const std::string kUUID = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  std::smatch m;
  ASSERT_TRUE(std::regex_search(run.out, m, std::regex("X-Request-Id: (" + kUUID + ")\r\n")));
  ASSERT_EQ(run.lines.size(), 1U);
  // The generated id is used for both the response and the log line.
  EXPECT_EQ(run.lines[0].transaction, m[1].str());
}

TEST(ListenerTest, TheHandlersResponseIsSentAsBuilt) {
  protocol::Response answer = protocol::NewResponse();
  answer.Headers.SetKeyValue("Content-Type", "text/json");
  answer.Headers.SetKeyValue("Halvorin-Batch-Send", "true");
  answer.TransactionID = "tx-9";
  answer.Body = std::make_shared<io::StringReader>("{}\n");
  std::string seenPath;
  std::string seenID;
  const RouteTableOverride routes({{"/version", [&](const protocol::Request& request) {
                                      seenPath = request.Path;
                                      seenID = protocol::TransactionID(request);
                                      return errors::Result<protocol::Response>{answer, nullptr};
                                    }}});
  // The handler sees the raw path, with its percent escape and query intact, even though the
  // request was routed to "/version".
  const CycleRun run = Cycle("POST /ver%73ion?x=1 HTTP/1.1\r\nX-Request-Id: tx-9\r\n\r\n");
  EXPECT_EQ(run.err, nullptr);
  EXPECT_EQ(seenPath, "/ver%73ion?x=1");
  EXPECT_EQ(seenID, "tx-9");
  // Success writes the handler's headers in the order they were set, after "Connection: close",
  // and logs nothing.
  EXPECT_EQ(run.out,
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/json\r\n"
            "Halvorin-Batch-Send: true\r\nX-Request-Id: tx-9\r\n\r\n{}\n");
  EXPECT_TRUE(run.lines.empty());
}

TEST(ListenerTest, HandlerErrors) {
  // Located records where it was created. Its LocationLine is the prefix of that error's line in
  // the body.
  const errors::Error located = errors::Located("NoChangeInVersionData");
  const std::string locatedLine =
      std::static_pointer_cast<const errors::AnnotatedError>(located)->LocationLine();
  const std::string handlingLine =
      SourceLine("src/listener/listener.cpp", "\"RequestHandlingFailed\"");
  const errors::Error wrapped = errors::Annotate(located, "Wrapped");
  const std::string wrappedLine =
      std::static_pointer_cast<const errors::AnnotatedError>(wrapped)->LocationLine();

  struct Case {
    const char* name;
    errors::Error err;
    std::string head;  // status line to the error code line
    std::string body;
    std::string log;
  };
  // Plain and located NoChangeInVersionData both give 204, and only the located one carries a
  // location. Wrapped in Wrapped it gives 500, and the body shows three chain lines from innermost
  // to outermost. Any other error gives 500 annotated with RequestHandlingFailed.
  const Case kCases[] = {
      {"no change, plain", errors::New("NoChangeInVersionData"),
       "HTTP/1.1 204 No Content\r\nConnection: close\r\nContent-Type: text/plain\r\n"
       "Halvorin-Plugin-Error-Code: NoChangeInVersionData\r\n",
       "NoChangeInVersionData",
       "ERROR [t] ErrHandleRequest Unable to handle request; status 204 and "
       "NoChangeInVersionData"},
      {"no change, located", located,
       "HTTP/1.1 204 No Content\r\nConnection: close\r\nContent-Type: text/plain\r\n"
       "Halvorin-Plugin-Error-Code: NoChangeInVersionData\r\n",
       locatedLine + ": NoChangeInVersionData",
       "ERROR [t] ErrHandleRequest Unable to handle request; status 204 and "
       "NoChangeInVersionData"},
      {"no change wrapped is an error", wrapped,
       "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Type: text/plain\r\n"
       "Halvorin-Plugin-Error-Code: RequestHandlingFailed: Wrapped: NoChangeInVersionData\r\n",
       locatedLine + ": NoChangeInVersionData\n" + wrappedLine + ": Wrapped\n" + handlingLine +
           ": RequestHandlingFailed",
       "ERROR [t] ErrHandleRequest Unable to handle request; status 500 and "
       "RequestHandlingFailed: Wrapped: NoChangeInVersionData"},
      {"other error", errors::New("disk full"),
       "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Type: text/plain\r\n"
       "Halvorin-Plugin-Error-Code: RequestHandlingFailed: disk full\r\n",
       "disk full\n" + handlingLine + ": RequestHandlingFailed",
       "ERROR [t] ErrHandleRequest Unable to handle request; status 500 and "
       "RequestHandlingFailed: disk full"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The handler's own response is dropped, with its status, headers and body.
    protocol::Response dropped = protocol::NewResponse();
    // A 503 status, an extra header and a body "partial" that must all be absent from the output,
    // proving that an error replaces the handler's response entirely.
    dropped.Status = 503;
    dropped.Headers.SetKeyValue("Halvorin-Batch-Send", "true");
    dropped.Body = std::make_shared<io::StringReader>("partial");
    const RouteTableOverride routes({{"/version", Answer({dropped, c.err})}});
    const CycleRun run = Cycle("GET /version HTTP/1.1\r\nX-Request-Id: t\r\n\r\n");
    EXPECT_EQ(run.err, nullptr);
    // Each expected head stops before the X-Request-Id line, which echoes the request's "t".
    EXPECT_EQ(run.out, c.head + "X-Request-Id: t\r\n\r\n" + c.body);
    EXPECT_THAT(Messages(run.lines), ElementsAre(c.log));
  }
}

// The route's After runs once the response is out, whatever the answer was;
// a request that matched no route runs none.
TEST(ListenerTest, TheRoutesAfterWorkRunsOnceTheResponseIsWritten) {
  struct Case {
    const char* name;
    std::string path;
    errors::Error err;
    std::string status;  // the response's status line
    int runs;
  };
  // Each matched route runs After once, whatever the status. A path with no route runs none.
  const Case kCases[] = {
      {"report", "/version", nullptr, "HTTP/1.1 200 OK", 1},
      {"no change", "/version", errors::New("NoChangeInVersionData"), "HTTP/1.1 204 No Content", 1},
      {"failure", "/version", errors::New("disk full"), "HTTP/1.1 500 Internal Server Error", 1},
      {"no route", "/other", nullptr, "HTTP/1.1 500 Internal Server Error", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<io::StringWriter>();
    std::vector<std::string> writtenBefore;
    protocol::Response answer = protocol::NewResponse();
    answer.Body = std::make_shared<io::StringReader>("{}\n");
    const RouteTableOverride routes(
        {{"/version", Answer({answer, c.err}), [&] { writtenBefore.push_back(out->str()); }}});
    ListenImpl listener(
        protocol::http::ServerHTTPFactory{}.GetServer(
            std::make_shared<io::StringReader>("GET " + c.path + " HTTP/1.1\r\n\r\n"), out),
        std::make_shared<testkit::FakeLog>(), std::make_shared<testkit::MockConfigService>());
    EXPECT_EQ(listener.Process(), nullptr);
    ASSERT_EQ(writtenBefore.size(), static_cast<size_t>(c.runs));
    EXPECT_EQ(out->str().substr(0, c.status.size()), c.status);
    if (c.runs == 1) {
      EXPECT_EQ(writtenBefore[0], out->str());
    }
  }
}

// Empty input leads to a 400 whose send fails. Process returns the write error, and only the one
// 400 line is logged.
TEST(ListenerTest, AWriteErrorIsReturned) {
  auto log = std::make_shared<testkit::FakeLog>();
  ListenImpl listener(
      protocol::http::ServerHTTPFactory{}.GetServer(std::make_shared<io::StringReader>(""),
                                                    std::make_shared<FailingWriter>()),
      log, std::make_shared<testkit::MockConfigService>());
  EXPECT_EQ(errors::Text(listener.Process()), "write: broken pipe");
  EXPECT_EQ(log->Lines().size(), 1U);
}

}  // namespace
}  // namespace ferncastle::listener
