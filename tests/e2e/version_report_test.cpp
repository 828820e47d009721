// "/version" end to end: the plugin copied into an agent folder, the platform
// files under a private /opt, fake package tools first on PATH.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "tests/e2e/harness.h"

namespace ferncastle::e2e {
namespace {

using ::testing::HasSubstr;

// The X-Request-Id value is expected back in the response head, as req-7 in the tests that use
// this request.
const char* const kRequest =
    "GET /version HTTP/1.1\r\nHost: localhost\r\nX-Request-Id: req-7\r\n\r\n";

// Each test starts from a tool agent in a fresh temporary folder. That folder holds a log under
// agent/logs, the folder named LOGS in FoldersToSkip, and a configuration with checksum validation
// off.
class VersionRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Running as root is a precondition. The assertion stops the test with the reason when it does
    // not hold.
    ASSERT_EQ(::geteuid(), 0U) << "these tests need a private mount namespace";
    agent_ = MakeToolAgent(dir_);
    dir_.Write("agent/logs/old.log", "skipped\n");
    // Tests that need different settings rebuild config_ through Config. Each call overwrites the
    // same file.
    config_ = Config(R"("EnableCkSumValidation": false)");
  }

  // A configuration beside the agent folder, with extra members.
  std::string Config(const std::string& extra) {
    // extra is pasted verbatim as the last members, so callers pass complete "key": value pairs
    // with no trailing comma. The manifest location points at manifest.json in the temporary root,
    // which the tests read back.
    return dir_.Write("cfg/version_agent_plugin_cfg.json",
                      R"({"PluginName": "version", "PluginType": "agent", "BrokerPath": "/broker",)"
                      R"("FoldersToSkip": ["LOGS"], "LocalAgentManifestLocation": ")" +
                          dir_.path() + R"(/manifest.json", "Timeout": 10, )" + extra + "}");
  }

  RunResult Request(const std::string& input = kRequest,
                    std::map<std::string, std::string> env = {}) {
    // Each call builds fresh options from the fixture's current agent_ and config_, so a test that
    // changed config_ before calling sees its own configuration.
    RunOptions options = AgentRun(agent_, dir_.path(), config_, input);
    // The fixture's bin folder goes first on PATH, so fake tools written there, such as bin/dpkg,
    // win over the system's own.
    options.pathPrefix = dir_.path() + "/bin";
    options.env = std::move(env);
    return RunPlugin(options);
  }

  // The head and the body of a response.
  static std::pair<std::string, std::string> Split(const std::string& response) {
    // For "A\r\n\r\nB", end is 1, so the head is "A\r\n\r\n" (length end+4 = 5) and the body is
    // "B". With no blank line, the whole text counts as the head.
    const size_t end = response.find("\r\n\r\n");
    if (end == std::string::npos) {
      return {response, ""};
    }
    return {response.substr(0, end + 4), response.substr(end + 4)};
  }

  // Owns the folder, so every file the test wrote is removed when the fixture ends.
  TempDir dir_;
  // agent_ is the agent folder MakeToolAgent built, which is also used as a PATH prefix in the
  // bare-name test.
  std::string agent_;
  std::string config_;
};

TEST_F(VersionRouteTest, FullReport) {
  // With TZ set to IST-5:30, local times carry a +05:30 offset. The regex expects that offset in
  // lastModifiedOn, while agentTimestampUTC must still end in Z.
  const RunResult run = Request(kRequest, {{"TZ", "IST-5:30"}});
  ASSERT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.exitStatus, 0);
  const auto [head, body] = Split(run.out);
  EXPECT_EQ(head,
            "HTTP/1.1 200 OK\r\n"
            "Connection: close\r\n"
            "Content-Type: text/json\r\n"
            "Halvorin-Batch-Send: true\r\n"
            "Halvorin-Platform-Message: true\r\n"
            "Halvorin-Plugin-Broker-Path: /broker\r\n"
            "Halvorin-Plugin-Persist-Data: true\r\n"
            "X-Request-Id: req-7\r\n"
            "\r\n");
  // Members in order; the plugin itself is probed too, through its own "Version".
  const std::regex shape(
      "\\{\n"
      "   \"name\": \"version\",\n"
      "   \"type\": \"agent\",\n"
      "   \"productVersion\": \"1\\.0\\.689\",\n"
      "   \"manifestVersion\": \"1\\.0\\.689\\.0\",\n"
      "   \"agentTimestampUTC\": \"[0-9T:.-]+Z\",\n"
      "   \"dcTimestampUTC\": \"0001-01-01T00:00:00Z\",\n"
      "   \"components\": \\[\n"
      "      \\{\n"
      "         \"name\": \"tool\",\n"
      "         \"version\": \"1\\.2\\.3\",\n"
      "         \"isVendorComponent\": false,\n"
      "         \"lastModifiedOn\": \"[0-9T:.-]+\\+05:30\"\n"
      "      \\},\n"
      "      \\{\n"
      "         \"name\": \"ferncastle\",\n"
      "         \"version\": \"1\\.0\\.0\",\n"
      "         \"isVendorComponent\": false,\n"
      "         \"lastModifiedOn\": \"[0-9T:.-]+\\+05:30\"\n"
      "      \\}\n"
      "   \\],\n"
      "   \"files\": \\[\n"
      "      \\{\n"
      "         \"path\": \"bin/tool\",\n"
      "         \"checksum\": \"[0-9a-f]{64}\"\n"
      "      \\},\n"
      "      \\{\n"
      "         \"path\": \"ferncastle\",\n"
      "         \"checksum\": \"[0-9a-f]{64}\"\n"
      "      \\},\n"
      "      \\{\n"
      "         \"path\": \"lib/data.txt\",\n"
      "         \"checksum\": "
      "\"5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03\"\n"
      "      \\}\n"
      "   \\]\n"
      "\\}\n");
  // regex_match must cover the whole body, so an extra member, a reordering or a missing newline
  // fails. Only lib/data.txt has its checksum pinned exactly; the other checksums are checked only
  // for shape.
  EXPECT_TRUE(std::regex_match(body, shape)) << body;
  // The manifest is made after the report.
  EXPECT_EQ(
      ReadText(dir_.path() + "/manifest.json"),
      "{\n   \"version\": \"1.0.689.0\",\n   \"packages\": [\n      {\n         \"name\": "
      "\"tool\",\n         \"version\": \"1.2.3\",\n         \"operation\": \"install\"\n      "
      "},\n      {\n         \"name\": \"ferncastle\",\n         \"version\": \"1.0.0\",\n    "
      "     \"operation\": \"install\"\n      }\n   ]\n}\n");
}

TEST_F(VersionRouteTest, UnreadablePlatformVersionAnswers500) {
  // Removing the platform version file must still end in a normal exit, but with a 500. The error
  // header chains each reason and names the path as seen under /opt.
  std::filesystem::remove(dir_.path() + "/opt/Kestova/tmptools/.KestovaVersionFile");
  const RunResult run = Request();
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_THAT(run.out, ::testing::StartsWith("HTTP/1.1 500 Internal Server Error\r\n"));
  EXPECT_THAT(
      run.out,
      HasSubstr("\r\nHalvorin-Plugin-Error-Code: RequestHandlingFailed: ReadAgentVersionError: "
                "ReadManifestVersionFailed: open /opt/Kestova/tmptools/.KestovaVersionFile: "
                "no such file or directory\r\n"));
}

TEST_F(VersionRouteTest, ExistingManifestUpdatesThePlatform) {
  dir_.Write("manifest.json",
             R"({"version": "3.4.5.6", "packages": [{"name": "a", "operation": "install"}]})");
  dir_.Write("bin/dpkg", "#!/bin/sh\n[ \"$1 $2\" = \"-s kestova\" ]\n", 0755);
  dir_.Write("opt/Kestova/tmptools/update-debian-version.sh",
             "#!/bin/sh\nprintf '%s' \"$*\" > /opt/Kestova/tmptools/script-args\necho noise\n",
             0755);
  const RunResult run =
      Request("GET /version HTTP/1.1\r\nProduct-Type: Kestova\r\nX-Request-Id: r\r\n\r\n");
  EXPECT_THAT(run.out, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(run.out, HasSubstr("\"manifestVersion\": \"3.4.5.6\""));
  // The platform version file and the script both get only the first three parts, 3.4.5. The
  // manifest is left byte for byte as written, and the script's output stays out of the response.
  EXPECT_EQ(ReadText(dir_.path() + "/opt/Kestova/tmptools/.KestovaVersionFile"), "3.4.5");
  EXPECT_EQ(ReadText(dir_.path() + "/opt/Kestova/tmptools/script-args"), "3.4.5");
  EXPECT_EQ(ReadText(dir_.path() + "/manifest.json"),
            R"({"version": "3.4.5.6", "packages": [{"name": "a", "operation": "install"}]})");
  EXPECT_THAT(run.out, ::testing::Not(HasSubstr("noise")));
}

TEST_F(VersionRouteTest, VendorLookupRunsWhileTheFolderIsWalked) {
  // The vendor script waits for a file that only the probe creates: the
  // report holds both versions only when the two overlap.
  const std::string flag = dir_.path() + "/probe-ran";
  dir_.Write("agent/bin/tool",
             std::string("#!/bin/sh\ntouch ") + flag + "\nprintf '%s' '" + kToolRecord + "'\n",
             0755);
  // The vendor script is passed Base64 encoded in the "script" member. Its reported version keeps
  // echo's trailing newline, giving "7.7.7\n".
  const std::string script = "while [ ! -f " + flag + " ]; do sleep 0.05; done; echo 7.7.7";
  const std::string encoded = Base64(script);
  config_ = Config(R"("vendorPackages": [{"name": "waiter", "script": ")" + encoded + "\"}]");
  const RunResult run = Request();
  EXPECT_THAT(run.out, HasSubstr("\"name\": \"tool\",\n         \"version\": \"1.2.3\""));
  EXPECT_THAT(run.out, HasSubstr("\"name\": \"waiter\",\n         \"version\": \"7.7.7\\n\",\n"
                                 "         \"isVendorComponent\": true"));
}

TEST_F(VersionRouteTest, UnchangedReportIsAnswered204) {
  config_ = Config(R"("EnableCkSumValidation": true, "TimeIntervalToInvokePluginInMin": 30)");
  const auto started = std::chrono::steady_clock::now();
  // This first run must take at least four seconds and produce a full 200 report, and it leaves a
  // status file holding the invocation time and an MD5 of the report.
  const RunResult first = Request();
  // The first run waits twice for the missing status file.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  EXPECT_THAT(first.out, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  const std::string status = ReadText(dir_.path() + "/cfg/version_agent_plugin_status.json");
  EXPECT_TRUE(std::regex_match(status, std::regex("\\{\n   \"LastVersionInvocation\": "
                                                  "\"[0-9T:-]+(Z|[+-][0-9]{2}:[0-9]{2})\",\n   "
                                                  "\"VersionMD5\": \"[0-9a-f]{32}\"\n\\}\n")))
      << status;

  const RunResult second = Request();
  // The body names the source location of the error, so SourceLine looks it up in handler.cpp
  // instead of hard-coding a line number.
  const std::string location =
      SourceLine("src/handler/version/handler.cpp", "errors::Located(kNoChangeInVersionData)");
  EXPECT_EQ(second.out,
            "HTTP/1.1 204 No Content\r\n"
            "Connection: close\r\n"
            "Content-Type: text/plain\r\n"
            "Halvorin-Plugin-Error-Code: NoChangeInVersionData\r\n"
            "X-Request-Id: req-7\r\n"
            "\r\n" +
                location + ": NoChangeInVersionData");
  // The 204 run must leave the status file exactly as the first run wrote it.
  EXPECT_EQ(ReadText(dir_.path() + "/cfg/version_agent_plugin_status.json"), status);
}

TEST_F(VersionRouteTest, StartedByABareNameItWalksTheFolderExecFoundItIn) {
  // The working folder holds a program that must never be run.
  const std::string work = dir_.MakeDir("work");
  dir_.Write("work/trap", "#!/bin/sh\ntouch " + dir_.path() + "/trapped\n", 0755);
  // Started by its bare name, found on PATH.
  RunOptions options = AgentRun(agent_, dir_.path(), config_, kRequest);
  // Started by the bare name with the agent folder first on PATH and a different working folder.
  // The report must list the agent's bin/tool, and nothing in the working folder may be listed or
  // run.
  options.program = "ferncastle";
  options.pathPrefix = agent_;
  options.workDir = work;
  const RunResult run = RunPlugin(options);
  EXPECT_THAT(run.out, ::testing::StartsWith("HTTP/1.1 200 OK\r\n")) << run.err;
  EXPECT_THAT(run.out, HasSubstr("\"path\": \"bin/tool\""));
  EXPECT_THAT(run.out, ::testing::Not(HasSubstr("trap")));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/trapped"));
}

}  // namespace
}  // namespace ferncastle::e2e
