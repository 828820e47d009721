// What the plugin refuses to run or trust as root: component programs,
// interpreters, links and folders someone else could have changed, and a
// configuration file someone else could have written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace ferncastle::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The expected warnings contain 12345 as the foreign uid and gid.
constexpr uid_t kOtherUser = 12345;
constexpr gid_t kOtherGroup = 12345;

const char* const kRequest = "GET /version HTTP/1.1\r\nX-Request-Id: safe-1\r\n\r\n";

// An agent folder with the plugin, a private /opt and a configuration beside
// it; every program made here leaves a marker line (its argument zero) when
// it runs.
class Home {
 public:
  // root_ is the canonical form of the temp folder. This makes expected paths match the resolved
  // paths the plugin prints in warnings and passes as $0. dir_ is declared before root_, so it
  // exists when canonical runs.
  Home() : agent_(MakeAgent(dir_)), root_(std::filesystem::canonical(dir_.path()).string()) {
    Config("");
  }

  // A probe that records its run and answers with version 1.2.3.
  std::string Probe(const std::string& relative, mode_t mode = 0755,
                    const std::string& interpreter = "/bin/sh") {
    // Each run appends the script's $0 to the marker file, then prints a version record with no
    // newline.
    return dir_.Write(relative,
                      "#!" + interpreter + "\necho \"$0\" >> " + Marker() +
                          "\nprintf '%s' '{\"product_version\":\"1.2.3\"}'\n",
                      mode);
  }
  void Own(const std::string& relative, uid_t uid, gid_t gid) const {
    // lchown changes a link itself, not its target.
    ASSERT_EQ(::lchown(dir_.Path(relative).c_str(), uid, gid), 0) << relative;
  }
  void Mode(const std::string& relative, mode_t mode) const {
    ASSERT_EQ(::chmod(dir_.Path(relative).c_str(), mode), 0) << relative;
  }
  void Link(const std::string& relative, const std::string& target) const {
    std::filesystem::create_symlink(target, dir_.Path(relative));
  }
  // extra must start with a comma, since it is pasted after the manifest field.
  void Config(const std::string& extra, mode_t mode = 0644) {
    config_ = dir_.Write("cfg/version_agent_plugin_cfg.json",
                         R"({"PluginName": "version", "PluginType": "agent", "Timeout": 20, )"
                         R"("LocalAgentManifestLocation": ")" +
                             Manifest() + "\"" + extra + "}",
                         mode);
    // chmod sets the exact requested mode, for example 0666, whatever mode Write itself left.
    ASSERT_EQ(::chmod(config_.c_str(), mode), 0);
  }
  [[nodiscard]] std::string Manifest() const { return root_ + "/manifest.json"; }
  [[nodiscard]] std::string Marker() const { return root_ + "/ran"; }
  // Splits the marker text into lines; a missing final newline still yields the last line. For
  // example, "a\nb\n" gives {"a", "b"}, and empty text gives no lines.
  [[nodiscard]] std::vector<std::string> Ran() const {
    std::vector<std::string> lines;
    const std::string text = ReadText(Marker());
    for (size_t start = 0; start < text.size();) {
      const size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }

  RunResult Request() const { return RunPlugin(AgentRun(agent_, root_, config_, kRequest)); }

  TempDir dir_;
  std::string agent_;
  std::string root_;  // the canonical path of dir_
  std::string config_;
};

// The version reported for the component `name`, and whether it is listed
// among the files; "absent" when there is no such component.
struct Seen {
  std::string version = "absent";
  bool checksummed = false;
};

// Unparseable bodies leave the defaults ("absent", false). If several components share the name,
// the last one's version wins. With file "", checksummed is true only if some listed path is
// empty.
Seen Find(const std::string& response, const std::string& name, const std::string& file) {
  Seen seen;
  const auto report = nlohmann::json::parse(ResponseBody(response), nullptr, false);
  if (report.is_discarded()) {
    return seen;
  }
  for (const auto& component : report.value("components", nlohmann::json::array())) {
    if (component.value("name", "") == name) {
      seen.version = component.value("version", "");
    }
  }
  for (const auto& listed : report.value("files", nlohmann::json::array())) {
    seen.checksummed = seen.checksummed || listed.value("path", "") == file;
  }
  return seen;
}

// Keeps only the messages of WARN log lines, in log order.
std::vector<std::string> Warnings(const std::string& err) {
  std::vector<std::string> found;
  for (const auto& line : ParseLog(err)) {
    if (line.level == "WARN") {
      found.push_back(line.message);
    }
  }
  return found;
}

class SafeProbingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0U) << "these tests change owners and need a private mount namespace";
  }
};

TEST_F(SafeProbingTest, OnlyProgramsNobodyElseCouldChangeAreRun) {
  struct Case {
    const char* name;
    // Makes the program; returns its path relative to the agent folder as
    // the walk finds it.
    std::function<std::string(Home&)> setup;
    bool runs;
    // The WARN line, "{A}" standing for the agent folder and "{D}" for the
    // test folder; empty when none.
    std::string warning;
    // The file that ran, below the test folder, when not the path the walk
    // found (a script learns the path it was started by as "$0").
    std::string ranAs;
  };
  // Each case builds its own Home, so owners and modes set in one case never reach the next.
  const std::vector<Case> cases = {
      {"a safe program", [](Home& h) { return h.Probe("agent/bin/probe"), "bin/probe"; }, true, "",
       ""},
      {"mode 0777", [](Home& h) { return h.Probe("agent/bin/probe", 0777), "bin/probe"; }, false,
       "Program {A}/bin/probe is not safe ({A}/bin/probe: writable by others): it is not run", ""},
      {"a folder 0777 without the sticky bit",
       [](Home& h) {
         h.Probe("agent/open/probe");
         // Changing the folder mode after the probe is written leaves the program 0755 and the
         // folder open.
         h.Mode("agent/open", 0777);
         return "open/probe";
       },
       false, "Program {A}/open/probe is not safe ({A}/open: writable by others): it is not run",
       ""},
      {"a folder 1777 with a root-owned program",
       [](Home& h) {
         h.Probe("agent/sticky/probe");
         // With the sticky bit set, the 0777 folder is accepted because the program inside is
         // root-owned.
         h.Mode("agent/sticky", 01777);
         return "sticky/probe";
       },
       true, "", ""},
      {"a program owned by another user",
       [](Home& h) {
         h.Probe("agent/bin/probe");
         h.Own("agent/bin/probe", kOtherUser, 0);
         return "bin/probe";
       },
       false,
       "Program {A}/bin/probe is not safe ({A}/bin/probe: owned by uid 12345): it is not run", ""},
      {"a folder owned by another user",
       [](Home& h) {
         h.Probe("agent/theirs/probe");
         h.Own("agent/theirs", kOtherUser, 0);
         return "theirs/probe";
       },
       false,
       "Program {A}/theirs/probe is not safe ({A}/theirs: owned by uid 12345): it is not run", ""},
      {"a group-writable folder of another group",
       [](Home& h) {
         h.Probe("agent/group/probe");
         h.Own("agent/group", 0, kOtherGroup);
         // 0775 makes the folder writable by group 12345, which is not root's group.
         h.Mode("agent/group", 0775);
         return "group/probe";
       },
       false,
       "Program {A}/group/probe is not safe ({A}/group: group-writable by gid 12345): it is not "
       "run",
       ""},
      {"a link to an unsafe program",
       [](Home& h) {
         h.Probe("elsewhere/probe", 0777);
         h.dir_.MakeDir("agent/bin");
         // The warning names the link target under {D}, not the link under {A}, because the target
         // is what is checked.
         h.Link("agent/bin/probe", h.root_ + "/elsewhere/probe");
         return "bin/probe";
       },
       false,
       "Program {A}/bin/probe is not safe ({D}/elsewhere/probe: writable by others): it is not "
       "run",
       ""},
      {"a link to a safe program, run by its canonical path",
       [](Home& h) {
         h.Probe("elsewhere/probe");
         h.dir_.MakeDir("agent/bin");
         // A safe target is started by its resolved path, so $0 and the marker show
         // elsewhere/probe.
         h.Link("agent/bin/probe", h.root_ + "/elsewhere/probe");
         return "bin/probe";
       },
       true, "", "elsewhere/probe"},
      {"a script whose interpreter is unsafe",
       [](Home& h) {
         // The copied shell is made 0777. The probe's shebang points at it, so the interpreter is
         // checked as well as the script.
         std::filesystem::copy_file("/bin/sh", h.dir_.Path("shells/sh"));
         h.Mode("shells/sh", 0777);
         return h.Probe("agent/bin/probe", 0755, h.root_ + "/shells/sh"), "bin/probe";
       },
       false,
       "Program {A}/bin/probe is not safe (its interpreter {D}/shells/sh: writable by others): "
       "it is not run",
       ""},
      {"the switch on",
       [](Home& h) {
         h.Config(R"(, "AllowUnsafeComponents": true)");
         return h.Probe("agent/bin/probe", 0777), "bin/probe";
       },
       true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    // The interpreter case copies into shells/, which must exist before setup runs.
    home.dir_.MakeDir("shells");
    const std::string program = c.setup(home);
    const std::string agent = home.root_ + "/agent";
    const RunResult run = home.Request();
    ASSERT_THAT(run.out, StartsWith("HTTP/1.1 200 OK\r\n")) << run.err;
    const Seen seen = Find(run.out, "probe", program);
    // Listed either way, and its file checksummed either way.
    EXPECT_EQ(seen.version,
              c.runs ? "1.2.3"
                     : "MissingVersionImplementation for Application : " + agent + "/" + program);
    EXPECT_TRUE(seen.checksummed);
    // The expected marker line is the path the walk found unless the case gives ranAs.
    const std::string ran = c.ranAs.empty() ? agent + "/" + program : home.root_ + "/" + c.ranAs;
    EXPECT_EQ(home.Ran(), c.runs ? std::vector<std::string>{ran} : std::vector<std::string>{});
    std::string warning = c.warning;
    for (const auto& [mark, value] :
         {std::pair{std::string("{A}"), agent}, std::pair{std::string("{D}"), home.root_}}) {
      // Each search restarts from the start of the text. This ends because neither path contains
      // "{A}" or "{D}".
      for (size_t at = warning.find(mark); at != std::string::npos; at = warning.find(mark)) {
        warning.replace(at, mark.size(), value);
      }
    }
    EXPECT_EQ(Warnings(run.err),
              warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{warning});
  }
}

TEST_F(SafeProbingTest, AnUnsafeConfigurationFileChoosesNothingThatRunsOrIsWritten) {
  // 0644 is a safe configuration; 0666 is writable by others.
  for (const mode_t mode : {mode_t{0644}, mode_t{0666}}) {
    SCOPED_TRACE(mode);
    Home home;
    // The vendor script echoes a literal word to the marker, so its run can be told apart from the
    // probe's $0.
    const std::string script = "echo script >> " + home.Marker() + "\necho 7.7.7\n";
    // The switch in it would let a program writable by others run.
    home.Config(R"(, "AllowUnsafeComponents": true, "vendorPackages": [{"name": "v", )"
                R"("script": ")" +
                    Base64(script) + "\"}]",
                mode);
    home.Probe("agent/bin/probe", 0777);
    const RunResult run = home.Request();
    ASSERT_THAT(run.out, StartsWith("HTTP/1.1 200 OK\r\n")) << run.err;
    const bool safe = mode == 0644;
    const std::string agent = home.root_ + "/agent";
    // The expected version keeps echo's newline, so "7.7.7\n" is reported as is.
    EXPECT_EQ(Find(run.out, "v", "").version, safe ? "7.7.7\n" : "");
    EXPECT_EQ(
        Find(run.out, "probe", "").version,
        safe ? "1.2.3" : "MissingVersionImplementation for Application : " + agent + "/bin/probe");
    // An unsafe configuration also stops the manifest from being written.
    EXPECT_EQ(std::filesystem::exists(home.Manifest()), safe);
    if (safe) {
      // The vendor lookup runs beside the walk: either may come first.
      std::vector<std::string> ran = home.Ran();
      // Sorting gives a fixed order to compare against.
      std::sort(ran.begin(), ran.end());
      EXPECT_EQ(ran, (std::vector<std::string>{agent + "/bin/probe", "script"}));
      EXPECT_EQ(Warnings(run.err), std::vector<std::string>{});
    } else {
      EXPECT_EQ(home.Ran(), std::vector<std::string>{});
      EXPECT_THAT(run.out,
                  HasSubstr("\"status\": \"Failed to fetch version for Vendor Package : v from "
                            "Script, Err not run: the configuration file is not safe\""));
      const std::string config = home.root_ + "/cfg/version_agent_plugin_cfg.json";
      EXPECT_EQ(Warnings(run.err),
                (std::vector<std::string>{
                    "Configuration file " + config + " is not safe (" + config +
                        ": writable by others): vendor scripts are not run, the manifest and the "
                        "platform version file are not written, AllowUnsafeComponents is ignored",
                    "Program " + agent + "/bin/probe is not safe (" + agent +
                        "/bin/probe: writable by others): it is not run"}));
    }
  }
}

TEST_F(SafeProbingTest, AnUnsafeStatusFileIsReadAsEmptyAndReplaced) {
  Home home;
  // Validation must be on for the second, unchanged request to be answered 204.
  home.Config(R"(, "EnableCkSumValidation": true, "TimeIntervalToInvokePluginInMin": 60)");
  const std::string status = home.root_ + "/cfg/version_agent_plugin_status.json";
  // The first request records the report; the second would be a 204.
  ASSERT_THAT(home.Request().out, StartsWith("HTTP/1.1 200 OK\r\n"));
  ASSERT_THAT(home.Request().out, StartsWith("HTTP/1.1 204 No Content\r\n"));
  // Someone else's copy of the same record must not hide a changed folder.
  const std::string recorded = ReadText(status);
  ASSERT_FALSE(recorded.empty());
  // The status file's content stays the same; only its owner changes.
  ASSERT_EQ(::chown(status.c_str(), kOtherUser, kOtherUser), 0);
  const RunResult run = home.Request();
  EXPECT_THAT(run.out, StartsWith("HTTP/1.1 200 OK\r\n")) << run.err;
  EXPECT_EQ(Warnings(run.err),
            std::vector<std::string>{"Status file " + status + " is not safe (" + status +
                                     ": owned by uid 12345): it is read as empty and replaced"});
  struct stat st {};
  ASSERT_EQ(::stat(status.c_str(), &st), 0);
  // The replacement is owned by root with mode 0644, so it passes the safety check on the next
  // request.
  EXPECT_EQ(st.st_uid, 0U);
  EXPECT_EQ(st.st_mode & 07777, 0644U);
  // Replaced by a safe one: the next unchanged request is a 204 again.
  EXPECT_THAT(home.Request().out, StartsWith("HTTP/1.1 204 No Content\r\n"));
}

}  // namespace
}  // namespace ferncastle::e2e
