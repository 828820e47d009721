// Reading and replacing files: only regular files, within a size, and a
// replace that never tears the old file nor leaves its temporary file.
#include "common/io/file.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>

#include "tests/support/scoped_override.h"
#include "tests/support/temp_dir.h"

namespace ferncastle::io {
namespace {

using testkit::ScopedOverride;
using testkit::TempDir;

// The names in a folder.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  // directory_iterator skips "." and ".." but lists hidden names, so a left-over
  // ".status.json.tmp-…" file shows up in every comparison below.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

std::string Content(const std::string& path) {
  auto [text, err] = ReadFile(path);
  // Folds a failure into the text as "<error>", so one expected string covers both outcomes, e.g.
  // "<read /x: is a directory>".
  return err ? "<" + errors::Text(err) + ">" : text;
}

ino_t Inode(const std::string& path) {
  struct stat st {};
  // A failed stat is reported, and then the zeroed st_ino of 0 is returned.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Runs `body` in a forked child (where it may change its user, limits or
// mounts) and returns the text it gave back.
std::string InChild(const std::function<std::string()>& body) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // The child reports through the pipe because its gtest failures stay in its own process; changes
  // to its user, limits, mounts or hooks likewise never reach the parent or later tests.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string out = body();
    (void)WriteAll(fds[1], out);
    ::_exit(0);
  }
  ::close(fds[1]);
  File reader{Fd(fds[0])};
  auto [out, err] = ReadAll(reader);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  // A status of 0 means the child exited with code 0; a crash or a signal gives another value.
  EXPECT_EQ(status, 0) << "the child did not end normally";
  EXPECT_EQ(err, nullptr);
  return out;
}

// Makes a listening Unix socket at `path`; the descriptor stays open.
Fd Socket(const std::string& path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The value-initialised address keeps its last byte zero, so a long path is cut and still
  // terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd.get(), 1), 0);
  return fd;
}

TEST(ReadFileTest, OnlyARegularFileIsReadAndNothingWaits) {
  const TempDir dir;
  const std::string regular = dir.Write("regular", "content");
  // A FIFO with no writer would block an ordinary read-only open; the case passes only because
  // nothing waits.
  ASSERT_EQ(::mkfifo(dir.Path("fifo").c_str(), 0644), 0);
  // Reading /dev/zero would never end, so it must be refused by its type and never read.
  std::filesystem::create_symlink("/dev/zero", dir.Path("zero"));
  std::filesystem::create_symlink("regular", dir.Path("link"));
  const Fd socket = Socket(dir.Path("socket"));
  dir.MakeDir("folder");
  struct Case {
    const char* name;
    std::string path;
    std::string want;  // content, or <error>
  };
  const Case kCases[] = {
      {"regular file", regular, "content"},
      {"link to a regular file", dir.Path("link"), "content"},
      {"FIFO without a writer", dir.Path("fifo"),
       "<open " + dir.Path("fifo") + ": not a regular file>"},
      {"link to /dev/zero", dir.Path("zero"),
       "<open " + dir.Path("zero") + ": not a regular file>"},
      {"device", "/dev/null", "<open /dev/null: not a regular file>"},
      {"socket", dir.Path("socket"),
       "<open " + dir.Path("socket") + ": no such device or address>"},
      {"folder", dir.Path("folder"), "<read " + dir.Path("folder") + ": is a directory>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Content(c.path), c.want);
  }
}

TEST(ReadFileTest, AFileOverItsLimitIsRefusedBySizeAndByCount) {
  const TempDir dir;
  const size_t kLimit = size_t{1} << 20;
  // Sparse: the size says it all, nothing needs to be read.
  const std::string sparse = dir.Write("sparse", "");
  // 17 << 20 is 17825792 bytes against a limit of 1048576, all of it a hole, so the size from
  // fstat alone must refuse it.
  ASSERT_EQ(::truncate(sparse.c_str(), 17 << 20), 0);
  const std::string over = dir.Write("over", std::string(kLimit + 1, 'x'));
  // Exactly 1048576 bytes is accepted: the limit is inclusive, and one byte more is refused.
  const std::string exact = dir.Write("exact", std::string(kLimit, 'x'));
  struct Case {
    const char* name;
    std::string path;
    size_t limit;
    std::string error;  // empty: read whole
  };
  const Case kCases[] = {
      {"sparse 17 MiB", sparse, kLimit, "read " + sparse + ": file too large"},
      {"one byte over", over, kLimit, "read " + over + ": file too large"},
      {"exactly the limit", exact, kLimit, ""},
      // Files under /proc have a size of 0: only counting the reads sees them grow.
      {"size says 0", "/proc/self/maps", 64, "read /proc/self/maps: file too large"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [text, err] = ReadFile(c.path, c.limit);
    EXPECT_EQ(errors::Text(err), c.error.empty() ? "<nil>" : c.error);
    // A refused file gives back no text at all, not the part read before the limit was passed.
    EXPECT_EQ(text.size(), c.error.empty() ? c.limit : 0U);
  }
}

class ReplaceFileTest : public ::testing::Test {
 protected:
  // Each test gets a fresh folder holding only status.json, "old content", mode 0640.
  void SetUp() override { target_ = dir_.Write("status.json", "old content", 0640); }

  TempDir dir_;
  std::string target_;
};

TEST_F(ReplaceFileTest, WhatIsNotARegularFileIsRefusedAndLeftAlone) {
  ASSERT_EQ(::mkfifo(dir_.Path("fifo").c_str(), 0644), 0);
  std::filesystem::create_symlink("/dev/null", dir_.Path("null"));
  std::filesystem::create_symlink("fifo", dir_.Path("fifo-link"));
  const Fd socket = Socket(dir_.Path("socket"));
  dir_.MakeDir("folder");
  struct Case {
    const char* name;
    std::string path;
    std::string error;
  };
  const Case kCases[] = {
      {"FIFO", dir_.Path("fifo"), "open " + dir_.Path("fifo") + ": not a regular file"},
      {"link to a FIFO", dir_.Path("fifo-link"),
       "open " + dir_.Path("fifo-link") + ": not a regular file"},
      {"link to a device", dir_.Path("null"), "open " + dir_.Path("null") + ": not a regular file"},
      {"socket", dir_.Path("socket"), "open " + dir_.Path("socket") + ": not a regular file"},
      {"folder", dir_.Path("folder"), "open " + dir_.Path("folder") + ": is a directory"},
  };
  // Taken once, so each case proves that no temporary file was made or left behind.
  const std::set<std::string> before = Names(dir_.path());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errors::Text(ReplaceFile(c.path, "new")), c.error);
    EXPECT_EQ(Names(dir_.path()), before);
  }
  struct stat st {};
  // The refused targets are still what they were: a FIFO, and a symbolic link not replaced by a
  // regular file.
  ASSERT_EQ(::stat(dir_.Path("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.Path("null")));
}

TEST_F(ReplaceFileTest, OnlyAFolderClosedForPermissionIsWrittenInPlace) {
  struct Case {
    const char* name;
    int code;           // errno of the temporary file's creation
    std::string error;  // empty: written
    bool inPlace;
  };
  const Case kCases[] = {
      {"permission denied", EACCES, "", true},
      {"operation not permitted", EPERM, "", true},
      {"no space", ENOSPC, "open " + target_ + ": no space left on device", false},
      {"quota", EDQUOT, "open " + target_ + ": disk quota exceeded", false},
      {"read-only", EROFS, "open " + target_ + ": read-only file system", false},
      {"too many files", EMFILE, "open " + target_ + ": too many open files", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Rewritten each pass because the in-place cases have changed the content.
    dir_.Write("status.json", "old content", 0640);
    const ino_t inode = Inode(target_);
    // Fails the temporary file's creation with the case's errno; only EACCES and EPERM fall back
    // to writing in place.
    const ScopedOverride fail(makeTempFile, [&c](char* /*pattern*/, int /*flags*/) {
      errno = c.code;
      return -1;
    });
    EXPECT_EQ(errors::Text(ReplaceFile(target_, "new")), c.error.empty() ? "<nil>" : c.error);
    EXPECT_EQ(Content(target_), c.error.empty() ? "new" : "old content");
    // The same inode in every case: writing in place keeps the file, and the failures touch
    // nothing.
    EXPECT_EQ(Inode(target_), inode);
    EXPECT_EQ(Names(dir_.path()), std::set<std::string>{"status.json"});
  }
  // Written in place, a new file is made with the given mode.
  const ScopedOverride fail(makeTempFile, [](char* /*pattern*/, int /*flags*/) {
    errno = EACCES;
    return -1;
  });
  // A missing target is created by the in-place path; with a umask of 022, 0600 stays 0600.
  ASSERT_EQ(ReplaceFile(dir_.Path("fresh"), "x", 0600), nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(dir_.Path("fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600 & ~CurrentUmask());
}

TEST_F(ReplaceFileTest, AFileSystemWithoutFreeInodesKeepsTheOldFile) {
  ASSERT_EQ(::geteuid(), 0U) << "mounting a small file system needs root";
  const std::string mount = dir_.MakeDir("small");
  const std::string file = mount + "/manifest.json";
  const std::string got = InChild([&]() -> std::string {
    // A private mount namespace keeps the small tmpfs out of the host's view, and the mount goes
    // away with the child.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=1m,nr_inodes=2") != 0) {
      return std::string("mount: ") + std::strerror(errno);
    }
    // nr_inodes=2: the root of the tmpfs takes one, this file the other.
    testkit::WriteFixture(file, "{\"old\": true}\n");  // the last free inode
    // Checks that the inodes really are used up: this create must fail with ENOSPC.
    if (::open((mount + "/probe").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600) >= 0 ||
        errno != ENOSPC) {
      return "the file system still has free inodes";
    }
    // Joined with "|": error, content, then every name, so one string shows nothing was torn or
    // left behind.
    std::string out = errors::Text(ReplaceFile(file, "{\"new\": true}\n")) + "|" + Content(file);
    for (const auto& name : Names(mount)) {
      out += "|" + name;
    }
    return out;
  });
  EXPECT_EQ(got, "open " + file + ": no space left on device|{\"old\": true}\n|manifest.json");
}

TEST_F(ReplaceFileTest, AFileTheUserMayNotWriteIsRefusedAndRootStillWritesIt) {
  ASSERT_EQ(::geteuid(), 0U) << "changing to another user needs root";
  const uid_t kNobody = 65534;
  // A folder the user may write, holding a file it may only read.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  // The folder belongs to nobody, so a temporary file and a rename would be allowed; only the
  // file's own 0444 bits forbid writing it.
  ASSERT_EQ(::chown(dir_.path().c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown(target_.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(target_.c_str(), 0444), 0);
  const ino_t inode = Inode(target_);
  const std::string got = InChild([&]() -> std::string {
    // The order matters: once the user id is dropped, the groups and group ids can no longer be
    // changed.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      return std::string("setresuid: ") + std::strerror(errno);
    }
    return errors::Text(ReplaceFile(target_, "new"));
  });
  EXPECT_EQ(got, "open " + target_ + ": permission denied");
  EXPECT_EQ(Content(target_), "old content");
  EXPECT_EQ(Inode(target_), inode);
  EXPECT_EQ(Names(dir_.path()), std::set<std::string>{"status.json"});

  // Back as root in the parent, where the same write is allowed; the checks below show it keeps
  // 0444 and nobody as owner and group.
  ASSERT_EQ(ReplaceFile(target_, "new"), nullptr);
  EXPECT_EQ(Content(target_), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444U);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, kNobody);
}

TEST_F(ReplaceFileTest, AFailedWriteRemovesItsTemporaryFile) {
  struct Case {
    const char* name;
    std::function<void()> fault;  // run in the child before the write
    std::string error;
  };
  const Case kCases[] = {
      {"file-size limit",
       [] {
         // The write fails with EFBIG instead of ending the process.
         ::signal(SIGXFSZ, SIG_IGN);
         // 4096 bytes against a 64 KiB write, so the write fails with EFBIG part-way through.
         const rlimit limit{4096, 4096};
         ::setrlimit(RLIMIT_FSIZE, &limit);
       },
       "write: file too large"},
      {"write fails part-way",
       [] {
         // Writes 32 of the 64 KiB and then reports EIO, which leaves a half-written temporary
         // file to clean up.
         writeHook = [](int fd, std::string_view data) {
           (void)WriteAllDefault(fd, data.substr(0, data.size() / 2));
           return Errno("write", "", EIO);
         };
       },
       "write: input/output error"},
  };
  const std::string big(64 * 1024, 'n');
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Run in a child so that the rlimit, the ignored signal and the swapped writeHook do not
    // outlive the case.
    const std::string got = InChild([&] {
      c.fault();
      return errors::Text(ReplaceFile(target_, big));
    });
    EXPECT_EQ(got, c.error);
    EXPECT_EQ(Content(target_), "old content");
    EXPECT_EQ(Names(dir_.path()), std::set<std::string>{"status.json"});
  }
}

TEST_F(ReplaceFileTest, StaleTemporaryFilesOfTheSameTargetAreRemoved) {
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  // 660 seconds old, 60 past kStaleTempSeconds.
  const int64_t stale = now - kStaleTempSeconds - 60;
  dir_.Write(".status.json.tmp-Ab3xZ9", "left by a killed run", 0600, stale);
  dir_.Write(".status.json.tmp-Q1w2E3", "a run writing right now", 0600, now);
  // "short" has five characters and "Ab3xZ9x" seven; neither matches the six of the XXXXXX
  // pattern.
  dir_.Write(".status.json.tmp-short", "not one of its names", 0600, stale);
  dir_.Write(".status.json.tmp-Ab3xZ9x", "not one of its names", 0600, stale);
  dir_.Write(".other.json.tmp-Ab3xZ9", "another target's", 0600, stale);
  dir_.Write("status.json.tmp-Ab3xZ9", "no leading dot", 0600, stale);
  const std::string kept = dir_.Write("kept", "a link's target", 0600, stale);
  std::filesystem::create_symlink(kept, dir_.Path(".status.json.tmp-L1nk00"));
  // AT_SYMLINK_NOFOLLOW makes the link itself stale, so only its type, not its age, keeps it.
  const timespec times[2] = {{stale, 0}, {stale, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir_.Path(".status.json.tmp-L1nk00").c_str(), times,
                        AT_SYMLINK_NOFOLLOW),
            0);
  dir_.MakeDir(".status.json.tmp-D1r000");

  ASSERT_EQ(ReplaceFile(target_, "new"), nullptr);
  EXPECT_EQ(Content(target_), "new");
  // Only ".status.json.tmp-Ab3xZ9" is gone: stale, the right target, six characters and a regular
  // file; the new temp file was renamed onto status.json.
  EXPECT_EQ(Names(dir_.path()),
            (std::set<std::string>{".other.json.tmp-Ab3xZ9", ".status.json.tmp-D1r000",
                                   ".status.json.tmp-L1nk00", ".status.json.tmp-Q1w2E3",
                                   ".status.json.tmp-Ab3xZ9x", ".status.json.tmp-short", "kept",
                                   "status.json", "status.json.tmp-Ab3xZ9"}));
}

}  // namespace
}  // namespace ferncastle::io
