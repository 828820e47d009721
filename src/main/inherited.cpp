#include "src/main/inherited.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "common/process/process.h"

namespace ferncastle::mainprogram {
namespace {

void openStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    // The lowest free number: `fd` itself, as the lower ones are open.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

void setDisposition(int sig, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ::sigaction(sig, &action, nullptr);
}

}  // namespace

// Blocked in every thread (the mask is inherited by the threads started
// later) and taken by one watcher thread with sigwait: the sweep then runs
// as ordinary code, where taking the registry's mutex is allowed, instead of
// in a signal handler.
void WatchEndingSignals() {
  sigset_t ending;
  sigemptyset(&ending);
  for (const int sig : {SIGTERM, SIGHUP, SIGINT}) {
    setDisposition(sig, SIG_DFL);
    sigaddset(&ending, sig);
  }
  ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  try {
    std::thread([ending] {
      int sig = 0;
      while (::sigwait(&ending, &sig) != 0) {
      }
      process::KillAll();
      // Ended by the signal, as without the sweep: it is pending on this
      // thread, the only one that lets it through.
      ::raise(sig);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to take them: they end the program at once, as before.
    ::pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
  }
}

void TakeInheritedState() {
  openStandardDescriptors();
  const mode_t inherited = ::umask(022);
  ::umask(inherited | 022);

  setDisposition(SIGCHLD, SIG_DFL);
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  ::pthread_sigmask(SIG_UNBLOCK, &child, nullptr);
  setDisposition(SIGXFSZ, SIG_IGN);
  setDisposition(SIGPIPE, SIG_IGN);
}

}  // namespace ferncastle::mainprogram
