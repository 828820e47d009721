// Configuration, status and manifest files of random bytes (a fixed-seed
// generator): the program ends with a coded error or replaces the file, and
// never crashes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>

#include "tests/e2e/harness.h"

namespace ferncastle::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The length is drawn from 1 to maxSize, so the result is never empty, and each byte is drawn from
// 0 to 255. Both draws come from the caller's generator, so the files depend on the seed and on
// the order of calls.
std::string RandomBytes(std::mt19937& gen, size_t maxSize) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::string out(std::uniform_int_distribution<size_t>(1, maxSize)(gen), '\0');
  for (auto& c : out) {
    c = static_cast<char>(byte(gen));
  }
  return out;
}

// A valid text with a few bytes changed and cut short.
std::string Damaged(std::mt19937& gen, std::string text) {
  std::uniform_int_distribution<int> byte(0, 255);
  // Positions span the whole original text, for both the overwrites and the later cut.
  std::uniform_int_distribution<size_t> at(0, text.size() - 1);
  // Three positions are overwritten; two draws can pick the same position.
  for (int i = 0; i < 3; ++i) {
    text[at(gen)] = static_cast<char>(byte(gen));
  }
  // between 1 and the full length of bytes are kept. From a 200-byte text, 1 to 200 bytes remain,
  // so the text may not be cut at all.
  text.resize(at(gen) + 1);
  return text;
}

// Even rounds write pure random bytes; odd rounds write a damaged copy of a valid configuration.
// The output decides the case: empty output means the startup error, anything else must be the
// exact no-route response.
TEST(FileFaultTest, ConfigurationsOfRandomBytesEndTheRunWithACodedErrorOrAreRead) {
  const std::string valid =
      R"({"Logging": {"LogLevel": "INFO", "MaxLogFileSizeInMB": 10}, "PluginName": "version",)"
      R"( "Timeout": 5, "FoldersToSkip": ["logs"], "EnableCkSumValidation": false,)"
      R"( "vendorPackages": [{"name": "bash", "installedSoftware": "bash"}]})";
  // This is the whole expected output when the configuration was read: /Version is answered as an
  // unsupported path. SourceLine pins the body to the one listener line that holds the code.
  const std::string noRoute =
      "HTTP/1.1 500 Internal Server Error\r\n"
      "Connection: close\r\n"
      "Content-Type: text/plain\r\n"
      "Halvorin-Plugin-Error-Code: UnsupportedPluginPath not supported\r\n"
      "X-Request-Id: cfg-1\r\n"
      "\r\n" +
      SourceLine("src/listener/listener.cpp", "\"UnsupportedPluginPath\"") +
      ": UnsupportedPluginPath not supported";
  const std::string startup = SourceLine("src/main/startup.cpp", "\"ConfigInitializationFailed\"");
  // The fixed seed 1301 makes the 40 inputs the same on every run.
  std::mt19937 gen(1301);
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    // Each round gets a fresh folder, so nothing left by one round reaches the next.
    TempDir dir;
    const std::string text = i % 2 == 0 ? RandomBytes(gen, 400) : Damaged(gen, valid);
    RunOptions options;
    // The second argument names a log file inside the folder; the log lines checked below are read
    // from standard error.
    options.args = {dir.Write("version_agent_plugin_cfg.json", text),
                    dir.path() + "/ferncastle.log"};
    options.input = "GET /Version HTTP/1.1\r\nX-Request-Id: cfg-1\r\n\r\n";
    options.workDir = dir.path();
    const RunResult run = RunPlugin(options);
    EXPECT_TRUE(run.exited);
    // Exit status 0 is expected even when the configuration fails.
    EXPECT_EQ(run.exitStatus, 0);
    if (run.out.empty()) {
      // The run ends before the request is read, with the coded error logged.
      EXPECT_EQ(run.inputLeft, options.input.size());
      // ParseLog joins the source-location line to the error before it, so the two-line message is
      // one entry.
      const std::vector<LogLine> log = ParseLog(run.err);
      ASSERT_EQ(log.size(), 1U) << run.err;
      EXPECT_EQ(log[0].transaction, "main");
      EXPECT_EQ(log[0].message, "ErrProcessRequest Unable to process Request ErrConfigReading\n" +
                                    startup + ": ConfigInitializationFailed");
    } else {
      EXPECT_EQ(run.out, noRoute);  // the damage left a readable configuration
    }
  }
}

// A FIFO with no writer can block an open or read, /dev/zero never ends, and a 17 MiB file is
// expected to be rejected. Each must end the run with the same startup error and no response.
TEST(FileFaultTest, AConfigurationThatIsNoRegularFileOrTooLargeEndsTheRunAsAnUnreadableOne) {
  const std::string startup = SourceLine("src/main/startup.cpp", "\"ConfigInitializationFailed\"");
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
  };
  const Case kCases[] = {
      {"FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }},
      {"link to /dev/zero",
       [](const std::string& path) { std::filesystem::create_symlink("/dev/zero", path); }},
      {"sparse 17 MiB",
       [](const std::string& path) {
         // The file starts as "{}" and is then extended.
         testkit::WriteFixture(path, "{}");
         // 17 << 20 is 17,825,792 bytes. truncate fills the added length with zero bytes as a
         // hole, so it takes almost no disk space.
         ASSERT_EQ(::truncate(path.c_str(), 17 << 20), 0);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string config = dir.Path("version_agent_plugin_cfg.json");
    c.make(config);
    RunOptions options;
    options.args = {config, dir.path() + "/ferncastle.log"};
    options.input = "GET /Version HTTP/1.1\r\nX-Request-Id: cfg-2\r\n\r\n";
    options.workDir = dir.path();
    // At the deadline the harness kills the process group and sets timedOut, so a blocking read
    // shows up as a failure rather than a stuck suite.
    options.timeout = std::chrono::seconds(20);  // it hung for good before
    const RunResult run = RunPlugin(options);
    EXPECT_FALSE(run.timedOut);
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.exitStatus, 0);
    // Nothing is written to standard output, because the run ends before the request is handled.
    EXPECT_EQ(run.out, "");
    const std::vector<LogLine> log = ParseLog(run.err);
    ASSERT_EQ(log.size(), 1U) << run.err;
    EXPECT_EQ(log[0].level, "ERROR");
    EXPECT_EQ(log[0].transaction, "main");
    EXPECT_EQ(log[0].message, "ErrProcessRequest Unable to process Request ErrConfigReading\n" +
                                  startup + ": ConfigInitializationFailed");
  }
}

// The platform files under a private /opt and an agent folder; the status
// file and the manifest beside the configuration.
class AgentFileFaultTest : public ::testing::Test {
 protected:
  // The private mount namespace comes from AgentRun's optDir, which bind-mounts dir/opt over /opt.
  // The dpkg-query and rpm stubs print nothing and exit 0, and Request puts dir/bin first on PATH
  // so they are found before any system copies.
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0U) << "these tests need a private mount namespace";
    dir_.Write("bin/dpkg-query", "#!/bin/sh\nexit 0\n", 0755);
    dir_.Write("bin/rpm", "#!/bin/sh\nexit 0\n", 0755);
    // MakeAgent writes the version file under opt and copies the binary to agent/ferncastle.
    agent_ = MakeAgent(dir_);
    // Only the paths are set here; the status file and manifest are created by the tests or by the
    // run.
    manifest_ = dir_.path() + "/cfg/manifest.json";
    status_ = dir_.path() + "/cfg/version_agent_plugin_status.json";
    // manifest_ is pasted into the JSON string as it stands.
    config_ = dir_.Write("cfg/version_agent_plugin_cfg.json",
                         R"({"PluginName": "version", "EnableCkSumValidation": true,)"
                         R"( "TimeIntervalToInvokePluginInMin": 60,)"
                         R"( "LocalAgentManifestLocation": ")" +
                             manifest_ + "\"}");
  }

  // AgentRun sets the program, its config and log arguments, optDir and workDir. The lowercase
  // /version path is the one that gets a report.
  RunResult Request(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    RunOptions options = AgentRun(agent_, dir_.path(), config_,
                                  "GET /version HTTP/1.1\r\nX-Request-Id: file-1\r\n\r\n");
    options.timeout = timeout;
    options.pathPrefix = dir_.path() + "/bin";
    return RunPlugin(options);
  }

  TempDir dir_;
  std::string agent_;
  std::string config_;
  std::string manifest_;
  std::string status_;
};

// Each of three rounds, seeded with 1302, fills both files with random bytes. The run must still
// answer 200, log the manifest's parse error with its path, and rewrite both files in the indented
// layout.
TEST_F(AgentFileFaultTest, StatusFilesAndManifestsOfRandomBytesAreReplaced) {
  std::mt19937 gen(1302);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    dir_.Write("cfg/version_agent_plugin_status.json", RandomBytes(gen, 400));
    dir_.Write("cfg/manifest.json", RandomBytes(gen, 400));
    const RunResult run = Request();
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_THAT(run.out, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(run.err,
                HasSubstr("ErrJSONDeserialize Error Deserializing Json, filePath: " + manifest_));
    // ReadText gives "" for a missing file, so a file that was not rewritten fails the match
    // rather than throwing.
    EXPECT_THAT(ReadText(status_),
                MatchesRegex("\\{\n"
                             "   \"LastVersionInvocation\": \"[0-9T:-]+(Z|[+-][0-9:]+)\",\n"
                             "   \"VersionMD5\": \"[0-9a-f]{32}\"\n"
                             "\\}\n"));
    EXPECT_THAT(ReadText(manifest_), MatchesRegex("\\{\n"
                                                  "   \"version\": \"1\\.0\\.689\\.0\",\n"
                                                  "   \"packages\": \\[(.|\n)*\\]\n"
                                                  "\\}\n"));
  }
}

TEST_F(AgentFileFaultTest,
       StatusFilesAndManifestsThatAreNoRegularFileOrTooLargeStillGiveTheReport) {
  const std::string manifestRegex =
      "\\{\n"
      "   \"version\": \"1\\.0\\.689\\.0\",\n"
      "   \"packages\": \\[(.|\n)*\\]\n"
      "\\}\n";
  struct Case {
    const char* name;
    std::string path;
    bool fifo;      // else a sparse 17 MiB file
    bool replaced;  // the run writes a fresh file over it
  };
  // A FIFO must be left in place as a FIFO, while a sparse 17 MiB file is written over.
  const Case kCases[] = {
      {"status file is a FIFO", status_, true, false},
      {"manifest is a FIFO", manifest_, true, false},
      {"status file of 17 MiB", status_, false, true},
      {"manifest of 17 MiB", manifest_, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both files are removed so that in each case only the faulted file exists, and the other
    // starts out absent.
    std::filesystem::remove(status_);
    std::filesystem::remove(manifest_);
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(c.path.c_str(), 0644), 0);
    } else {
      // Write takes a path relative to the folder. With folder "/tmp/x",
      // "/tmp/x/cfg/manifest.json" becomes "cfg/manifest.json".
      dir_.Write(c.path.substr(dir_.path().size() + 1), "{}");
      ASSERT_EQ(::truncate(c.path.c_str(), 17 << 20), 0);
    }
    // 20 s is enough for a report, and it turns a read that blocks on the FIFO into timedOut.
    const RunResult run = Request(std::chrono::seconds(20));
    EXPECT_FALSE(run.timedOut);
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_THAT(run.out, StartsWith("HTTP/1.1 200 OK\r\n"));
    // The report still carries the product version from the version file under opt.
    EXPECT_THAT(run.out, HasSubstr("\"productVersion\": \"1.0.689\""));
    struct stat st {};
    // The faulted path must still exist after the run in every case.
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
    EXPECT_EQ(S_ISFIFO(st.st_mode) != 0, c.fifo) << "a FIFO is left alone";
    // Only the cases marked replaced check content; the FIFO cases check the file type alone.
    if (c.path == manifest_ && c.replaced) {
      EXPECT_THAT(ReadText(manifest_), MatchesRegex(manifestRegex));
    }
    if (c.path == status_ && c.replaced) {
      EXPECT_THAT(ReadText(status_), HasSubstr("\"VersionMD5\""));
    }
  }
}

}  // namespace
}  // namespace ferncastle::e2e
