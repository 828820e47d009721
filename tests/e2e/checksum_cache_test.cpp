// The checksum cache and concurrent runs end to end: the plugin copied into
// an agent folder, the platform files under a private /opt.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "tests/e2e/harness.h"

namespace ferncastle::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const char* const kRequest =
    "GET /version HTTP/1.1\r\nHost: localhost\r\nX-Request-Id: c-1\r\n\r\n";

class ChecksumCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0U) << "these tests need a private mount namespace";
    agent_ = MakeToolAgent(dir_);
  }

  // The configuration at `path` (below the test folder), with extra members.
  std::string Config(const std::string& path, const std::string& extra) {
    return dir_.Write(path, R"({"PluginName": "version", "PluginType": "agent", )"
                            R"("Logging": {"LogLevel": "DEBUG"}, "Timeout": 10, )" +
                                extra + "}");
  }

  RunResult Request(const std::string& config) {
    RunOptions options = AgentRun(agent_, dir_.path(), config, kRequest);
    options.pathPrefix = dir_.path() + "/bin";
    return RunPlugin(options);
  }

  // The message of the one cache line of a run's log.
  static std::string CacheLine(const RunResult& run) {
    std::string found;
    int lines = 0;
    for (const LogLine& line : ParseLog(run.err)) {
      if (line.message.rfind("Checksum cache ", 0) == 0) {
        found = line.level + " " + line.message;
        ++lines;
      }
    }
    EXPECT_EQ(lines, 1) << run.err;
    return found;
  }

  TempDir dir_;
  std::string agent_;
};

// With de-duplication off the cache still appears beside the configuration,
// mode 0600; an unchanged folder is then answered from it.
TEST_F(ChecksumCacheTest, WrittenBesideTheConfigurationAndUsedByLaterRuns) {
  struct statfs fs {};
  ASSERT_EQ(::statfs(dir_.path().c_str(), &fs), 0);
  const std::string config =
      Config("cfg/version_agent_plugin_cfg.json", R"("EnableCkSumValidation": false)");
  const std::string cache = dir_.path() + "/cfg/version_agent_plugin_checksums";

  const RunResult first = Request(config);
  EXPECT_THAT(first.out, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(CacheLine(first), "DEBUG Checksum cache absent : 0 digests reused, 3 files read");
  struct stat info {};
  ASSERT_EQ(::lstat(cache.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600U);

  // Files changed within two seconds of their reading are read again: wait
  // those out, once, so the next run's records may stand.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const RunResult second = Request(config);
  EXPECT_EQ(ResponseBody(second.out).substr(ResponseBody(second.out).find("\"components\"")),
            ResponseBody(first.out).substr(ResponseBody(first.out).find("\"components\"")));
  const RunResult third = Request(config);
  if (fs.f_type != 0xEF53 && fs.f_type != 0x58465342 && fs.f_type != 0x9123683E &&
      fs.f_type != 0x01021994) {
    GTEST_SKIP() << "the test folder's file system does not keep change times";
  }
  EXPECT_EQ(CacheLine(third), "DEBUG Checksum cache trusted : 3 digests reused, 0 files read");
  EXPECT_EQ(ResponseBody(third.out).substr(ResponseBody(third.out).find("\"components\"")),
            ResponseBody(first.out).substr(ResponseBody(first.out).find("\"components\"")));
}

TEST_F(ChecksumCacheTest, TurnedOffNoCacheFileAppears) {
  const std::string config =
      Config("cfg/version_agent_plugin_cfg.json",
             R"("EnableCkSumValidation": false, "EnableChecksumCache": false)");
  const RunResult run = Request(config);
  EXPECT_THAT(run.out, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(CacheLine(run), "DEBUG Checksum cache off : 0 digests reused, 3 files read");
  struct stat info {};
  EXPECT_NE(::lstat((dir_.path() + "/cfg/version_agent_plugin_checksums").c_str(), &info), 0);
}

// The sample layout keeps the configuration, the status file, the cache and
// the manifest inside the walked folder. Two plugins at once, again and
// again: the other run's temporary files come and go while a run lists the
// folder, and never fail it; the status file stays listed, the plugin's own
// temporary files and the cache never are.
TEST_F(ChecksumCacheTest, TwoPluginsAtOnceOnTheSampleLayout) {
  const std::string config =
      Config("agent/version_agent_plugin_cfg.json",
             R"("EnableCkSumValidation": true, "TimeIntervalToInvokePluginInMin": 0, )"
             R"("LocalAgentManifestLocation": ")" +
                 agent_ + R"(/manifest.json")");
  // The first run makes the status file, the manifest and the cache.
  ASSERT_THAT(Request(config).out, StartsWith("HTTP/1.1 200 OK\r\n"));
  constexpr int kRuns = 25;
  std::vector<RunResult> results[2];
  std::thread other([&] {
    for (int i = 0; i < kRuns; ++i) {
      results[1].push_back(Request(config));
    }
  });
  for (int i = 0; i < kRuns; ++i) {
    results[0].push_back(Request(config));
  }
  other.join();
  for (const auto& runs : results) {
    for (const RunResult& run : runs) {
      ASSERT_TRUE(run.exited);
      EXPECT_THAT(run.out, StartsWith("HTTP/1.1 200 OK\r\n")) << run.out << run.err;
      EXPECT_THAT(run.err, Not(HasSubstr("PathWalkFailed")));
      const std::string body = ResponseBody(run.out);
      EXPECT_THAT(body, HasSubstr("\"path\": \"version_agent_plugin_status.json\""));
      EXPECT_THAT(body, HasSubstr("\"path\": \"manifest.json\""));
      EXPECT_THAT(body, Not(HasSubstr("version_agent_plugin_checksums")));
      EXPECT_THAT(body, Not(HasSubstr(".tmp-")));
    }
  }
}

}  // namespace
}  // namespace ferncastle::e2e
