#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/app/action.h"
#include "common/clar/os_args.h"
#include "common/process/process.h"
#include "common/runtime/logger/logger.h"
#include "common/runtime/util/util.h"
#include "src/main/inherited.h"
#include "src/main/startup.h"

int main(int argc, char** argv) {
  using namespace ferncastle;  // NOLINT(google-build-using-namespace): the entry only
  // Before anything is opened, started or written.
  mainprogram::TakeInheritedState();
  // Memory a request frees is used again by what it allocates next, instead
  // of going back to the system and being faulted in anew: in one short run
  // touching fresh pages costs more than keeping them.
  ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
  clar::SetOsArgs(std::vector<std::string>(argv, argv + argc));
  // The logger's process name and default folder come from here, not from
  // the command-line module.
  if (argc > 0) {
    util::SetArgumentZero(argv[0]);
  }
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
