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

namespace ferncastle::io {
namespace {

std::atomic<int> interruptions{0};
void countInterruption(int /*sig*/) { interruptions.fetch_add(1); }

// Handles SIGUSR1 without SA_RESTART while it lives, so a read or write that
// is blocked when the signal comes returns early: short, or with EINTR.
class Interrupter {
 public:
  Interrupter() {
    interruptions = 0;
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

Pipe MakePipe() {
  auto [pipe, err] = NewPipe();
  EXPECT_EQ(err, nullptr);
  return std::move(pipe);
}

TEST(WriteAllTest, GoesOnAfterShortWritesAndInterruptions) {
  Pipe pipe = MakePipe();
  const int capacity = ::fcntl(pipe.write.get(), F_SETPIPE_SZ, 4096);
  ASSERT_GT(capacity, 0);
  std::string data(size_t{1} << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>('a' + i % 23);
  }
  const Interrupter interrupter;
  errors::Result<size_t> written;
  std::thread writer([&] {
    written = WriteAll(pipe.write.get(), data, "pipe");
    (void)pipe.write.Close();
  });
  // Once the pipe is full the writer waits inside write: the first signal cuts
  // that write short, the next ones interrupt writes that wrote nothing.
  int queued = 0;
  while (queued < capacity) {
    ASSERT_EQ(::ioctl(pipe.read.get(), FIONREAD, &queued), 0);
    std::this_thread::yield();
  }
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
  unread.read = File();
  struct Case {
    const char* name;
    int fd;
    std::string fileName;
    std::string want;
  };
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
  auto [n, err] = WriteAll(unread.write.get(), "");
  EXPECT_EQ(n, 0U);
  EXPECT_EQ(err, nullptr) << "nothing to write is no failure";
}

TEST(ReadSomeTest, GoesOnAfterAnInterruption) {
  Pipe pipe = MakePipe();
  const Interrupter interrupter;
  char buffer[8];
  errors::Result<size_t> got;
  std::thread reader([&] { got = ReadSome(pipe.read.get(), buffer, sizeof buffer, "pipe"); });
  Interrupter::Hit(reader, 3);
  ASSERT_EQ(pipe.write.Write("abc"), nullptr);
  reader.join();
  EXPECT_EQ(got.err, nullptr);
  EXPECT_EQ(std::string(buffer, got.value), "abc");
}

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
    EXPECT_EQ(errors::Text(file.Close()), "close" + c.prefix + ": bad file descriptor");
    EXPECT_FALSE(file.valid());
    EXPECT_EQ(errors::Text(file.Close()), "close" + c.prefix + ": file already closed");
    char buffer[4];
    EXPECT_EQ(errors::Text(file.Read(buffer, sizeof buffer).err),
              "read" + c.prefix + ": file already closed");
    EXPECT_EQ(errors::Text(file.Write("x")), "write" + c.prefix + ": file already closed");
  }
}

TEST(PipeTest, CarriesBytesToTheEndOfTheStream) {
  Pipe pipe = MakePipe();
  for (const File* end : {&pipe.read, &pipe.write}) {
    EXPECT_NE(::fcntl(end->get(), F_GETFD) & FD_CLOEXEC, 0) << "a child must not inherit it";
  }
  ASSERT_EQ(pipe.write.Write("one "), nullptr);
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
