/*
 * Decides whether a requested program may start and whether a file the plugin opened may be
 * trusted. Each Gate keeps one Checker behind one lock, so every caller shares its cached lookups
 * and its record of culprits already reported. Admit checks the program, then follows "#!" lines
 * through up to four interpreters, reading each head with the HeadReader and checking each
 * interpreter in turn. TrustOpened checks a path against the descriptor's fstat. Warnings are sent
 * only for a culprit's first report, and are held in order until SetWarn provides a sink. A
 * process-wide slot holds the installed Gate and creates one with checks on when it is first asked
 * for.
 */
#include "common/trust/gate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace ferncastle::trust {
namespace {

// The kernel follows at most this many interpreters of interpreters.
constexpr int kMaxInterpreterDepth = 4;

// For example, "/opt: writable by others".
std::string Why(const Verdict& verdict) { return verdict.culprit + ": " + verdict.reason; }

// Function-local statics are built on first use, so nothing depends on the order in which other
// files' statics are initialized.
std::mutex& installedMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<Gate>& installedSlot() {
  static std::shared_ptr<Gate> gate;
  return gate;
}

}  // namespace

std::string ReadHeadSystem(const std::string& path) {
  // Never waits: a FIFO must not hold the request.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    return {};
  }
  std::string head(kScriptHeadSize, '\0');
  ssize_t n = 0;
  // A single read, retried only on signal interruption, so it may return fewer than
  // kScriptHeadSize bytes.
  do {
    n = ::read(fd, head.data(), head.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  // An error or an empty file gives an empty head, which Interpreter treats as having no "#!"
  // line.
  head.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return head;
}

Gate::Gate(FileInfo info, HeadReader head) : checker_(std::move(info)), head_(std::move(head)) {}

void Gate::SetWarn(Warn warn) {
  const std::lock_guard<std::mutex> lock(mutex_);
  warn_ = std::move(warn);
  // An empty Warn flushes nothing, so held messages wait for a real sink; when one arrives they go
  // out in the order they were raised.
  if (warn_) {
    for (const std::string& message : held_) {
      warn_(message);
    }
    held_.clear();
  }
}

void Gate::SetCheckPrograms(bool on) {
  const std::lock_guard<std::mutex> lock(mutex_);
  checkPrograms_ = on;
}

void Gate::warnOnce(const Verdict& verdict, const std::string& message) {
  // Called with mutex_ held. Later meetings with the same culprit refuse silently, for example a
  // second program in the same unsafe folder.
  if (!verdict.first) {
    return;
  }
  if (warn_) {
    warn_(message);
  } else {
    held_.push_back(message);
  }
}

Admission Gate::Admit(const std::string& path) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!checkPrograms_) {
    return {true, path};
  }
  const Verdict program = checker_.Check(path);
  // Missing after safe folders: exec fails with its own error, and nobody
  // else could put a file there meanwhile.
  if (program.missing) {
    return {true, path};
  }
  if (!program.safe) {
    warnOnce(program, "Program " + path + " is not safe (" + Why(program) + "): it is not run");
    return {};
  }
  // Heads are read from the canonical path, the file that will actually be executed.
  std::string current = program.canonical;
  // Only four levels are checked; a deeper chain still gets its program admitted once four
  // interpreters have passed.
  for (int depth = 0; depth < kMaxInterpreterDepth; ++depth) {
    const std::optional<std::string> interpreter = Interpreter(head_(current));
    if (!interpreter) {
      break;
    }
    const Verdict named = checker_.Check(*interpreter);
    // An interpreter that does not exist is left for exec to report.
    if (named.missing) {
      break;
    }
    if (!named.safe) {
      warnOnce(named, "Program " + path + " is not safe (its interpreter " + Why(named) +
                          "): it is not run");
      return {};
    }
    current = named.canonical;
  }
  // Returning the canonical path makes exec run the file that was checked, not whatever a link
  // points to later.
  return {true, program.canonical};
}

bool Gate::TrustOpened(const std::string& what, const std::string& path, const struct stat& opened,
                       const std::string& consequence) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const Verdict verdict = checker_.CheckOpened(path, opened);
  if (verdict.safe) {
    return true;
  }
  // A missing entry on the way means the file was replaced since it was
  // opened: not the file that was read.
  Verdict shown = verdict;
  // Missing verdicts never record their culprit, so forcing first makes a file replaced after
  // opening always produce a warning.
  shown.first = verdict.first || verdict.missing;
  warnOnce(shown, what + " " + path + " is not safe (" + Why(verdict) + "): " + consequence);
  return false;
}

std::shared_ptr<Gate> InstalledGate() {
  const std::lock_guard<std::mutex> lock(installedMutex());
  auto& slot = installedSlot();
  // Built lazily with the system FileInfo and program checks on.
  if (!slot) {
    slot = std::make_shared<Gate>();
  }
  return slot;
}

void InstallGate(std::shared_ptr<Gate> gate) {
  const std::lock_guard<std::mutex> lock(installedMutex());
  // Callers still holding the previous gate keep using it; only later InstalledGate calls see the
  // new one.
  installedSlot() = std::move(gate);
}

}  // namespace ferncastle::trust
