// The plugin behind a real socket: socat starts one plugin process per
// connection, as the agent's broker does, and real HTTP clients ask it.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/io/fd.h"
#include "tests/e2e/harness.h"

namespace ferncastle::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The tool script prints this record. The first test expects the component "tool" to carry version
// "1.2.3", which is the product_version here and not the four-part file_version.
const char* const kToolRecord =
    R"({"name":"tool","file_version":"1.2.3.4","product_version":"1.2.3"})";

// A loopback port nobody listens on right now.
int FreePort() {
  // Binding with a zero port (left zero by the value-initialised address) lets the kernel pick a
  // free loopback port. getsockname then reads that port back into address.
  const io::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API takes sockaddr
  auto* generic = reinterpret_cast<sockaddr*>(&address);
  // Returns -1 when bind or getsockname fails; Serve's EXPECT_GT reports that case. The socket
  // closes when fd leaves scope, so the port is free at return but nothing holds it for serve.sh.
  if (::bind(fd.get(), generic, size) != 0 || ::getsockname(fd.get(), generic, &size) != 0) {
    return -1;
  }
  // sin_port is in network byte order, so ntohs gives the host number.
  return ntohs(address.sin_port);
}

class RealPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0U) << "these tests need a private mount namespace";
    agent_ = MakeAgent(dir_);
    // Mode 0755 makes the script executable. Its single-quoted printf writes kToolRecord with no
    // trailing newline.
    dir_.Write("agent/bin/tool", std::string("#!/bin/sh\nprintf '%s' '") + kToolRecord + "'\n",
               0755);
    dir_.Write("agent/lib/data.txt", "hello\n");
    // By default checksum validation is off. Tests that need the 204 path call Configure(true)
    // before Serve, because Serve reads config_.
    Configure(false);
  }

  void Configure(bool validation) {
    config_ = dir_.Write(
        "cfg/version_agent_plugin_cfg.json",
        R"({"PluginName": "version", "PluginType": "agent", "BrokerPath": "/broker",)"
        R"( "LocalAgentManifestLocation": ")" +
            dir_.path() + R"(/manifest.json", "EnableCkSumValidation": )" +
            (validation ? "true" : "false") + R"(, "TimeIntervalToInvokePluginInMin": 30})");
  }

  // Serves the plugin and runs one client command; its output is the run's.
  RunResult Serve(const std::vector<std::string>& client) {
    const int port = FreePort();
    EXPECT_GT(port, 0);
    RunOptions options;
    options.program = "/bin/bash";
    // serve.sh gets, in order: the port, the plugin binary, the configuration, the log path, and
    // then the client command words appended below.
    options.args = {SourceDir() + "/tests/e2e/peers/serve.sh", std::to_string(port),
                    agent_ + "/ferncastle", config_, dir_.path() + "/ferncastle.log"};
    options.args.insert(options.args.end(), client.begin(), client.end());
    options.optDir = dir_.path() + "/opt";
    options.workDir = dir_.path();
    return RunPlugin(options);
  }

  // A client command for bash with the port in $PORT.
  static std::vector<std::string> Shell(const std::string& command) {
    return {"/bin/bash", "-c", command};
  }

  // The transactions of the plugins' log lines, in order, without repeats.
  static std::vector<std::string> Transactions(const std::string& log) {
    std::vector<std::string> ids;
    for (const auto& line : ParseLog(log)) {
      // Skips lines with no transaction and collapses only neighbouring repeats. For example, a,
      // a, b, a gives a, b, a, so a transaction seen again later still shows.
      if (!line.transaction.empty() && (ids.empty() || ids.back() != line.transaction)) {
        ids.push_back(line.transaction);
      }
    }
    return ids;
  }

  TempDir dir_;
  std::string agent_;
  std::string config_;
};

TEST_F(RealPeersTest, CurlGetsTheReport) {
  const std::string body = dir_.path() + "/body.json";
  // -D - dumps the response headers to stdout, so run.out holds exactly the headers. -o writes the
  // body to body.json for parsing.
  const RunResult run = Serve(Shell("curl -sS --max-time 60 -D - -o " + body +
                                    " -H 'X-Request-Id: curl-1' http://127.0.0.1:$PORT/version"));
  ASSERT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out,
            "HTTP/1.1 200 OK\r\n"
            "Connection: close\r\n"
            "Content-Type: text/json\r\n"
            "Halvorin-Batch-Send: true\r\n"
            "Halvorin-Platform-Message: true\r\n"
            "Halvorin-Plugin-Broker-Path: /broker\r\n"
            "Halvorin-Plugin-Persist-Data: true\r\n"
            "X-Request-Id: curl-1\r\n"
            "\r\n");
  // Parsing without exceptions yields a discarded value on bad JSON, so the next assert can show
  // the raw body.
  const auto report = nlohmann::json::parse(ReadText(body), nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << ReadText(body);
  EXPECT_EQ(report["name"], "version");
  EXPECT_EQ(report["productVersion"], "1.0.689");
  // lastModifiedOn is copied from the report itself because it follows the file's time. Only the
  // other fields are checked.
  EXPECT_EQ(report["components"][0],
            nlohmann::json::parse(R"({"name": "tool", "version": "1.2.3",)"
                                  R"( "isVendorComponent": false,)"
                                  R"( "lastModifiedOn": )" +
                                  report["components"][0]["lastModifiedOn"].dump() + "}"));
  // The checksum is the expected value for the "hello\n" content written in SetUp.
  EXPECT_EQ(report["files"][2],
            nlohmann::json::parse(
                R"({"path": "lib/data.txt", "checksum": )"
                R"("5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03"})"));
  // The X-Request-Id header becomes the transaction of every plugin log line.
  EXPECT_THAT(Transactions(run.err), ElementsAre("curl-1"));
}

TEST_F(RealPeersTest, CurlGetsTheErrorAnswerForAnUnknownPath) {
  const RunResult run = Serve(
      Shell("curl -sS --max-time 60 -i -H 'X-Request-Id: curl-2' http://127.0.0.1:$PORT/bogus"));
  ASSERT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  // The error body starts with the source location where the plugin builds the error. SourceLine
  // finds it, so the test follows edits to listener.cpp.
  const std::string location =
      SourceLine("src/listener/listener.cpp", "errors::NotSupported(\"UnsupportedPluginPath\")");
  EXPECT_EQ(run.out,
            "HTTP/1.1 500 Internal Server Error\r\n"
            "Connection: close\r\n"
            "Content-Type: text/plain\r\n"
            "Halvorin-Plugin-Error-Code: UnsupportedPluginPath not supported\r\n"
            "X-Request-Id: curl-2\r\n"
            "\r\n" +
                location + ": UnsupportedPluginPath not supported");
}

TEST_F(RealPeersTest, PythonClientGetsTheReportThenNoChange) {
  // With validation on, the second request sees the same data, and the plugin answers 204
  // NoChangeInVersionData with an empty body.
  Configure(true);
  const RunResult run =
      Serve({"python3", SourceDir() + "/tests/e2e/peers/http_client.py", "python-1", "python-2"});
  ASSERT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out,
            "200 OK\n"
            "Connection: close\n"
            "Content-Type: text/json\n"
            "Halvorin-Batch-Send: true\n"
            "Halvorin-Platform-Message: true\n"
            "Halvorin-Plugin-Broker-Path: /broker\n"
            "Halvorin-Plugin-Persist-Data: true\n"
            "X-Request-Id: python-1\n"
            "report: version agent 1.0.689 ['tool', 'ferncastle'] "
            "['bin/tool', 'ferncastle', 'lib/data.txt']\n"
            "204 No Content\n"
            "Connection: close\n"
            "Content-Type: text/plain\n"
            "Halvorin-Plugin-Error-Code: NoChangeInVersionData\n"
            "X-Request-Id: python-2\n"
            "body bytes: 0\n");
  // One plugin process per connection, each with its own transaction.
  EXPECT_THAT(Transactions(run.err), ElementsAre("python-1", "python-2"));
  // The first request's record of the report is kept in the status file beside the configuration.
  EXPECT_THAT(ReadText(dir_.path() + "/cfg/version_agent_plugin_status.json"),
              HasSubstr("\"VersionMD5\""));
}

}  // namespace
}  // namespace ferncastle::e2e
