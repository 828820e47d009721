/*
 * Tests Walk and WalkEntries on real temporary trees built under a fresh mkdtemp folder, which
 * TempTree removes afterwards. A Recorder callback turns each reported entry into a Seen record:
 * its path below the tree, its kind and its error text. Expected orders follow byte sorting within
 * each folder. Replacement WalkFS hooks wrap the defaults so chosen entries fail, vanish or are
 * swapped. The WalkEntries tests also check each entry's folder descriptor, its opened descriptor
 * and how many descriptors stay open.
 */
#include "common/path/walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/io/io.h"
#include "common/path/path.h"

namespace ferncastle::path {
namespace {

class TempTree {
 public:
  TempTree() {
    // mkdtemp rewrites the XXXXXX in the buffer, so pattern then holds the created folder's name;
    // a failure is recorded, but the object is still used.
    std::string pattern = (std::filesystem::temp_directory_path() / "walk_test.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
    }
    root_ = pattern;
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  ~TempTree() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(root_, ec);
  }
  [[nodiscard]] const std::string& root() const { return root_; }
  // Each file holds its own relative path as its content; std::ofstream creates no parent folders,
  // so they must exist already.
  void File(const std::string& rel) const { std::ofstream(root_ + "/" + rel) << rel; }
  void Dir(const std::string& rel) const { std::filesystem::create_directories(root_ + "/" + rel); }

 private:
  std::string root_;
};

// One reported entry: the path below the tree, "d" or "f" (or "-" without
// information), and the walk's error text.
struct Seen {
  std::string path;
  std::string kind;
  std::string err;
  friend bool operator==(const Seen&, const Seen&) = default;
};

void PrintTo(const Seen& s, std::ostream* os) { *os << s.path << " " << s.kind << " " << s.err; }

struct Recorder {
  explicit Recorder(std::string treeRoot, std::set<std::string> skipped = {},
                    std::string stopped = "")
      : root(std::move(treeRoot)), skip(std::move(skipped)), stopAt(std::move(stopped)) {}

  std::string root;
  std::set<std::string> skip;  // folders answered with SkipDir
  std::string stopAt;          // the entry answered with an error
  std::vector<Seen> seen;

  WalkFunc fn() {
    return [this](const std::string& path, const struct stat* info, const errors::Error& err) {
      // The tree root's prefix is cut off, so the root itself becomes "" and its entries start
      // with "/"; min keeps substr in range for a shorter path.
      std::string rel = path.substr(std::min(path.size(), root.size()));
      seen.push_back({rel,
                      info == nullptr          ? "-"
                      : S_ISDIR(info->st_mode) ? "d"
                                               : "f",
                      errors::Text(err)});
      // The skip check comes first, so a path that is in both skip and stopAt is answered with
      // SkipDir.
      if (skip.count(rel) != 0) {
        return SkipDir();
      }
      if (!stopAt.empty() && rel == stopAt) {
        return errors::New("stop");
      }
      return errors::Error();
    };
  }
};

TEST(WalkTest, RootFirstThenEachFolderInByteOrder) {
  TempTree t;
  t.Dir("a/inner");
  t.File("a/z");
  t.File("a/inner/x");
  t.File("a-b");
  t.File("a.b");
  t.File("B");
  t.File("\xC3\x89t\xC3\xA9");
  t.Dir("empty");
  // Byte order puts "B" (0x42) before every lower-case name, and "a-b" ('-' is 0x2D) before "a.b"
  // ('.' is 0x2E). The name starting with byte 0xC3 sorts last because std::string compares chars
  // as unsigned.
  Recorder r(t.root());
  EXPECT_EQ(Walk(t.root(), r.fn()), nullptr);
  // Sorted per folder: "a/z" comes before "a-b" although "/" sorts after "-".
  const std::vector<Seen> want = {
      {"", "d", "<nil>"},           {"/B", "f", "<nil>"},
      {"/a", "d", "<nil>"},         {"/a/inner", "d", "<nil>"},
      {"/a/inner/x", "f", "<nil>"}, {"/a/z", "f", "<nil>"},
      {"/a-b", "f", "<nil>"},       {"/a.b", "f", "<nil>"},
      {"/empty", "d", "<nil>"},     {"/\xC3\x89t\xC3\xA9", "f", "<nil>"},
  };
  EXPECT_EQ(r.seen, want);
}

TEST(WalkTest, JoinedPathsAreCleanAndLinksAreNotFollowed) {
  TempTree t;
  t.Dir("d");
  t.File("d/f");
  ASSERT_EQ(::symlink((t.root() + "/d").c_str(), (t.root() + "/link").c_str()), 0);
  std::vector<std::string> paths;
  std::vector<std::string> kinds;
  // The root is reported exactly as given, but each child path is joined and cleaned, so the root
  // plus "d" becomes t.root() + "/d".
  const std::string root = t.root() + "/d/..//./";
  EXPECT_EQ(
      Walk(root,
           [&](const std::string& path, const struct stat* info, const errors::Error&) {
             paths.push_back(path);
             // The link is reported with its own status, and d/f appears only once, under d,
             // because the link is not followed.
             kinds.push_back(S_ISLNK(info->st_mode) ? "l" : S_ISDIR(info->st_mode) ? "d" : "f");
             return errors::Error();
           }),
      nullptr);
  EXPECT_EQ(paths, (std::vector<std::string>{root, t.root() + "/d", t.root() + "/d/f",
                                             t.root() + "/link"}));
  EXPECT_EQ(kinds, (std::vector<std::string>{"d", "d", "f", "l"}));
}

TEST(WalkTest, CallbackDecisions) {
  TempTree t;
  t.Dir("a");
  t.File("a/1");
  t.File("a/2");
  t.Dir("b");
  t.File("b/1");
  t.File("c");
  struct Case {
    const char* name;
    std::set<std::string> skip;
    std::string stopAt;
    std::string result;
    std::vector<std::string> paths;
  };
  // Skipping the file "/a/1" returns SkipDir out of a's walk, so "/a/2" is passed over; the root's
  // loop sees SkipDir from a folder and goes on with "/b". Skipping the root ends the walk with no
  // error.
  const Case cases[] = {
      {"skip a folder", {"/a"}, "", "<nil>", {"", "/a", "/b", "/b/1", "/c"}},
      {"skip the root", {""}, "", "<nil>", {""}},
      {"skip from a file passes over the rest of its folder",
       {"/a/1"},
       "",
       "<nil>",
       {"", "/a", "/a/1", "/b", "/b/1", "/c"}},
      {"an error ends the walk", {}, "/a/2", "stop", {"", "/a", "/a/1", "/a/2"}},
      {"an error on a folder ends it before its contents",
       {},
       "/b",
       "stop",
       {"", "/a", "/a/1", "/a/2", "/b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r(t.root(), c.skip, c.stopAt);
    EXPECT_EQ(errors::Text(Walk(t.root(), r.fn())), c.result);
    std::vector<std::string> paths;
    for (const auto& s : r.seen) {
      paths.push_back(s.path);
    }
    EXPECT_EQ(paths, c.paths);
  }
}

TEST(WalkTest, EntriesThatCannotBeReadAreReportedWithTheirError) {
  TempTree t;
  t.Dir("locked");
  t.File("locked/hidden");
  t.File("gone");
  t.File("kept");
  const std::string root = t.root();
  // Only lstat and readDirNames are given, so this walk looks everything up by path.
  const WalkFS fs{[&](const std::string& path, struct stat& info) {
                    if (path == root + "/gone") {
                      return io::Errno("lstat", path, ENOENT);
                    }
                    return LstatDefault(path, info);
                  },
                  [&](const std::string& path) -> errors::Result<std::vector<std::string>> {
                    if (path == root + "/locked") {
                      // The names returned together with the error are not visited, so "hidden"
                      // never appears, and the walk goes on because the callback returned nothing.
                      return {{"hidden"}, io::Errno("open", path, EACCES)};
                    }
                    return ReadDirNamesDefault(path);
                  }};
  Recorder r(root);
  EXPECT_EQ(Walk(root, r.fn(), fs), nullptr);
  const std::vector<Seen> want = {
      {"", "d", "<nil>"},
      {"/gone", "-", "lstat " + root + "/gone: no such file or directory"},
      {"/kept", "f", "<nil>"},
      {"/locked", "d", "open " + root + "/locked: permission denied"},
  };
  EXPECT_EQ(r.seen, want);

  Recorder missing(root);
  // A missing root is reported once, with its lstat error and no status; the walk then returns no
  // error because the callback returned none.
  EXPECT_EQ(Walk(root + "/none", missing.fn()), nullptr);
  EXPECT_EQ(
      missing.seen,
      (std::vector<Seen>{{"/none", "-", "lstat " + root + "/none: no such file or directory"}}));
}

// The descriptor-relative walk reports what the path walk reports, in the
// same order, and each entry's folder descriptor is the folder it lies in.
TEST(WalkEntriesTest, SameEntriesAsThePathWalkWithTheirFolders) {
  TempTree t;
  t.Dir("a/inner");
  t.File("a/z");
  t.File("a/inner/x");
  t.File("a-b");
  t.Dir("empty");
  ASSERT_EQ(::symlink("a", (t.root() + "/link").c_str()), 0);
  Recorder byPath(t.root());
  ASSERT_EQ(Walk(t.root(), byPath.fn()), nullptr);
  Recorder byFolder(t.root());
  const WalkFunc record = byFolder.fn();
  std::vector<std::string> mismatches;
  ASSERT_EQ(WalkEntries(
                t.root(),
                [&](const WalkEntry& e) {
                  // Any failed lookup, differing inode or path that is not its folder joined with
                  // its name counts as a mismatch; the root alone must have no folder descriptor.
                  if (e.path != t.root()) {
                    // The entry seen through its folder is the entry of its path.
                    struct stat viaFolder {};
                    struct stat viaPath {};
                    if (e.dirFd < 0 ||
                        ::fstatat(e.dirFd, e.name.c_str(), &viaFolder, AT_SYMLINK_NOFOLLOW) != 0 ||
                        ::lstat(e.path.c_str(), &viaPath) != 0 ||
                        viaFolder.st_ino != viaPath.st_ino || e.path != Join(Dir(e.path), e.name)) {
                      mismatches.push_back(e.path);
                    }
                  } else if (e.dirFd != -1) {
                    mismatches.push_back("root with a folder");
                  }
                  // The same recording callback runs for each entry, so the two seen lists can be
                  // compared directly.
                  return record(e.path, e.info, e.err);
                }),
            nullptr);
  EXPECT_EQ(byFolder.seen, byPath.seen);
  EXPECT_EQ(mismatches, std::vector<std::string>{});
}

// A regular file is opened by the walk and examined through its descriptor,
// which the callback may take; anything else, or a file that cannot be opened
// so, is examined by name as before, with the same result and error.
TEST(WalkEntriesTest, RegularFilesAreExaminedThroughTheirOpenedDescriptor) {
  TempTree t;
  t.Dir("d");
  t.File("kept");
  t.File("taken");
  t.File("swapped");
  t.File("target");
  t.File("vanishing");
  ASSERT_EQ(::symlink("target", (t.root() + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((t.root() + "/fifo").c_str(), 0600), 0);
  const std::string root = t.root();
  WalkFS fs = AtFS();
  fs.openRegularAt = [&](int dirFd, const std::string& name, struct stat& info) {
    // Replaced after the folder was listed: a link, then a file that is gone.
    if (name == "swapped") {
      EXPECT_EQ(::unlinkat(dirFd, "swapped", 0), 0);
      EXPECT_EQ(::symlinkat("target", dirFd, "swapped"), 0);
    } else if (name == "vanishing") {
      EXPECT_EQ(::unlinkat(dirFd, "vanishing", 0), 0);
    }
    return OpenRegularAtDefault(dirFd, name, info);
  };
  // Each entry's name, "opened" when reported with the walk's descriptor or
  // "by name" without, and its error.
  auto openDescriptors = [] {
    // Counts the entries of /proc/self/fd; the iterator's own descriptor is counted the same way
    // in both calls.
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator{});
  };
  const auto before = openDescriptors();
  std::vector<Seen> seen;
  std::vector<std::string> mismatches;
  // The raw descriptor taken out of the walk for "taken", kept so the test can check that it stays
  // open.
  int taken = -1;
  ASSERT_EQ(WalkEntries(
                root,
                [&](const WalkEntry& e) {
                  if (e.path == root) {
                    return errors::Error();
                  }
                  const bool opened = e.opened != nullptr && e.opened->valid();
                  seen.push_back({e.name, opened ? "opened" : "by name", errors::Text(e.err)});
                  if (opened) {
                    struct stat viaFd {};
                    struct stat viaPath {};
                    // The opened descriptor, the reported status and the path must all name the
                    // same regular file.
                    if (::fstat(e.opened->get(), &viaFd) != 0 ||
                        ::lstat(e.path.c_str(), &viaPath) != 0 || viaFd.st_ino != viaPath.st_ino ||
                        e.info->st_ino != viaPath.st_ino || !S_ISREG(e.info->st_mode)) {
                      mismatches.push_back(e.name);
                    }
                    if (e.name == "taken") {
                      // Ownership moves from the walk to own and then out of own, and the test
                      // later asserts the descriptor is still open.
                      io::Fd own = std::move(*e.opened);
                      taken = own.release();
                    }
                  }
                  return errors::Error();
                },
                fs),
            nullptr);
  // The folder, the FIFO and the link are not listed as regular files and are examined by name;
  // kept, taken and target are opened by the walk.
  const std::vector<Seen> want = {
      {"d", "by name", "<nil>"},
      {"fifo", "by name", "<nil>"},
      {"kept", "opened", "<nil>"},
      {"link", "by name", "<nil>"},
      {"swapped", "by name", "<nil>"},
      {"taken", "opened", "<nil>"},
      {"target", "opened", "<nil>"},
      {"vanishing", "by name", "lstat " + root + "/vanishing: no such file or directory"},
  };
  EXPECT_EQ(seen, want);
  EXPECT_EQ(mismatches, std::vector<std::string>{});
  // A taken descriptor stays open; the walk closed the others.
  ASSERT_GE(taken, 0);
  // The walk's O_CLOEXEC open shows here as FD_CLOEXEC.
  EXPECT_EQ(::fcntl(taken, F_GETFD), FD_CLOEXEC);
  // Only the taken descriptor remains, so every folder descriptor and every other opened file was
  // closed.
  EXPECT_EQ(openDescriptors(), before + 1);
  ::close(taken);
}

TEST(WalkEntriesTest, LeftOutNamesAreNeitherExaminedNorReported) {
  TempTree t;
  t.Dir("a");
  t.File("a/own");
  t.File("a/kept");
  t.File("own");
  t.File("z");
  const std::string root = t.root();
  std::vector<std::string> examined;
  struct stat rootInfo {};
  ASSERT_EQ(::stat(root.c_str(), &rootInfo), 0);
  WalkFS fs = AtFS();
  // Every path examined by name is recorded below the root, and "own" always fails as if it had
  // vanished.
  fs.lstatAt = [&](int dirFd, const std::string& name, const std::string& path, struct stat& info) {
    examined.push_back(path.substr(std::min(path.size(), root.size())));
    // A left-out file that vanished must not fail the walk.
    if (name == "own") {
      return io::Errno("lstat", path, ENOENT);
    }
    return LstatAtDefault(dirFd, name, path, info);
  };
  fs.openRegularAt = [&](int dirFd, const std::string& name, struct stat& info) {
    struct stat folder {};
    EXPECT_EQ(::fstat(dirFd, &folder), 0);
    // This hook gets no path, so the folder is told apart by comparing its inode with the root's.
    examined.push_back((folder.st_ino == rootInfo.st_ino ? "/" : "/a/") + name);
    if (name == "own") {
      return io::Fd();  // gone before it was opened: examined by name next
    }
    return OpenRegularAtDefault(dirFd, name, info);
  };
  struct Case {
    const char* name;
    std::string folder;  // the folder whose "own" is left out
    std::vector<Seen> seen;
  };
  // Where "own" is not left out, openRegularAt refuses it, it is examined by name and it is
  // reported with ENOENT. Where it is left out, it appears in neither list.
  const Case cases[] = {
      {"left out of the root only",
       root,
       {{"", "d", "<nil>"},
        {"/a", "d", "<nil>"},
        {"/a/kept", "f", "<nil>"},
        {"/a/own", "-", "lstat " + root + "/a/own: no such file or directory"},
        {"/z", "f", "<nil>"}}},
      {"left out of a subfolder only",
       root + "/a",
       {{"", "d", "<nil>"},
        {"/a", "d", "<nil>"},
        {"/a/kept", "f", "<nil>"},
        {"/own", "-", "lstat " + root + "/own: no such file or directory"},
        {"/z", "f", "<nil>"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    examined.clear();
    Recorder r(root);
    const WalkFunc record = r.fn();
    EXPECT_EQ(WalkEntries(
                  root, [&](const WalkEntry& e) { return record(e.path, e.info, e.err); }, fs,
                  [&](const std::string& folder, int folderFd, const std::string& name) {
                    // Folders this shallow are held open, so the folder descriptor is set for
                    // every question.
                    EXPECT_GE(folderFd, 0);
                    return folder == c.folder && name == "own";
                  }),
              nullptr);
    EXPECT_EQ(r.seen, c.seen);
    for (const std::string& path : examined) {
      // The left-out path must reach neither lstatAt nor openRegularAt.
      EXPECT_NE(path, (c.folder == root ? "" : "/a") + std::string("/own"));
    }
  }
}

TEST(WalkEntriesTest, DeepFoldersAreWalkedWithoutHoldingTheirDescriptors) {
  TempTree t;
  std::string rel = "d";
  // Builds kHeldFolders + 3 nested "d" folders, 35 in all, with the file placed in the innermost.
  for (size_t i = 1; i < kHeldFolders + 3; ++i) {
    rel += "/d";
  }
  t.Dir(rel);
  t.File(rel + "/f");
  size_t files = 0;
  size_t deepest = 0;
  // Starts at 0 instead of -1, so the expected -1 shows that the file's entry really set it.
  int fileFolderFd = 0;
  ASSERT_EQ(WalkEntries(t.root(),
                        [&](const WalkEntry& e) {
                          if (S_ISDIR(e.info->st_mode)) {
                            // A folder's depth is the number of separators after the tree root;
                            // the innermost folder has 35.
                            deepest = std::max(
                                deepest, static_cast<size_t>(std::count(
                                             e.path.begin() + static_cast<long>(t.root().size()),
                                             e.path.end(), '/')));
                          } else {
                            ++files;
                            fileFolderFd = e.dirFd;
                          }
                          return errors::Error();
                        }),
            nullptr);
  EXPECT_EQ(files, 1U);
  EXPECT_EQ(deepest, kHeldFolders + 3);
  // The file's folder lies deeper than kHeldFolders: it is looked at by path.
  EXPECT_EQ(fileFolderFd, -1);
}

TEST(WalkEntriesTest, FoldersThatCannotBeOpenedAreReportedWithTheirError) {
  TempTree t;
  t.Dir("locked");
  t.File("locked/hidden");
  t.File("kept");
  const std::string root = t.root();
  WalkFS fs = AtFS();
  // Only the locked folder fails to open; the root and every other folder use the default, and the
  // root is opened by path.
  fs.openFolder = [&](int parentFd, const std::string& name,
                      const std::string& path) -> errors::Result<Folder> {
    if (path == root + "/locked") {
      return {{}, io::Errno("open", path, EACCES)};
    }
    return OpenFolderDefault(parentFd, name, path);
  };
  Recorder r(root);
  const WalkFunc record = r.fn();
  EXPECT_EQ(WalkEntries(
                root, [&](const WalkEntry& e) { return record(e.path, e.info, e.err); }, fs),
            nullptr);
  // The locked folder is reported with the open error and with its status from lstatAt, "hidden"
  // is never reached, and the walk goes on.
  const std::vector<Seen> want = {
      {"", "d", "<nil>"},
      {"/kept", "f", "<nil>"},
      {"/locked", "d", "open " + root + "/locked: permission denied"},
  };
  EXPECT_EQ(r.seen, want);
}

}  // namespace
}  // namespace ferncastle::path
