/*
 * Table tests for the lexical path functions: each case's cleaned form, directory, base, join,
 * split and relative form are compared with fixed strings, and Abs is compared with the process's
 * working directory. One test builds every path of up to seven characters over 'a', '.' and '/'
 * and checks IsClean and Clean against a cleaning forced through the full work. The last test
 * removes the working directory from under the process, so Abs reports getwd's error while
 * absolute paths still resolve.
 */
#include "common/path/path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace ferncastle::path {
namespace {

TEST(PathTest, CleanDirAndBase) {
  struct Case {
    std::string in;
    std::string clean;
    std::string dir;
    std::string base;
  };
  // Dir and Base work on the path as written, so "a/.." has Dir "a" and Base "..", while Clean
  // gives "."; a ".." at the root is dropped ("/../a" cleans to "/a") but a leading relative one
  // is kept ("a/../../b" cleans to "../b").
  const Case cases[] = {
      {"", ".", ".", "."},
      {"/", "/", "/", "/"},
      {"//", "/", "/", "/"},
      {"./", ".", ".", "."},
      {"//a//b/", "/a/b", "/a/b", "b"},
      {"/a/./b/../c", "/a/c", "/a", "c"},
      {"/../a", "/a", "/", "a"},
      {"/../x", "/x", "/", "x"},
      {"a/../../b", "../b", "..", "b"},
      {"../../x", "../../x", "../..", "x"},
      {"/srv/agent/../agent", "/srv/agent", "/srv", "agent"},
      {"a/b/../c", "a/c", "a", "c"},
      {"a//b/./", "a/b", "a/b", "."},
      {"a/..", ".", "a", ".."},
      {"a/../..", "..", ".", ".."},
      {"a//b", "a/b", "a", "b"},
      {"./a/./b/", "a/b", "a/b", "b"},
      {"/a/b/..", "/a", "/a/b", ".."},
      {"/opt/app/ferncastle", "/opt/app/ferncastle", "/opt/app", "ferncastle"},
      {"ferncastle", "ferncastle", ".", "ferncastle"},
      {"./bin/ferncastle", "bin/ferncastle", "bin", "ferncastle"},
      {"/opt/app/", "/opt/app", "/opt/app", "app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Clean(c.in), c.clean);
    EXPECT_EQ(Dir(c.in), c.dir);
    EXPECT_EQ(Base(c.in), c.base);
  }
}

// Clean leaves a clean path as it is without working on it; whether a path is
// clean must then agree with the full cleaning, for every short path.
TEST(PathTest, IsCleanAgreesWithCleaning) {
  // A trailing separator is never clean, so this always takes the long way.
  auto cleaned = [](const std::string& p) { return p.empty() ? "." : Clean(p + "/"); };
  // Each length is built from the previous one, giving every string of length 0 to 7 over the
  // three characters: 1 + 3 + 9 + ... + 2187 = 3280 paths.
  std::vector<std::string> paths = {""};
  for (size_t length = 1; length <= 7; ++length) {
    // start is fixed before the inner loop appends, so only strings that existed at the start of
    // this round, and only those one shorter than length, are extended.
    const size_t start = paths.size();
    for (size_t i = 0; i < start; ++i) {
      if (paths[i].size() == length - 1) {
        for (const char c : {'a', '.', '/'}) {
          paths.push_back(paths[i] + c);
        }
      }
    }
  }
  size_t clean = 0;
  for (const std::string& p : paths) {
    SCOPED_TRACE(p);
    const std::string want = cleaned(p);
    EXPECT_EQ(IsClean(p), want == p);
    EXPECT_EQ(Clean(p), want);
    clean += IsClean(p) ? 1 : 0;
  }
  EXPECT_GT(clean, 50U);  // the table holds clean paths too
}

TEST(PathTest, Join) {
  struct Case {
    std::string dir;
    std::string name;
    std::string want;
  };
  // "." joined with a name gives the name alone because cleaning drops the "."; "/srv/x/" and
  // "../y//z/" make "/srv/x/../y//z/", which cleans to "/srv/y/z".
  const Case cases[] = {
      {"a", "b", "a/b"},
      {"/opt/app", "ferncastle.log", "/opt/app/ferncastle.log"},
      {".", "ferncastle.log", "ferncastle.log"},
      {"/", "a", "/a"},
      {"/srv/x/", "../y//z/", "/srv/y/z"},
      {"", "x/./y", "x/y"},
      {"x/", "", "x"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir + " + " + c.name);
    EXPECT_EQ(Join(c.dir, c.name), c.want);
  }
}

TEST(PathTest, SplitKeepsTheFolderAsWritten) {
  struct Case {
    std::string in;
    std::string dir;
    std::string name;
  };
  // The cut is at the last separator only, so "a//b" keeps "a/" as its folder, and "a/b/" has an
  // empty name.
  const Case cases[] = {
      {"", ".", ""},
      {"f", ".", "f"},
      {"/f", "/", "f"},
      {"/a/b", "/a", "b"},
      {"a//b", "a/", "b"},
      {"a/b/", "a/b", ""},
      {"/opt/link/../status", "/opt/link/..", "status"},
      {"./f", ".", "f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const Parts parts = Split(c.in);
    EXPECT_EQ(parts.dir, c.dir);
    EXPECT_EQ(parts.name, c.name);
  }
}

TEST(PathTest, Rel) {
  struct Case {
    std::string base;
    std::string target;
    std::string rel;
    std::string err;
  };
  // "/r/s/v" to "/r" climbs two levels, giving "../.."; "../a" cannot be climbed out of, so "b"
  // fails. Text of no error reads "<nil>".
  const Case cases[] = {
      {"/r", "/r", ".", "<nil>"},
      {"/r/", "/r/./a//b", "a/b", "<nil>"},
      {"/", "/x/y", "x/y", "<nil>"},
      {"/r/s", "/r/t/u", "../t/u", "<nil>"},
      {"/r/s/v", "/r", "../..", "<nil>"},
      {"a", "a/b", "b", "<nil>"},
      {".", "b", "b", "<nil>"},
      {"/r", "r", "", "Rel: can't make r relative to /r"},
      {"../a", "b", "", "Rel: can't make b relative to ../a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.target);
    auto [rel, err] = Rel(c.base, c.target);
    EXPECT_EQ(rel, c.rel);
    EXPECT_EQ(errors::Text(err), c.err);
  }
}

TEST(PathTest, Abs) {
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"/a/../b//", "/b"},
      {"x/./y", cwd + "/x/y"},
      {"", cwd},
      {"..", Dir(cwd)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [abs, err] = Abs(c.in);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(abs, c.want);
  }
}

TEST(PathTest, AbsFailsWhenTheWorkingDirectoryIsGone) {
  const std::string saved = std::filesystem::current_path().string();
  // mkdtemp rewrites the XXXXXX inside gone's buffer, so gone then names the folder it created.
  std::string gone = (std::filesystem::temp_directory_path() / "path_test.XXXXXX").string();
  ASSERT_NE(::mkdtemp(gone.data()), nullptr);
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  // After rmdir the working directory no longer exists, so reading it fails with ENOENT.
  ASSERT_EQ(::rmdir(gone.c_str()), 0);
  auto [rel, relErr] = Abs("x");
  auto [abs, absErr] = Abs("/x/./y");  // needs no working directory
  // The working directory is restored before any expectation is checked, so later tests run in it
  // whatever these results are.
  ASSERT_EQ(::chdir(saved.c_str()), 0);
  EXPECT_EQ(rel, "");
  EXPECT_EQ(errors::Text(relErr), "getwd: no such file or directory");
  EXPECT_EQ(abs, "/x/y");
  EXPECT_EQ(absErr, nullptr);
}

}  // namespace
}  // namespace ferncastle::path
