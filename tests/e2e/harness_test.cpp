// The harness itself: what later end-to-end tests rely on.
#include "tests/e2e/harness.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace ferncastle::e2e {
namespace {

// The shell copies standard input back out with cat, so the output starts with "in\n"; it then
// prints the variable, the working folder and a line on standard error, and exit 3 checks that a
// non-zero status arrives as a normal exit.
TEST(HarnessTest, InputOutputEnvironmentAndWorkingDirectory) {
  TempDir dir;
  RunOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "cat; echo \"[$GREETING]\"; pwd; echo oops >&2; exit 3"};
  options.input = "in\n";
  options.env = {{"GREETING", "hello"}};
  options.workDir = dir.path();
  const RunResult run = RunPlugin(options);
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.exitStatus, 3);
  // pwd is compared with the canonical form of the folder, so a symbolic link in the temporary
  // path does not fail the check.
  EXPECT_EQ(run.out, "in\n[hello]\n" + std::filesystem::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(run.err, "oops\n");
  EXPECT_EQ(run.inputLeft, 0U);
}

TEST(HarnessTest, FakeToolsComeFirstOnPath) {
  TempDir dir;
  // The fake is named like a real package tool, so the run shows that the PATH prefix is searched
  // before the system folders; mode 0755 makes it executable.
  dir.Write("bin/dpkg-query", "#!/bin/sh\necho fake\n", 0755);
  RunOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "dpkg-query"};
  options.pathPrefix = dir.path() + "/bin";
  EXPECT_EQ(RunPlugin(options).out, "fake\n");
}

TEST(HarnessTest, UnreadInputIsCounted) {
  RunOptions options;
  // /bin/true exits without reading, so all 1000 bytes stay in the pipe and inputLeft has to
  // report exactly that count.
  options.program = "/bin/true";
  options.input = std::string(1000, 'x');
  EXPECT_EQ(RunPlugin(options).inputLeft, 1000U);
}

TEST(HarnessTest, ATimeoutKillsTheRun) {
  RunOptions options;
  options.program = "/bin/sleep";
  options.args = {"30"};
  // A one-second bound against a 30-second sleep: the harness has to kill the run, so it reports
  // timedOut and no normal exit.
  options.timeout = std::chrono::seconds(1);
  const RunResult run = RunPlugin(options);
  EXPECT_TRUE(run.timedOut);
  EXPECT_FALSE(run.exited);
}

TEST(HarnessTest, APrivateOptFolder) {
  // The private mount namespace and the bind mount need root; without it the test is skipped, not
  // failed.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "bind mounts need root";
  }
  TempDir opt;
  opt.Write("Kestova/tmptools/.KestovaVersionFile", "1.0.689.0\n");
  RunOptions options;
  options.program = "/bin/cat";
  options.args = {"/opt/Kestova/tmptools/.KestovaVersionFile"};
  options.optDir = opt.path();
  const RunResult run = RunPlugin(options);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, "1.0.689.0\n");
  // The mount lived only in the run's namespace.
  EXPECT_FALSE(
      std::filesystem::exists("/opt/" + std::filesystem::path(opt.path()).filename().string()));
  // A file named like the folder is put inside it: if the bind mount had reached the host's /opt,
  // that name would now appear there.
  opt.Write(std::filesystem::path(opt.path()).filename().string(), "marker");
  EXPECT_FALSE(
      std::filesystem::exists("/opt/" + std::filesystem::path(opt.path()).filename().string()));
}

// The first entry is followed by a line that does not start with a date, so that line joins its
// message after a line feed; the second entry has two blanks where the transaction stands, so its
// transaction parses as empty.
TEST(HarnessTest, ParseLogJoinsContinuationLines) {
  const std::vector<LogLine> lines = ParseLog(
      "2024/03/05 09:07:02.004521 host-a1 FERNCASTLE main main/main.cpp:21: ERROR  "
      "ErrProcessRequest Unable to process Request ErrConfigReading\n"
      "src/main/startup.cpp:51: ConfigInitializationFailed\n"
      "2024/03/05 09:07:02.004522 host-a1 FERNCASTLE  listener/listener.cpp:7: INFO   x\n");
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0].transaction, "main");
  EXPECT_EQ(lines[0].location, "main/main.cpp:21");
  EXPECT_EQ(lines[0].level, "ERROR");
  EXPECT_EQ(lines[0].message,
            "ErrProcessRequest Unable to process Request ErrConfigReading\n"
            "src/main/startup.cpp:51: ConfigInitializationFailed");
  EXPECT_EQ(lines[1].transaction, "");
  EXPECT_EQ(lines[1].level, "INFO");
  EXPECT_EQ(lines[1].message, "x");
}

}  // namespace
}  // namespace ferncastle::e2e
