/*
 * Tests the descriptor helpers against real pipes: WriteAll with short writes, signals, failures
 * and spent budgets, ReadSome after interruptions, File errors and closing, the replace's
 * temporary names, and Pipe. Interrupter and IgnorePipeSignal each swap one signal's handling for
 * their lifetime and put the saved one back on destruction. Threads block in read or write while
 * the main thread fills pipes, signals them or drains them, so the order of the steps inside each
 * test matters.
 */
#include "common/io/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/io/file.h"
#include "common/io/io.h"
#include "tests/support/scoped_override.h"

namespace ferncastle::io {
namespace {

std::atomic<int> interruptions{0};
// The handler only counts signals. Hit relies on that count to know when enough signals have been
// delivered.
void countInterruption(int /*sig*/) { interruptions.fetch_add(1); }

// Handles SIGUSR1 without SA_RESTART while it lives, so a read or write that
// is blocked when the signal comes returns early: short, or with EINTR.
class Interrupter {
 public:
  Interrupter() {
    interruptions = 0;
    // Nothing sets sa_flags, so SA_RESTART stays off, and a read or write blocked in the signalled
    // thread returns instead of restarting.
    struct sigaction action {};
    action.sa_handler = countInterruption;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGUSR1, &action, &saved_);
  }
  Interrupter(const Interrupter&) = delete;
  Interrupter& operator=(const Interrupter&) = delete;
  ~Interrupter() { ::sigaction(SIGUSR1, &saved_, nullptr); }

  // Signals `thread` until it has handled `count` signals.
  static void Hit(std::thread& thread, int count) {
    // Standard signals do not queue, so one sent while another is still pending can be lost. The
    // loop keeps sending every millisecond until the handler has really run count times.
    while (interruptions < count) {
      ::pthread_kill(thread.native_handle(), SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  struct sigaction saved_ {};
};

// Ignores SIGPIPE while it lives, so a write to a pipe nobody reads fails with EPIPE.
class IgnorePipeSignal {
 public:
  IgnorePipeSignal() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &action, &saved_);
  }
  IgnorePipeSignal(const IgnorePipeSignal&) = delete;
  IgnorePipeSignal& operator=(const IgnorePipeSignal&) = delete;
  ~IgnorePipeSignal() { ::sigaction(SIGPIPE, &saved_, nullptr); }

 private:
  struct sigaction saved_ {};
};

// A failure is recorded but does not stop the test, and the moved-out pipe is returned either way.
Pipe MakePipe() {
  auto [pipe, err] = NewPipe();
  EXPECT_EQ(err, nullptr);
  return std::move(pipe);
}

TEST(WriteAllTest, GoesOnAfterShortWritesAndInterruptions) {
  Pipe pipe = MakePipe();
  // F_SETPIPE_SZ returns the size actually set, which can be larger than asked for. That returned
  // value, not 4096, is what the test waits for.
  const int capacity = ::fcntl(pipe.write.get(), F_SETPIPE_SZ, 4096);
  ASSERT_GT(capacity, 0);
  // One MiB is far more than the pipe holds, so the writer is sure to fill it and block.
  std::string data(size_t{1} << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    // The period of 23 does not divide the pipe sizes, so a piece lost or repeated at a write
    // boundary shifts the pattern and breaks the comparison.
    data[i] = static_cast<char>('a' + i % 23);
  }
  const Interrupter interrupter;
  errors::Result<size_t> written;
  std::thread writer([&] {
    // Closing after the write lets the reading side reach end of stream, so ReadAll on the main
    // thread returns.
    written = WriteAll(pipe.write.get(), data, "pipe");
    (void)pipe.write.Close();
  });
  // Once the pipe is full the writer waits inside write: the first signal cuts
  // that write short, the next ones interrupt writes that wrote nothing.
  int queued = 0;
  while (queued < capacity) {
    // FIONREAD gives the number of bytes waiting in the pipe. Once it reaches the capacity, the
    // pipe is full and the writer cannot go further.
    ASSERT_EQ(::ioctl(pipe.read.get(), FIONREAD, &queued), 0);
    std::this_thread::yield();
  }
  // The signals are sent before anything is read, so each one lands while the writer is blocked in
  // a full pipe.
  Interrupter::Hit(writer, 3);
  auto [got, err] = ReadAll(pipe.read);
  writer.join();
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(written.err, nullptr);
  EXPECT_EQ(written.value, data.size());
  EXPECT_TRUE(got == data) << got.size() << " bytes arrived of " << data.size();
}

TEST(WriteAllTest, StopsAtTheFirstFailureAndNamesIt) {
  const IgnorePipeSignal ignore;
  auto [readOnly, openErr] = File::Open("/dev/null", O_RDONLY);
  ASSERT_EQ(openErr, nullptr);
  Pipe unread = MakePipe();
  // Replacing the read end closes the pipe's only reader. With SIGPIPE ignored, writes to the
  // other end then fail with EPIPE, shown as broken pipe.
  unread.read = File();
  struct Case {
    const char* name;
    int fd;
    std::string fileName;
    std::string want;
  };
  // Each case fails on its first write, so nothing counts as written. A descriptor opened
  // read-only gives EBADF, and its message names the file.
  const Case kCases[] = {
      {"no reader, no name", unread.write.get(), "", "write: broken pipe"},
      {"no reader, named", unread.write.get(), "out.log", "write out.log: broken pipe"},
      {"opened for reading", readOnly.get(), "/dev/null", "write /dev/null: bad file descriptor"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [n, err] = WriteAll(c.fd, "some bytes", c.fileName);
    EXPECT_EQ(n, 0U);
    EXPECT_EQ(errors::Text(err), c.want);
  }
  // With empty data the loop never runs, so no write is made, even to a broken pipe.
  auto [n, err] = WriteAll(unread.write.get(), "");
  EXPECT_EQ(n, 0U);
  EXPECT_EQ(err, nullptr) << "nothing to write is no failure";
}

// Bytes that show where a piece went missing or came twice.
std::string Pattern(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>('a' + i % 23);
  }
  return data;
}

void SetNonBlocking(int fd) {
  // The flags are read and set again with O_NONBLOCK added, so the other status flags are kept.
  ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
}

// Everything until the end of the stream.
std::string Drain(int fd) {
  std::string got;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A result of zero means end of stream and a negative one means an error. Either way the loop
    // ends with what has arrived so far.
    if (n <= 0) {
      return got;
    }
    got.append(buffer, static_cast<size_t>(n));
  }
}

TEST(WriteAllTest, ANonBlockingPipeReadLateGetsEverything) {
  // Standard output left non-blocking by a broker that reads it late: the
  // write waits for room instead of stopping at the first EAGAIN.
  Pipe pipe = MakePipe();
  SetNonBlocking(pipe.write.get());
  const std::string data = Pattern(size_t{256} << 10);
  std::string got;
  std::thread reader([&] {
    // The sleep lets the writer fill the pipe and sit in poll for about a second. That is well
    // inside the one-minute budget that a non-standard descriptor gets for each call.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    got = Drain(pipe.read.get());
  });
  auto [n, err] = WriteAll(pipe.write.get(), data, "out");
  // The flag is checked on the same open file the caller handed over, to show that WriteAll left
  // it set.
  EXPECT_NE(::fcntl(pipe.write.get(), F_GETFL) & O_NONBLOCK, 0) << "the shared flag stays set";
  // The write end has to be closed before the join: the reader's Drain only returns at end of
  // stream.
  pipe.write = File();
  reader.join();
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(n, data.size());
  EXPECT_TRUE(got == data) << got.size() << " bytes arrived of " << data.size();
}

TEST(WriteAllTest, AReaderThatNeverReadsCostsTheBudgetOnce) {
  Pipe pipe = MakePipe();
  SetNonBlocking(pipe.write.get());
  const int capacity = ::fcntl(pipe.write.get(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  // Twice the capacity means the first call fills the pipe exactly, then gets EAGAIN, and waits
  // out the whole 200 ms. That is why its case expects capacity bytes written.
  const std::string data = Pattern(static_cast<size_t>(capacity) * 2);
  struct Case {
    const char* name;
    std::string fileName;
    size_t written;
    std::string want;
  };
  // The first write fills the pipe and waits the whole budget; the second
  // finds it spent and drops everything without waiting again.
  const Case kCases[] = {
      {"first write", "", static_cast<size_t>(capacity), "write: i/o timeout"},
      {"budget already spent", "err.log", 0, "write err.log: i/o timeout"},
  };
  StreamBudget budget(std::chrono::milliseconds(200));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [n, err] = WriteAll(pipe.write.get(), data, c.fileName, &budget);
    EXPECT_EQ(n, c.written);
    EXPECT_EQ(errors::Text(err), c.want);
    // After both calls the budget has nothing left. The second call gets EAGAIN, finds Left at
    // zero or less, and returns without polling.
    EXPECT_LE(budget.Left().count(), 0);
  }
  // Once the stream takes bytes again, its budget is whole again.
  char buffer[4096];
  // Reading one buffer's worth makes room, so the next write takes bytes and calls Progress, which
  // sets the idle time back to zero.
  ASSERT_GT(::read(pipe.read.get(), buffer, sizeof buffer), 0);
  auto [n, err] = WriteAll(pipe.write.get(), "more", "", &budget);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(n, 4U);
  EXPECT_GT(budget.Left().count(), 0);
}

TEST(WriteAllTest, TheStandardStreamsKeepOneBudgetEachWithAReplaceableLimit) {
  ASSERT_NE(StandardStreamBudget(STDOUT_FILENO), nullptr);
  ASSERT_NE(StandardStreamBudget(STDERR_FILENO), nullptr);
  // Each standard stream has its own budget, and the same stream always gets the same object back,
  // so idle time builds up across calls.
  EXPECT_NE(StandardStreamBudget(STDOUT_FILENO), StandardStreamBudget(STDERR_FILENO));
  EXPECT_EQ(StandardStreamBudget(STDOUT_FILENO), StandardStreamBudget(STDOUT_FILENO));
  EXPECT_EQ(StandardStreamBudget(STDIN_FILENO), nullptr);
  EXPECT_EQ(StandardStreamBudget(7), nullptr);
  EXPECT_EQ(streamInactivityLimit, std::chrono::minutes(1));

  // Any other descriptor gets a budget of its own per write, of the limit.
  const testkit::ScopedOverride shorter(streamInactivityLimit, std::chrono::milliseconds(100));
  Pipe pipe = MakePipe();
  SetNonBlocking(pipe.write.get());
  const std::string data = Pattern(size_t{1} << 20);
  for (const char* round : {"first", "second"}) {
    SCOPED_TRACE(round);
    // No budget is passed and the pipe is not a standard stream, so each round gets its own 100 ms
    // budget. Nothing reads the pipe, so the 1 MiB never fits and both rounds time out.
    auto [n, err] = WriteAll(pipe.write.get(), data);
    EXPECT_LT(n, data.size());
    EXPECT_EQ(errors::Text(err), "write: i/o timeout");
  }
}

TEST(ReadSomeTest, GoesOnAfterAnInterruption) {
  Pipe pipe = MakePipe();
  const Interrupter interrupter;
  char buffer[8];
  errors::Result<size_t> got;
  std::thread reader([&] { got = ReadSome(pipe.read.get(), buffer, sizeof buffer, "pipe"); });
  // The signals come while the reader is blocked on an empty pipe. Each read fails with EINTR and
  // ReadSome tries again, until the three bytes written afterwards let it return.
  Interrupter::Hit(reader, 3);
  ASSERT_EQ(pipe.write.Write("abc"), nullptr);
  reader.join();
  EXPECT_EQ(got.err, nullptr);
  EXPECT_EQ(std::string(buffer, got.value), "abc");
}

// A missing file gives an invalid File and an error naming the path. Opening /dev/null read-only
// gives a file whose read returns zero bytes, meaning end of stream, and whose write fails with
// EBADF.
TEST(FileTest, OpenNamesTheFileInItsFailures) {
  auto [missing, err] = File::Open("/nonexistent-ferncastle/x", O_RDONLY);
  EXPECT_FALSE(missing.valid());
  EXPECT_EQ(errors::Text(err), "open /nonexistent-ferncastle/x: no such file or directory");

  auto [null, nullErr] = File::Open("/dev/null", O_RDONLY);
  ASSERT_EQ(nullErr, nullptr);
  EXPECT_EQ(null.name(), "/dev/null");
  EXPECT_NE(::fcntl(null.get(), F_GETFD) & FD_CLOEXEC, 0) << "a child must not inherit it";
  char buffer[4];
  auto [n, readErr] = null.Read(buffer, sizeof buffer);
  EXPECT_EQ(n, 0U);
  EXPECT_EQ(readErr, nullptr);
  EXPECT_EQ(errors::Text(null.Write("x")), "write /dev/null: bad file descriptor");
  EXPECT_EQ(null.Close(), nullptr);
}

// The prefix is " p" for a named file and empty for an unnamed one, so each message reads "close
// p: …" or "close: …".
TEST(FileTest, CloseReportsItsErrorAndOnlyOnce) {
  struct Case {
    const char* name;
    std::string fileName;
    std::string prefix;  // of every failure
  };
  const Case kCases[] = {{"named", "p", " p"}, {"unnamed", "", ""}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Pipe pipe = MakePipe();
    File file(pipe.read.Release(), c.fileName);
    ::close(file.get());  // behind its back: its own close now fails
    // File::Close gives up the descriptor before closing it. So even when the close fails with
    // EBADF, the File is already invalid, and every later call reports "file already closed".
    EXPECT_EQ(errors::Text(file.Close()), "close" + c.prefix + ": bad file descriptor");
    EXPECT_FALSE(file.valid());
    EXPECT_EQ(errors::Text(file.Close()), "close" + c.prefix + ": file already closed");
    char buffer[4];
    EXPECT_EQ(errors::Text(file.Read(buffer, sizeof buffer).err),
              "read" + c.prefix + ": file already closed");
    EXPECT_EQ(errors::Text(file.Write("x")), "write" + c.prefix + ": file already closed");
  }
}

TEST(ReplaceTempNameTest, KnowsTheNamesOfItsOwnPattern) {
  // The pattern is a dot, the name, ".tmp-", and six X's. IsReplaceTempName accepts only that
  // shape, with six letters or digits in place of the X's.
  EXPECT_EQ(ReplaceTempPattern("status.json"), ".status.json.tmp-XXXXXX");
  struct Case {
    std::string name;
    bool want;
  };
  const Case kCases[] = {
      {".version_agent_plugin_status.json.tmp-a1B2c3", true},
      {".agent_manifest.json.tmp-ZZZZZZ", true},
      {".x.tmp-000000", true},
      {".tmp-abcdef", false},                                  // no name in it
      {".x.tmp-abcde", false},                                 // five random letters
      {".x.tmp-abcdefg", false},                               // seven
      {".x.tmp-abc.ef", false},                                // not a letter or digit
      {"x.tmp-abcdef", false},                                 // not hidden
      {".x.tmq-abcdef", false},                                // another mark
      {"version_agent_plugin_status.json", false},             // the file itself
      {".version_agent_plugin_status.json.tmp-XXXXXX", true},  // the pattern's shape
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsReplaceTempName(c.name), c.want);
  }
  // What the pattern makes is recognised.
  std::string made = "/tmp/" + ReplaceTempPattern("made.json");
  // mkostemp swaps the X's for letters and digits and creates the file. The file is unlinked right
  // away, while the descriptor closes when fd goes out of scope.
  Fd fd(::mkostemp(made.data(), O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  ::unlink(made.c_str());
  // substr(5) drops "/tmp/", so only the made file name is checked.
  EXPECT_TRUE(IsReplaceTempName(made.substr(5))) << made;
}

TEST(PipeTest, CarriesBytesToTheEndOfTheStream) {
  Pipe pipe = MakePipe();
  for (const File* end : {&pipe.read, &pipe.write}) {
    EXPECT_NE(::fcntl(end->get(), F_GETFD) & FD_CLOEXEC, 0) << "a child must not inherit it";
  }
  ASSERT_EQ(pipe.write.Write("one "), nullptr);
  // The duplicate is a second descriptor for the same write end. The read end sees end of stream
  // only after both are closed, which is why both Close calls come before ReadAll.
  FdWriter copy(::dup(pipe.write.get()));
  ASSERT_EQ(copy.Write("two"), nullptr);
  ASSERT_EQ(copy.Close(), nullptr);
  ASSERT_EQ(pipe.write.Close(), nullptr);
  auto [got, err] = ReadAll(pipe.read);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(got, "one two");
}

}  // namespace
}  // namespace ferncastle::io
