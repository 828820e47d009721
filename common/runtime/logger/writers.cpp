#include "common/runtime/logger/writers.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "common/io/fd.h"

namespace ferncastle::logger {

errors::Error streamWriter::Write(std::string_view data) {
  // One locked write-all per line: lines from other threads and other
  // writers of the same stream never land inside it.
  const std::lock_guard<std::mutex> whole(io::WriteLock(fd_));
  // Block SIGPIPE in this thread for the write; a SIGPIPE raised by it stays
  // pending and is taken back below, so the process lives on.
  sigset_t pipeOnly;
  sigset_t previous;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);

  errors::Error err = io::WriteAll(fd_, data).err;
  if (io::ErrnoOf(err) == EPIPE && !alreadyPending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipeOnly, nullptr, &zero) == -1 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return err;
}

std::shared_ptr<io::WriteCloser> StdoutWriter() {
  return std::make_shared<nopCloser>(std::make_shared<streamWriter>(STDOUT_FILENO));
}

std::shared_ptr<io::WriteCloser> StderrWriter() {
  return std::make_shared<nopCloser>(std::make_shared<streamWriter>(STDERR_FILENO));
}

std::shared_ptr<io::WriteCloser> DiscardWriter() {
  return std::make_shared<nopCloser>(std::make_shared<io::DiscardWriter>());
}

}  // namespace ferncastle::logger
