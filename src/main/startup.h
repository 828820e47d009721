#pragma once

#include <string>
#include <vector>

#include "common/errors/errors.h"
#include "common/runtime/logger/config.h"
#include "src/conf/config.h"

namespace ferncastle::mainprogram {

inline constexpr const char* kDefaultConfigPath = "version_agent_plugin_cfg.json";
inline constexpr const char* kDefaultLogPath = "ferncastle.log";
inline constexpr const char* kServiceName = "FERNCASTLE";

// The logger settings before the configuration is read: standard error at INFO.
logger::Config firstLoggerConfig(const std::string& processName, const std::string& logPath);
// The logger settings taken from the configuration.
logger::Config secondLoggerConfig(const std::string& processName, const std::string& logPath,
                                  const conf::Config& config);

// The startup sequence, the command line's default action: paths from the
// process's arguments, the process logger, the configuration, the logger
// again, the services of the composition root (src/main/root.h), then the
// listener's one request cycle. The positional arguments are ignored: the
// process's own argument list is read.
errors::Error runPlugin(const std::vector<std::string>& args);

}  // namespace ferncastle::mainprogram
