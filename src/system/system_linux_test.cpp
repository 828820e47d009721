/*
 * Exercises reading and updating the platform version inside a temporary folder. The fixture
 * points the version file and update script there and puts its bin folder first on PATH, where
 * tests write shell scripts named dpkg and the update script. Functions are called through their
 * replaceable std::function variables. TearDown restores the paths, ProductType and PATH, so a
 * test may change any of them.
 */
#include "src/system/system_linux.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/io/file.h"

namespace ferncastle::system {
namespace {

class PlatformVersionTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the X characters of tmpl, so dir_ holds the created folder's name.
  void SetUp() override {
    char tmpl[] = "/tmp/system-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir_ + "/bin");
    std::filesystem::create_directories(dir_ + "/tmptools");
    savedFile_ = platformVersionFile;
    savedScript_ = debianUpdateScript;
    savedProduct_ = ProductType;
    savedPath_ = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): tests run on one thread
    platformVersionFile = dir_ + "/tmptools/.KestovaVersionFile";
    debianUpdateScript = dir_ + "/tmptools/update-debian-version.sh";
    ::setenv("PATH", (dir_ + "/bin:/usr/bin:/bin").c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  }
  void TearDown() override {
    platformVersionFile = savedFile_;
    debianUpdateScript = savedScript_;
    ProductType = savedProduct_;
    ::setenv("PATH", savedPath_.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    std::filesystem::remove_all(dir_);
  }
  // Execute bits 0755 let process::Run start the file as a program.
  static void Script(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
  // A dpkg that knows the platform package, and an update script that records its argument.
  void InstallAsDebianPackage(int scriptStatus = 0) {
    // Exits 0 only for "dpkg -s kestova", the query the update makes; any other arguments give a
    // failing status.
    Script(dir_ + "/bin/dpkg", "[ \"$1\" = -s ] && [ \"$2\" = kestova ]");
    // Writes each argument followed by '|' to script-args, then exits with scriptStatus.
    Script(debianUpdateScript,
           "printf '%s|' \"$@\" > " + dir_ + "/script-args\nexit " + std::to_string(scriptStatus));
  }
  std::string Read(const std::string& name) const { return io::ReadFile(dir_ + "/" + name).value; }

  std::string dir_;
  std::string savedFile_;
  std::string savedScript_;
  std::string savedProduct_;
  std::string savedPath_;
};

TEST_F(PlatformVersionTest, ReadingTheVersionFile) {
  // A version file is a few bytes: one over 4 KiB is refused.
  const std::string k4KiB(4096, '7');
  // This is 5120 bytes, past the 4096-byte limit that k4KiB exactly meets.
  const std::string k5KiB(5 * 1024, '7');
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    std::string product;
    std::string version;
    std::string error;
  };
  // The product comparison is case-sensitive: "kestova" is another product, so it gives empty text
  // and no error without opening the file.
  const Case cases[] = {
      {"trailing line feeds removed", "1.2.3\n\n", "Kestova", "1.2.3", ""},
      {"carriage return kept", "1.2.3\r\n", "Kestova", "1.2.3\r", ""},
      {"nothing else trimmed", " 1.0.689.0 ", "Kestova", " 1.0.689.0 ", ""},
      {"other product, file not read", nullptr, "kestova", "", ""},
      {"missing file", nullptr, "Kestova", "",
       "open " + std::string("%s") + ": no such file or directory"},
      {"4 KiB", k4KiB.c_str(), "Kestova", k4KiB, ""},
      {"5 KiB", k5KiB.c_str(), "Kestova", "", "read %s: file too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed first, so a case without content sees no file left over from the previous case.
    std::filesystem::remove(platformVersionFile);
    if (c.content != nullptr) {
      std::ofstream(platformVersionFile) << c.content;
    }
    auto [version, err] = GetPlatformVersion(c.product);
    EXPECT_EQ(version, c.version);
    std::string want = c.error;
    // Only the first %s is replaced; each expected text holds at most one.
    if (const size_t at = want.find("%s"); at != std::string::npos) {
      want.replace(at, 2, platformVersionFile);
    }
    EXPECT_EQ(err ? err->Text() : "", want);
  }
}

TEST_F(PlatformVersionTest, UpdateWritesThreePartsAndRunsTheScript) {
  InstallAsDebianPackage();
  auto [applied, err] = UpdatePlatformVersion("Kestova", "tx", "4.5.6.7");
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(applied, "4.5.6");
  EXPECT_EQ(Read("tmptools/.KestovaVersionFile"), "4.5.6");
  EXPECT_EQ(Read("script-args"), "4.5.6|");
  struct stat st {};
  ASSERT_EQ(::stat(platformVersionFile.c_str(), &st), 0);
  // A new file gets 0644 less the umask: 0644 under umask 022, or 0640 under 027.
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~io::CurrentUmask());
}

TEST_F(PlatformVersionTest, RewriteKeepsTheFileMode) {
  std::ofstream(platformVersionFile) << "1.0.0";
  ::chmod(platformVersionFile.c_str(), 0600);
  // The existing file's 0600 survives, rather than the 0644 a new file would get.
  ASSERT_EQ(UpdatePlatformVersion("Kestova", "tx", "2.0.0").err, nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(platformVersionFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  EXPECT_EQ(Read("tmptools/.KestovaVersionFile"), "2.0.0");
}

TEST_F(PlatformVersionTest, WhatIsNoRegularFileIsNotReadNorWritten) {
  // Both the read and the write fail on a fifo, and the fifo is still there afterwards.
  ASSERT_EQ(::mkfifo(platformVersionFile.c_str(), 0644), 0);
  auto [version, err] = GetPlatformVersion("Kestova");
  EXPECT_EQ(version, "");
  EXPECT_EQ(errors::Text(err), "open " + platformVersionFile + ": not a regular file");
  EXPECT_EQ(errors::Text(writeVersionFile("2.0.0")),
            "open " + platformVersionFile + ": not a regular file");
  struct stat st {};
  ASSERT_EQ(::stat(platformVersionFile.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(PlatformVersionTest, RewriteReplacesTheFileKeepingModeAndOwner) {
  ASSERT_EQ(::geteuid(), 0U) << "giving the file another owner needs root";
  std::ofstream(platformVersionFile) << "1.0.0";
  ASSERT_EQ(::chmod(platformVersionFile.c_str(), 0640), 0);
  // Any owner other than root serves; the checks below show it carried over to the new file.
  ASSERT_EQ(::chown(platformVersionFile.c_str(), 65534, 65534), 0);
  struct stat before {};
  ASSERT_EQ(::stat(platformVersionFile.c_str(), &before), 0);
  ASSERT_EQ(writeVersionFile("2.0.0"), nullptr);
  struct stat after {};
  ASSERT_EQ(::stat(platformVersionFile.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "a new file renamed over the old one";
  EXPECT_EQ(after.st_mode & 07777, 0640U);
  EXPECT_EQ(after.st_uid, 65534U);
  EXPECT_EQ(after.st_gid, 65534U);
  EXPECT_EQ(Read("tmptools/.KestovaVersionFile"), "2.0.0");
  // The version file is the only entry, because this test writes no update script.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ + "/tmptools"),
                          std::filesystem::directory_iterator()),
            1)
      << "no temporary file left";
}

TEST_F(PlatformVersionTest, AReaderNeverSeesTheFileEmptyWhileItIsRewritten) {
  ASSERT_EQ(writeVersionFile("1.0.0"), nullptr);
  std::atomic<bool> done{false};
  // These are written only by the reader and read after join, which orders those writes before the
  // checks.
  int empty = 0;
  int failed = 0;
  int reads = 0;
  std::thread reader([&] {
    while (!done) {
      auto [version, err] = GetPlatformVersion("Kestova");
      ++reads;
      failed += err ? 1 : 0;
      empty += !err && version.empty() ? 1 : 0;
    }
  });
  // 2000 rewrites run while the reader loops, alternating texts so that each write changes the
  // content.
  for (int i = 0; i < 2000; ++i) {
    if (auto err = writeVersionFile(i % 2 == 0 ? "2.0.0" : "10.20.30")) {
      ADD_FAILURE() << errors::Text(err);
      break;  // the reader is joined below either way
    }
  }
  done = true;
  reader.join();
  EXPECT_EQ(empty, 0) << "of " << reads << " reads";
  EXPECT_EQ(failed, 0) << "of " << reads << " reads";
}

TEST_F(PlatformVersionTest, OtherProductTypeChangesNothing) {
  InstallAsDebianPackage();
  // This differs from the product asked for, so nothing is written or run.
  ProductType = "Other";
  auto [applied, err] = UpdatePlatformVersion("Kestova", "tx", "4.5.6.7");
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(applied, "");
  EXPECT_FALSE(std::filesystem::exists(platformVersionFile));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/script-args"));
}

TEST_F(PlatformVersionTest, WithoutThePackageToolOnlyTheFileIsWritten) {
  Script(debianUpdateScript, "touch " + dir_ + "/script-args");
  ::setenv("PATH", (dir_ + "/bin").c_str(), 1);  // NOLINT(concurrency-mt-unsafe): no dpkg here
  auto [applied, err] = UpdatePlatformVersion("Kestova", "tx", "3.4.5.6");
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(applied, "3.4.5");
  EXPECT_EQ(Read("tmptools/.KestovaVersionFile"), "3.4.5");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/script-args"));
}

TEST_F(PlatformVersionTest, PackageNotInstalledSkipsTheScript) {
  // Status 1 is taken as not installed: no error is returned and the script is not run.
  Script(dir_ + "/bin/dpkg", "exit 1");
  Script(debianUpdateScript, "touch " + dir_ + "/script-args");
  ASSERT_EQ(UpdatePlatformVersion("Kestova", "tx", "3.4.5").err, nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/script-args"));
}

TEST_F(PlatformVersionTest, FailingScriptIsReportedAfterTheFileWasWritten) {
  // The file is written before the script runs, so it holds 4.5.6 even though the error is
  // returned and the applied text is empty.
  InstallAsDebianPackage(1);
  auto [applied, err] = UpdatePlatformVersion("Kestova", "tx", "4.5.6.7");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "exit status 1");
  EXPECT_EQ(applied, "");
  EXPECT_EQ(Read("tmptools/.KestovaVersionFile"), "4.5.6");
}

TEST_F(PlatformVersionTest, MissingFolderFailsBeforeTheScript) {
  InstallAsDebianPackage();
  // Writing fails in the absent folder, and the function returns before dpkg or the script runs.
  platformVersionFile = dir_ + "/absent/.KestovaVersionFile";
  auto [applied, err] = UpdatePlatformVersion("Kestova", "tx", "4.5.6.7");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "open " + platformVersionFile + ": no such file or directory");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/script-args"));
}

}  // namespace
}  // namespace ferncastle::system
