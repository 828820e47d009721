#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/errors/errors.h"

namespace ferncastle::process {

// What happens to a child's standard output or standard error.
enum class Stream {
  kCapture,  // collected in memory
  kDiscard,  // sent to /dev/null
};

struct Options {
  // Looked up on PATH when it holds no "/"; otherwise run as given. Never
  // through a shell.
  std::string program;
  // The arguments after the program name.
  std::vector<std::string> args;
  Stream out = Stream::kCapture;
  Stream err = Stream::kCapture;
  // Passed: the child's whole process group is killed and reading stops.
  std::optional<std::chrono::nanoseconds> deadline;
};

struct Result {
  bool started = false;
  int startErrno = 0;  // why the child could not start
  bool exited = false;
  int exitStatus = -1;
  int signal = 0;          // the signal that ended it, when not exited
  bool timedOut = false;   // killed at the deadline
  std::string out;         // captured standard output
  std::string err;         // captured standard error

  [[nodiscard]] bool Success() const { return started && exited && exitStatus == 0; }
  // None on success; otherwise the reason, worded as the operator reads it:
  // `exec: "x": executable file not found in $PATH`, `fork/exec /p: permission
  // denied`, "exit status 1", "signal: killed".
  [[nodiscard]] errors::Error Error() const;
};

// Runs a child to its end: standard input from /dev/null, signal mask and
// dispositions reset, in a process group of its own. When any of its output
// is captured, the rest of its group is killed once it has exited, so a
// grandchild holding a pipe cannot hold the caller. A child whose output is
// all discarded is simply waited for; what it leaves running is its own.
Result Run(const Options& options);

// The exit sweep: kills every live child process group; from then on no
// child can start (Run reports EPERM-like failure).
void KillAll();

}  // namespace ferncastle::process
