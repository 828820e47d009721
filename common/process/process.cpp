#include "common/process/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>

#include "common/io/fd.h"
#include "common/io/file.h"
#include "common/io/io.h"
#include "common/trust/gate.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX leaves it undeclared

namespace ferncastle::process {
namespace {

struct Lookup {
  std::string path;  // as found, for error texts
  std::string file;  // what is executed
  errors::Error err;
  int code = 0;
};

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return false;
  }
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::string defaultSearchPath() {
  const size_t size = ::confstr(_CS_PATH, nullptr, 0);
  if (size == 0) {
    return "/bin:/usr/bin";
  }
  std::string text(size, '\0');
  ::confstr(_CS_PATH, text.data(), size);
  text.resize(size - 1);
  return text;
}

// A name without "/" is searched on PATH, absolute entries only: an empty or
// relative entry would mean the working folder. A program the run's checks
// find unsafe counts as not found there. A name with "/" is run as given.
Lookup lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return {name, name, nullptr, 0};
  }
  const char* pathEnv = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): read only
  // Unset, the system's default search path, as exec takes it.
  const std::string dirs = pathEnv != nullptr ? pathEnv : defaultSearchPath();
  if (!name.empty()) {
    size_t start = 0;
    for (;;) {
      const size_t end = dirs.find(':', start);
      const std::string dir =
          dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!dir.empty() && dir.front() == '/') {
        std::string candidate = dir + "/" + name;
        if (isExecutableFile(candidate)) {
          trust::Admission admitted = trust::InstalledGate()->Admit(candidate);
          if (admitted.allowed) {
            return {std::move(candidate), std::move(admitted.file), nullptr, 0};
          }
        }
      }
      if (end == std::string::npos) {
        break;
      }
      start = end + 1;
    }
  }
  return {"", "",
          errors::New(fmt::format("exec: \"{}\": executable file not found in $PATH", name)),
          ENOENT};
}

enum class ChildState {
  kRunning,
  // Ended and left a zombie, so its process id and group id cannot be taken
  // by another process before it is reaped.
  kEnded,
  // Not our child any more (someone reaped it): its group id may already
  // belong to someone else and is never killed.
  kLost,
};

ChildState childState(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      return info.si_pid == pid ? ChildState::kEnded : ChildState::kRunning;
    }
    if (errno != EINTR) {
      return ChildState::kLost;
    }
  }
}

// Reaps the ended child and records how it ended.
void reap(pid_t pid, Result& result) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.waitError = io::Errno("wait", "", errno);
      return;
    }
  }
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    result.coreDumped = WCOREDUMP(status);
  }
}

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Reads what one pipe holds now. Returns false at the end of the stream.
bool readAvailable(io::File& pipe, std::string& into, size_t limit, bool& truncated) {
  std::array<char, 65536> buffer{};
  for (;;) {
    auto [got, err] = pipe.Read(buffer.data(), buffer.size());
    if (err) {
      const int code = io::ErrnoOf(err);
      return code == EAGAIN || code == EWOULDBLOCK;
    }
    if (got == 0) {
      return false;
    }
    const size_t room = limit > into.size() ? limit - into.size() : 0;
    into.append(buffer.data(), std::min(room, got));
    truncated = truncated || got > room;
  }
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    default:
      return fmt::format("signal {}", sig);
  }
}

void killGroup(pid_t pgid) { ::kill(-pgid, SIGKILL); }

// A pipe for one captured stream. Reading never blocks: poll says when to read.
int capturePipe(io::File& readEnd, io::File& writeEnd) {
  auto [pipe, err] = io::NewPipe();
  if (err) {
    return io::ErrnoOf(err);
  }
  ::fcntl(pipe.read.get(), F_SETFL, O_NONBLOCK);
  readEnd = std::move(pipe.read);
  writeEnd = std::move(pipe.write);
  return 0;
}

// The argument vector of the child: the program name as given, then its arguments.
class Argv {
 public:
  explicit Argv(const Options& options) {
    text_.reserve(options.args.size() + 1);
    text_.push_back(options.program);
    text_.insert(text_.end(), options.args.begin(), options.args.end());
    pointers_.reserve(text_.size() + 1);
    for (auto& arg : text_) {
      pointers_.push_back(arg.data());
    }
    pointers_.push_back(nullptr);
  }
  char* const* get() { return pointers_.data(); }

 private:
  std::vector<std::string> text_;
  std::vector<char*> pointers_;
};

// Everything the child needs, made before it exists: between clone and exec
// it shares the parent's memory and may only make system calls.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int devNull = -1;  // close-on-exec, read and write
  int out = -1;      // writing end of the captured stream, or -1 for /dev/null
  int err = -1;
  pid_t parent = 0;
  int execErrno = 0;  // written by the child when it cannot exec
};

// The kernel's form of sigaction, so no library wrapper (or sanitizer hook)
// runs in the child.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;  // NOLINT(google-runtime-int): the kernel's type
  void (*restorer)();
  uint64_t mask;
};

constexpr int kLastSignal = 64;

// The child runs on a stack the address sanitizer does not know of.
#if defined(__SANITIZE_ADDRESS__)
#define FERNCASTLE_NO_ASAN __attribute__((no_sanitize("address")))
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FERNCASTLE_NO_ASAN __attribute__((no_sanitize("address")))
#endif
#endif
#ifndef FERNCASTLE_NO_ASAN
#define FERNCASTLE_NO_ASAN
#endif

// dup2 that also works when the descriptor is already in place (its
// close-on-exec flag is cleared then).
FERNCASTLE_NO_ASAN bool placeDescriptor(int from, int to) {
  if (from == to) {
    return ::syscall(SYS_fcntl, to, F_SETFD, 0) == 0;
  }
  return ::syscall(SYS_dup3, from, to, 0) == to;
}

// The child between clone and exec: raw system calls only, no allocation, no
// lock, no library state.
FERNCASTLE_NO_ASAN int childMain(void* arg) {
  auto* plan = static_cast<ChildPlan*>(arg);
  const KernelSigaction byDefault{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig <= kLastSignal; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) {
      ::syscall(SYS_rt_sigaction, sig, &byDefault, nullptr, sizeof(uint64_t));
    }
  }
  int failed = 0;
  if (::syscall(SYS_setpgid, 0, 0) != 0 ||
      ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 ||
      !placeDescriptor(plan->devNull, 0) ||
      !placeDescriptor(plan->out >= 0 ? plan->out : plan->devNull, 1) ||
      !placeDescriptor(plan->err >= 0 ? plan->err : plan->devNull, 2)) {
    failed = errno;
  }
  // The parent may have ended before the death signal was armed.
  if (failed == 0 && ::syscall(SYS_getppid) != plan->parent) {
    ::syscall(SYS_exit_group, 127);
  }
  if (failed == 0) {
    const uint64_t none = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof(uint64_t));
    ::syscall(SYS_execve, plan->path, plan->argv, plan->envp);
    failed = errno;
  }
  // The parent is suspended until this exit and reads it after.
  plan->execErrno = failed != 0 ? failed : EINVAL;
  ::syscall(SYS_exit_group, 127);
  return 127;
}

// A stack for the child, which runs on it until exec.
class ChildStack {
 public:
  static constexpr size_t kSize = size_t{64} << 10;
  ChildStack() {
    void* at = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    base_ = at == MAP_FAILED ? nullptr : at;
  }
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  ~ChildStack() {
    if (base_ != nullptr) {
      ::munmap(base_, kSize);
    }
  }
  [[nodiscard]] bool ok() const { return base_ != nullptr; }
  // Stacks grow down on the machines this runs on.
  [[nodiscard]] void* top() const { return static_cast<char*>(base_) + kSize; }

 private:
  void* base_ = nullptr;
};

// Every signal blocked in the calling thread while it lives, so no handler of
// the plugin runs in the child before it has reset them.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old_);
  }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;
  ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_{};
};

// Starts the child as vfork does (it borrows this thread's memory until exec,
// this thread waiting), so the death signal can be set between fork and exec.
// The child's process id, or the errno of the failure.
std::pair<pid_t, int> spawnChild(ChildPlan& plan) {
  const ChildStack stack;
  if (!stack.ok()) {
    return {0, ENOMEM};
  }
  plan.parent = ::getpid();
  plan.execErrno = 0;
  pid_t pid = 0;
  {
    const AllSignalsBlocked blocked;
    pid = ::clone(childMain, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  }
  if (pid < 0) {
    return {0, errno};
  }
  if (plan.execErrno != 0) {
    // It has exited already: reaped here, so it never counts as started.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {0, plan.execErrno};
  }
  return {pid, 0};
}

using Clock = std::chrono::steady_clock;

std::optional<Clock::time_point> deadlineOf(const Options& options) {
  if (!options.deadline) {
    return std::nullopt;
  }
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::max(*options.deadline, std::chrono::nanoseconds::zero()));
}

// How long one poll may wait in milliseconds (-1: without limit); none once
// the deadline has passed. Without a pidfd the child is looked at every 10 ms.
std::optional<int> pollTimeout(const std::optional<Clock::time_point>& deadline,
                               bool watchingChild) {
  int timeoutMs = -1;
  if (deadline) {
    const auto left = *deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      return std::nullopt;
    }
    // Rounded up, so the deadline has passed when poll returns.
    timeoutMs = static_cast<int>(std::min<int64_t>(
        std::chrono::ceil<std::chrono::milliseconds>(left).count(), 60 * 60 * 1000));
  }
  if (!watchingChild) {
    timeoutMs = timeoutMs < 0 ? 10 : std::min(timeoutMs, 10);
  }
  return timeoutMs;
}

// Waits up to `timeoutMs` for output or the child's end, then reads what the
// pipes hold; a pipe at its end is closed.
void readWhenReady(io::File& out, io::File& err, io::Fd& pidfd, int timeoutMs, size_t limit,
                   Result& result) {
  std::array<pollfd, 3> fds{};
  std::array<io::File*, 3> pipes{};
  std::array<std::string*, 3> sinks{};
  nfds_t count = 0;
  for (auto [pipe, sink] : {std::pair{&out, &result.out}, std::pair{&err, &result.err}}) {
    if (pipe->valid()) {
      fds[count] = {pipe->get(), POLLIN, 0};
      pipes[count] = pipe;
      sinks[count++] = sink;
    }
  }
  if (pidfd.valid()) {
    fds[count++] = {pidfd.get(), POLLIN, 0};
  }
  if (::poll(fds.data(), count, timeoutMs) < 0 && errno != EINTR) {
    // Cannot wait on the pipes: stop reading them and wait for the child alone.
    out = io::File();
    err = io::File();
    pidfd.Reset();
    return;
  }
  for (nfds_t i = 0; i < count; ++i) {
    if (sinks[i] != nullptr && fds[i].revents != 0 &&
        !readAvailable(*pipes[i], *sinks[i], limit, result.truncated)) {
      *pipes[i] = io::File();
    }
  }
}

// Collects the captured streams until the child has ended, which stays a
// zombie until reaped, or until the deadline, when its group is killed.
void pumpUntilExit(pid_t pid, io::File& out, io::File& err, const Options& options,
                   Result& result) {
  io::Fd pidfd(openPidfd(pid));
  const std::optional<Clock::time_point> deadline = deadlineOf(options);
  for (;;) {
    const ChildState state = childState(pid);
    if (state == ChildState::kLost) {
      return;
    }
    if (state == ChildState::kEnded) {
      if (options.out == Stream::kCapture || options.err == Stream::kCapture) {
        // The child's output is complete; whatever it left behind goes now,
        // then the pipes hold only what was written before.
        killGroup(pid);
        for (auto [pipe, sink] : {std::pair{&out, &result.out}, std::pair{&err, &result.err}}) {
          if (pipe->valid()) {
            readAvailable(*pipe, *sink, options.captureLimit, result.truncated);
          }
        }
      }
      return;
    }
    const std::optional<int> timeoutMs = pollTimeout(deadline, pidfd.valid());
    if (!timeoutMs) {
      killGroup(pid);
      result.timedOut = true;
      return;
    }
    readWhenReady(out, err, pidfd, *timeoutMs, options.captureLimit, result);
  }
}

}  // namespace

bool IsLackOfResources(int code) {
  return code == EAGAIN || code == EMFILE || code == ENFILE || code == ENOMEM;
}

bool Result::LackOfResources() const { return !started && IsLackOfResources(startErrno); }

errors::Error Result::Error() const {
  if (!started) {
    if (startError) {
      return startError;
    }
    return io::Errno("fork/exec", "", startErrno);
  }
  if (waitError) {
    return waitError;
  }
  if (exited) {
    return exitStatus == 0 ? nullptr : errors::New(fmt::format("exit status {}", exitStatus));
  }
  return errors::New("signal: " + signalName(signal) + (coreDumped ? " (core dumped)" : ""));
}

Registry& Registry::Process() {
  static Registry registry;
  return registry;
}

void Registry::KillAll() {
  const std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  for (const pid_t pgid : groups_) {
    killGroup(pgid);
  }
}

errors::Error Registry::LackOfResources() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return lackOfResources_;
}

void Registry::forget(pid_t pid) {
  const std::lock_guard<std::mutex> lock(mutex_);
  groups_.erase(pid);
}

// A started child and the reading ends of its captured streams.
struct Registry::Child {
  pid_t pid = 0;
  io::File out;  // not valid when the stream is not captured
  io::File err;
};

bool Registry::start(const Options& options, Child& child, Result& result) {
  auto fail = [&](errors::Error err, int code) {
    result.startErrno = code;
    result.startError = std::move(err);
    return false;
  };
  Lookup found = lookPath(options.program);
  if (found.err) {
    return fail(found.err, found.code);
  }
  if (!options.file.empty()) {
    found.file = options.file;
  }
  const std::string& path = found.path;
  auto spawnFailed = [&](int code) { return fail(io::Errno("fork/exec", path, code), code); };

  // Pipes are close-on-exec: only the duplicates on 1 and 2 reach the child,
  // and the writing ends here close when this step ends.
  io::File outWrite;
  io::File errWrite;
  if (options.out == Stream::kCapture) {
    if (const int code = capturePipe(child.out, outWrite); code != 0) {
      return spawnFailed(code);
    }
  }
  if (options.err == Stream::kCapture) {
    if (const int code = capturePipe(child.err, errWrite); code != 0) {
      return spawnFailed(code);
    }
  }
  auto [devNull, nullErr] = io::File::Open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nullErr) {
    const int code = io::ErrnoOf(nullErr);
    return spawnFailed(code != 0 ? code : EIO);
  }
  Argv argv(options);
  ChildPlan plan;
  plan.path = found.file.c_str();
  plan.argv = argv.get();
  plan.envp = environ;
  plan.devNull = devNull.get();
  plan.out = outWrite.valid() ? outWrite.get() : -1;
  plan.err = errWrite.valid() ? errWrite.get() : -1;

  const std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) {
    return spawnFailed(ECANCELED);
  }
  // The path is already resolved, and a file the kernel cannot run fails
  // with ENOEXEC instead of going to a shell.
  auto [pid, code] = spawnChild(plan);
  if (code != 0) {
    return spawnFailed(code);
  }
  child.pid = pid;
  groups_.insert(child.pid);
  result.started = true;
  result.pid = child.pid;
  return true;
}

Result Registry::Run(const Options& options) {
  Result result;
  result.captureLimit = options.captureLimit;
  Child child;
  if (!start(options, child, result)) {
    if (result.LackOfResources()) {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!lackOfResources_) {
        lackOfResources_ = result.Error();
      }
    }
    return result;
  }
  pumpUntilExit(child.pid, child.out, child.err, options, result);
  // Forgotten before the reap: until then the id cannot belong to anyone else.
  forget(child.pid);
  reap(child.pid, result);
  return result;
}

Result Run(const Options& options) { return Registry::Process().Run(options); }

void KillAll() { Registry::Process().KillAll(); }

errors::Error LackOfResources() { return Registry::Process().LackOfResources(); }

}  // namespace ferncastle::process
