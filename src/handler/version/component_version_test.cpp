/*
 * Exercises componentDiscovery against real files in a temporary folder: the order in which the
 * walk visits entries, the skip rules, which executables are run as version probes and how their
 * output becomes a Component, the relative paths and digests in the file list, the log lines, and
 * how failures are returned. Each test builds its tree through Fixture, whose files all start with
 * one fixed modification time. Configuration reaches the discovery only through the mock's Get(),
 * so SetConfig must run before the call it should affect. Most tests are tables looped under
 * SCOPED_TRACE.
 */
#include "src/handler/version/component_version.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_log.h"
#include "tests/support/mock_config_service.h"
#include "tests/support/temp_dir.h"

namespace ferncastle::handler::version {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;
using ::testing::NiceMock;
using ::testing::Return;

// The record every probe script prints; tests expect Component.Version to be its product_version
// "1.2.3", while the component's name and time come from the file, not from the record's name or
// lastModifiedOn fields.
constexpr const char* kRecord =
    R"({"name":"tool","file_version":"1.2.3.4","product_version":"1.2.3",)"
    R"("lastModifiedOn":"0001-01-01T00:00:00Z","build_sha":"abc",)"
    R"("compiled_on":"2024-01-02T03:04:05Z","running_since":"2024-01-02T03:04:05Z"})";
// The digest expected for a zero-byte file, as RecordsOfAListedExecutable and CalculateChecksum
// both check.
constexpr const char* kEmptySHA256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Every fixture file gets this modification time; tests add offsets such as +5 or +7 to tell which
// file's time a component carries.
constexpr int64_t kMTime = 1600000000;

// A temporary folder holding the agent folder "agent" and, beside it, files
// the fixtures write (process ids), so they are never walked.
class Fixture {
 public:
  // "agent" is the root the tests walk; "out" sits beside it, so pid files, markers and link
  // targets never show up in the results.
  Fixture() {
    top_.MakeDir("agent");
    top_.MakeDir("out");
  }

  [[nodiscard]] std::string agent() const { return top_.Path("agent"); }
  [[nodiscard]] std::string Out(const std::string& name) const { return top_.Path("out/" + name); }
  [[nodiscard]] std::string Path(const std::string& rel) const { return agent() + "/" + rel; }

  std::string Write(const std::string& rel, const std::string& content, mode_t mode = 0644) const {
    return testkit::WriteFixture(Path(rel), content, mode, kMTime);
  }
  // Prepends an interpreter line and sets mode 0755, which is what makes the walk run the file as
  // a probe.
  std::string Script(const std::string& rel, const std::string& body) const {
    return Write(rel, "#!/bin/sh\n" + body, 0755);
  }
  std::string Dir(const std::string& rel) const {
    const std::string path = Path(rel);
    std::filesystem::create_directories(path);
    return path;
  }
  // Sets both access and modification time; AT_SYMLINK_NOFOLLOW changes a link's own times, which
  // lets SymbolicLinks give the link and its target different times.
  static void Touch(const std::string& path, int64_t when) {
    const timespec times[2] = {{when, 0}, {when, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }

 private:
  testkit::TempDir top_{"discovery"};
};

// printf '%s' prints the record unchanged and without a newline; the single quotes hold because
// kRecord contains none.
std::string printRecord() { return std::string("printf '%s' '") + kRecord + "'\n"; }

timeutil::Time localTime(int64_t unixSeconds) {
  return timeutil::Time::FromUnix(unixSeconds).Local();
}

// Gone: no such process, or a zombie waiting for a reaper that is not us.
bool waitGone(pid_t pid) {
  const auto until = steady_clock::now() + seconds(10);
  while (steady_clock::now() < until) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!in || !std::getline(in, stat)) {
      return true;
    }
    const size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Yields 0 when the file is missing or holds no number, which the callers' ASSERT_GT rejects.
pid_t readPid(const std::string& path) {
  std::ifstream in(path);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// The Version text expected for an executable whose probe failed; it names the full path, not the
// relative one.
std::string missing(const std::string& path) {
  return "MissingVersionImplementation for Application : " + path;
}

class ComponentDiscoveryTest : public ::testing::Test {
 protected:
  // Starts every test with a default Config, so nothing is skipped until a test calls SetConfig;
  // NiceMock keeps other mock calls quiet.
  ComponentDiscoveryTest()
      : log(std::make_shared<testkit::FakeLog>()),
        config(std::make_shared<NiceMock<testkit::MockConfigService>>()),
        discovery(log, config, json::NewDeserializer()) {
    SetConfig({});
  }

  // Get() returns a copy of cfg on each later call, so within a table loop each case's settings
  // reach the next componentVersion.
  void SetConfig(const conf::Config& cfg) { ON_CALL(*config, Get()).WillByDefault(Return(cfg)); }

  // Folds each component into "name=version" so a whole list compares in one expectation.
  std::vector<std::string> Names(const std::vector<Component>& components) {
    std::vector<std::string> out;
    for (const auto& c : components) {
      out.push_back(c.Name + "=" + c.Version);
    }
    return out;
  }
  std::vector<std::string> Paths(const std::vector<File>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) {
      out.push_back(f.Path);
    }
    return out;
  }

  // Members are built in declaration order, so log and config exist before discovery receives
  // them.
  Fixture fx;
  std::shared_ptr<testkit::FakeLog> log;
  std::shared_ptr<NiceMock<testkit::MockConfigService>> config;
  componentDiscovery discovery;
};

// The `all` list pins the walk order: entries sorted by name within a folder, each folder's
// contents right after its name, so "a/z.txt" precedes "a-b" and "a.b" although '/' sorts after
// '-' and '.' byte-wise; the non-ASCII folder sorts last because its first byte is above ASCII.
// Only regular files are listed, and only the three scripts become components, named by base name.
TEST_F(ComponentDiscoveryTest, WalkOrderAndSkipLists) {
  fx.Write("B.txt", "");
  fx.Write("a/z.txt", "z");
  fx.Script("a-b", printRecord());
  fx.Write("a.b", "");
  fx.Write("Logs/x.txt", "x");
  fx.Write("sub/logs/y.txt", "y");
  fx.Write("sub/deep/LOGS/w.txt", "w");
  fx.Write("sub/LOGS", "a file named like the folder");
  fx.Write("\xC3\x89t\xC3\xA9/e.txt", "e");
  fx.Script("tmp/Temp.TMP.bak", printRecord());
  fx.Script("tmp/mytmpfile", printRecord());
  fx.Write("tmp/keep.txt", "k");
  fx.Write("tmp/R\xC3\xA9sum\xC3\xA9.txt", "r");
  const std::string all[] = {"B.txt",
                             "Logs/x.txt",
                             "a/z.txt",
                             "a-b",
                             "a.b",
                             "sub/LOGS",
                             "sub/deep/LOGS/w.txt",
                             "sub/logs/y.txt",
                             "tmp/R\xC3\xA9sum\xC3\xA9.txt",
                             "tmp/Temp.TMP.bak",
                             "tmp/keep.txt",
                             "tmp/mytmpfile",
                             "\xC3\x89t\xC3\xA9/e.txt"};
  struct Case {
    const char* name;
    std::string exeDir;
    conf::Config cfg;
    std::vector<std::string> components;
    std::vector<std::string> files;
  };
  // Builds a Config with only the two skip lists and GotoFolderForPlugin set, the rest default.
  auto cfg = [](std::vector<std::string> folders, std::vector<std::string> files,
                std::string gotoFolder = "") {
    conf::Config c;
    c.FoldersToSkip = std::move(folders);
    c.FilesToSkip = std::move(files);
    c.GotoFolderForPlugin = std::move(gotoFolder);
    return c;
  };
  // Worked cases: "logs" removes Logs/, sub/logs/ and sub/deep/LOGS/ but keeps the file sub/LOGS;
  // "TMP" removes Temp.TMP.bak and mytmpfile because name and fragment are both compared in lower
  // case, yet the folder tmp is still entered; an empty fragment matches every name; the root's
  // own name skips the whole walk without error; GotoFolderForPlugin is appended to exeDir, so
  // "/../tmp" from agent/a walks agent/tmp, with paths relative to that new root.
  const Case cases[] = {
      {"nothing skipped",
       fx.agent(),
       cfg({}, {}),
       {"a-b=1.2.3", "Temp.TMP.bak=1.2.3", "mytmpfile=1.2.3"},
       {std::begin(all), std::end(all)}},
      {"folders at any depth, ignoring case, non-ASCII too",
       fx.agent(),
       cfg({"logs", "\xC3\xA9T\xC3\x89"}, {}),
       {"a-b=1.2.3", "Temp.TMP.bak=1.2.3", "mytmpfile=1.2.3"},
       {"B.txt", "a/z.txt", "a-b", "a.b", "sub/LOGS", "tmp/R\xC3\xA9sum\xC3\xA9.txt",
        "tmp/Temp.TMP.bak", "tmp/keep.txt", "tmp/mytmpfile"}},
      {"file fragments lower-cased; a folder of that name is entered",
       fx.agent(),
       cfg({}, {"TMP"}),
       {"a-b=1.2.3"},
       {"B.txt", "Logs/x.txt", "a/z.txt", "a-b", "a.b", "sub/LOGS", "sub/deep/LOGS/w.txt",
        "sub/logs/y.txt", "tmp/R\xC3\xA9sum\xC3\xA9.txt", "tmp/keep.txt",
        "\xC3\x89t\xC3\xA9/e.txt"}},
      {"a non-ASCII fragment lower-cased",
       fx.Path("tmp"),
       cfg({}, {"SUM\xC3\x89"}),
       {"Temp.TMP.bak=1.2.3", "mytmpfile=1.2.3"},
       {"Temp.TMP.bak", "keep.txt", "mytmpfile"}},
      {"an empty fragment skips every file", fx.agent(), cfg({}, {"nothing", ""}), {}, {}},
      {"the root itself in FoldersToSkip", fx.agent(), cfg({"AGENT"}, {}), {}, {}},
      {"GotoFolderForPlugin appended",
       fx.agent(),
       cfg({}, {}, "/sub"),
       {},
       {"LOGS", "deep/LOGS/w.txt", "logs/y.txt"}},
      {"GotoFolderForPlugin naming a sibling",
       fx.Path("a"),
       cfg({}, {}, "/../tmp"),
       {"Temp.TMP.bak=1.2.3", "mytmpfile=1.2.3"},
       {"R\xC3\xA9sum\xC3\xA9.txt", "Temp.TMP.bak", "keep.txt", "mytmpfile"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetConfig(c.cfg);
    auto [lists, err] = discovery.componentVersion(c.exeDir, "tx");
    EXPECT_EQ(err, nullptr) << errors::Text(err);
    EXPECT_EQ(Names(lists.first), c.components);
    EXPECT_EQ(Paths(lists.second), c.files);
  }
}

// The component's name is the file's base name, its time is the file's own modification time
// (kMTime + 5) in local time, it is not a vendor component and has no status; both files are
// listed, the script with a 64-character hex digest.
TEST_F(ComponentDiscoveryTest, RecordsOfAListedExecutable) {
  const std::string tool = fx.Script("bin/tool", printRecord());
  Fixture::Touch(tool, kMTime + 5);
  fx.Write("empty", "");
  auto [lists, err] = discovery.componentVersion(fx.agent(), "tx");
  ASSERT_EQ(err, nullptr);
  ASSERT_EQ(lists.first.size(), 1U);
  const Component& c = lists.first[0];
  EXPECT_EQ(c.Name, "tool");
  EXPECT_EQ(c.Version, "1.2.3");
  EXPECT_FALSE(c.IsVendorComponent);
  EXPECT_EQ(c.Status, "");
  EXPECT_EQ(c.LastModifiedOn, localTime(kMTime + 5));
  std::ifstream in(tool);
  ASSERT_EQ(lists.second.size(), 2U);
  EXPECT_EQ(lists.second[0].Path, "bin/tool");
  EXPECT_EQ(lists.second[0].Checksum.size(), 64U);
  EXPECT_EQ(lists.second[1].Path, "empty");
  EXPECT_EQ(lists.second[1].Checksum, kEmptySHA256);
}

// The expected list fixes the exact lines and their order: a DEBUG Walking line per entry visited,
// the skipped folder's INFO line right after its own and nothing from inside it, and a.tmp matched
// by "TMP" once lower-cased.
TEST_F(ComponentDiscoveryTest, LogLines) {
  fx.Write("Logs/x", "");
  fx.Write("a.tmp", "");
  fx.Write("b", "");
  conf::Config cfg;
  cfg.FoldersToSkip = {"logs"};
  cfg.FilesToSkip = {"TMP"};
  SetConfig(cfg);
  auto [lists, err] = discovery.componentVersion(fx.agent(), "tx-1");
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(log->Messages(),
            (std::vector<std::string>{
                "DEBUG Walking : " + fx.agent(),
                "DEBUG Walking : " + fx.Path("Logs"),
                "INFO Skipping Directory from finding the version: " + fx.Path("Logs"),
                "DEBUG Walking : " + fx.Path("a.tmp"),
                "INFO Skipping file from finding the version: " + fx.Path("a.tmp"),
                "INFO Skipping file from finding the version: " + fx.Path("a.tmp"),
                "DEBUG Walking : " + fx.Path("b"),
            }));
  // Every recorded line, at any level, must carry the transaction id passed to componentVersion.
  for (const auto& line : log->Lines()) {
    EXPECT_EQ(line.transaction, "tx-1");
  }
}

// Each case gets its own folder holding one executable named probe, so exactly one component and
// one file come back; a failed probe shows as missing(path) while the file stays listed and no
// walk error is returned. The cases show the probe runs with the single argument Version, only
// standard output is read, a record without product_version gives an empty version rather than a
// failure, trailing text is tolerated, and a non-zero exit fails even after a good record.
TEST_F(ComponentDiscoveryTest, ProbeOutcomes) {
  const std::string marker = fx.Out("marker");
  struct Case {
    const char* name;
    std::string content;
    std::string version;  // empty with `failed` set: the failure text
    bool failed;
    std::string pidFile;  // a background process that must be gone afterwards
  };
  const Case cases[] = {
      {"good record", "#!/bin/sh\n" + printRecord(), "1.2.3", false, ""},
      {"answers only the Version argument",
       "#!/bin/sh\n[ \"$#\" = 1 ] && [ \"$1\" = Version ] || exit 9\n" + printRecord(), "1.2.3",
       false, ""},
      {"record without product_version", "#!/bin/sh\necho '{\"name\":\"x\"}'\n", "", false, ""},
      {"record and trailing text", "#!/bin/sh\n" + printRecord() + "echo trailing\n", "1.2.3",
       false, ""},
      {"exit status 1", "#!/bin/sh\n" + printRecord() + "exit 1\n", "", true, ""},
      {"garbage", "#!/bin/sh\necho garbage\n", "", true, ""},
      {"empty output", "#!/bin/sh\nexit 0\n", "", true, ""},
      {"record on standard error", std::string("#!/bin/sh\nprintf '%s' '") + kRecord + "' >&2\n",
       "", true, ""},
      {"no interpreter line", "touch " + marker + "\n" + printRecord(), "", true, ""},
      {"sleeps 60 seconds", "#!/bin/sh\nsleep 60\n" + printRecord(), "", true, ""},
      {"exits while its background child holds the output",
       "#!/bin/sh\nsleep 60 &\necho $! > " + fx.Out("holder") + "\n" + printRecord(), "1.2.3",
       false, fx.Out("holder")},
      {"sleeps while its background child holds the output",
       "#!/bin/sh\nsleep 60 &\necho $! > " + fx.Out("sleeper") + "\n" + printRecord() +
           "sleep 60\n",
       "", true, fx.Out("sleeper")},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = "case" + std::to_string(n++);
    const std::string path = fx.Write(dir + "/probe", c.content, 0755);
    const auto start = steady_clock::now();
    auto [lists, err] = discovery.componentVersion(fx.Path(dir), "tx");
    // The 60-second sleeps must be cut short: each call has to return within 10 seconds.
    EXPECT_LT(steady_clock::now() - start, seconds(10));
    EXPECT_EQ(err, nullptr);
    ASSERT_EQ(lists.first.size(), 1U);
    EXPECT_EQ(lists.first[0].Name, "probe");
    EXPECT_EQ(lists.first[0].Version, c.failed ? missing(path) : c.version);
    ASSERT_EQ(lists.second.size(), 1U);
    EXPECT_EQ(lists.second[0].Path, "probe");
    // In the background-child cases the child, which holds the probe's output open, must be gone
    // afterwards whether the probe succeeded or failed.
    if (!c.pidFile.empty()) {
      const pid_t pid = readPid(c.pidFile);
      ASSERT_GT(pid, 0);
      EXPECT_TRUE(waitGone(pid));
    }
  }
  // The case without an interpreter line would create the marker had a shell run it.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// Calls readApplicationVersion directly with the file's own lstat and pins each error text: a
// non-zero exit, a file with no interpreter line, blank or non-JSON output, and output one byte
// over the limit (67108865 against 67108864, which is 64 × 1024 × 1024) all fail, and a file
// writable by others is refused with its own message although its record is good.
TEST_F(ComponentDiscoveryTest, ReadApplicationVersionErrors) {
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    std::string error;
  };
  const std::string failing = fx.Path("failing");
  const std::string plain = fx.Path("plain");
  const Case cases[] = {
      {"garbage", "#!/bin/sh\necho garbage\n", 0755,
       "DeserializationFailed for : garbage\n: JSONFailedToDeserialize"},
      {"failing", "#!/bin/sh\necho out\nexit 1\n", 0755,
       "InvocationFailed for Application of " + failing + ": exit status 1"},
      {"silent", "#!/bin/sh\n", 0755, "DeserializationFailed for : : JSONBlankString"},
      {"plain", "echo hi\n", 0755,
       "InvocationFailed for Application of " + plain + ": fork/exec " + plain +
           ": exec format error"},
      // What was kept is not what it printed.
      {"chatty", "#!/bin/sh\nhead -c 67108865 /dev/zero\n", 0755,
       "InvocationFailed for Application of " + fx.Path("chatty") +
           ": output above the limit of 67108864 bytes"},
      {"writable by others", "#!/bin/sh\n" + printRecord(), 0777,
       fx.Path("writable by others") + " is not safe to run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = fx.Write(c.name, c.content, c.mode);
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    auto [record, err] = discovery.readApplicationVersion(path, info, "tx");
    EXPECT_FALSE(record.has_value());
    EXPECT_EQ(errors::Text(err), c.error);
  }
  // The probe's reason is neither logged nor reported.
  EXPECT_TRUE(log->Messages().empty());
}

// A link in the agent folder points at a script outside it: the component takes the link's name
// and the link's own time (kMTime + 7, not the target's +100), the version comes from running the
// target, and the digest equals calculateChecksum of the target itself, so content is read through
// the link.
TEST_F(ComponentDiscoveryTest, SymbolicLinks) {
  const std::string target = fx.Out("tool");
  {
    // The temporary stream is flushed and closed at the end of this statement, before chmod makes
    // the file executable.
    std::ofstream(target) << "#!/bin/sh\n" << printRecord();
    ::chmod(target.c_str(), 0755);
  }
  ASSERT_EQ(::symlink(target.c_str(), fx.Path("link").c_str()), 0);
  Fixture::Touch(fx.Path("link"), kMTime + 7);
  Fixture::Touch(target, kMTime + 100);
  auto [lists, err] = discovery.componentVersion(fx.agent(), "tx");
  ASSERT_EQ(err, nullptr) << errors::Text(err);
  ASSERT_EQ(lists.first.size(), 1U);
  EXPECT_EQ(lists.first[0].Name, "link");
  EXPECT_EQ(lists.first[0].Version, "1.2.3");
  EXPECT_EQ(lists.first[0].LastModifiedOn, localTime(kMTime + 7));
  auto [sum, sumErr] = discovery.calculateChecksum(fx.Out(""), target, "tx");
  ASSERT_EQ(sumErr, nullptr);
  ASSERT_EQ(lists.second.size(), 1U);
  EXPECT_EQ(lists.second[0].Path, "link");
  EXPECT_EQ(lists.second[0].Checksum, sum.checksum);
}

// Each case holds one bad entry. A dangling link or a link to a folder is still probed, getting
// missing(path), then fails at checksum time; a FIFO is rejected as not a regular file before any
// probe and without blocking; a missing root fails at its lstat even when FoldersToSkip names it,
// whereas an existing skipped root returns quietly.
TEST_F(ComponentDiscoveryTest, WalkFailures) {
  struct Case {
    const char* name;
    std::function<std::string()> make;  // the failing path
    std::string exeDir;
    std::vector<std::string> folders;
    std::function<std::string(const std::string&)> error;
    size_t components;
  };
  const std::string missingRoot = fx.agent() + "/none";
  const Case cases[] = {
      {"dangling link",
       [&] {
         ::symlink(fx.Out("absent").c_str(), fx.Path("dangling").c_str());
         return fx.Path("dangling");
       },
       fx.agent(),
       {},
       [](const std::string& p) {
         return "PathWalkFailed: calculating checksum for " + p + ": open " + p +
                ": no such file or directory";
       },
       1},
      {"link to a folder",
       [&] {
         std::filesystem::create_directories(fx.Out("folder"));
         ::symlink(fx.Out("folder").c_str(), fx.Path("folder-link").c_str());
         return fx.Path("folder-link");
       },
       fx.agent(),
       {},
       [](const std::string& p) {
         return "PathWalkFailed: calculating checksum for " + p + ": read " + p +
                ": is a directory";
       },
       1},
      {"fifo",
       [&] {
         ::mkfifo(fx.Path("fifo").c_str(), 0644);
         return fx.Path("fifo");
       },
       fx.agent(),
       {},
       [](const std::string& p) {
         return "PathWalkFailed: calculating checksum for " + p + ": " + p +
                " is not a regular file";
       },
       0},
      {"missing root, even when skipped",
       [&] { return missingRoot; },
       missingRoot,
       {"none"},
       [](const std::string& p) {
         return "PathWalkFailed: PanicPreventation for Application  " + p + ": lstat " + p +
                ": no such file or directory";
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Recreating the folder keeps the previous case's entry out of this walk.
    std::filesystem::remove_all(fx.agent());
    std::filesystem::create_directories(fx.agent());
    const std::string path = c.make();
    conf::Config cfg;
    cfg.FoldersToSkip = c.folders;
    SetConfig(cfg);
    const auto start = steady_clock::now();
    auto [lists, err] = discovery.componentVersion(c.exeDir, "tx");
    EXPECT_LT(steady_clock::now() - start, seconds(10));
    EXPECT_EQ(errors::Text(err), c.error(path));
    // What was collected before the failure comes back with the error.
    ASSERT_EQ(lists.first.size(), c.components);
    if (c.components == 1) {
      EXPECT_EQ(lists.first[0].Version, missing(path));
    }
    // The failing entry is the only one, so no file ever reached the list.
    EXPECT_TRUE(lists.second.empty());
  }
}

// The relative path is cleaned: a trailing separator, "..", "." and doubled separators all reduce
// to "d/abc". A missing file fails at open, a relative path while normalizing, and both return an
// empty path and digest; "<nil>" is the text for no error. Nothing is logged.
TEST_F(ComponentDiscoveryTest, CalculateChecksum) {
  fx.Write("empty", "");
  fx.Write("d/abc", "abc");
  struct Case {
    const char* name;
    std::string root;
    std::string path;
    std::string rel;
    std::string checksum;
    std::string error;
  };
  const std::string root = fx.agent();
  const Case cases[] = {
      {"empty file", root, root + "/empty", "empty", kEmptySHA256, "<nil>"},
      {"nested, root with a trailing separator", root + "/", root + "/d/abc", "d/abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "<nil>"},
      {"unclean paths", root + "/d/..", root + "//d/./abc", "d/abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "<nil>"},
      {"missing file", root, root + "/none", "", "",
       "calculating checksum for " + root + "/none: open " + root +
           "/none: no such file or directory"},
      {"relative path", root, "empty", "", "",
       "calculating checksum for empty: normalizing path empty relative to " + root +
           ": Rel: can't make empty relative to " + root},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sum, err] = discovery.calculateChecksum(c.root, c.path, "tx");
    EXPECT_EQ(sum.relativePath, c.rel);
    EXPECT_EQ(sum.checksum, c.checksum);
    EXPECT_EQ(errors::Text(err), c.error);
  }
  EXPECT_TRUE(log->Messages().empty());
}

// A path equal to the root gives ".", a root written as "/srv/agent/bin/../" acts as /srv/agent, a
// path outside the root gives "../other/x" without error, and only a relative path against an
// absolute root fails.
TEST(NormalizePathTest, Cases) {
  struct Case {
    std::string root;
    std::string path;
    std::string rel;
    std::string error;
  };
  const Case cases[] = {
      {"/srv/agent", "/srv/agent", ".", "<nil>"},
      {"/srv/agent/", "/srv/agent/./bin//tool", "bin/tool", "<nil>"},
      {"/srv/agent/bin/../", "/srv/agent/x", "x", "<nil>"},
      {"/srv/agent", "/srv/other/x", "../other/x", "<nil>"},
      {"/srv/agent", "bin/tool", "",
       "normalizing path bin/tool relative to /srv/agent: Rel: can't make bin/tool relative to "
       "/srv/agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto [rel, err] = componentDiscovery::normalizePath(c.root, c.path);
    EXPECT_EQ(rel, c.rel);
    EXPECT_EQ(errors::Text(err), c.error);
  }
}

// A reader that faults.
class ThrowingReader final : public json::DeserializerJSON {
 public:
  errors::Error ReadFile(const json::Target& /*target*/, const std::string& /*path*/) override {
    throw std::runtime_error("boom");
  }
  errors::Error ReadFileOpened(const json::Target& /*target*/, const std::string& /*path*/,
                               struct stat& /*opened*/) override {
    throw std::runtime_error("boom");
  }
  errors::Error ReadString(const json::Target& /*target*/, std::string_view /*text*/) override {
    throw std::runtime_error("boom");
  }
};

// Both probes fault, yet the walk returns no error: each gets missing(path), both stay in the file
// list, and exactly two INFO lines are logged, the first naming the first probe's path and the
// exception text followed by a non-empty trace.
TEST_F(ComponentDiscoveryTest, FaultDuringAProbeIsCaughtAndTheWalkGoesOn) {
  const std::string first = fx.Script("first", printRecord());
  const std::string second = fx.Script("second", printRecord());
  componentDiscovery faulty(log, config, std::make_shared<ThrowingReader>());
  auto [lists, err] = faulty.componentVersion(fx.agent(), "tx");
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(Names(lists.first),
            (std::vector<std::string>{"first=" + missing(first), "second=" + missing(second)}));
  EXPECT_EQ(Paths(lists.second), (std::vector<std::string>{"first", "second"}));
  std::vector<std::string> recovered;
  for (const auto& line : log->Lines()) {
    if (line.level == "INFO") {
      recovered.push_back(line.message);
    }
  }
  ASSERT_EQ(recovered.size(), 2U);
  const std::string prefix =
      "executableVersion recovered for Application : " + first + ", Error : boom, Trace : ";
  EXPECT_EQ(recovered[0].substr(0, prefix.size()), prefix);
  EXPECT_GT(recovered[0].size(), prefix.size());
}

}  // namespace
}  // namespace ferncastle::handler::version
