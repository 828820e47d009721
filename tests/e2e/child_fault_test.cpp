// Children that misbehave: component probes, vendor scripts and package
// tools that hang, fork grandchildren or ignore SIGTERM. The program still
// answers once, exits 0 within a generous bound, and leaves no process of
// the test running.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "tests/e2e/harness.h"

namespace ferncastle::e2e {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const char* const kRequest = "GET /version HTTP/1.1\r\nX-Request-Id: fault-1\r\n\r\n";

// Every live process whose command line names `marker`, as "pid: command line".
std::vector<std::string> ProcessesNaming(const std::string& marker) {
  return LiveProcesses(
      [&](const std::string& cmdline) { return cmdline.find(marker) != std::string::npos; });
}

// The agent folder, the platform files under a private /opt, well-behaved
// fake package tools first on PATH, and two helpers whose command lines
// carry the test's unique folder: `sleeper` (sleep under another name) and
// `linger`, which ignores SIGTERM and sleeps.
// One per run; whatever a failed run left running ends with it.
class AgentHome {
 public:
  AgentHome() {
    agent_ = MakeAgent(dir_);
    bin_ = dir_.MakeDir("bin");
    std::filesystem::create_symlink("/bin/sleep", bin_ + "/sleeper");
    sleeper_ = bin_ + "/sleeper";
    linger_ = dir_.Write("bin/linger",
                         "#!/bin/sh\ntrap '' TERM HUP INT\nexec " + sleeper_ + " 1000\n", 0755);
    Tool("dpkg-query", "printf \"'bash\\t5.1-6\\tA Maintainer\\t6400\\n'\"\n");
    Tool("rpm", "exit 1\n");
    Config("");
  }

  AgentHome(const AgentHome&) = delete;
  AgentHome& operator=(const AgentHome&) = delete;
  ~AgentHome() {
    for (const auto& p : ProcessesNaming(dir_.path())) {
      ::kill(std::stoi(p), SIGKILL);
    }
  }

  void Tool(const std::string& name, const std::string& body) {
    dir_.Write("bin/" + name, "#!/bin/sh\n" + body, 0755);
  }
  void Probe(const std::string& name, const std::string& body) {
    dir_.Write("agent/bin/" + name, "#!/bin/sh\n" + body, 0755);
  }
  void Config(const std::string& vendorPackages) {
    config_ = dir_.Write("cfg/version_agent_plugin_cfg.json",
                         R"({"PluginName": "version", "PluginType": "agent", "Timeout": 1, )"
                         R"("LocalAgentManifestLocation": ")" +
                             dir_.path() + R"(/manifest.json", "vendorPackages": [)" +
                             vendorPackages + "]}");
  }

  RunResult Request(Output output = Output::kPipe) {
    RunOptions options = AgentRun(agent_, dir_.path(), config_, kRequest);
    options.output = output;
    options.pathPrefix = bin_;
    options.timeout = seconds(150);
    return RunPlugin(options);
  }

  // The processes of this test still running once the killed ones are gone
  // (a generous wait, not a measurement).
  std::vector<std::string> Leftovers() {
    std::vector<std::string> left = ProcessesNaming(dir_.path());
    for (int i = 0; i < 100 && !left.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      left = ProcessesNaming(dir_.path());
    }
    return left;
  }

  // Hangs with SIGTERM ignored, after starting a grandchild that does the same.
  [[nodiscard]] std::string Hang() const {
    return "trap '' TERM\n" + linger_ + " &\nexec " + sleeper_ + " 1000\n";
  }

  TempDir dir_;
  std::string bin_;
  std::string sleeper_;
  std::string linger_;
  std::string agent_;
  std::string config_;
};

class ChildFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0U) << "these tests need a private mount namespace";
  }
};

TEST_F(ChildFaultTest, MisbehavingChildrenNeitherHoldTheAnswerNorOutliveIt) {
  struct Case {
    const char* name;
    std::function<void(AgentHome&)> setup;
    seconds bound;     // a generous upper bound on the whole run
    std::string body;  // a part of the report
    std::string log;   // a part of the log; empty: none expected
  };
  const Case kCases[] = {
      {"a probe that hangs, forks and ignores SIGTERM",
       [](AgentHome& t) { t.Probe("stuck", t.Hang()); }, seconds(30), "\"name\": \"ferncastle\"",
       ""},
      {"a probe that answers and leaves a grandchild holding its output",
       [](AgentHome& t) {
         t.Probe("quick", t.linger_ +
                              " &\nprintf '%s' "
                              "'{\"name\":\"quick\",\"file_version\":\"1.2.3.4\","
                              "\"product_version\":\"1.2.3\"}'\n");
       },
       seconds(30), "\"name\": \"quick\",\n         \"version\": \"1.2.3\"", ""},
      {"a vendor script that hangs, forks and ignores SIGTERM",
       [](AgentHome& t) { t.Config(R"({"name": "slow", "script": ")" + Base64(t.Hang()) + "\"}"); },
       seconds(30), "\"name\": \"ferncastle\"",
       "Failed to fetch version for Vendor Package slow due to timeout "},
      {"a vendor script that answers and leaves a grandchild holding its output",
       [](AgentHome& t) {
         t.Config(R"({"name": "quick", "script": ")" + Base64(t.linger_ + " &\necho 4.5.6\n") +
                  "\"}");
       },
       seconds(30), "\"name\": \"quick\",\n         \"version\": \"4.5.6\\n\"", ""},
      {"a package tool that answers and leaves a grandchild holding its output",
       [](AgentHome& t) {
         t.Tool("dpkg-query", t.linger_ + " &\nprintf \"'bash\\t5.1-7\\tM\\t1\\n'\"\n");
         t.Config(R"({"name": "shell", "installedSoftware": "bash"})");
       },
       seconds(30), "\"name\": \"shell\",\n         \"version\": \"5.1-7\"", ""},
      // The package tools have a deadline of their own: one minute.
      {"a package tool that hangs, forks and ignores SIGTERM",
       [](AgentHome& t) {
         t.Tool("dpkg-query", t.Hang());
         t.Tool("rpm", "printf \"'bash\\t5.2\\tdist\\t1\\n'\"\n");
         t.Config(R"({"name": "shell", "installedSoftware": "bash"})");
       },
       seconds(120), "\"name\": \"shell\",\n         \"version\": \"5.2\"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AgentHome home;
    c.setup(home);
    const auto start = std::chrono::steady_clock::now();
    const RunResult run = home.Request();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_FALSE(run.timedOut);
    EXPECT_LT(took, c.bound);
    EXPECT_THAT(run.out, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(run.out.find("HTTP/1.1 ", 1), std::string::npos) << "one response only";
    EXPECT_THAT(run.out, HasSubstr(c.body));
    if (!c.log.empty()) {
      EXPECT_THAT(run.err, HasSubstr(c.log));
    }
    EXPECT_THAT(home.Leftovers(), ::testing::IsEmpty());
  }
}

TEST_F(ChildFaultTest, AClosedStandardOutputGetsDevNullAndLeavesNothingRunning) {
  AgentHome home;
  home.Probe("stuck", home.Hang());
  home.Config(R"({"name": "slow", "script": ")" + Base64(home.Hang()) + "\"}");
  const RunResult run = home.Request(Output::kClosed);
  EXPECT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_FALSE(run.timedOut);
  // The response went to /dev/null, put on the closed descriptor at startup.
  const std::vector<LogLine> log = ParseLog(run.err);
  ASSERT_FALSE(log.empty());
  for (const auto& line : log) {
    EXPECT_THAT(line.message, ::testing::Not(HasSubstr("ErrProcessRequest")));
  }
  EXPECT_THAT(home.Leftovers(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace ferncastle::e2e
