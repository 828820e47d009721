#pragma once

namespace ferncastle::mainprogram {

// Makes the process state a broker hands over safe to run in, before
// anything else is opened or started:
// - each of the descriptors 0-2 that is closed gets /dev/null, so no file
//   opened later can receive the response or log lines;
// - the umask is widened by 022 (no more), so no file the plugin creates is
//   writable by others;
// - SIGCHLD gets its default disposition and is unblocked (ignored, the
//   kernel would reap the children before they are waited for);
// - SIGXFSZ and SIGPIPE are ignored, so a write past the file-size limit or
//   to a broker gone away fails with an error instead of ending the program.
void TakeInheritedState();

// SIGTERM, SIGHUP and SIGINT run the exit sweep (the children's groups are
// killed), then end the program as the signal would have. Called before any
// thread is started, and only when a request is served: the Version command
// starts no child and need not pay for the watcher thread.
void WatchEndingSignals();

}  // namespace ferncastle::mainprogram
