/*
 * Tests process::Run and Registry by running real children, mostly /bin/sh scripts, and checking
 * the Result fields and the wording of Result::Error through errors::Text, which gives "<nil>"
 * when there is no error. Children write their pids to temp files, and killed processes exit
 * asynchronously, so the helpers poll files and /proc within a ten-second bound. Tests that change
 * process-wide state (PATH, working folder, signal handling, the descriptor limit) save it and put
 * it back before their checks run. KillAll is tested on a private Registry, or on the program's
 * own registry only inside a death test's forked process, because it blocks every later Run.
 */
#include "common/process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace ferncastle::process {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

using testkit::TempDir;

// A file not yet made reads as empty, because the stream fails to open; waitForLine treats that as
// not ready yet.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits, within a generous bound, until a file holds a whole line.
std::string waitForLine(const std::string& path) {
  // Only a text that ends in a newline counts, so a pid the shell has only partly written is never
  // parsed. Returns the line without its newline, or "" after ten seconds, which pidIn turns into
  // 0.
  const auto until = steady_clock::now() + seconds(10);
  while (steady_clock::now() < until) {
    const std::string text = readFile(path);
    if (!text.empty() && text.back() == '\n') {
      return text.substr(0, text.size() - 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

// Gone: no such process, or a zombie left for a reaper that is not us.
bool processGone(pid_t pid) {
  // No stat file means the pid is gone. A zombie reaped by someone else, or a dying process, also
  // counts as gone.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!in || !std::getline(in, stat)) {
    return true;
  }
  // The state letter follows the last ')' and one space, because the command name in parentheses
  // may itself hold spaces or ')'. For "1234 (sleep) S ...", close is 11 and stat[13] is 'S'.
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() &&
         (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
}

// SIGKILL takes effect at once, but the exit itself is asynchronous.
bool waitGone(pid_t pid) {
  const auto until = steady_clock::now() + seconds(10);
  while (steady_clock::now() < until) {
    if (processGone(pid)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Gives 0 when no line came in time. Callers either assert a positive pid or expect the pid to be
// gone.
pid_t pidIn(const std::string& path) {
  const std::string line = waitForLine(path);
  return line.empty() ? 0 : static_cast<pid_t>(std::stoi(line));
}

// A running process that a test started and must not leave behind.
void expectAndKill(pid_t pid, bool expectRunning) {
  // The process is killed whether or not it was expected to run, so the test leaves nothing
  // behind. If pid is 0, the ASSERT returns from this helper early.
  ASSERT_GT(pid, 0);
  EXPECT_EQ(!processGone(pid), expectRunning);
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(waitGone(pid));
}

// The child was reaped: no zombie stays behind.
void expectReaped(pid_t pid) {
  // Once a pid has been reaped, waitpid fails with ECHILD. A zombie still ours would return the
  // pid instead, and a live child would return 0. errno is cleared first so a stale value cannot
  // pass the check.
  int status = 0;
  errno = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Only program and args are set, so both streams are captured and there is no deadline.
Options sh(const std::string& script) { return Options{"/bin/sh", {"-c", script}}; }

TEST(ProcessTest, OutcomesOfFinishedChildren) {
  struct Case {
    const char* name;
    Options options;
    bool success;
    bool exited;
    int exitStatus;
    int signal;
    std::string out;
    std::string err;
    std::string error;
  };
  // For the signal cases, exited stays false and exitStatus keeps its -1 default. "standard input
  // is empty" ends at once only because cat reads /dev/null rather than an inherited input.
  const Case cases[] = {
      {"both streams captured apart", sh("echo out; echo err >&2; echo more"), true, true, 0, 0,
       "out\nmore\n", "err\n", "<nil>"},
      {"found on PATH", Options{"echo", {"a b", "c"}}, true, true, 0, 0, "a b c\n", "", "<nil>"},
      {"standard error discarded",
       Options{"/bin/sh", {"-c", "echo out; echo err >&2"}, Stream::kCapture, Stream::kDiscard},
       true, true, 0, 0, "out\n", "", "<nil>"},
      {"standard output discarded",
       Options{"/bin/sh", {"-c", "echo out; echo err >&2"}, Stream::kDiscard, Stream::kCapture},
       true, true, 0, 0, "", "err\n", "<nil>"},
      {"standard input is empty", Options{"cat", {}}, true, true, 0, 0, "", "", "<nil>"},
      {"exit status", sh("echo partial; exit 3"), false, true, 3, 0, "partial\n", "",
       "exit status 3"},
      {"killed", sh("kill -KILL $$"), false, false, -1, SIGKILL, "", "", "signal: killed"},
      {"terminated", sh("kill -TERM $$"), false, false, -1, SIGTERM, "", "", "signal: terminated"},
      {"unnamed signal", sh("kill -VTALRM $$"), false, false, -1, SIGVTALRM, "", "",
       "signal: signal 26"},
  };
  // Every case checks the whole Result and that the child was reaped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = process::Run(c.options);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.Success(), c.success);
    EXPECT_EQ(r.exited, c.exited);
    EXPECT_EQ(r.exitStatus, c.exitStatus);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(errors::Text(r.Error()), c.error);
    expectReaped(r.pid);
  }
}

// A name without "/" is looked up on PATH; the empty name counts too, and both are worded "exec:
// ... not found". A name with "/" is run as given and worded "fork/exec". dir.Path("") is the
// folder itself, so the answer is EACCES.
TEST(ProcessTest, StartFailures) {
  TempDir dir;
  const std::string plain = dir.Write("plain", "echo hi\n", 0644);
  // Without an interpreter line the kernel cannot run it; a shell fallback
  // would leave the marker behind.
  const std::string marker = dir.Path("marker");
  const std::string noInterpreter = dir.Script("no-interpreter", "touch " + marker + "\n");
  const std::string badInterpreter = dir.Script("bad-interpreter", "#!/nonexistent/sh\necho hi\n");
  struct Case {
    const char* name;
    std::string program;
    int startErrno;
    std::string error;
  };
  const Case cases[] = {
      {"not on PATH", "ferncastle-no-such-program", ENOENT,
       "exec: \"ferncastle-no-such-program\": executable file not found in $PATH"},
      {"empty name", "", ENOENT, "exec: \"\": executable file not found in $PATH"},
      {"missing path", dir.Path("missing"), ENOENT,
       "fork/exec " + dir.Path("missing") + ": no such file or directory"},
      {"not executable", plain, EACCES, "fork/exec " + plain + ": permission denied"},
      {"a folder", dir.Path(""), EACCES, "fork/exec " + dir.Path("") + ": permission denied"},
      {"no interpreter line", noInterpreter, ENOEXEC,
       "fork/exec " + noInterpreter + ": exec format error"},
      {"missing interpreter", badInterpreter, ENOENT,
       "fork/exec " + badInterpreter + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = process::Run(Options{c.program, {"Version"}});
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.Success());
    EXPECT_EQ(r.startErrno, c.startErrno);
    EXPECT_EQ(r.pid, 0);
    EXPECT_EQ(errors::Text(r.Error()), c.error);
  }
  // The missing marker shows that no shell ran the script with no interpreter line after exec
  // refused it.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// The script prints field 5 of its /proc stat (the process group) and its own pid. The two match
// only when the child leads its own group. It then prints a "leak" line for any other descriptor
// that points at the pipes behind descriptors 1 and 2.
TEST(ProcessTest, ChildEnvironment) {
  // Own process group, standard input from /dev/null, and no pipe end of the
  // runner other than its own standard output and error.
  const Result r = process::Run(
      sh("cut -d' ' -f5 /proc/$$/stat; echo $$; readlink /proc/$$/fd/0; "
         "o=$(readlink /proc/$$/fd/1); e=$(readlink /proc/$$/fd/2); "
         "for f in /proc/$$/fd/*; do n=${f##*/}; [ $n = 1 ] || [ $n = 2 ] && continue; "
         "t=$(readlink $f); { [ \"$t\" = \"$o\" ] || [ \"$t\" = \"$e\" ]; } && echo leak $n; done; "
         "echo end"));
  ASSERT_TRUE(r.Success()) << errors::Text(r.Error());
  // Expected output: the group id and pid, both equal to r.pid, then /dev/null, then no leak lines
  // before "end".
  EXPECT_EQ(r.out, std::to_string(r.pid) + "\n" + std::to_string(r.pid) + "\n/dev/null\nend\n");
}

// The test thread ignores SIGINT and blocks SIGTERM. A child that inherited either setting would
// survive its own kill and print "alive". Both settings are put back before the checks.
TEST(ProcessTest, SignalMaskAndDispositionsAreReset) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &old), 0);
  sigset_t block;
  sigset_t oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);

  const Result ignored = process::Run(sh("kill -INT $$; echo alive"));
  const Result blocked = process::Run(sh("kill -TERM $$; echo alive"));

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGINT, &old, nullptr);
  EXPECT_EQ(errors::Text(ignored.Error()), "signal: interrupt");
  EXPECT_EQ(ignored.out, "");
  EXPECT_EQ(errors::Text(blocked.Error()), "signal: terminated");
  EXPECT_EQ(blocked.out, "");
}

// Both streams exceed what a pipe buffers, so they must be drained together. A runner that read
// one stream to its end first would stall while the child blocks writing the other. Both totals
// stay below the default limit, so nothing is truncated.
TEST(ProcessTest, LargeOutputIsCapturedWhole) {
  const Result r = process::Run(sh("head -c 3000000 /dev/zero; head -c 200000 /dev/zero >&2"));
  ASSERT_TRUE(r.Success());
  EXPECT_EQ(r.out, std::string(3000000, '\0'));
  EXPECT_EQ(r.err, std::string(200000, '\0'));
  EXPECT_FALSE(r.truncated);
}

// With a limit of 10, the first ten 'a' bytes are kept. The other 99,990 are still read and
// dropped, so the child is not blocked and exits 0. The limit is per stream, so the five bytes on
// standard error stay whole.
TEST(ProcessTest, CaptureLimitKeepsTheFirstBytes) {
  Options options = sh("head -c 100000 /dev/zero | tr '\\0' a; echo tail >&2");
  options.captureLimit = 10;
  const Result r = process::Run(options);
  ASSERT_TRUE(r.Success());
  EXPECT_EQ(r.out, "aaaaaaaaaa");
  EXPECT_EQ(r.err, "tail\n");
  EXPECT_TRUE(r.truncated);
}

// Each script gets the pid file as $1 ("sh" fills $0). It writes either its own pid or that of a
// backgrounded sleep, and both must be gone after the 500 ms deadline. The ten-second bound shows
// reading stopped even while a grandchild still holds the output pipe.
TEST(ProcessTest, DeadlineKillsTheGroupAndStopsReading) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string script;
    Stream out;
  };
  const Case cases[] = {
      {"sleeping child", "echo $$ > \"$1\"; echo started; sleep 60", Stream::kCapture},
      {"grandchild holds the output while the child sleeps",
       "sleep 60 & echo $! > \"$1\"; echo started; sleep 60", Stream::kCapture},
      {"output discarded", "sleep 60 & echo $! > \"$1\"; sleep 60", Stream::kDiscard},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pidFile = dir.Path(std::string("pid-") + c.name);
    Options options{"/bin/sh", {"-c", c.script, "sh", pidFile}, c.out, Stream::kDiscard};
    options.deadline = std::chrono::milliseconds(500);
    const auto start = steady_clock::now();
    const Result r = process::Run(options);
    EXPECT_LT(steady_clock::now() - start, seconds(10));
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.Success());
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(errors::Text(r.Error()), "signal: killed");
    // Bytes read before the deadline are kept in the result.
    EXPECT_EQ(r.out, c.out == Stream::kCapture ? "started\n" : "");
    expectReaped(r.pid);
    const pid_t left = pidIn(pidFile);
    ASSERT_GT(left, 0);
    EXPECT_TRUE(waitGone(left));
  }
}

// The child exits at once while the backgrounded sleep still holds the pipe's write end. The run
// ends quickly because the group is killed when the child exits, instead of waiting for end of
// file.
TEST(ProcessTest, ExitedChildEndsTheRunThoughAGrandchildHoldsThePipe) {
  TempDir dir;
  const std::string pidFile = dir.Path("pid");
  const auto start = steady_clock::now();
  const Result r = process::Run(
      Options{"/bin/sh", {"-c", "sleep 60 & echo $! > \"$1\"; echo done", "sh", pidFile}});
  EXPECT_LT(steady_clock::now() - start, seconds(10));
  EXPECT_TRUE(r.Success());
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, "done\n");
  // Killed with the group.
  EXPECT_TRUE(waitGone(pidIn(pidFile)));
}

// With nothing captured there is no pipe, and the group is not killed when the child exits. The
// grandchild must still be running; expectAndKill then kills it.
TEST(ProcessTest, ChildWithOutputDiscardedLeavesItsGrandchildrenAlone) {
  TempDir dir;
  const std::string pidFile = dir.Path("pid");
  const Result r = process::Run(Options{"/bin/sh",
                                        {"-c", "sleep 60 & echo $! > \"$1\"", "sh", pidFile},
                                        Stream::kDiscard,
                                        Stream::kDiscard});
  EXPECT_TRUE(r.Success());
  expectAndKill(pidIn(pidFile), true);
}

// The child closes its output early, so the pipes reach end of file long before it exits. The
// first run still ends only at the 300 ms deadline. The second reports exit status 4 rather than
// success, and both keep the text written before the close.
TEST(ProcessTest, ChildClosingItsOutputIsStillWaitedFor) {
  const auto start = steady_clock::now();
  Options options = sh("echo early; exec >&- 2>&-; sleep 60");
  options.deadline = std::chrono::milliseconds(300);
  const Result r = process::Run(options);
  EXPECT_LT(steady_clock::now() - start, seconds(10));
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.out, "early\n");

  const Result quick = process::Run(sh("echo early; exec >&- 2>&-; sleep 0.2; exit 4"));
  EXPECT_EQ(errors::Text(quick.Error()), "exit status 4");
  EXPECT_EQ(quick.out, "early\n");
}

// Ninety runs over six threads. Each output must match its own word, so no capture ends up in
// another thread's result.
TEST(ProcessTest, RunsFromSeveralThreads) {
  constexpr int kThreads = 6;
  constexpr int kRuns = 15;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &good] {
      for (int i = 0; i < kRuns; ++i) {
        const std::string word = std::to_string(t) + "-" + std::to_string(i);
        const Result r = process::Run(Options{"echo", {word}});
        if (r.Success() && r.out == word + "\n") {
          ++good;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(good.load(), kThreads * kRuns);
}

// The child writes the grandchild's pid to $2 before its own to $1. Once childFile holds a line,
// grandchildFile already does too.
TEST(ProcessTest, KillAllEndsLiveGroupsAndStopsNewChildren) {
  TempDir dir;
  Registry registry;
  const std::string childFile = dir.Path("child");
  const std::string grandchildFile = dir.Path("grandchild");
  Result running;
  std::thread runner([&] {
    running = registry.Run(Options{"/bin/sh",
                                   {"-c", "sleep 60 & echo $! > \"$2\"; echo $$ > \"$1\"; wait",
                                    "sh", childFile, grandchildFile},
                                   Stream::kDiscard,
                                   Stream::kDiscard});
  });
  const pid_t child = pidIn(childFile);
  const pid_t grandchild = pidIn(grandchildFile);
  registry.KillAll();
  runner.join();
  EXPECT_TRUE(running.started);
  EXPECT_EQ(errors::Text(running.Error()), "signal: killed");
  EXPECT_TRUE(waitGone(child));
  EXPECT_TRUE(waitGone(grandchild));

  // After KillAll the registry refuses to start anything: startErrno is ECANCELED, worded
  // "fork/exec" for this absolute path.
  const Result late = registry.Run(Options{"/bin/echo", {"late"}});
  EXPECT_FALSE(late.started);
  EXPECT_EQ(late.startErrno, ECANCELED);
  EXPECT_EQ(errors::Text(late.Error()), "fork/exec /bin/echo: operation canceled");
}

// KillAll on the program's own registry blocks every later Run in the process, so this test runs
// it only in the death test's forked process. Exit code 0 means the late Run did not start. _Exit
// skips destructors and atexit handlers.
TEST(ProcessDeathTest, ProgramExitSweepLeavesNoChildRunning) {
  // The default style forks: the child shares this test's folder.
  TempDir dir;
  const std::string pidFile = dir.Path("pid");
  EXPECT_EXIT(
      {
        std::thread runner([&] {
          (void)process::Run(
              Options{"/bin/sh", {"-c", "sleep 60 & echo $! > \"$1\"; wait", "sh", pidFile}});
        });
        (void)pidIn(pidFile);
        KillAll();
        runner.join();
        const bool started = process::Run(Options{"echo", {}}).started;
        std::_Exit(started ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  // The parent reads the pid that the forked process's grandchild wrote, and checks that the sweep
  // killed it.
  EXPECT_TRUE(waitGone(pidIn(pidFile)));
}

}  // namespace
}  // namespace ferncastle::process

namespace ferncastle::process {
namespace {

// With PATH unset, "sh" is still found through the system's default search path. A missing name is
// still worded "not found in $PATH". PATH is restored before the checks.
TEST(ProcessTest, WithoutPATHTheSystemSearchPathIsUsed) {
  const char* saved = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): one thread here
  const std::string path = saved != nullptr ? saved : "";
  ASSERT_EQ(::unsetenv("PATH"), 0);  // NOLINT(concurrency-mt-unsafe)
  const Result found = process::Run(Options{"sh", {"-c", "echo found"}});
  const Result missing = process::Run(Options{"ferncastle-no-such-program", {}});
  ::setenv("PATH", path.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  EXPECT_EQ(errors::Text(found.Error()), "<nil>");
  EXPECT_EQ(found.out, "found\n");
  EXPECT_EQ(errors::Text(missing.Error()),
            "exec: \"ferncastle-no-such-program\": executable file not found in $PATH");
}

// "open" holds its tool written with mode 0777, which the run's checks reject. "rel" and "." are
// relative entries, and an empty entry would mean the working folder. Each case shows that such
// entries are skipped and the search goes on to the absolute safe folder. Alone, none of them
// finds anything. An empty PATH differs from an unset one: no default path is used.
TEST(ProcessTest, ToolsComeFromAbsolutePathEntriesAndOnlyWhenSafe) {
  // Each folder holds a "tool" that names its folder; the working folder is
  // the test folder, so a relative or empty entry would find "rel" or "cwd".
  TempDir dir;
  for (const auto& [folder, mode] : {std::pair{"safe", 0755}, std::pair{"open", 0777},
                                     std::pair{"rel", 0755}, std::pair{".", 0755}}) {
    const std::string name = std::string(folder) == "." ? "cwd" : folder;
    testkit::WriteFixture(dir.Path(std::string(folder) + "/tool"), "#!/bin/sh\necho " + name + "\n",
                          static_cast<mode_t>(mode));
  }
  struct Case {
    std::string path;
    std::string out;  // empty: not found
  };
  const std::string safe = dir.Path("safe");
  const std::vector<Case> cases = {
      {safe, "safe\n"},
      {":" + safe, "safe\n"},
      {".:" + safe, "safe\n"},
      {"rel:" + safe, "safe\n"},
      {dir.Path("open") + ":" + safe, "safe\n"},
      {"", ""},
      {"rel", ""},
      {dir.Path("open"), ""},
  };
  const char* saved = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): one thread here
  const std::string savedPath = saved != nullptr ? saved : "";
  // The working folder becomes the test folder, so a relative or empty entry would resolve to a
  // tool there. The old folder is restored after the loop.
  const std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ::setenv("PATH", c.path.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    const Result r = process::Run(Options{"tool", {}});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(errors::Text(r.Error()),
              c.out.empty() ? "exec: \"tool\": executable file not found in $PATH" : "<nil>");
  }
  std::filesystem::current_path(cwd);
  ::setenv("PATH", savedPath.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
}

// SIGCHLD is ignored, so the kernel reaps the child and the wait fails with "no child processes".
// The runner must then leave the group alone, so the backgrounded sleep is expected to be still
// running before it is killed.
TEST(ProcessTest, ALostChildsGroupIsNeverKilled) {
  // Ignored, SIGCHLD makes the kernel reap the child itself: the wait answers
  // ECHILD, and the group id may already be someone else's.
  TempDir dir;
  const std::string pidFile = dir.Path("pid");
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
  const Result r =
      process::Run(Options{"/bin/sh", {"-c", "sleep 60 & echo $! > \"$1\"", "sh", pidFile}});
  ::sigaction(SIGCHLD, &old, nullptr);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(errors::Text(r.Error()), "wait: no child processes");
  expectAndKill(pidIn(pidFile), true);
}

TEST(ProcessTest, StartFailureForLackOfResources) {
  struct Case {
    const char* name;
    int code;
    bool lack;
  };
  // Only these four codes count as lack of resources, and only while started is false.
  const Case cases[] = {
      {"EAGAIN", EAGAIN, true},    {"EMFILE", EMFILE, true},  {"ENFILE", ENFILE, true},
      {"ENOMEM", ENOMEM, true},    {"ENOENT", ENOENT, false}, {"EACCES", EACCES, false},
      {"ENOEXEC", ENOEXEC, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r;
    r.startErrno = c.code;
    EXPECT_EQ(r.LackOfResources(), c.lack);
    EXPECT_EQ(IsLackOfResources(c.code), c.lack);
    r.started = true;
    EXPECT_FALSE(r.LackOfResources());
  }

  // Out of descriptors, the pipes cannot be made: the registry keeps the first such failure.
  Registry registry;
  EXPECT_EQ(registry.LackOfResources(), nullptr);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0;
       fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
    held.push_back(fd);
  }
  const Result starved = registry.Run(Options{"/bin/echo", {"x"}});
  for (const int fd : held) {
    ::close(fd);
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_FALSE(starved.started);
  EXPECT_TRUE(starved.LackOfResources());
  EXPECT_EQ(errors::Text(starved.Error()), "fork/exec /bin/echo: too many open files");
  EXPECT_EQ(errors::Text(registry.LackOfResources()), "fork/exec /bin/echo: too many open files");
  // Other failures are not kept.
  Registry other;
  (void)other.Run(Options{"/nonexistent/program", {}});
  // A start that fails with ENOENT is not kept by the registry.
  EXPECT_EQ(other.LackOfResources(), nullptr);
}

}  // namespace
}  // namespace ferncastle::process
