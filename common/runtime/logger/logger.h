#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>

#include "common/errors/errors.h"
#include "common/runtime/logger/config.h"
#include "common/runtime/logger/log.h"
#include "common/timeutil/time.h"

namespace ferncastle::contextutil {
class Context;
}  // namespace ferncastle::contextutil

namespace ferncastle::logger {

// The time stamp of every line.
inline std::function<timeutil::Time()> NowUTC = timeutil::NowUTC;

// Creates and registers a logger. When the name is taken, the registered
// logger comes back with the error "LoggerAlreadyInitialized ...".
errors::Result<std::shared_ptr<Log>> Create(Config config);
// Reconfigures the registered logger of the name, or creates it.
errors::Result<std::shared_ptr<Log>> Update(Config config);
// The registered logger of the name (the process name when empty). The
// process's own logger is made on first use; any other unknown name stops
// the process.
std::shared_ptr<Log> GetViaName(const std::string& name);
// The process's logger.
std::shared_ptr<Log> Get();

// Waits for pending log-file clean-up tasks (two seconds at most) and flushes
// outputs; the program
// calls it right before it ends with std::_Exit(0).
void Shutdown();

// Options for Log::With: event data added to JSON lines, and the request
// context JSON lines of the plain operations take their identifiers from.
std::shared_ptr<Option> EventDataOption(std::string key, std::any value);
std::shared_ptr<Option> ContextOption(const contextutil::Context& context);

}  // namespace ferncastle::logger
