#include "common/process/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX leaves it undeclared

namespace ferncastle::process {
namespace {

class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() {
    if (ok_) {
      posix_spawn_file_actions_destroy(&actions_);
    }
  }
  [[nodiscard]] bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

class Attributes {
 public:
  Attributes() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  ~Attributes() {
    if (ok_) {
      posix_spawnattr_destroy(&attr_);
    }
  }
  [[nodiscard]] bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

struct Lookup {
  std::string path;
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

// A name without "/" is searched on PATH as a shell would (an empty entry
// is the working directory); a name with one is run as given.
Lookup lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return {name, nullptr, 0};
  }
  const char* pathEnv = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): read only
  const std::string dirs = pathEnv != nullptr ? pathEnv : "";
  if (!name.empty() && pathEnv != nullptr) {
    size_t start = 0;
    for (;;) {
      const size_t end = dirs.find(':', start);
      std::string dir =
          dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (dir.empty()) {
        dir = ".";
      }
      std::string candidate = dir + "/" + name;
      if (isExecutableFile(candidate)) {
        return {std::move(candidate), nullptr, 0};
      }
      if (end == std::string::npos) {
        break;
      }
      start = end + 1;
    }
  }
  return {"", errors::New(fmt::format("exec: \"{}\": executable file not found in $PATH", name)),
          ENOENT};
}

// True once the child has ended; it stays a zombie, so its process id and
// group id cannot be taken by another process before it is reaped.
bool hasEnded(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      return info.si_pid == pid;
    }
    if (errno != EINTR) {
      return true;  // not our child any more: nothing to wait for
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

// Standard input from /dev/null; output and error into the pipes given, the
// others to /dev/null.
int redirect(FileActions& actions, const io::File& outWrite, const io::File& errWrite) {
  int code = posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  for (const auto& [target, pipe] : {std::pair{1, &outWrite}, std::pair{2, &errWrite}}) {
    if (code == 0) {
      code = pipe->valid() ? posix_spawn_file_actions_adddup2(actions.get(), pipe->get(), target)
                           : posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null",
                                                              O_WRONLY, 0);
    }
  }
  return code;
}

// A process group of its own, no blocked signals, every disposition the default.
int isolate(Attributes& attr) {
  sigset_t noSignals;
  sigset_t allSignals;
  sigemptyset(&noSignals);
  sigfillset(&allSignals);
  int code = posix_spawnattr_setflags(
      attr.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (code == 0) {
    code = posix_spawnattr_setpgroup(attr.get(), 0);
  }
  if (code == 0) {
    code = posix_spawnattr_setsigmask(attr.get(), &noSignals);
  }
  if (code == 0) {
    code = posix_spawnattr_setsigdefault(attr.get(), &allSignals);
  }
  return code;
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
    if (hasEnded(pid)) {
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
  const Lookup found = lookPath(options.program);
  if (found.err) {
    return fail(found.err, found.code);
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
  FileActions actions;
  Attributes attr;
  if (!actions.ok() || !attr.ok()) {
    return spawnFailed(ENOMEM);
  }
  int code = redirect(actions, outWrite, errWrite);
  if (code == 0) {
    code = isolate(attr);
  }
  if (code != 0) {
    return spawnFailed(code);
  }
  Argv argv(options);

  const std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) {
    return spawnFailed(ECANCELED);
  }
  // posix_spawn, not posix_spawnp: the path is already resolved, and a file
  // the kernel cannot run fails with ENOEXEC instead of going to a shell.
  code = posix_spawn(&child.pid, path.c_str(), actions.get(), attr.get(), argv.get(), environ);
  if (code != 0) {
    return spawnFailed(code);
  }
  groups_.insert(child.pid);
  result.started = true;
  result.pid = child.pid;
  return true;
}

Result Registry::Run(const Options& options) {
  Result result;
  Child child;
  if (!start(options, child, result)) {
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

}  // namespace ferncastle::process
