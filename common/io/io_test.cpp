/*
 * Tests FdReader's deadline over a pipe. A stalled peer times out, data and the end of the stream
 * pass through before the deadline, and a deadline already passed still yields the bytes that are
 * waiting.
 */
#include "common/io/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/io/fd.h"

namespace ferncastle::io {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Both ends are close-on-exec and held by Fd, so they close when the test ends.
struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = Fd(fds[0]);
    write = Fd(fds[1]);
  }
  Fd read;
  Fd write;
};

TEST(FdReaderTest, DeadlineEndsAReadThatGetsNoData) {
  const Pipe pipe;  // the writing end stays open: a stalled peer
  const auto started = steady_clock::now();
  FdReader reader(pipe.read.get(), started + milliseconds(100));
  char buffer[16];
  auto [n, err] = reader.Read(buffer, sizeof buffer);
  EXPECT_EQ(n, 0U);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "read: i/o timeout");
  // Checks that poll did not give up before the deadline.
  EXPECT_GE(steady_clock::now() - started, milliseconds(100));
}

TEST(FdReaderTest, DeadlineLetsDataAndTheEndOfTheStreamThrough) {
  Pipe pipe;
  FdReader reader(pipe.read.get(), steady_clock::now() + std::chrono::seconds(60));
  std::thread writer([&pipe] {
    // The sleep lets the read already be waiting in poll when the data arrives.
    std::this_thread::sleep_for(milliseconds(50));
    ASSERT_EQ(::write(pipe.write.get(), "abc", 3), 3);
    // The write end is let go so the second read sees the end of the stream: 0 bytes and no error.
    pipe.write.Reset();
  });
  char buffer[16];
  auto [n, err] = reader.Read(buffer, sizeof buffer);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(std::string(buffer, n), "abc");
  writer.join();
  auto [end, endErr] = reader.Read(buffer, sizeof buffer);
  EXPECT_EQ(end, 0U);
  EXPECT_EQ(endErr, nullptr);
}

TEST(FdReaderTest, APassedDeadlineStillTakesWhatIsAlreadyThere) {
  Pipe pipe;
  ASSERT_EQ(::write(pipe.write.get(), "x", 1), 1);
  // A deadline 1 ms in the past makes poll's timeout 0; the ready byte is still read, and the next
  // read times out at once.
  FdReader reader(pipe.read.get(), steady_clock::now() - milliseconds(1));
  char buffer[4];
  auto [n, err] = reader.Read(buffer, sizeof buffer);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(std::string(buffer, n), "x");
  auto [more, moreErr] = reader.Read(buffer, sizeof buffer);
  EXPECT_EQ(more, 0U);
  ASSERT_NE(moreErr, nullptr);
  EXPECT_EQ(moreErr->Text(), "read: i/o timeout");
}

}  // namespace
}  // namespace ferncastle::io
