#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/errors/errors.h"

namespace ferncastle::process {

// What happens to a child's standard output or standard error.
enum class Stream {
  kCapture,  // collected in memory
  kDiscard,  // sent to /dev/null
};

// Bytes kept of each captured stream; the rest is read and dropped, so a
// runaway child cannot exhaust the plugin's memory.
constexpr size_t kDefaultCaptureLimit = size_t{64} << 20;

// Every member has a default, so callers may name only the first few.
struct Options {
  // Looked up on PATH when it holds no "/" (the system's default search path
  // when PATH is unset, as exec does; absolute entries only, and a program the
  // run's checks find unsafe counts as not found); otherwise run as given.
  // Never through a shell. Argument zero, and the name in error texts.
  std::string program{};
  // The arguments after the program name.
  std::vector<std::string> args{};
  Stream out = Stream::kCapture;
  Stream err = Stream::kCapture;
  // Passed: the child's whole process group is killed and reading stops.
  std::optional<std::chrono::nanoseconds> deadline{};
  // Bytes kept of each captured stream.
  size_t captureLimit = kDefaultCaptureLimit;
  // When set, the file executed in place of `program`: the canonical path
  // of a program already checked, so the file checked is the file that runs.
  std::string file{};
};

struct Result {
  bool started = false;
  int startErrno = 0;  // why the child could not start
  bool exited = false;
  int exitStatus = -1;
  int signal = 0;         // the signal that ended it, when not exited
  bool timedOut = false;  // killed at the deadline
  std::string out;        // captured standard output
  std::string err;        // captured standard error
  // Added: the start failure as worded below, a failed wait, the child's
  // process id (its process group too), and whether a captured stream passed
  // the limit.
  errors::Error startError;
  errors::Error waitError;
  pid_t pid = 0;
  bool coreDumped = false;
  bool truncated = false;
  size_t captureLimit = kDefaultCaptureLimit;  // the limit `truncated` speaks of

  [[nodiscard]] bool Success() const { return started && exited && exitStatus == 0; }
  // The child could not start for lack of resources (EAGAIN, EMFILE, ENFILE,
  // ENOMEM): a fault of this run, not of the program asked for.
  [[nodiscard]] bool LackOfResources() const;
  // None on success; otherwise the reason, worded as the operator reads it:
  // `exec: "x": executable file not found in $PATH`, `fork/exec /p: permission
  // denied`, "exit status 1", "signal: killed".
  [[nodiscard]] errors::Error Error() const;
};

// The live child process groups of one program, and the runner that records
// them. Starting a child and recording its group happen under one mutex, so
// the exit sweep misses none.
class Registry {
 public:
  // The program's own registry, used by Run and KillAll.
  static Registry& Process();

  Result Run(const Options& options);
  // Kills every recorded group; from then on no child can start.
  void KillAll();
  // The first start failure for lack of resources since the registry was
  // made, worded as Result::Error; none when every start had what it needed.
  // Children run on several threads: the request checks this once they are done.
  [[nodiscard]] errors::Error LackOfResources();

 private:
  struct Child;
  // Looks the program up, makes the pipes and spawns the child, recorded
  // under the mutex. On failure `result` says why and false is returned.
  bool start(const Options& options, Child& child, Result& result);
  void forget(pid_t pid);

  std::mutex mutex_;
  std::set<pid_t> groups_;
  bool closed_ = false;
  errors::Error lackOfResources_;
};

// Runs a child to its end: standard input from /dev/null, signal mask and
// dispositions reset, in a process group of its own, killed (SIGKILL) when
// the thread that started it ends, so a plugin killed outright takes its
// children along. When any of its output
// is captured, the rest of its group is killed once it has exited, so a
// grandchild holding a pipe cannot hold the caller. A child whose output is
// all discarded is simply waited for; what it leaves running is its own.
Result Run(const Options& options);

// The exit sweep: kills every live child process group; from then on no
// child can start (Run reports "operation canceled", errno ECANCELED).
void KillAll();

// Registry::LackOfResources of the program's own registry.
errors::Error LackOfResources();

// True for the errno values that mean a start failed for lack of resources.
bool IsLackOfResources(int code);

}  // namespace ferncastle::process
