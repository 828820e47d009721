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
#include <utility>

#include "common/io/fd.h"
#include "common/io/io.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX leaves it undeclared

namespace ferncastle::process {
namespace {

using io::Fd;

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

// The wait status, or the errno of a failed wait.
std::pair<int, int> reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return {0, errno};
    }
  }
  return {status, 0};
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
bool readAvailable(int fd, std::string& into, size_t limit, bool& truncated) {
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      const size_t room = limit > into.size() ? limit - into.size() : 0;
      const auto got = static_cast<size_t>(n);
      into.append(buffer.data(), std::min(room, got));
      truncated = truncated || got > room;
      continue;
    }
    if (n == 0) {
      return false;
    }
    if (errno == EINTR) {
      continue;
    }
    return errno == EAGAIN || errno == EWOULDBLOCK;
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

Result Registry::Run(const Options& options) {
  Result result;
  auto fail = [&](const std::string& path, int code) {
    result.startErrno = code;
    result.startError = io::Errno("fork/exec", path, code);
    return result;
  };

  Lookup found = lookPath(options.program);
  if (found.err) {
    result.startErrno = found.code;
    result.startError = found.err;
    return result;
  }
  const std::string& path = found.path;

  const bool captureOut = options.out == Stream::kCapture;
  const bool captureErr = options.err == Stream::kCapture;
  const bool capturing = captureOut || captureErr;

  // Pipes are close-on-exec: only the duplicates on 1 and 2 reach the child.
  Fd outRead;
  Fd outWrite;
  Fd errRead;
  Fd errWrite;
  auto makePipe = [](Fd& readEnd, Fd& writeEnd) {
    std::array<int, 2> fds{-1, -1};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
      return errno;
    }
    readEnd = Fd(fds[0]);
    writeEnd = Fd(fds[1]);
    // Reading never blocks: poll says when to read.
    ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);
    return 0;
  };
  if (captureOut) {
    if (const int code = makePipe(outRead, outWrite); code != 0) {
      return fail(path, code);
    }
  }
  if (captureErr) {
    if (const int code = makePipe(errRead, errWrite); code != 0) {
      return fail(path, code);
    }
  }

  FileActions actions;
  Attributes attr;
  if (!actions.ok() || !attr.ok()) {
    return fail(path, ENOMEM);
  }
  int code = posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  if (code == 0) {
    code = captureOut
               ? posix_spawn_file_actions_adddup2(actions.get(), outWrite.get(), 1)
               : posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
  }
  if (code == 0) {
    code = captureErr
               ? posix_spawn_file_actions_adddup2(actions.get(), errWrite.get(), 2)
               : posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
  }
  sigset_t noSignals;
  sigset_t allSignals;
  sigemptyset(&noSignals);
  sigfillset(&allSignals);
  if (code == 0) {
    code = posix_spawnattr_setflags(
        attr.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (code == 0) {
    code = posix_spawnattr_setpgroup(attr.get(), 0);
  }
  if (code == 0) {
    code = posix_spawnattr_setsigmask(attr.get(), &noSignals);
  }
  if (code == 0) {
    code = posix_spawnattr_setsigdefault(attr.get(), &allSignals);
  }
  if (code != 0) {
    return fail(path, code);
  }

  std::vector<std::string> argvText;
  argvText.reserve(options.args.size() + 1);
  argvText.push_back(options.program);
  argvText.insert(argvText.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  argv.reserve(argvText.size() + 1);
  for (auto& arg : argvText) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);

  pid_t pid = 0;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
      return fail(path, ECANCELED);
    }
    // posix_spawn, not posix_spawnp: the path is already resolved, and a
    // file the kernel cannot run fails with ENOEXEC instead of going to a shell.
    code = posix_spawn(&pid, path.c_str(), actions.get(), attr.get(), argv.data(), environ);
    if (code != 0) {
      return fail(path, code);
    }
    groups_.insert(pid);
  }
  result.started = true;
  result.pid = pid;
  outWrite.Reset();
  errWrite.Reset();

  Fd pidfd(openPidfd(pid));
  using Clock = std::chrono::steady_clock;
  const std::optional<Clock::time_point> deadline =
      options.deadline
          ? std::optional<Clock::time_point>(
                Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                   std::max(*options.deadline, std::chrono::nanoseconds::zero())))
          : std::nullopt;

  for (;;) {
    if (hasEnded(pid)) {
      if (capturing) {
        // The child's output is complete; whatever it left behind goes now,
        // then the pipes hold only what was written before.
        killGroup(pid);
        if (outRead.valid()) {
          readAvailable(outRead.get(), result.out, options.captureLimit, result.truncated);
        }
        if (errRead.valid()) {
          readAvailable(errRead.get(), result.err, options.captureLimit, result.truncated);
        }
      }
      break;
    }
    int timeoutMs = -1;
    if (deadline) {
      const auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        killGroup(pid);
        result.timedOut = true;
        break;
      }
      // Rounded up, so the deadline has passed when poll returns.
      timeoutMs = static_cast<int>(std::min<int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(left).count(), 60 * 60 * 1000));
    }
    if (!pidfd.valid()) {
      timeoutMs = timeoutMs < 0 ? 10 : std::min(timeoutMs, 10);  // look at the child again soon
    }
    std::array<pollfd, 3> fds{};
    std::array<Fd*, 3> owners{};
    std::array<std::string*, 3> sinks{};
    nfds_t count = 0;
    if (outRead.valid()) {
      fds[count] = {outRead.get(), POLLIN, 0};
      owners[count] = &outRead;
      sinks[count++] = &result.out;
    }
    if (errRead.valid()) {
      fds[count] = {errRead.get(), POLLIN, 0};
      owners[count] = &errRead;
      sinks[count++] = &result.err;
    }
    if (pidfd.valid()) {
      fds[count++] = {pidfd.get(), POLLIN, 0};
    }
    const int ready = ::poll(fds.data(), count, timeoutMs);
    if (ready < 0 && errno != EINTR) {
      // Cannot wait on the pipes: stop reading them and wait for the child alone.
      outRead.Reset();
      errRead.Reset();
      pidfd.Reset();
      continue;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (sinks[i] == nullptr || fds[i].revents == 0) {
        continue;
      }
      if (!readAvailable(fds[i].fd, *sinks[i], options.captureLimit, result.truncated)) {
        owners[i]->Reset();
      }
    }
  }

  // Forgotten before the reap: until then the id cannot belong to anyone else.
  forget(pid);
  const auto [status, waitErrno] = reap(pid);
  if (waitErrno != 0) {
    result.waitError = io::Errno("wait", "", waitErrno);
  } else if (WIFEXITED(status)) {
    result.exited = true;
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    result.coreDumped = WCOREDUMP(status);
  }
  return result;
}

Result Run(const Options& options) { return Registry::Process().Run(options); }

void KillAll() { Registry::Process().KillAll(); }

}  // namespace ferncastle::process
