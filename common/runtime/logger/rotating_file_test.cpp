/*
 * Tests RotatingFile and backup naming end to end in temporary directories. Most tests inject a
 * clock, usually steppingClock, which advances one millisecond per reading, so each rotation gets
 * a distinct, predictable backup name. After writing, tests call WaitForCleanups before Close and
 * before inspecting files, so pruning and compression on the worker thread have finished. The
 * everything helper rebuilds all logged text by ordering backups by their parsed stamp and
 * appending the live file, which lets tests check that no line is lost or duplicated across
 * rotations.
 */
#include "common/runtime/logger/rotating_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/io/file.h"
#include "common/runtime/logger/logger_testing.h"
#include "common/runtime/util/scoped_override.h"

namespace ferncastle::logger {
namespace {

using testing::List;
using testing::ReadGzip;
using testing::ReadText;
using testing::TempDir;

// A generous bound for the shared clean-up worker; WaitForCleanups returns as soon as the worker
// is idle.
constexpr auto kWait = std::chrono::seconds(30);

// 2024-03-05T09:07:02.004Z
timeutil::Time base() { return timeutil::Time::FromUnix(1709629622, 4000000); }

// A clock that moves one millisecond on every reading.
std::function<timeutil::Time()> steppingClock() {
  // The counter sits in a shared_ptr so that copies of the returned function share one clock, and
  // it is atomic because concurrent writers may read it.
  auto ticks = std::make_shared<std::atomic<int64_t>>(0);
  return [ticks] {
    const int64_t n = (*ticks)++;
    const timeutil::Time b = base();
    // Reading n adds n milliseconds to the 4 ms of base: reading 0 gives .004 and reading 1 gives
    // .005, with nanoseconds past a second carried into the Unix seconds.
    const int64_t nanos = b.Nanosecond() + n * 1000000;
    return timeutil::Time::FromUnix(b.Unix() + nanos / 1000000000,
                                    static_cast<int32_t>(nanos % 1000000000));
  };
}

// Every line is 40 bytes: "line " (5), three digits (3), a space (1), 30 dots and the newline (1).
std::string lineOf(int i) { return fmt::format("line {:03d} {}\n", i, std::string(30, '.')); }

// The content of every backup, oldest first, then of the current file.
std::string everything(const TempDir& dir, const std::string& fileName) {
  std::map<int64_t, std::string> byStamp;
  for (const auto& name : List(dir.path())) {
    const auto stamp = BackupTime(fileName, name);
    if (!stamp) {
      continue;
    }
    // Keys are milliseconds since the epoch, the resolution of backup names, so the map orders
    // backups oldest first.
    const int64_t key = stamp->Unix() * 1000 + stamp->Nanosecond() / 1000000;
    // Every backup should be compressed by now, since callers wait for clean-ups first.
    EXPECT_EQ(name.substr(name.size() - 3), ".gz") << name;
    byStamp[key] += ReadGzip(dir / name);
  }
  std::string out;
  for (const auto& [stamp, text] : byStamp) {
    out += text;
  }
  return out + ReadText(fileName);
}

TEST(RotatingFileTest, BackupNames) {
  EXPECT_EQ(BackupName("/var/log/ferncastle.log", base()),
            "/var/log/ferncastle-2024-03-05T09-07-02.004.log");
  // A name without a directory gets "." and, having no dot, an empty extension.
  EXPECT_EQ(BackupName("app", base()), "./app-2024-03-05T09-07-02.004");
  // In(3600) moves only the zone; the name still shows UTC, and only the last dot splits off the
  // extension.
  EXPECT_EQ(BackupName("/a/b.c.txt", base().In(3600)), "/a/b.c-2024-03-05T09-07-02.004.txt");

  struct Case {
    const char* name;
    const char* candidate;
    bool backup;
  };
  const Case cases[] = {
      {"plain", "ferncastle-2024-03-05T09-07-02.004.log", true},
      {"compressed", "ferncastle-2024-03-05T09-07-02.004.log.gz", true},
      {"the log itself", "ferncastle.log", false},
      {"other program", "other-2024-03-05T09-07-02.004.log", false},
      {"other extension", "ferncastle-2024-03-05T09-07-02.004.txt", false},
      {"no milliseconds", "ferncastle-2024-03-05T09-07-02.log", false},
      {"bad month", "ferncastle-2024-13-05T09-07-02.004.log", false},
      {"no such day", "ferncastle-2024-02-30T09-07-02.004.log", false},
      {"letters", "ferncastle-2024-0a-05T09-07-02.004.log", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stamp = BackupTime("/var/log/ferncastle.log", c.candidate);
    ASSERT_EQ(stamp.has_value(), c.backup);
    if (c.backup) {
      EXPECT_TRUE(stamp->Equal(base()));
    }
  }
}

TEST(RotatingFileTest, RotatesAndCompressesWithoutLosingLines) {
  TempDir dir;
  const std::string file = dir / "app.log";
  // Limit of 300 bytes, 100 backups, 30 days and compression on.
  RotatingFile writer({file, 300, 100, 30, true, steppingClock()});
  std::string written;
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(writer.Write(lineOf(i)), nullptr);
    written += lineOf(i);
    // The oversized write in mid-sequence must be refused without touching the file or upsetting
    // later rotations.
    if (i == 12) {
      const errors::Error err = writer.Write(std::string(301, 'x'));
      EXPECT_EQ(errors::Text(err), "write length 301 exceeds maximum file size 300");
    }
  }
  ASSERT_TRUE(WaitForCleanups(kWait));
  ASSERT_EQ(writer.Close(), nullptr);

  const auto names = List(dir.path());
  // 30 lines of 40 bytes, 7 to a file of 300 bytes.
  EXPECT_EQ(names.size(), 5U);
  for (const auto& name : names) {
    if (name != "app.log") {
      EXPECT_TRUE(BackupTime(file, name).has_value()) << name;
      // Reading each backup back also proves that it is a complete gzip stream.
      EXPECT_LE(ReadGzip(dir / name).size(), 300U);
    }
  }
  EXPECT_EQ(everything(dir, file), written);
  EXPECT_EQ(ReadText(file), lineOf(28) + lineOf(29));
}

TEST(RotatingFileTest, WritesGoThroughTheFileWriteHookAndCountWhatArrived) {
  TempDir dir;
  const std::string file = dir / "app.log";
  // Limit of 20 bytes, no pruning and no compression.
  RotatingFile writer({file, 20, 0, 0, false, steppingClock()});
  {
    // The hook writes only the first five bytes and then reports ENOSPC, imitating a disk that
    // fills in mid-write.
    const util::ScopedOverride hook(io::writeHook, [](int fd, std::string_view data) {
      (void)io::WriteAllDefault(fd, data.substr(0, 5));
      return io::Errno("write", "", ENOSPC);
    });
    EXPECT_EQ(errors::Text(writer.Write("0123456789")),
              "write " + file + ": no space left on device");
  }
  // Five bytes arrived: fifteen more fit, one more starts a new file.
  ASSERT_EQ(writer.Write("abcdefghijklmno"), nullptr);
  EXPECT_EQ(ReadText(file), "01234abcdefghijklmno");
  ASSERT_EQ(writer.Write("!"), nullptr);
  // One more byte would make 21, above 20, so it goes to a fresh file and the old content becomes
  // an uncompressed backup.
  EXPECT_EQ(ReadText(file), "!");
  ASSERT_TRUE(WaitForCleanups(kWait));
  ASSERT_EQ(writer.Close(), nullptr);
}

TEST(RotatingFileTest, KeepsMaxBackupsNewest) {
  TempDir dir;
  const std::string file = dir / "app.log";
  // 100 bytes hold two 40-byte lines, so 12 lines make six files: five backups and the live file.
  RotatingFile writer({file, 100, 2, 0, true, steppingClock()});
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(writer.Write(lineOf(i)), nullptr);  // two lines to a file
  }
  ASSERT_TRUE(WaitForCleanups(kWait));
  ASSERT_EQ(writer.Close(), nullptr);
  const auto names = List(dir.path());
  ASSERT_EQ(names.size(), 3U);
  EXPECT_EQ(everything(dir, file),
            lineOf(6) + lineOf(7) + lineOf(8) + lineOf(9) + lineOf(10) + lineOf(11));
}

TEST(RotatingFileTest, ExistingBackupNameWaitsForTheNextMillisecond) {
  TempDir dir;
  const std::string file = dir / "app.log";
  testing::WriteText(file, "current\n");
  testing::WriteText(dir / "app-2024-03-05T09-07-02.004.log", "older backup\n");
  // The first readings all fall in the same millisecond as the existing backup.
  auto readings = std::make_shared<std::atomic<int>>(0);
  // Readings one to three give .004, which is already taken, so openNew sleeps and retries; the
  // fourth gives .005 and the rename succeeds.
  auto clock = [readings] {
    const timeutil::Time b = base();
    return ++*readings <= 3 ? b : timeutil::Time::FromUnix(b.Unix(), b.Nanosecond() + 1000000);
  };
  RotatingFile writer({file, 1000, 0, 0, true, clock});
  // Rotate on a writer that has not opened anything still moves "current\n" aside and opens a
  // fresh file.
  ASSERT_EQ(writer.Rotate(), nullptr);
  ASSERT_EQ(writer.Write("fresh\n"), nullptr);
  ASSERT_TRUE(WaitForCleanups(kWait));
  ASSERT_EQ(writer.Close(), nullptr);
  EXPECT_EQ(List(dir.path()),
            (std::vector<std::string>{"app-2024-03-05T09-07-02.004.log.gz",
                                      "app-2024-03-05T09-07-02.005.log.gz", "app.log"}));
  EXPECT_EQ(ReadGzip(dir / "app-2024-03-05T09-07-02.004.log.gz"), "older backup\n");
  EXPECT_EQ(ReadGzip(dir / "app-2024-03-05T09-07-02.005.log.gz"), "current\n");
  EXPECT_EQ(ReadText(file), "fresh\n");
}

TEST(RotatingFileTest, OpensLazilyAppendsOrRotatesFirst) {
  struct Case {
    const char* name;
    std::string existing;
    std::vector<std::string> want;  // names after one write of 10 bytes
    std::string current;
  };
  // With a limit of 100 and a 10-byte write, 90 existing bytes leave exactly enough room (100 is
  // not above the limit), while 91 force a rotation first.
  const Case cases[] = {
      {"no file", "", {"app.log"}, "0123456789"},
      {"room left: appended",
       std::string(90, 'a'),
       {"app.log"},
       std::string(90, 'a') + "0123456789"},
      {"full: rotated first",
       std::string(91, 'a'),
       {"app-2024-03-05T09-07-02.004.log.gz", "app.log"},
       "0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir / "app.log";
    if (!c.existing.empty()) {
      testing::WriteText(file, c.existing);
    }
    // A fixed clock is enough, since each case rotates at most once.
    RotatingFile writer({file, 100, 5, 30, true, [] { return base(); }});
    // Constructing the writer creates no file; the file appears on the first write.
    EXPECT_EQ(List(dir.path()).size(), c.existing.empty() ? 0U : 1U);
    ASSERT_EQ(writer.Write("0123456789"), nullptr);
    ASSERT_TRUE(WaitForCleanups(kWait));
    ASSERT_EQ(writer.Close(), nullptr);
    EXPECT_EQ(List(dir.path()), c.want);
    EXPECT_EQ(ReadText(file), c.current);
  }
}

TEST(RotatingFileTest, DeletesBackupsPastMaxAge) {
  TempDir dir;
  const std::string file = dir / "app.log";
  const timeutil::Time now = base();
  auto daysAgo = [&](int days) {
    // Backup names at whole multiples of 86400 seconds before now, keeping the .004 fraction.
    return BackupName(file, timeutil::Time::FromUnix(now.Unix() - days * 86400, now.Nanosecond()));
  };
  testing::WriteText(daysAgo(40), "old\n");
  testing::WriteText(daysAgo(31) + ".gz", "old and compressed\n");
  testing::WriteText(daysAgo(10), "young\n");
  testing::WriteText(dir / "unrelated.txt", "kept\n");
  // Plain and compressed backups are both aged by the stamp in their names, against a cutoff 30
  // days before now.
  RotatingFile writer({file, 1000, 0, 30, true, [now] { return now; }});
  ASSERT_EQ(writer.Write("x\n"), nullptr);
  ASSERT_TRUE(WaitForCleanups(kWait));
  ASSERT_EQ(writer.Close(), nullptr);
  // The 40-day and 31-day backups are past the cutoff and deleted; the 10-day one, 2024-02-24,
  // survives and is compressed; unrelated.txt is not a backup name and is left alone.
  EXPECT_EQ(List(dir.path()), (std::vector<std::string>{"app-2024-02-24T09-07-02.004.log.gz",
                                                        "app.log", "unrelated.txt"}));
  EXPECT_EQ(ReadGzip(dir / "app-2024-02-24T09-07-02.004.log.gz"), "young\n");
}

TEST(RotatingFileTest, PermissionsOfFilesAndDirectories) {
  TempDir dir;
  // A known umask makes the expected 0744 and 0644 independent of the environment the test runs
  // in.
  const mode_t mask = ::umask(022);
  const std::string file = dir / "a/b/app.log";
  RotatingFile writer({file, 10, 0, 0, false, steppingClock()});
  ASSERT_EQ(writer.Write("12345\n"), nullptr);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0744U);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644U);

  // After a rotation the fresh file keeps the old one's bits.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  // Six bytes plus six exceed 10, so this write rotates, and the fresh file copies the 0600 of the
  // file moved aside.
  ASSERT_EQ(writer.Write("67890\n"), nullptr);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  ::umask(mask);
  ASSERT_TRUE(WaitForCleanups(kWait));
  ASSERT_EQ(writer.Close(), nullptr);
  EXPECT_EQ(List(dir / "a/b").size(), 2U);  // not compressed when asked not to
}

TEST(RotatingFileTest, UnusablePathIsAnErrorNotACrash) {
  TempDir dir;
  testing::WriteText(dir / "plain", "a file where a directory should be\n");
  // "plain" is a regular file, so nothing can be looked up or created below it, and the write must
  // return an error.
  RotatingFile underFile({dir / "plain/app.log", 100, 0, 0, true, steppingClock()});
  EXPECT_NE(underFile.Write("x\n"), nullptr);
  ASSERT_EQ(::mkdir((dir / "app.log").c_str(), 0755), 0);
  RotatingFile onDirectory({dir / "app.log", 100, 0, 0, true, steppingClock()});
  // The stat in openExistingOrNew sees a directory and refuses before opening anything.
  EXPECT_EQ(errors::Text(onDirectory.Write("x\n")),
            fmt::format("log file {} is not a regular file", dir / "app.log"));
  // A FIFO is refused without waiting for a reader.
  ASSERT_EQ(::mkfifo((dir / "fifo.log").c_str(), 0644), 0);
  RotatingFile onFifo({dir / "fifo.log", 100, 0, 0, true, steppingClock()});
  EXPECT_EQ(errors::Text(onFifo.Write("x\n")),
            fmt::format("log file {} is not a regular file", dir / "fifo.log"));
  ASSERT_TRUE(WaitForCleanups(kWait));
}

TEST(RotatingFileTest, ConcurrentWritersAcrossRotations) {
  TempDir dir;
  const std::string file = dir / "app.log";
  // The real clock: rotations within one millisecond must wait, not overwrite.
  RotatingFile writer({file, 300, 0, 0, true, timeutil::NowUTC});
  constexpr int kThreads = 4;
  constexpr int kLines = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&writer, t] {
      for (int i = 0; i < kLines; ++i) {
        (void)writer.Write(fmt::format("thread {} line {:03d} {}\n", t, i, std::string(20, '-')));
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  ASSERT_TRUE(WaitForCleanups(kWait));
  ASSERT_EQ(writer.Close(), nullptr);
  // Reassembled oldest backup first, the text must hold every line whole; lines of different
  // threads may interleave.
  const std::string all = everything(dir, file);
  std::vector<int> next(kThreads, 0);
  size_t start = 0;
  int count = 0;
  while (start < all.size()) {
    const size_t end = all.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    int t = -1;
    int i = -1;
    const std::string line = all.substr(start, end - start);
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(line, fmt::format("thread {} line {:03d} {}", t, i, std::string(20, '-')));
    // next[t] is the index expected next from thread t, so a lost, repeated or reordered line of
    // that thread fails here.
    EXPECT_EQ(i, next[static_cast<size_t>(t)]++);
    ++count;
    start = end + 1;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace ferncastle::logger
