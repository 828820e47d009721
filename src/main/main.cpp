#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/app/action.h"
#include "common/clar/os_args.h"
#include "common/process/process.h"
#include "common/runtime/logger/logger.h"
#include "common/runtime/util/util.h"
#include "src/main/startup.h"

int main(int argc, char** argv) {
  using namespace ferncastle;  // NOLINT(google-build-using-namespace): the entry only
  clar::SetOsArgs(std::vector<std::string>(argv, argv + argc));
  // The logger's process name and default folder come from here, not from
  // the command-line module.
  if (argc > 0) {
    util::SetArgumentZero(argv[0]);
  }
  // A broker that went away turns the response write into an error that is
  // logged, instead of a killed process.
  std::signal(SIGPIPE, SIG_IGN);

  if (const errors::Error err = app::Create(mainprogram::runPlugin)) {
    logger::Get()->Error("main", "ErrProcessRequest", "Unable to process Request {}",
                         errors::Detailed(err));
  }

  std::fflush(stdout);
  std::fflush(stderr);
  process::KillAll();
  logger::Shutdown();
  // No destructor runs while a detached task may still be working.
  std::_Exit(0);
}
