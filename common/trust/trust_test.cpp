/*
 * Tests the trust checker against an in-memory FakeTree and, when run as root, against the real
 * file system. Table-driven cases build a tree, hand its seam to a fresh Checker and compare every
 * Verdict field. Other tests count the tree's lookups to show that entries are cached, follow the
 * once-per-culprit reporting across calls, compare CheckOpened against a changed descriptor
 * status, and feed text to Interpreter, RootAlias and MapsParentZero. RealTreeTest rebuilds a
 * temporary folder under /tmp for each case, so one case's chmod or lchown never reaches the next.
 */
#include "common/trust/trust.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/trust/fake_tree.h"

namespace ferncastle::trust {
namespace {

// The expected verdict; `first` is not listed because ExpectVerdict derives it from safe and
// missing.
struct Expect {
  bool safe;
  std::string canonical;
  std::string culprit;
  std::string reason;
  bool missing = false;
};

// Checks every field of the verdict; it assumes the checker has reported nothing before this call.
void ExpectVerdict(const Verdict& v, const Expect& want) {
  EXPECT_EQ(v.safe, want.safe);
  EXPECT_EQ(v.canonical, want.canonical);
  EXPECT_EQ(v.culprit, want.culprit);
  EXPECT_EQ(v.reason, want.reason);
  EXPECT_EQ(v.missing, want.missing);
  // The first unsafe verdict of a fresh checker is always one to report.
  EXPECT_EQ(v.first, !want.safe && !want.missing);
}

// One table row: `build` adds entries to a fresh tree, and `path` is then checked against it.
struct Case {
  std::string name;
  std::function<void(FakeTree&)> build;
  std::string path;
  Expect want;
};

// The cases rely on the tree already holding a safe /usr/bin/tool and /usr/lib/real, a sticky /tmp
// open to all, and /bin leading to /usr/bin, as the safe and /bin/tool cases show; kOther shows up
// in reasons as uid 1000.
TEST(CheckerTest, DecidesEachFileByItselfItsFoldersAndItsLinks) {
  const std::vector<Case> cases = {
      {"safe program", [](FakeTree&) {}, "/usr/bin/tool", {true, "/usr/bin/tool", "", ""}},
      {"program of the effective user",
       [](FakeTree& t) { t.File("/opt/p", 0700, kUser, kGroup); },
       "/opt/p",
       {true, "/opt/p", "", ""}},
      {"program mode 0777",
       [](FakeTree& t) { t.File("/opt/p", 0777); },
       "/opt/p",
       {false, "/opt/p", "/opt/p", "writable by others"}},
      {"folder 0777 without the sticky bit",
       [](FakeTree& t) {
         // The file is fine, but a non-sticky folder open to all is a fault, so both culprit and
         // canonical stop at the folder.
         t.Dir("/opt/open", 0777);
         t.File("/opt/open/p");
       },
       "/opt/open/p",
       {false, "/opt/open", "/opt/open", "writable by others"}},
      {"root's program in a sticky folder open to all",
       [](FakeTree& t) { t.File("/tmp/p"); },
       "/tmp/p",
       {true, "/tmp/p", "", ""}},
      {"the effective user's program in a sticky folder",
       [](FakeTree& t) { t.File("/tmp/p", 0755, kUser); },
       "/tmp/p",
       {true, "/tmp/p", "", ""}},
      {"another user's program in a sticky folder",
       [](FakeTree& t) { t.File("/tmp/p", 0755, kOther); },
       "/tmp/p",
       {false, "/tmp/p", "/tmp/p", "owned by uid 1000"}},
      {"sticky bit on a program open to all",
       [](FakeTree& t) { t.File("/opt/p", 01777); },
       "/opt/p",
       {false, "/opt/p", "/opt/p", "writable by others"}},
      {"program owned by another user",
       [](FakeTree& t) { t.File("/opt/p", 0755, kOther); },
       "/opt/p",
       {false, "/opt/p", "/opt/p", "owned by uid 1000"}},
      {"folder owned by another user",
       [](FakeTree& t) {
         // Folders get the same owner rule as files: uid 1000 is neither root nor the effective
         // user.
         t.Dir("/opt/home", 0755, kOther);
         t.File("/opt/home/p");
       },
       "/opt/home/p",
       {false, "/opt/home", "/opt/home", "owned by uid 1000"}},
      {"group-writable folder of another group",
       [](FakeTree& t) {
         // Group 100 is neither 0 nor kGroup, so the 0775 group-write bit is a fault.
         t.Dir("/opt/g", 0775, 0, 100);
         t.File("/opt/g/p");
       },
       "/opt/g/p",
       {false, "/opt/g", "/opt/g", "group-writable by gid 100"}},
      {"group-writable folder of group 0",
       [](FakeTree& t) {
         t.Dir("/opt/g", 0775, 0, 0);
         t.File("/opt/g/p");
       },
       "/opt/g/p",
       {true, "/opt/g/p", "", ""}},
      {"group-writable folder of the effective group",
       [](FakeTree& t) {
         t.Dir("/opt/g", 0775, 0, kGroup);
         t.File("/opt/g/p");
       },
       "/opt/g/p",
       {true, "/opt/g/p", "", ""}},
      {"group-writable program of another group",
       [](FakeTree& t) { t.File("/opt/p", 0775, 0, 100); },
       "/opt/p",
       {false, "/opt/p", "/opt/p", "group-writable by gid 100"}},
      {"folder of another group, not group-writable",
       [](FakeTree& t) {
         // A foreign group is harmless while its write bit is clear, so the 0755 folder and file
         // pass.
         t.Dir("/opt/g", 0755, 0, 100);
         t.File("/opt/g/p", 0755, 0, 100);
       },
       "/opt/g/p",
       {true, "/opt/g/p", "", ""}},
      {"access ACL on the program",
       [](FakeTree& t) { t.File("/opt/p").acl = true; },
       "/opt/p",
       {false, "/opt/p", "/opt/p", "has an access ACL"}},
      {"access ACL on a folder",
       [](FakeTree& t) {
         // Dir returns the entry it made, so the ACL flag can be set on it directly.
         t.Dir("/opt/a").acl = true;
         t.File("/opt/a/p");
       },
       "/opt/a/p",
       {false, "/opt/a", "/opt/a", "has an access ACL"}},
      {"root folder open to all",
       [](FakeTree& t) { t.Dir("/", 0777); },
       "/usr/bin/tool",
       {false, "/", "/", "writable by others"}},
      {"link to an unsafe program",
       [](FakeTree& t) {
         // The link's own folder /usr/bin is fine; the fault comes from the target reached after
         // following it.
         t.File("/opt/bad", 0777);
         t.Link("/usr/bin/l", "/opt/bad");
       },
       "/usr/bin/l",
       {false, "/opt/bad", "/opt/bad", "writable by others"}},
      {"link to a program in an unsafe folder",
       [](FakeTree& t) {
         // Following the link walks the target's folders too, so the open /opt/open is caught
         // although /usr/bin is fine.
         t.Dir("/opt/open", 0777);
         t.File("/opt/open/p");
         t.Link("/usr/bin/l", "/opt/open/p");
       },
       "/usr/bin/l",
       {false, "/opt/open", "/opt/open", "writable by others"}},
      {"link to a safe program",
       [](FakeTree& t) { t.Link("/opt/l", "/usr/bin/tool"); },
       "/opt/l",
       {true, "/usr/bin/tool", "", ""}},
      {"link in an unsafe folder to a safe program",
       [](FakeTree& t) {
         // The folder holding a link is judged even when the link leads somewhere safe.
         t.Dir("/opt/open", 0777);
         t.Link("/opt/open/l", "/usr/bin/tool");
       },
       "/opt/open/l",
       {false, "/opt/open", "/opt/open", "writable by others"}},
      {"another user's link in a sticky folder",
       [](FakeTree& t) { t.Link("/tmp/l", "/usr/bin/tool", kOther); },
       "/tmp/l",
       {false, "/tmp/l", "/tmp/l", "owned by uid 1000"}},
      {"root's link in a sticky folder",
       [](FakeTree& t) { t.Link("/tmp/l", "/usr/bin/tool"); },
       "/tmp/l",
       {true, "/usr/bin/tool", "", ""}},
      {"another user's link in a closed folder",
       [](FakeTree& t) { t.Link("/opt/l", "/usr/bin/tool", kOther); },
       "/opt/l",
       {true, "/usr/bin/tool", "", ""}},
      {"relative link",
       [](FakeTree& t) { t.Link("/usr/bin/rel", "../lib/real"); },
       "/usr/bin/rel",
       {true, "/usr/lib/real", "", ""}},
      {"relative link to a folder on the way",
       [](FakeTree&) {},
       "/bin/tool",
       {true, "/usr/bin/tool", "", ""}},
      {"link through a link to a folder",
       [](FakeTree& t) { t.Link("/opt/l", "/bin/./tool"); },
       "/opt/l",
       {true, "/usr/bin/tool", "", ""}},
      {"parent of a linked folder is the target's parent",
       [](FakeTree&) {},
       "/bin/../lib/real",
       {true, "/usr/lib/real", "", ""}},
      {"dots and doubled separators",
       [](FakeTree&) {},
       "//usr/./bin/..//bin/tool",
       {true, "/usr/bin/tool", "", ""}},
      {"parent of the root is the root",
       [](FakeTree&) {},
       "/../../usr/bin/tool",
       {true, "/usr/bin/tool", "", ""}},
      {"relative path from the working folder",
       [](FakeTree&) {},
       "bin/tool",
       {true, "/usr/bin/tool", "", ""}},
      {"link loop",
       [](FakeTree& t) {
         // "b" resolves inside /opt, so the walk goes a, b, a, b and so on; odd follows land on
         // /opt/a, making the 41st follow, the one over the limit, fall on /opt/a.
         t.Link("/opt/a", "b");
         t.Link("/opt/b", "/opt/a");
       },
       "/opt/a",
       {false, "/opt/a", "/opt/a", "too many links"}},
      {"link to itself",
       [](FakeTree& t) { t.Link("/opt/self", "self"); },
       "/opt/self",
       {false, "/opt/self", "/opt/self", "too many links"}},
      {"missing program",
       [](FakeTree&) {},
       "/opt/none",
       {false, "/opt/none", "/opt/none", "not found", true}},
      {"missing folder",
       [](FakeTree&) {},
       "/opt/none/p",
       {false, "/opt/none", "/opt/none", "not found", true}},
      {"program used as a folder",
       [](FakeTree&) {},
       "/usr/bin/tool/x",
       {false, "/usr/bin/tool", "/usr/bin/tool", "not found", true}},
      {"dangling link",
       [](FakeTree& t) { t.Link("/opt/l", "gone"); },
       "/opt/l",
       {false, "/opt/gone", "/opt/gone", "not found", true}},
      {"empty path", [](FakeTree&) {}, "", {false, "", "", "not found", true}},
      {"entry that cannot be examined",
       [](FakeTree& t) { t.Dir("/opt/x").err = EACCES; },
       "/opt/x/p",
       {false, "/opt/x", "/opt/x", "cannot be examined: " + std::string(std::strerror(EACCES))}},
  };
  // Each case gets a fresh tree and checker, so no cached entry or reported culprit carries over;
  // Seam("/usr") makes relative paths start at /usr, which turns "bin/tool" into /usr/bin/tool.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTree tree;
    c.build(tree);
    Checker checker(tree.Seam("/usr"));
    ExpectVerdict(checker.Check(c.path), c.want);
  }
}

// /opt/l1 through /opt/lN form a chain of N links ending at /usr/bin/tool; 40 reach the program,
// and with 41 the last link is the culprit.
TEST(CheckerTest, FollowsFortyLinksAndNotOneMore) {
  for (const int links : {40, 41}) {
    SCOPED_TRACE(links);
    FakeTree tree;
    // Each target is relative, so it resolves inside /opt and names the next link.
    for (int i = 1; i < links; ++i) {
      tree.Link("/opt/l" + std::to_string(i), "l" + std::to_string(i + 1));
    }
    tree.Link("/opt/l" + std::to_string(links), "/usr/bin/tool");
    Checker checker(tree.Seam());
    const Verdict v = checker.Check("/opt/l1");
    if (links == 40) {
      ExpectVerdict(v, {true, "/usr/bin/tool", "", ""});
    } else {
      ExpectVerdict(v, {false, "/opt/l41", "/opt/l41", "too many links"});
    }
  }
}

// Under a user namespace that does not map the parent's root, root's files
// show as the overflow ids; they count as root only there.
TEST(CheckerTest, OverflowIdsCountAsRootOnlyWhereRootIsNotMapped) {
  struct NsCase {
    std::string name;
    std::optional<uid_t> uidAlias;
    std::optional<gid_t> gidAlias;
    Expect want;
  };
  // The folder is 0775 and owned by 65534:65534, so only both aliases set pass it; the uid alias
  // alone still fails on the group-write bit, and the 4242 aliases fail on the owner first, which
  // shows the owner is checked before the group.
  const std::vector<NsCase> cases = {
      {"unmapped root", 65534, 65534, {true, "/opt/ns/p", "", ""}},
      {"no namespace",
       std::nullopt,
       std::nullopt,
       {false, "/opt/ns", "/opt/ns", "owned by uid 65534"}},
      {"owner alias only",
       65534,
       std::nullopt,
       {false, "/opt/ns", "/opt/ns", "group-writable by gid 65534"}},
      {"another overflow id", 4242, 4242, {false, "/opt/ns", "/opt/ns", "owned by uid 65534"}},
  };
  for (const NsCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTree tree;
    tree.Dir("/opt/ns", 0775, 65534, 65534);
    tree.File("/opt/ns/p", 0755, 65534, 65534);
    // The aliases are set after Seam, replacing whatever the seam carried.
    FileInfo seam = tree.Seam();
    seam.rootUidAlias = c.uidAlias;
    seam.rootGidAlias = c.gidAlias;
    Checker checker(seam);
    ExpectVerdict(checker.Check("/opt/ns/p"), c.want);
  }
}

// A thousand files in one folder show that each entry is examined once per checker, however many
// paths pass through it.
TEST(CheckerTest, ManyFilesInOneFolderCostOneLookEachPlusTheFolders) {
  FakeTree tree;
  tree.Dir("/srv");
  tree.Dir("/srv/data");
  constexpr int kFiles = 1000;
  for (int i = 0; i < kFiles; ++i) {
    tree.File("/srv/data/f" + std::to_string(i), 0644);
  }
  Checker checker(tree.Seam());
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(checker.Check("/srv/data/f" + std::to_string(i)).safe) << i;
  }
  // "/", "/srv" and "/srv/data" once each, then one look per file.
  EXPECT_EQ(tree.lstats, kFiles + 3);
  // The ACL query runs once per entry examined, the same count as lstat.
  EXPECT_EQ(tree.acls, kFiles + 3);
  // No entry here is a link, so nothing is read.
  EXPECT_EQ(tree.readlinks, 0);

  // Asked again, everything is known already.
  ASSERT_TRUE(checker.Check("/srv/data/f7").safe);
  EXPECT_EQ(tree.lstats, kFiles + 3);
  EXPECT_EQ(tree.acls, kFiles + 3);

  // A link on the way is read once too.
  tree.Link("/srv/l", "data");
  ASSERT_TRUE(checker.Check("/srv/l/f1").safe);
  ASSERT_TRUE(checker.Check("/srv/l/f2").safe);
  EXPECT_EQ(tree.lstats, kFiles + 4);
  EXPECT_EQ(tree.readlinks, 1);
}

TEST(CheckerTest, ReportsEachUnsafeEntryOnce) {
  FakeTree tree;
  // The shared open folder, a file open to all and a foreign-owned file give three distinct
  // culprits.
  tree.Dir("/opt/open", 0777);
  tree.File("/opt/bad1", 0777);
  tree.File("/opt/bad2", 0755, kOther);
  for (int i = 0; i < 100; ++i) {
    tree.File("/opt/open/f" + std::to_string(i));
  }
  Checker checker(tree.Seam());

  int firsts = 0;
  for (int i = 0; i < 100; ++i) {
    const Verdict v = checker.Check("/opt/open/f" + std::to_string(i));
    EXPECT_FALSE(v.safe);
    EXPECT_EQ(v.culprit, "/opt/open");
    // All hundred checks blame /opt/open, but only the first is marked first.
    EXPECT_EQ(v.first, i == 0) << i;
    firsts += v.first ? 1 : 0;
  }
  EXPECT_EQ(firsts, 1);

  struct Step {
    std::string path;
    std::string culprit;
    bool first;
  };
  // bad1 and bad2 are different culprits, so each is first once; bad1 again and /opt/open again
  // are not; a missing entry is never first, not even the first time.
  const std::vector<Step> steps = {
      {"/opt/bad1", "/opt/bad1", true},  {"/opt/bad2", "/opt/bad2", true},
      {"/opt/bad1", "/opt/bad1", false}, {"/opt/open/f5", "/opt/open", false},
      {"/opt/none", "/opt/none", false},  // missing entries are not reported
      {"/opt/none", "/opt/none", false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.path);
    const Verdict v = checker.Check(s.path);
    EXPECT_FALSE(v.safe);
    EXPECT_EQ(v.culprit, s.culprit);
    EXPECT_EQ(v.first, s.first);
  }

  // A new request reports again.
  Checker next(tree.Seam());
  EXPECT_TRUE(next.Check("/opt/open/f5").first);
}

TEST(CheckerTest, OpenedFileIsDecidedByItsOwnStatusAndItsFoldersByThePath) {
  struct OpenedCase {
    std::string name;
    std::function<void(FakeTree&)> build;
    std::string path;
    std::function<void(struct stat&)> change;  // applied to the descriptor's status
    Expect want;
  };
  // Leaves the descriptor's status as the path's own status.
  const auto same = [](struct stat&) {};
  // In these cases the file's own owner and mode come from the descriptor, so a change to it can
  // fail a path whose lstat looked fine or pass one that looked open; a changed inode reports the
  // file as replaced.
  const std::vector<OpenedCase> cases = {
      {"safe file",
       [](FakeTree& t) { t.File("/opt/conf.json", 0644); },
       "/opt/conf.json",
       same,
       {true, "/opt/conf.json", "", ""}},
      {"descriptor open to all though the path looked fine",
       [](FakeTree& t) { t.File("/opt/conf.json", 0644); },
       "/opt/conf.json",
       [](struct stat& st) { st.st_mode = S_IFREG | 0666; },
       {false, "/opt/conf.json", "/opt/conf.json", "writable by others"}},
      {"descriptor of another user",
       [](FakeTree& t) { t.File("/opt/conf.json", 0644); },
       "/opt/conf.json",
       [](struct stat& st) { st.st_uid = kOther; },
       {false, "/opt/conf.json", "/opt/conf.json", "owned by uid 1000"}},
      {"descriptor fine though the path's status looked open",
       [](FakeTree& t) { t.File("/opt/conf.json", 0666); },
       "/opt/conf.json",
       [](struct stat& st) { st.st_mode = S_IFREG | 0644; },
       {true, "/opt/conf.json", "", ""}},
      {"ACL on the file",
       [](FakeTree& t) { t.File("/opt/conf.json", 0644).acl = true; },
       "/opt/conf.json",
       same,
       {false, "/opt/conf.json", "/opt/conf.json", "has an access ACL"}},
      {"unsafe folder",
       [](FakeTree& t) {
         t.Dir("/opt/open", 0777);
         t.File("/opt/open/conf.json", 0644);
       },
       "/opt/open/conf.json",
       same,
       {false, "/opt/open", "/opt/open", "writable by others"}},
      {"file replaced after it was opened",
       [](FakeTree& t) { t.File("/opt/conf.json", 0644); },
       "/opt/conf.json",
       [](struct stat& st) { ++st.st_ino; },
       {false, "/opt/conf.json", "/opt/conf.json", "replaced since it was opened"}},
      {"opened through a link",
       [](FakeTree& t) {
         t.File("/usr/lib/conf.json", 0644);
         t.Link("/opt/conf.json", "/usr/lib/conf.json");
       },
       "/opt/conf.json",
       same,
       {true, "/usr/lib/conf.json", "", ""}},
  };
  for (const OpenedCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTree tree;
    c.build(tree);
    FileInfo seam = tree.Seam();
    // The descriptor's status is the status of the file the path resolves to.
    struct stat opened {};
    // A throwaway checker finds the canonical path, and the fake lstat of it gives the status a
    // descriptor of that file would have; a second checker is used so the unsafe cases are still
    // reported as first.
    ASSERT_EQ(seam.lstat(Checker(seam).Check(c.path).canonical, opened), 0);
    c.change(opened);
    Checker checker(seam);
    ExpectVerdict(checker.CheckOpened(c.path, opened), c.want);
  }
}

TEST(InterpreterTest, NamesTheFirstWordAfterTheMark) {
  using namespace std::string_literals;
  // "#!" may be followed by spaces and tabs and the name ends at a space, tab, newline or NUL, so
  // "\r" stays in the name; the `s` literal keeps the embedded NUL, a space before "#!" gives
  // none, and "\x7f" is split from "ELF" because a hex escape would otherwise swallow the E.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"#!/bin/sh\necho hi\n", "/bin/sh"},
      {"#! /usr/bin/env python3\n", "/usr/bin/env"},
      {"#!\t /bin/bash -e\n", "/bin/bash"},
      {"#!/bin/sh", "/bin/sh"},
      {"#!/bin/sh\r\n", "/bin/sh\r"},  // the kernel keeps a carriage return too
      {"#!/bin/sh\0junk"s, "/bin/sh"},
      {"#!bash\n", "bash"},
      {"#!\n/bin/sh\n", std::nullopt},
      {"#!   \t", std::nullopt},
      {"#!", std::nullopt},
      {"", std::nullopt},
      {" #!/bin/sh\n", std::nullopt},
      {"\x7f"
       "ELF\x02\x01",
       std::nullopt},
  };
  for (const auto& [head, want] : cases) {
    SCOPED_TRACE(head);
    // Interpreter takes a string_view, so the whole string, NUL included, reaches it.
    EXPECT_EQ(Interpreter(head), want);
  }
}

// RootAlias gives an alias only when a map is present and does not map the parent's 0.
TEST(RootAliasTest, OverflowIdOnlyWhenTheParentsRootIsNotMapped) {
  struct AliasCase {
    std::optional<std::string> map;
    std::optional<std::string> overflow;
    std::optional<unsigned> want;
  };
  // Each map line is inside id, outside id and count; root counts as mapped when some line's
  // outside range covers 0, as in the second line of the third case, while "0 0 0" covers nothing.
  // An absent or non-numeric overflow text falls back to 65534.
  const std::vector<AliasCase> cases = {
      {"         0          0 4294967295\n", "65534\n", std::nullopt},
      {"0 0 1\n", "65534\n", std::nullopt},
      {"0 100000 65536\n65536 0 1\n", "65534\n", std::nullopt},
      {"0 1000 1\n", "65534\n", 65534u},
      {"0 1000 1\n", "4242\n", 4242u},
      {"0 1000 1\n", std::nullopt, 65534u},
      {"0 1000 1\n", "junk", 65534u},
      {"0 0 0\n", "65534\n", 65534u},
      {"", "65534\n", 65534u},                  // a namespace without any mapping yet
      {std::nullopt, "65534\n", std::nullopt},  // no map to read: no namespace
  };
  for (const AliasCase& c : cases) {
    SCOPED_TRACE(c.map.value_or("<none>"));
    EXPECT_EQ(RootAlias(c.map, c.overflow), c.want);
    if (c.map) {
      // Whenever a map is given, MapsParentZero must be the exact opposite of RootAlias producing
      // an alias.
      EXPECT_EQ(MapsParentZero(*c.map), !c.want.has_value());
    }
  }
}

// The real file system: a folder of root's under /tmp (open to all, sticky).
class RealTreeTest : public ::testing::Test {
 protected:
  // Root is needed because the cases lchown files to kOther.
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root to give files away";
    }
    std::string pattern = "/tmp/trust_test.XXXXXX";
    // mkdtemp fills in the X's in place, so `pattern` then holds the created folder's name.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    std::ofstream(root_ + "/prog") << "#!/bin/sh\n";
    std::filesystem::permissions(root_ + "/prog", std::filesystem::perms(0755));
    std::filesystem::create_directory(root_ + "/sub");
    // The relative "../prog" is resolved from /sub, so the link leads to the program one level up.
    std::filesystem::create_symlink("../prog", root_ + "/sub/link");
  }
  // root_ stays empty when SetUp skipped; the error_code overload keeps a failed removal from
  // throwing.
  void TearDown() override {
    if (!root_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(root_, ec);
    }
  }
  std::string root_;
};

TEST_F(RealTreeTest, DecidesRealFiles) {
  struct RealCase {
    std::string name;
    std::function<void(const std::string& root)> change;
    std::string path;  // below the folder
    bool safe;
    std::string culprit;  // below the folder
    std::string reason;
  };
  const std::vector<RealCase> cases = {
      {"root's program", [](const std::string&) {}, "/prog", true, "", ""},
      {"through a relative link", [](const std::string&) {}, "/sub/link", true, "", ""},
      {"program open to all",
       [](const std::string& r) { ASSERT_EQ(::chmod((r + "/prog").c_str(), 0777), 0); }, "/prog",
       false, "/prog", "writable by others"},
      {"folder open to all",
       [](const std::string& r) { ASSERT_EQ(::chmod((r + "/sub").c_str(), 0777), 0); }, "/sub/link",
       false, "/sub", "writable by others"},
      {"program of another user",
       [](const std::string& r) { ASSERT_EQ(::lchown((r + "/prog").c_str(), kOther, 0), 0); },
       "/prog", false, "/prog", "owned by uid 1000"},
      {"another user's link in a closed folder",
       [](const std::string& r) { ASSERT_EQ(::lchown((r + "/sub/link").c_str(), kOther, 0), 0); },
       "/sub/link", true, "", ""},
  };
  for (const RealCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a freshly built folder, so the earlier cases' chmod and lchown calls are
    // undone.
    TearDown();
    SetUp();
    c.change(root_);
    // The default constructor uses SystemFileInfo, the real file system and the running process.
    Checker checker;
    const Verdict v = checker.Check(root_ + c.path);
    EXPECT_EQ(v.safe, c.safe);
    EXPECT_EQ(v.reason, c.reason);
    if (c.safe) {
      EXPECT_EQ(v.canonical, root_ + "/prog");
    } else {
      EXPECT_EQ(v.culprit, root_ + c.culprit);
      // Every case uses a new checker, so its first unsafe verdict must be reported.
      EXPECT_TRUE(v.first);
    }
  }
}

TEST_F(RealTreeTest, AccessAclIsFound) {
  // An access ACL granting user 1000 everything: version 2, then entries of
  // tag, permissions and id, little-endian.
  const auto entry = [](uint16_t tag, uint16_t perm, uint32_t id) {
    std::string bytes(8, '\0');
    for (size_t i = 0; i < 2; ++i) {
      bytes[i] = static_cast<char>((tag >> (8 * i)) & 0xff);
      bytes[2 + i] = static_cast<char>((perm >> (8 * i)) & 0xff);
    }
    for (size_t i = 0; i < 4; ++i) {
      bytes[4 + i] = static_cast<char>((id >> (8 * i)) & 0xff);
    }
    return bytes;
  };
  const std::string acl = std::string("\x02\0\0\0", 4) + entry(0x01, 7, UINT32_MAX) +
                          entry(0x02, 7, kOther) + entry(0x04, 5, UINT32_MAX) +
                          entry(0x10, 7, UINT32_MAX) + entry(0x20, 5, UINT32_MAX);
  const std::string prog = root_ + "/prog";
  // setxattr fails where the file system has no ACL support, and the test then skips.
  if (::setxattr(prog.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    GTEST_SKIP() << "ACLs not supported here: " << std::strerror(errno);
  }
  Checker checker;
  // Checked through the link, so the walk must reach the program and look up its ACL.
  const Verdict v = checker.Check(root_ + "/sub/link");
  EXPECT_FALSE(v.safe);
  EXPECT_EQ(v.culprit, prog);
  EXPECT_EQ(v.reason, "has an access ACL");
}

TEST(SystemFileInfoTest, AgreesWithRealpathOnSystemPrograms) {
  // realpath resolves the same links, so the checker's canonical path must match it, and these
  // system paths must pass as safe.
  for (const char* path : {"/bin/sh", "/usr/bin/env", "/proc/self/exe", "/"}) {
    SCOPED_TRACE(path);
    char* real = ::realpath(path, nullptr);
    ASSERT_NE(real, nullptr);
    const std::string want = real;
    std::free(real);
    Checker checker;
    const Verdict v = checker.Check(path);
    EXPECT_TRUE(v.safe) << v.culprit << ": " << v.reason;
    EXPECT_EQ(v.canonical, want);
  }
}

}  // namespace
}  // namespace ferncastle::trust
