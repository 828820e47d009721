/*
 * Checks isExecutable through the replaceable IsExecutable, first with crafted mode values, then
 * with the lstat results of a real file and of a link to it.
 */
#include "src/system/is_executable.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace ferncastle::system {
namespace {

TEST(IsExecutableTest, ModeBitsOfTheEntryItself) {
  struct Case {
    const char* name;
    mode_t mode;
    bool executable;
  };
  // Set-user-id without any execute bit gives false, while a fifo counts, because only directories
  // are excluded.
  const Case cases[] = {
      {"plain file", S_IFREG | 0644, false},
      {"owner execute", S_IFREG | 0700, true},
      {"group execute", S_IFREG | 0610, true},
      {"others execute", S_IFREG | 0601, true},
      {"set-user-id only", S_IFREG | 04644, false},
      {"directory with execute bits", S_IFDIR | 0755, false},
      {"symbolic link", S_IFLNK | 0777, true},
      {"fifo with execute bits", S_IFIFO | 0711, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat info {};
    info.st_mode = c.mode;
    EXPECT_EQ(IsExecutable("/any/path", info), c.executable);
  }
}

TEST(IsExecutableTest, LinkToAPlainFileCountsAsWalked) {
  std::string dir = (std::filesystem::temp_directory_path() / "is_executable.XXXXXX").string();
  // mkdtemp fills in the X characters in place, so dir then names the created folder.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string file = dir + "/plain";
  const std::string link = dir + "/link";
  std::ofstream(file) << "x";
  ::chmod(file.c_str(), 0644);
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  struct stat fileInfo {};
  struct stat linkInfo {};
  // lstat gives the link's own mode, with all bits set, so the link counts even though its 0644
  // target does not.
  ASSERT_EQ(::lstat(file.c_str(), &fileInfo), 0);
  ASSERT_EQ(::lstat(link.c_str(), &linkInfo), 0);
  EXPECT_FALSE(IsExecutable(file, fileInfo));
  EXPECT_TRUE(IsExecutable(link, linkInfo));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ferncastle::system
