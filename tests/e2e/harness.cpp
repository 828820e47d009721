/*
 * Runs the program under test as a child process and records what it did. The argument list is
 * built in layers: an optional private mount namespace that binds a folder over /opt, an optional
 * launcher, an optional wrapper that sets signals, descriptors and umask, then the program and its
 * arguments. The environment is the test process's own, merged with overrides and a PATH prefix.
 * After the fork, three pipes carry standard input, output and error, and one poll loop feeds
 * input and drains output until the child exits or the deadline passes. Other helpers build agent
 * folders, read files, split log text into entries and find the source line that holds a given
 * string.
 */
#include "tests/e2e/harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "common/base64/base64.h"
#include "common/io/fd.h"

extern char** environ;

namespace ferncastle::e2e {
namespace {

using io::Fd;

// Both ends are closed when the Fd objects are reset or destroyed; the run loop treats a negative
// get() as an end that is already closed.
struct Pipe {
  Fd read;
  Fd write;
};

Pipe MakePipe() {
  int fds[2];
  // O_CLOEXEC keeps the ends out of the exec'd program, except where dup2 copies one onto 0, 1 or
  // 2, because dup2 clears that flag on the copy.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  return {Fd(fds[0]), Fd(fds[1])};
}

// A map gives each name one value, so an override replaces an inherited value, and the result is
// sorted by name. Inherited entries without '=' are dropped. With prefix "/t/bin" and PATH
// "/usr/bin" the result is "/t/bin:/usr/bin"; with no PATH at all it is just "/t/bin".
std::vector<std::string> Environment(const RunOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) {
      vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  for (const auto& [name, value] : options.env) {
    vars[name] = value;
  }
  if (!options.pathPrefix.empty()) {
    const auto it = vars.find("PATH");
    vars["PATH"] = options.pathPrefix + (it == vars.end() ? "" : ":" + it->second);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) {
    out.push_back(name + "=" + value);
  }
  return out;
}

// The order is namespace wrapper, launcher, inheritance wrapper, program, then arguments. In the
// sh -c script, "sh" becomes $0 and optDir becomes $1; after the mount, shift drops $1 so that
// exec runs the rest of the list.
std::vector<std::string> Command(const RunOptions& options) {
  const std::string program = options.program.empty() ? Binary() : options.program;
  std::vector<std::string> argv;
  if (!options.optDir.empty()) {
    // The bind mount lives and dies with the namespace of this one run.
    argv = {"unshare",
            "--mount",
            "--propagation",
            "private",
            "/bin/sh",
            "-c",
            "command -p mount --bind \"$1\" /opt && shift && exec \"$@\"",
            "sh",
            options.optDir};
  }
  argv.insert(argv.end(), options.launcher.begin(), options.launcher.end());
  // The wrapper runs if any one of these settings is present; lists that are empty are still
  // passed as bare "--ignore=", "--block=" or "--close=".
  if (!options.ignoreSignals.empty() || !options.blockSignals.empty() ||
      !options.closeDescriptors.empty() || !options.umask.empty()) {
    auto list = [](const std::vector<int>& values) {
      std::string text;
      for (const int v : values) {
        // For example, {1, 15} becomes "1,15".
        text += (text.empty() ? "" : ",") + std::to_string(v);
      }
      return text;
    };
    argv.push_back(FERNCASTLE_INHERIT_WRAPPER);
    argv.push_back("--ignore=" + list(options.ignoreSignals));
    argv.push_back("--block=" + list(options.blockSignals));
    argv.push_back("--close=" + list(options.closeDescriptors));
    if (!options.umask.empty()) {
      argv.push_back("--umask=" + options.umask);
    }
    argv.push_back("--");
  }
  argv.push_back(program);
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  return argv;
}

// Without O_NONBLOCK, a write to a child that is not reading would stall the poll loop; with it,
// write fails with EAGAIN and the loop goes on.
void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

// Only numeric /proc entries other than this process are checked. NUL separators in cmdline become
// spaces, so match sees "prog arg1 arg2 ". A process that exits during the scan reads as an empty
// command line. If /proc cannot be opened, the result is empty.
std::vector<std::string> LiveProcesses(const std::function<bool(const std::string&)>& match) {
  std::vector<std::string> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    return found;
  }
  while (const dirent* e = ::readdir(proc)) {
    const std::string pid = e->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos ||
        pid == std::to_string(::getpid())) {
      continue;
    }
    std::string cmdline = ReadText("/proc/" + pid + "/cmdline");
    for (auto& c : cmdline) {
      c = c == '\0' ? ' ' : c;
    }
    if (match(cmdline)) {
      found.push_back(pid + ": " + cmdline);
    }
  }
  ::closedir(proc);
  return found;
}

std::string Binary() { return FERNCASTLE_BINARY; }
std::string SourceDir() { return FERNCASTLE_SOURCE_DIR; }

// The version file goes under dir/opt, which AgentRun binds over /opt. With default options,
// copy_file reports an error if the destination exists, so each TempDir takes only one agent.
std::string MakeAgent(const TempDir& dir) {
  dir.Write("opt/Kestova/tmptools/.KestovaVersionFile", "1.0.689.0\n");
  const std::string agent = dir.MakeDir("agent");
  std::filesystem::copy_file(Binary(), agent + "/ferncastle");
  ::chmod((agent + "/ferncastle").c_str(), 0755);
  return agent;
}

const char* const kToolRecord =
    R"({"name":"tool","file_version":"1.2.3.4","product_version":"1.2.3"})";

// printf '%s' prints the record with no trailing newline.
std::string MakeToolAgent(const TempDir& dir) {
  dir.MakeDir("bin");
  const std::string agent = MakeAgent(dir);
  dir.Write("agent/bin/tool", std::string("#!/bin/sh\nprintf '%s' '") + kToolRecord + "'\n", 0755);
  dir.Write("agent/lib/data.txt", "hello\n");
  return agent;
}

RunOptions AgentRun(const std::string& agent, const std::string& folder, const std::string& config,
                    const std::string& request) {
  RunOptions options;
  options.program = agent + "/ferncastle";
  options.args = {config, folder + "/ferncastle.log"};
  options.input = request;
  options.optDir = folder + "/opt";
  options.workDir = folder;
  return options;
}

// Returns an empty string if the response has no blank line ending its head.
std::string ResponseBody(const std::string& response) {
  const size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

std::string Base64(const std::string& in) { return base64::Encode(in); }

// With SIGPIPE ignored, a write to a child that has closed its input gives the test an EPIPE error
// instead of killing it. The child sets the default action back before exec.
RunResult RunPlugin(const RunOptions& options) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> argv = Command(options);
  const std::vector<std::string> envp = Environment(options);
  std::vector<char*> cargv;
  for (const auto& a : argv) {
    cargv.push_back(const_cast<char*>(a.c_str()));  // NOLINT: execvpe takes char*
  }
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  for (const auto& e : envp) {
    cenv.push_back(const_cast<char*>(e.c_str()));  // NOLINT: execvpe takes char*
  }
  cenv.push_back(nullptr);

  Pipe in = MakePipe();
  Pipe out = MakePipe();
  Pipe err = MakePipe();
  // kClosedPipe keeps fd 1 as a pipe that nobody reads, so the child's writes fail. kClosed,
  // handled in the child, leaves fd 1 closed altogether.
  if (options.output == Output::kClosedPipe) {
    out.read.Reset();
  }
  // Kept to count what the program left unread.
  Fd inputProbe(::fcntl(in.read.get(), F_DUPFD_CLOEXEC, 3));

  const pid_t pid = ::fork();
  if (pid < 0) {
    throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  }
  // setpgid is called in both the child and the parent, so the group exists whichever runs first.
  // kill(-pid) then reaches the whole group, including the unshare and sh layers.
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(in.read.get(), 0);
    if (options.output == Output::kClosed) {
      ::close(1);
    } else {
      ::dup2(out.write.get(), 1);
    }
    ::dup2(err.write.get(), 2);
    // Nothing of the test program's reaches the plugin: a descriptor limit
    // given to it means what it says.
    ::close_range(3, ~0U, 0);
    // Exit codes 126 and 127 follow the shell's convention for a command that could not be started
    // or not found.
    if (!options.workDir.empty() && ::chdir(options.workDir.c_str()) != 0) {
      ::_exit(126);
    }
    ::signal(SIGPIPE, SIG_DFL);
    ::execvpe(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  // The callback runs with the child's pid alongside the poll loop and is joined after the loop
  // ends.
  std::thread watcher;
  if (options.whileRunning) {
    watcher = std::thread(options.whileRunning, pid);
  }
  // The parent closes the ends it gave the child, so that EOF on output and error comes only when
  // the child side closes them.
  in.read.Reset();
  out.write.Reset();
  err.write.Reset();

  RunResult result;
  size_t written = 0;
  // With no input and no hold, standard input is closed at once and the child reads EOF.
  if (options.input.empty() && !options.holdInput) {
    in.write.Reset();
  } else {
    SetNonBlocking(in.write.get());
  }
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  auto nextWrite = std::chrono::steady_clock::now();
  bool reaped = false;
  int status = 0;
  for (;;) {
    std::vector<pollfd> fds;
    if (out.read.get() >= 0) {
      fds.push_back({out.read.get(), POLLIN, 0});
    }
    if (err.read.get() >= 0) {
      fds.push_back({err.read.get(), POLLIN, 0});
    }
    const auto now = std::chrono::steady_clock::now();
    int wait = 50;
    // While an inputPause is in effect, standard input is not polled. The poll waits only until
    // the next write is due, for example 2 ms.
    if (in.write.get() >= 0 && now < nextWrite) {
      wait =
          static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(nextWrite - now).count());
    } else if (in.write.get() >= 0 && written < options.input.size()) {
      fds.push_back({in.write.get(), POLLOUT, 0});
    }
    // Once the child is reaped, the loop goes on until both outputs reach EOF; descendants that
    // still hold them can delay this until the deadline.
    if (!reaped && ::waitpid(pid, &status, WNOHANG) == pid) {
      reaped = true;
      in.write.Reset();  // nobody reads it any more
    }
    if (reaped && out.read.get() < 0 && err.read.get() < 0) {
      break;
    }
    // The whole group is killed at the deadline; status then shows SIGKILL, so signal is 9 and
    // exited stays false.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      result.timedOut = true;
      if (!reaped) {
        ::waitpid(pid, &status, 0);
        reaped = true;
      }
      break;
    }
    ::poll(fds.data(), fds.size(), std::min(wait, 50));
    char buffer[65536];
    for (const auto& p : fds) {
      if (p.revents == 0) {
        continue;
      }
      if (p.fd == in.write.get()) {
        // With chunk 3 and 10 bytes left, 3 bytes are written and the next write is held back
        // until now plus the pause.
        size_t size = options.input.size() - written;
        if (options.inputChunk > 0) {
          size = std::min(size, options.inputChunk);
          nextWrite = std::chrono::steady_clock::now() + options.inputPause;
        }
        const ssize_t n = ::write(p.fd, options.input.data() + written, size);
        if (n > 0) {
          written += static_cast<size_t>(n);
        }
        // Input is closed on a real write error such as EPIPE, or once everything is written
        // unless holdInput keeps it open.
        if ((n < 0 && errno != EAGAIN) || (written == options.input.size() && !options.holdInput)) {
          in.write.Reset();
        }
        continue;
      }
      // A read of 0 means EOF. Any error other than EAGAIN also closes that end, so the loop
      // cannot spin on it.
      const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
      if (n > 0) {
        (p.fd == out.read.get() ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
        (p.fd == out.read.get() ? out.read : err.read).Reset();
      }
    }
  }
  if (watcher.joinable()) {
    watcher.join();
  }
  // Nothing of the run may outlive it.
  ::kill(-pid, SIGKILL);

  // Bytes never written are added to bytes written but left unread in the pipe. If input is 50
  // bytes, 20 were written and the child read 5, then FIONREAD gives 15, and inputLeft is 15 + 30
  // = 45.
  int left = 0;
  if (::ioctl(inputProbe.get(), FIONREAD, &left) == 0 && left > 0) {
    result.inputLeft = static_cast<size_t>(left);
  }
  result.inputLeft += options.input.size() - written;
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

std::vector<LogLine> ParseLog(const std::string& text) {
  static const std::regex kLine(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \S+ (\S*) (\S*) (\S+:\d+|\?\?\?\?:0): )"
      R"((TRACE |DEBUG |INFO  |WARN  |ERROR |FATAL ) (.*)$)");
  std::vector<LogLine> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    const std::string line = text.substr(start, end - start);
    std::smatch m;
    if (std::regex_match(line, m, kLine)) {
      std::string level = m[4].str();
      // For example, "INFO  " becomes "INFO".
      level.erase(level.find_last_not_of(' ') + 1);
      lines.push_back({m[1].str(), m[2].str(), m[3].str(), level, m[5].str()});
    } else if (lines.empty()) {
      lines.push_back({"", "", "", "", line});
    } else {
      lines.back().message += "\n" + line;
    }
    start = end + 1;
  }
  return lines;
}

// A file that cannot be opened reads as an empty string. A read error ends the loop and returns
// what was read so far.
std::string ReadText(const std::string& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (fd.get() < 0) {
    return text;
  }
  char buffer[65536];
  ssize_t n = 0;
  while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// Lines are numbered from 1. The result is "path:N" only if exactly one line contains the needle;
// with zero or several such lines it is empty, so any expectation built from it cannot match.
std::string SourceLine(const std::string& path, const std::string& needle) {
  std::ifstream in(SourceDir() + "/" + path);
  std::string text;
  int number = 0;
  int found = 0;
  int matches = 0;
  while (std::getline(in, text)) {
    ++number;
    if (text.find(needle) != std::string::npos) {
      found = number;
      ++matches;
    }
  }
  return matches == 1 ? path + ":" + std::to_string(found) : "";
}

}  // namespace ferncastle::e2e
