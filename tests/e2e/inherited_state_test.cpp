// The process state a broker hands over (closed standard descriptors, a
// loose umask, ignored and blocked signals, resource limits) and the ways a
// broker ends a run (SIGTERM, SIGHUP, SIGINT, SIGKILL).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>

#include "tests/e2e/harness.h"

namespace ferncastle::e2e {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

const char* const kRequest = "GET /version HTTP/1.1\r\nX-Request-Id: inherit-1\r\n\r\n";

// Every live process whose command line starts with `prefix`, as "pid: command line".
std::vector<std::string> ProcessesStartingWith(const std::string& prefix) {
  return LiveProcesses([&](const std::string& cmdline) { return cmdline.rfind(prefix, 0) == 0; });
}

// The agent folder, the platform files under a private /opt, fake package
// tools first on PATH and a configuration whose manifest lives in the test
// folder. Whatever a failed run left running ends with it.
class Home {
 public:
  Home() {
    agent_ = MakeAgent(dir_);
    bin_ = dir_.MakeDir("bin");
    std::filesystem::create_symlink("/bin/sleep", bin_ + "/sleeper");
    sleeper_ = bin_ + "/sleeper";
    dir_.Write("bin/dpkg-query", "#!/bin/sh\nprintf \"'bash\\t5.1-6\\tM\\t6400\\n'\"\n", 0755);
    dir_.Write("bin/rpm", "#!/bin/sh\nexit 1\n", 0755);
    Config("", 1);
  }
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;
  ~Home() {
    for (const std::string& prefix : {sleeper_, agent_}) {
      for (const auto& p : ProcessesStartingWith(prefix)) {
        ::kill(std::stoi(p), SIGKILL);
      }
    }
  }

  void Probe(const std::string& name, const std::string& body) {
    dir_.Write("agent/bin/" + name, "#!/bin/sh\n" + body, 0755);
  }
  void Config(const std::string& vendorPackages, int timeout) {
    config_ = dir_.Write("cfg/version_agent_plugin_cfg.json",
                         R"({"PluginName": "version", "PluginType": "agent", "Timeout": )" +
                             std::to_string(timeout) + R"(, "LocalAgentManifestLocation": ")" +
                             Manifest() + R"(", "vendorPackages": [)" + vendorPackages + "]}");
  }
  [[nodiscard]] std::string Manifest() const { return dir_.path() + "/manifest.json"; }

  [[nodiscard]] RunOptions Options() const {
    RunOptions options = AgentRun(agent_, dir_.path(), config_, kRequest);
    options.pathPrefix = bin_;
    options.timeout = seconds(150);
    return options;
  }

  // The processes started by `prefix` still running once the killed ones
  // are gone (a generous wait, not a measurement).
  static std::vector<std::string> Left(const std::string& prefix) {
    std::vector<std::string> left = ProcessesStartingWith(prefix);
    for (int i = 0; i < 300 && !left.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      left = ProcessesStartingWith(prefix);
    }
    return left;
  }

  TempDir dir_;
  std::string bin_;
  std::string sleeper_;
  std::string agent_;
  std::string config_;
};

// The hexadecimal mask of a "Sig...:" line of a /proc status text.
uint64_t Mask(const std::string& status, const std::string& field) {
  const size_t at = status.find(field + ":\t");
  if (at == std::string::npos) {
    return ~uint64_t{0};
  }
  return std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16);
}

uint64_t Bit(int sig) { return uint64_t{1} << (sig - 1); }

class InheritedStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0U) << "these tests need a private mount namespace";
  }
};

TEST_F(InheritedStateTest, ChildrenSeeNoIgnoredOrBlockedSignal) {
  Home home;
  const std::string out = home.dir_.path() + "/seen";
  // Each child keeps its own and its parent's (the plugin's) signal state.
  auto record = [&](const std::string& who) {
    // Read by a child of the shell: a shell changes its own mask while it waits.
    return "cat /proc/self/status > " + out + "." + who + "\ncat /proc/$PPID/status > " + out +
           "." + who + ".parent\n";
  };
  home.Probe("sig",
             record("probe") +
                 R"(printf '{"name":"sig","file_version":"1.2.3.4","product_version":"1.2.3"}')");
  // The script runs beside the walk: it waits until the probe has run, since
  // the thread starting a child blocks every signal for that moment, and the
  // plugin's status shows the main thread's mask.
  const std::string afterProbe = "i=0; while [ ! -s " + out +
                                 ".probe.parent ] && [ $i -lt 500 ]; " +
                                 "do sleep 0.01; i=$((i+1)); done\n";
  home.Config(R"({"name": "sigs", "script": ")" +
                  Base64(afterProbe + record("script") + "echo 4.5.6\n") + "\"}",
              60);
  RunOptions options = home.Options();
  // Ignored SIGCHLD: the kernel would reap every child before it is waited for.
  options.ignoreSignals = {SIGCHLD, SIGUSR1, SIGALRM};
  options.blockSignals = {SIGCHLD, SIGUSR2, SIGALRM};
  const RunResult run = RunPlugin(options);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_THAT(run.out, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(run.out, HasSubstr("\"name\": \"sig\",\n         \"version\": \"1.2.3\""));
  EXPECT_THAT(run.out, HasSubstr("\"name\": \"sigs\",\n         \"version\": \"4.5.6\\n\""));
  for (const std::string who : {"probe", "script"}) {
    SCOPED_TRACE(who);
    const std::string own = ReadText(out + "." + who);
    const std::string parent = ReadText(out + "." + who + ".parent");
    EXPECT_EQ(Mask(own, "SigIgn"), 0U);
    EXPECT_EQ(Mask(own, "SigBlk"), 0U);
    // The plugin kept what it was given, but for SIGCHLD.
    EXPECT_EQ(Mask(parent, "SigIgn") & (Bit(SIGUSR1) | Bit(SIGALRM) | Bit(SIGCHLD)),
              Bit(SIGUSR1) | Bit(SIGALRM));
    EXPECT_EQ(Mask(parent, "SigBlk") & (Bit(SIGUSR2) | Bit(SIGALRM) | Bit(SIGCHLD)),
              Bit(SIGUSR2) | Bit(SIGALRM));
  }
}

TEST_F(InheritedStateTest, ClosedStandardDescriptorsGetDevNull) {
  struct Case {
    const char* name;
    std::vector<int> closed;
  };
  const Case kCases[] = {
      {"output", {1}},
      {"error", {2}},
      {"output and error", {1, 2}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Home home;
    const std::string seen = home.dir_.path() + "/seen";
    home.Probe("fds", "for n in 0 1 2; do readlink /proc/$PPID/fd/$n; done > " + seen + "\n");
    RunOptions options = home.Options();
    options.closeDescriptors = c.closed;
    const RunResult run = RunPlugin(options);
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    const std::string text = ReadText(seen);
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
      const size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end == std::string::npos ? text.size() : end + 1;
    }
    ASSERT_EQ(lines.size(), 3U) << text;
    for (const int fd : c.closed) {
      EXPECT_EQ(lines[static_cast<size_t>(fd)], "/dev/null") << fd;
    }
    EXPECT_THAT(lines[0], StartsWith("pipe:"));
    // The run's response and log lines went to /dev/null, not into a file.
    EXPECT_FALSE(std::filesystem::exists(home.Manifest()) &&
                 ReadText(home.Manifest()).find("HTTP/1.1") != std::string::npos);
  }
}

TEST_F(InheritedStateTest, StandardInputClosedReadsAnEmptyRequest) {
  Home home;
  RunOptions options = home.Options();
  options.closeDescriptors = {0};
  const RunResult run = RunPlugin(options);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  // Not the configuration file, which would be opened on descriptor 0.
  EXPECT_THAT(run.out, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_THAT(run.out, HasSubstr("Halvorin-Plugin-Error-Code: ReadRequestFailed: EOF\r\n"));
}

TEST_F(InheritedStateTest, CreatedFilesAreNeverWritableByOthers) {
  struct Case {
    const char* umask;
    mode_t mode;
  };
  const Case kCases[] = {{"000", 0644}, {"002", 0644}, {"027", 0640}, {"077", 0600}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.umask);
    Home home;
    RunOptions options = home.Options();
    options.umask = c.umask;
    const RunResult run = RunPlugin(options);
    EXPECT_THAT(run.out, StartsWith("HTTP/1.1 200 OK\r\n")) << run.err;
    struct stat st {};
    ASSERT_EQ(::stat(home.Manifest().c_str(), &st), 0) << run.err;
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
}

TEST_F(InheritedStateTest, EndingSignalsTakeTheChildrenAlong) {
  // SIGTERM, SIGHUP and SIGINT run the exit sweep; after SIGKILL nothing of
  // the plugin runs, and the children end by their death signal.
  for (const int sig : {SIGTERM, SIGHUP, SIGINT, SIGKILL}) {
    SCOPED_TRACE(sig);
    Home home;
    home.Config(
        R"({"name": "slow", "script": ")" + Base64("exec " + home.sleeper_ + " 1000\n") + "\"}",
        1000);
    RunOptions options = home.Options();
    bool sent = false;
    options.whileRunning = [&](pid_t pid) {
      for (int i = 0; i < 600 && ProcessesStartingWith(home.sleeper_).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      sent = !ProcessesStartingWith(home.sleeper_).empty() && ::kill(pid, sig) == 0;
    };
    const RunResult run = RunPlugin(options);
    ASSERT_TRUE(sent) << run.err;
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.signal, sig) << run.err;
    EXPECT_THAT(Home::Left(home.sleeper_), IsEmpty());
  }
}

class ResourceLimitTest : public InheritedStateTest {};

TEST_F(ResourceLimitTest, AFileSizeLimitFailsTheWriteInsteadOfTheRun) {
  Home home;
  // A manifest larger than the 2 KiB allowed: every probe that fails is
  // listed in it with the failure text.
  for (int i = 0; i < 30; ++i) {
    home.Probe("p-" + std::to_string(i), "exit 1\n");
  }
  RunOptions options = home.Options();
  options.launcher = {"prlimit", "--fsize=2048"};
  const RunResult run = RunPlugin(options);
  EXPECT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_THAT(run.out, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(run.out, HasSubstr("\"name\": \"ferncastle\""));
  // The failed write is logged like any other, and leaves no temporary file.
  EXPECT_THAT(run.err, HasSubstr("ERROR  ErrCreateLocalManifest Error while creating the Local "
                                 "Agent Manifest, Error: ErrJSONFailedToSerialize\n"));
  EXPECT_FALSE(std::filesystem::exists(home.Manifest()));
  for (const auto& entry : std::filesystem::directory_iterator(home.dir_.path())) {
    EXPECT_EQ(entry.path().filename().string().rfind(".manifest.json.tmp-", 0), std::string::npos)
        << entry.path();
  }
}

TEST_F(ResourceLimitTest, AChildThatCannotStartForLackOfResourcesFailsTheRequest) {
  Home home;
  RunOptions options = home.Options();
  options.launcher = {"prlimit", "--nofile=5"};
  const RunResult run = RunPlugin(options);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  // Descriptors 0-2 and two more: the walk holds one for its folder, so no
  // pipe can be made. The first child that could not start is the probe of
  // the walk or the package tool of the vendor lookups, which run at the same
  // time; when the package tool holds both descriptors at that moment, the
  // walk cannot open its folder and says so.
  const std::string agent = home.agent_;
  std::string code;
  for (const std::string& candidate :
       {"ChildStartFailed: fork/exec " + agent + "/ferncastle: too many open files",
        "ChildStartFailed: fork/exec " + home.bin_ + "/dpkg-query: too many open files",
        "PathWalkFailed: PanicPreventation for Application  " + agent + ": open " + agent +
            ": too many open files"}) {
    if (run.out.find("Error-Code: RequestHandlingFailed: " + candidate + "\r\n") !=
        std::string::npos) {
      code = "RequestHandlingFailed: " + candidate;
    }
  }
  ASSERT_FALSE(code.empty()) << run.out;
  EXPECT_THAT(run.out, StartsWith("HTTP/1.1 500 Internal Server Error\r\n"));
  EXPECT_THAT(run.out, HasSubstr("\r\nHalvorin-Plugin-Error-Code: " + code + "\r\n"));
  std::vector<LogLine> errors;
  for (const auto& line : ParseLog(run.err)) {
    if (line.level == "ERROR") {
      errors.push_back(line);
    }
  }
  ASSERT_EQ(errors.size(), 1U) << run.err;
  EXPECT_EQ(errors[0].message, "ErrHandleRequest Unable to handle request; status 500 and " + code);
  // The report was not sent, and not recorded either.
  EXPECT_FALSE(std::filesystem::exists(home.Manifest()));
}

}  // namespace
}  // namespace ferncastle::e2e
