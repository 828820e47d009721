/*
 * Exercises Gate over FakeTree, where lstat, readlink and ACL queries are answered from memory and
 * the plugin runs as kUser. A map of file heads stands in for ReadHeadSystem. Fixture builds a
 * fresh gate for each case, with a sink that records warnings, so every case starts with no
 * culprit yet reported. The cases cover canonical paths through links, owner and permission
 * faults, interpreter chains, missing programs, warnings held before a sink exists, and the switch
 * that runs programs unchecked while files are still judged.
 */
#include "common/trust/gate.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/trust/fake_tree.h"

namespace ferncastle::trust {
namespace {

// The gate over a fake tree whose files hold the given first bytes.
struct Fixture {
  FakeTree tree;
  std::map<std::string, std::string> heads;
  std::vector<std::string> warnings;

  std::unique_ptr<Gate> Make() {
    auto gate = std::make_unique<Gate>(tree.Seam(), [this](const std::string& path) {
      auto it = heads.find(path);
      // A path with no entry reads as an empty head, which means it has no interpreter.
      return it == heads.end() ? std::string() : it->second;
    });
    gate->SetWarn([this](const std::string& message) { warnings.push_back(message); });
    return gate;
  }
};

TEST(GateTest, AdmitsSafeProgramsByTheirCanonicalPathAndRefusesTheRest) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> setup;
    std::string path;
    bool allowed;
    std::string file;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"a safe binary", [](Fixture&) {}, "/usr/bin/tool", true, "/usr/bin/tool", {}},
      {"through a safe link, run by the canonical path",
       [](Fixture&) {},
       "/bin/tool",
       true,
       "/usr/bin/tool",
       {}},
      {"writable by others",
       [](Fixture& f) { f.tree.File("/opt/x", 0777); },
       "/opt/x",
       false,
       "",
       {"Program /opt/x is not safe (/opt/x: writable by others): it is not run"}},
      {"in a folder owned by another user",
       [](Fixture& f) {
         // The folder's owner is the culprit: the walk stops at /opt/d before it reaches the file.
         f.tree.Dir("/opt/d", 0755, kOther);
         f.tree.File("/opt/d/x");
       },
       "/opt/d/x",
       false,
       "",
       {"Program /opt/d/x is not safe (/opt/d: owned by uid 1000): it is not run"}},
      {"a script with a safe interpreter",
       [](Fixture& f) {
         f.tree.File("/opt/s");
         // The interpreter /bin/tool resolves through the /bin link, and "-e" is not part of its
         // name. The admitted file stays /opt/s, because the script is what gets executed.
         f.heads["/opt/s"] = "#!/bin/tool -e\n";
       },
       "/opt/s",
       true,
       "/opt/s",
       {}},
      {"a script whose interpreter is writable by others",
       [](Fixture& f) {
         f.tree.File("/opt/s");
         f.tree.File("/opt/sh", 0777);
         // Blanks after "#!" are skipped before the interpreter name.
         f.heads["/opt/s"] = "#! /opt/sh\n";
       },
       "/opt/s",
       false,
       "",
       {"Program /opt/s is not safe (its interpreter /opt/sh: writable by others): it is not "
        "run"}},
      {"an interpreter of an interpreter that is unsafe",
       [](Fixture& f) {
         f.tree.File("/opt/s");
         f.tree.File("/opt/i1");
         // Mode 0775 would pass for a root-owned file; here the foreign owner is the fault,
         // reached through a two-level chain.
         f.tree.File("/opt/i2", 0775, kOther);
         f.heads["/opt/s"] = "#!/opt/i1\n";
         f.heads["/opt/i1"] = "#!/opt/i2\n";
       },
       "/opt/s",
       false,
       "",
       {"Program /opt/s is not safe (its interpreter /opt/i2: owned by uid 1000): it is not "
        "run"}},
      {"a missing program is left to exec's own error",
       [](Fixture&) {},
       "/opt/none",
       true,
       "/opt/none",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.setup(f);
    const Admission admitted = f.Make()->Admit(c.path);
    EXPECT_EQ(admitted.allowed, c.allowed);
    EXPECT_EQ(admitted.file, c.file);
    EXPECT_EQ(f.warnings, c.warnings);
  }
}

// Both programs share the culprit /opt/open, so only the first Admit raises a warning, and it is
// held. SetWarn delivers it, and the third Admit adds nothing.
TEST(GateTest, OneWarningPerUnsafeFolderHeldUntilThereIsASink) {
  FakeTree tree;
  tree.Dir("/opt/open", 0777);
  tree.File("/opt/open/a");
  tree.File("/opt/open/b");
  Gate gate(tree.Seam(), [](const std::string&) { return std::string(); });
  EXPECT_FALSE(gate.Admit("/opt/open/a").allowed);
  EXPECT_FALSE(gate.Admit("/opt/open/b").allowed);
  std::vector<std::string> warnings;
  gate.SetWarn([&](const std::string& message) { warnings.push_back(message); });
  EXPECT_FALSE(gate.Admit("/opt/open/a").allowed);
  EXPECT_EQ(warnings, std::vector<std::string>{"Program /opt/open/a is not safe (/opt/open: "
                                               "writable by others): it is not run"});
}

TEST(GateTest, TheSwitchRunsProgramsUncheckedButStillJudgesFiles) {
  FakeTree tree;
  tree.File("/opt/x", 0777);
  tree.File("/opt/cfg", 0666);
  tree.File("/opt/status", 0644);
  Gate gate(tree.Seam(), [](const std::string&) { return std::string(); });
  std::vector<std::string> warnings;
  gate.SetWarn([&](const std::string& message) { warnings.push_back(message); });
  // Only Admit is affected; TrustOpened below still refuses the world-writable /opt/cfg.
  gate.SetCheckPrograms(false);
  const Admission admitted = gate.Admit("/opt/x");
  EXPECT_TRUE(admitted.allowed);
  EXPECT_EQ(admitted.file, "/opt/x");

  struct stat opened {};
  // The fake lstat supplies the dev and inode (a hash of the path) that TrustOpened compares with
  // its own lookup.
  ASSERT_EQ(tree.Seam().lstat("/opt/cfg", opened), 0);
  EXPECT_FALSE(gate.TrustOpened("Configuration file", "/opt/cfg", opened, "nothing is run"));
  EXPECT_EQ(warnings, std::vector<std::string>{"Configuration file /opt/cfg is not safe (/opt/cfg: "
                                               "writable by others): nothing is run"});
  // Judged by what was opened: a safe file now at the path does not count.
  struct stat status {};
  ASSERT_EQ(tree.Seam().lstat("/opt/status", status), 0);
  EXPECT_TRUE(gate.TrustOpened("Status file", "/opt/status", status, "read as empty"));
  // Changing the inode makes the opened file differ from the one at the path. That missing-style
  // verdict is forced to warn even though /opt/status passed a moment ago.
  status.st_ino += 1;
  EXPECT_FALSE(gate.TrustOpened("Status file", "/opt/status", status, "read as empty"));
  ASSERT_EQ(warnings.size(), 2U);
  EXPECT_EQ(warnings[1],
            "Status file /opt/status is not safe (/opt/status: replaced since it was opened): "
            "read as empty");
}

}  // namespace
}  // namespace ferncastle::trust
