/*
 * These tests drive the real collector and its default sources. Only the package-tool hook or a
 * script hook is replaced through ScopedOverride, so the base64 decoding and the bash runs are
 * real. Fixture runs each collection on a thread of its own and waits on the wait group;
 * LookupsEnded then waits until every detached lookup has released its shared reference to the
 * collector. The table-driven tests compare whole components as text and compare the logged lines.
 * Further tests cover a failed inventory, appending to an existing record, timeouts, the rules of
 * LookupRecord and WaitGroup, the script hooks and the factory.
 */
#include "src/vendorpackage/vendorpackage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "common/io/file.h"
#include "common/runtime/logger/logger.h"
#include "src/vendorpackage/test_helpers.h"
#include "tests/support/fake_log.h"
#include "tests/support/mock_config_service.h"

namespace ferncastle::vendorpackage {
namespace {

using ::testing::ElementsAre;
using testing::EncodeBase64;
using ::testing::NiceMock;
using ::testing::Return;
using testing::ScopedOverride;
using testing::TempDir;
using testing::WaitUntil;

// Every field of a component, for whole comparisons.
std::string Describe(const Component& c) {
  // Every field is printed, LastModifiedOn included, so a difference in any field fails the
  // comparison.
  return fmt::format("name={} version={} vendor={} status={} modified={}", c.Name, c.Version,
                     c.IsVendorComponent, c.Status, c.LastModifiedOn.FormatRFC3339Nano());
}

std::vector<std::string> Describe(const std::vector<Component>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) {
    out.push_back(Describe(c));
  }
  return out;
}

std::string Vendor(const std::string& name, const std::string& version,
                   const std::string& status = "") {
  // This is the expected text of a vendor component whose LastModifiedOn prints as the zero time;
  // the version and the status default to empty.
  return fmt::format("name={} version={} vendor=true status={} modified=0001-01-01T00:00:00Z", name,
                     version, status);
}

conf::VendorPackage Entry(std::string name, std::string installed, conf::Registry registry,
                          std::string script) {
  // The aggregate order is name, installed software, registry, script.
  return conf::VendorPackage{std::move(name), std::move(installed), std::move(registry),
                             std::move(script)};
}

// The inventory the fake package tool gives.
const std::string kInventory =
    "'bash\t5.1-6\tGuillem Jover\t6400\n''coreutils\t8.32-4.1\tMichael "
    "Stone\t17000\n''bash\t9.9\tdup\t1\n'";

// A collector over the default sources, the given configuration and a fake log.
struct Fixture {
  std::shared_ptr<testkit::FakeLog> log = std::make_shared<testkit::FakeLog>();
  std::shared_ptr<NiceMock<testkit::MockConfigService>> config =
      std::make_shared<NiceMock<testkit::MockConfigService>>();
  std::shared_ptr<vendorPackage> collector;

  Fixture(std::vector<conf::VendorPackage> packages, int64_t timeout) {
    conf::Config cfg;
    cfg.VendorPackages = std::move(packages);
    cfg.Timeout = timeout;
    // Get returns the same configuration on every call, so the timeout that is read again for each
    // entry never changes.
    ON_CALL(*config, Get()).WillByDefault(Return(cfg));
    collector =
        std::make_shared<vendorPackage>(std::make_shared<vendorPackageInfo>(log), log, config);
  }

  // Runs the collection as the version handler does: a task of its own, then waits.
  AgentVersion Collect() {
    WaitGroup wg;
    AgentVersion record;
    wg.Add(1);
    // The lambda captures by reference, which is fine because Wait blocks until the collector
    // calls Done, and that call comes after record has been filled.
    std::thread([&] { collector->GetVersionForAllVendorPackages(wg, record, "tx-1"); }).detach();
    wg.Wait();
    return record;
  }

  // Waits until no lookup task holds the collector any more.
  bool LookupsEnded() const {
    // A count of 1 means only the fixture holds the collector; each lookup thread holds a copy
    // until its lambda ends.
    return WaitUntil([this] { return collector.use_count() == 1; });
  }
};

// Serves the inventory from memory and counts the tool runs.
class FakeTools {
 public:
  // guard_ is constructed before the body runs, so it captures the hook before the body replaces
  // it.
  FakeTools() : guard_(getCommandReader) {
    // Only dpkg-query gets the inventory; any other tool gets empty text. The name of each tool
    // run is recorded, so the test can check which tools were run.
    getCommandReader = [this](const std::string& name, const std::vector<std::string>& /*args*/) {
      runs_.push_back(name);
      return errors::Result<std::unique_ptr<io::ReadCloser>>{
          std::make_unique<io::StringReader>(name == "dpkg-query" ? kInventory : ""), nullptr};
    };
  }
  [[nodiscard]] const std::vector<std::string>& runs() const { return runs_; }

 private:
  ScopedOverride<decltype(getCommandReader)> guard_;
  std::vector<std::string> runs_;
};

TEST(CollectorTest, Cases) {
  TempDir dir;
  // The marker file shows whether the registry case's script ever ran; it is checked once, after
  // every case.
  const std::string marker = dir.path() + "/script-ran";
  const conf::Registry registry{"HKLM\\Software\\Vendor", "Version"};
  struct Case {
    const char* name;
    std::vector<conf::VendorPackage> packages;
    std::vector<std::string> want;
    std::vector<std::string> logs;
  };
  // Cases to note: a script's output keeps its line end, and a script that prints and then fails
  // still counts as found. When both sources fail, the script's text wins. Two entries with the
  // same name give two components, in configuration order.
  const Case cases[] = {
      {"no vendor packages", {}, {}, {}},
      {"installed software found: the first entry, under the configured name",
       {Entry("Shell", "bash", {}, "")},
       {Vendor("Shell", "5.1-6")},
       {}},
      {"installed software not found",
       {Entry("Editor", "vim", {}, "")},
       {Vendor("Editor", "",
               "Failed to fetch version for Vendor Package : Editor  from InstalledSoftware")},
       {}},
      {"installed software matched with its letter case",
       {Entry("Shell", "Bash", {}, "")},
       {Vendor("Shell", "",
               "Failed to fetch version for Vendor Package : Shell  from InstalledSoftware")},
       {}},
      {"installed software without a name is not looked up",
       {Entry("", "bash", {}, "")},
       {Vendor("", "", "Failed to fetch version for Vendor Package - invalid request")},
       {}},
      {"registry entry: not supported, its script not run",
       {Entry("Reg", "", registry, EncodeBase64("touch '" + marker + "'; echo 9.9"))},
       {"name=Reg version= vendor=true status=get vendor package version by registy is not "
        "supported modified=0001-01-01T00:00:00Z"},
       {"ERROR ErrFailedToQueryVendorPackage get vendor package version by registy is not "
        "supported, package: Reg"}},
      {"registry key without a path: the script runs",
       {Entry("Half", "", {"key", ""}, EncodeBase64("echo 2.0"))},
       {Vendor("Half", "2.0\n")},
       {}},
      {"script echo 1.2.3",
       {Entry("Tool", "", {}, EncodeBase64("echo 1.2.3"))},
       {Vendor("Tool", "1.2.3\n")},
       {}},
      {"script with no output",
       {Entry("Silent", "", {}, EncodeBase64("true"))},
       {Vendor("Silent", "",
               "Failed to fetch version for Vendor Package : Silent from Script, Err failed to "
               "read script; err ErrVersionNotFound")},
       {}},
      {"script printing only on stderr",
       {Entry("Loud", "", {}, EncodeBase64("echo boom >&2"))},
       {Vendor("Loud", "",
               "Failed to fetch version for Vendor Package : Loud from Script, Err failed to "
               "execute script; err boom\n")},
       {}},
      {"script that prints and fails",
       {Entry("Odd", "", {}, EncodeBase64("echo 3; exit 1"))},
       {Vendor("Odd", "3\n")},
       {}},
      {"invalid base64",
       {Entry("Bad", "", {}, "ZWNo@")},
       {Vendor("Bad", "",
               "Failed to fetch version for Vendor Package : Bad from Script, Err failed to "
               "decode;err illegal base64 data at input byte 4")},
       {}},
      {"only a name",
       {Entry("Bare", "", {}, "")},
       {Vendor("Bare", "", "Failed to fetch version for Vendor Package - invalid request")},
       {}},
      {"installed software missing, the script answers",
       {Entry("Both", "vim", {}, EncodeBase64("echo 4.0"))},
       {Vendor("Both", "4.0\n")},
       {}},
      {"installed software missing, the script fails: its text wins",
       {Entry("Both", "vim", {}, EncodeBase64("exit 3"))},
       {Vendor("Both", "",
               "Failed to fetch version for Vendor Package : Both from Script, Err failed to "
               "execute script; err exit status 3")},
       {}},
      {"two entries with one name, in order",
       {Entry("Twice", "coreutils", {}, ""), Entry("Twice", "", {}, EncodeBase64("echo 7"))},
       {Vendor("Twice", "8.32-4.1"), Vendor("Twice", "7\n")},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FakeTools tools;
    // Each case gets a fresh fake tool and collector, with a 20-second limit that none of these
    // lookups reaches.
    Fixture f(c.packages, 20);
    const AgentVersion record = f.Collect();
    EXPECT_EQ(Describe(record.Components), c.want);
    EXPECT_EQ(f.log->Messages(), c.logs);
    // The inventory is taken once, whether or not anything is configured.
    EXPECT_THAT(tools.runs(), ElementsAre("dpkg-query"));
    // This waits for the lookup threads to let go before the next case replaces the hook they were
    // using.
    ASSERT_TRUE(f.LookupsEnded());
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(CollectorTest, AFailedInventoryIsLoggedAndOnlyDisablesThatSource) {
  ScopedOverride guard(getCommandReader);
  getCommandReader = [](const std::string& name, const std::vector<std::string>& /*args*/) {
    return errors::Result<std::unique_ptr<io::ReadCloser>>{std::make_unique<io::StringReader>(""),
                                                           errors::New(name + ": cannot run")};
  };
  // With no inventory, Shell has no usable source and gets the "invalid request" status, while
  // Tool's script still answers. The logged error names rpm, the last tool that failed.
  Fixture f({Entry("Shell", "bash", {}, ""), Entry("Tool", "", {}, EncodeBase64("echo 1"))}, 20);
  const AgentVersion record = f.Collect();
  EXPECT_EQ(Describe(record.Components),
            (std::vector<std::string>{
                Vendor("Shell", "", "Failed to fetch version for Vendor Package - invalid request"),
                Vendor("Tool", "1\n")}));
  EXPECT_THAT(f.log->Messages(),
              ElementsAre("ERROR ErrFailedToQueryVendorPackage Failed to fetch version for Vendor "
                          "Package from installed softwares rpm: cannot run"));
  ASSERT_TRUE(f.LookupsEnded());
}

TEST(CollectorTest, AppendsAfterWhatTheRecordHolds) {
  const FakeTools tools;
  Fixture f({Entry("Shell", "bash", {}, "")}, 20);
  WaitGroup wg;
  AgentVersion record;
  // The record already holds a component, which must stay first.
  record.Components.push_back(Component{});
  record.Components.back().Name = "own";
  wg.Add(1);
  // This runs on the test thread itself, so Done has already been called and the Wait below
  // returns at once.
  f.collector->GetVersionForAllVendorPackages(wg, record, "tx");
  wg.Wait();
  ASSERT_EQ(record.Components.size(), 2U);
  EXPECT_EQ(record.Components[0].Name, "own");
  EXPECT_EQ(Describe(record.Components[1]), Vendor("Shell", "5.1-6"));
  ASSERT_TRUE(f.LookupsEnded());
}

TEST(CollectorTest, ASleepingScriptTimesOutAndTheNextEntryIsProcessed) {
  const FakeTools tools;
  TempDir dir;
  const std::string pidFile = dir.path() + "/pid";
  // The script's shell is its process group leader; the test ends it below.
  Fixture f({Entry("Sleeper", "", {}, EncodeBase64("echo $$ > '" + pidFile + "'; sleep 60")),
             Entry("Next", "", {}, EncodeBase64("echo 2.0"))},
            1);
  const auto start = std::chrono::steady_clock::now();
  const AgentVersion record = f.Collect();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(Describe(record.Components), (std::vector<std::string>{Vendor("Next", "2.0\n")}));
  EXPECT_THAT(f.log->Messages(),
              ElementsAre("ERROR ErrFailedToQueryVendorPackage Failed to fetch version for Vendor "
                          "Package Sleeper due to timeout "));

  // End the abandoned script; its lookup then finishes and adds nothing.
  std::string pid;
  ASSERT_TRUE(WaitUntil([&] {
    pid = io::ReadFile(pidFile).value;
    // The test waits for the line end, so stoi reads a complete process id.
    return !pid.empty() && pid.back() == '\n';
  }));
  // A negative pid sends the signal to the whole process group, ending both the shell and its
  // sleep.
  ASSERT_EQ(::kill(-std::stoi(pid), SIGKILL), 0);
  ASSERT_TRUE(f.LookupsEnded());
  // The lookup has now returned, but it was abandoned and the buffer was closed, so the record and
  // the log are unchanged.
  EXPECT_EQ(Describe(record.Components), (std::vector<std::string>{Vendor("Next", "2.0\n")}));
  EXPECT_EQ(f.log->Messages().size(), 1U);
}

// A lookup that has not signalled when a limit of 0 or less expires counts as timed out.
TEST(CollectorTest, ZeroOrNegativeTimeoutExpiresAtOnce) {
  // Both values clamp to 0 seconds, so the collector gives up at once.
  for (const int64_t timeout : {0, -5}) {
    SCOPED_TRACE(timeout);
    const FakeTools tools;
    ScopedOverride guard(runVersionScript);
    struct Gate {
      std::mutex mutex;
      std::condition_variable opened;
      bool open = false;
      std::atomic<int> entered{0};
    };
    auto gate = std::make_shared<Gate>();
    // The hook blocks until the gate opens, so the lookup cannot finish before the limit expires.
    runVersionScript = [gate](const std::string& /*i*/, const std::string& /*f*/,
                              const std::string& /*s*/) {
      ++gate->entered;
      std::unique_lock<std::mutex> lock(gate->mutex);
      gate->opened.wait(lock, [&] { return gate->open; });
      return errors::Result<std::string>{"late", nullptr};
    };
    Fixture f({Entry("Blocked", "", {}, "c2NyaXB0")}, timeout);
    const AgentVersion record = f.Collect();
    EXPECT_TRUE(record.Components.empty());
    EXPECT_THAT(f.log->Messages(),
                ElementsAre("ERROR ErrFailedToQueryVendorPackage Failed to fetch version for "
                            "Vendor Package Blocked due to timeout "));
    // Release the abandoned lookup: it finishes after the collection and adds nothing.
    {
      // The flag is set under the mutex so the waiting hook cannot miss the notify that follows.
      const std::lock_guard<std::mutex> lock(gate->mutex);
      gate->open = true;
    }
    gate->opened.notify_all();
    // Once released, the hook returns "late", but Append refuses it because the lookup was
    // abandoned and the buffer is closed.
    ASSERT_TRUE(f.LookupsEnded());
    EXPECT_TRUE(record.Components.empty());
  }
}

TEST(LookupRecordTest, AbandonedOrClosedLookupsAddNothing) {
  auto buffer = std::make_shared<componentBuffer>();
  LookupRecord first(buffer);
  LookupRecord abandoned(buffer);
  LookupRecord late(buffer);
  Component c;
  c.Name = "a";
  // This succeeds and marks the record as appended, so the Abandon that follows fails.
  EXPECT_TRUE(first.Append(c));
  // A lookup that has added its component is finished, not abandoned.
  EXPECT_FALSE(first.Abandon());
  EXPECT_TRUE(abandoned.Abandon());
  EXPECT_FALSE(abandoned.Append(c));
  const auto components = buffer->Close();
  ASSERT_EQ(components.size(), 1U);
  // Once the buffer is closed, even a record that was never abandoned is refused, and a second
  // Close returns nothing.
  EXPECT_FALSE(late.Append(c));
  EXPECT_TRUE(buffer->Close().empty());
}

TEST(WaitGroupTest, WaitReturnsOnceEveryUnitIsDone) {
  WaitGroup wg;
  // With a count of zero, Wait does not block.
  wg.Wait();  // nothing added: returns at once
  wg.Add(2);
  std::atomic<int> finished{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) {
    workers.emplace_back([&] {
      ++finished;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(finished.load(), 2);
  for (auto& w : workers) {
    w.join();
  }
}

TEST(ScriptTest, ScriptHooks) {
  struct Case {
    const char* name;
    std::string encoded;
    std::string version;
    std::string err;
  };
  const Case cases[] = {
      {"version with its line end", EncodeBase64("echo 1.2.3"), "1.2.3\n", ""},
      {"no trailing line end", EncodeBase64("printf 5"), "5", ""},
      {"script of several lines", EncodeBase64("v=6\necho \"$v\""), "6\n", ""},
      {"empty output", EncodeBase64("exit 0"), "", "failed to read script; err ErrVersionNotFound"},
      {"not base64", "!!", "", "failed to decode;err illegal base64 data at input byte 0"},
      {"stderr only", EncodeBase64("echo boom >&2"), "", "failed to execute script; err boom\n"},
      {"NUL byte in the script", EncodeBase64(std::string("echo 1\0", 7)), "",
       "failed to execute script; err exec: \"bash\": argument 2 holds a NUL byte, which a "
       "program cannot receive"},
  };
  auto log = std::make_shared<testkit::FakeLog>();
  // The source is called directly, with no collector and no trust check.
  vendorPackageInfo info(log);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [version, err] = info.GetVersionFromScript("name", c.encoded, "tx");
    EXPECT_EQ(version, c.version);
    // errors::Text turns the error into its message; an error-free result maps to empty text.
    EXPECT_EQ(err == nullptr ? "" : errors::Text(err), c.err);
  }
  // No case logs anything: every failure comes back only as the returned error.
  EXPECT_TRUE(log->Messages().empty());
}

TEST(ScriptTest, ExecuteScriptRunsTheInterpreterWithFlagAndScript) {
  ScopedOverride guard(getEnv);
  class RecordingEnv final : public env::Env {
   public:
    std::vector<std::string> call;
    errors::Result<std::string> ExecuteBash(const std::string& /*c*/) override { return {}; }
    errors::Result<std::unique_ptr<io::ReadCloser>> GetCommandReader(
        const std::string& name, const std::vector<std::string>& args) override {
      call = {name};
      call.insert(call.end(), args.begin(), args.end());
      // The fake returns "8.1\r\n" and the version keeps it unchanged, so runVersionScript does no
      // trimming.
      return {std::make_unique<io::StringReader>("8.1\r\n"), nullptr};
    }
    errors::Result<std::unique_ptr<io::ReadCloser>> GetDirectoryFileCount(
        const std::string& /*p*/, const std::vector<std::vector<std::string>>& /*l*/) override {
      return {};
    }
    errors::Result<std::string> GetExeDir() override { return {}; }
    errors::Result<std::unique_ptr<io::ReadCloser>> GetFileReader(
        const std::string& /*p*/) override {
      return {};
    }
    errors::Result<std::unique_ptr<io::ReadCloser>> GetCommandReaderWithDeadline(
        std::chrono::nanoseconds /*d*/, const std::string& /*n*/,
        const std::vector<std::string>& /*a*/) override {
      return {};
    }
  };
  auto fake = std::make_shared<RecordingEnv>();
  getEnv = [fake] { return fake; };
  auto [version, err] = runVersionScript("bash", "-c", EncodeBase64("echo 8.1"));
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(version, "8.1\r\n");
  // The script reaches the interpreter already decoded, as a single argument after the flag.
  EXPECT_THAT(fake->call, ElementsAre("bash", "-c", "echo 8.1"));
}

TEST(CollectorTest, NewVendorPackageUsesTheDefaultSourcesAndTheGivenConfiguration) {
  logger::Config quiet;
  quiet.Destination = logger::kDISCARD;
  (void)logger::Create(quiet);  // the process logger, writing nowhere
  const FakeTools tools;
  auto config = std::make_shared<NiceMock<testkit::MockConfigService>>();
  conf::Config cfg;
  cfg.VendorPackages = {Entry("Shell", "bash", {}, "")};
  EXPECT_CALL(*config, Get()).WillRepeatedly(Return(cfg));
  const auto collector = NewVendorPackage(config);
  // The factory must build the concrete collector, whose lookups keep it alive through
  // shared_from_this.
  ASSERT_NE(dynamic_cast<vendorPackage*>(collector.get()), nullptr);
  WaitGroup wg;
  AgentVersion record;
  wg.Add(1);
  collector->GetVersionForAllVendorPackages(wg, record, "tx");
  wg.Wait();
  EXPECT_EQ(Describe(record.Components), (std::vector<std::string>{Vendor("Shell", "5.1-6")}));
  ASSERT_TRUE(WaitUntil([&] { return collector.use_count() == 1; }));
}

// Against the machine's own package database, through the whole collector.
TEST(CollectorTest, RealDpkgQueryVersionOfAnInstalledPackage) {
  // The format prints only the version, with no line end, which matches what the inventory source
  // reports.
  const auto probe = process::Run({"dpkg-query", {"-W", "-f=${Version}", "coreutils"}});
  if (!probe.Success() || probe.out.empty()) {
    GTEST_SKIP() << "no dpkg-query with coreutils installed here";
  }
  Fixture f({Entry("Core utilities", "coreutils", {}, "")}, 20);
  const AgentVersion record = f.Collect();
  // The expected version is the probe's own output, so the test does not depend on which version
  // is installed.
  EXPECT_EQ(Describe(record.Components),
            (std::vector<std::string>{Vendor("Core utilities", probe.out)}));
  EXPECT_TRUE(f.log->Messages().empty());
  ASSERT_TRUE(f.LookupsEnded());
}

}  // namespace
}  // namespace ferncastle::vendorpackage
