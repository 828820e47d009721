/*
 * Builds the logger settings used before and after the configuration is read, and runs the startup
 * sequence in runPlugin. The order is: the signal watcher, the paths, a logger with fixed
 * settings, the composition root's configuration, the trust gate's switch, the logger updated from
 * the configuration, the services that log, and the listener's request cycle. Any failure before
 * the listener returns an annotated error and skips every later step.
 */
#include "src/main/startup.h"

#include "common/clar/os_args.h"
#include "common/clar/service_init.h"
#include "common/runtime/logger/logger.h"
#include "common/runtime/util/util.h"
#include "src/listener/listener.h"
#include "src/main/inherited.h"
#include "src/main/root.h"

namespace ferncastle::mainprogram {

logger::Config firstLoggerConfig(const std::string& processName, const std::string& logPath) {
  logger::Config config;
  config.Name = processName;
  config.FileName = logPath;
  config.MaxSize = 10;
  config.MaxAge = 0;
  config.MaxBackups = 5;
  config.ServiceName = kServiceName;
  config.LogLevel = logger::kINFO;
  config.Destination = logger::kSTDERR;
  return config;
}

logger::Config secondLoggerConfig(const std::string& processName, const std::string& logPath,
                                  const conf::Config& config) {
  logger::Config out;
  out.Name = processName;
  out.FileName = logPath;
  out.MaxSize = config.Logging.MaxLogFileSizeInMB;
  out.MaxAge = 0;
  out.MaxBackups = config.Logging.OldLogFileToKeep;
  out.ServiceName = kServiceName;
  out.LogLevel = config.Logging.LogLevel;
  out.Destination = logger::kSTDERR;
  return out;
}

errors::Error runPlugin(const std::vector<std::string>& /*args*/) {
  // This runs first, before any thread is started, because the watcher relies on every later
  // thread inheriting the blocked signal mask.
  WatchEndingSignals();
  const auto init = clar::ServiceInitFactoryImpl{}.GetServiceInit();
  init->SetupOsArgs(kDefaultConfigPath, kDefaultLogPath, clar::OsArgs(), 1, 2);

  const std::string processName = util::ProcessName();
  if (auto [log, err] = logger::Create(firstLoggerConfig(processName, init->GetLogFilePath()));
      err) {
    return errors::Annotate(err, "LoggingInitializationFailed");
  }

  Root root = buildConfiguration(init);
  auto [config, err] = root.config->Config();
  if (err) {
    return errors::Annotate(err, "ConfigInitializationFailed");
  }
  // The switch counts only in a configuration file nobody else could have written.
  root.gate->SetCheckPrograms(!(config.AllowUnsafeComponents && config.Trusted));

  (void)logger::Update(secondLoggerConfig(processName, init->GetLogFilePath(), config));

  // This comes only after the logger update, because these services take root.log from logger::Get
  // at this moment.
  buildServices(root);
  if (auto processErr = listener::GetListener(root.log, root.config).Process()) {
    return errors::Annotate(processErr, "ProceesRouteFailed");
  }
  return nullptr;
}

}  // namespace ferncastle::mainprogram
