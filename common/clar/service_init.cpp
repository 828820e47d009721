#include "common/clar/service_init.h"

#include "common/env/env.h"
#include "common/path/path.h"

namespace ferncastle::clar {
namespace {

// The argument at `index` when it exists and is not empty.
const std::string* ArgAt(const std::vector<std::string>& args, int index) {
  if (index < 0 || static_cast<size_t>(index) >= args.size() ||
      args[static_cast<size_t>(index)].empty()) {
    return nullptr;
  }
  return &args[static_cast<size_t>(index)];
}

}  // namespace

void serviceInit::SetupOsArgs(const std::string& defaultConfigPath,
                              const std::string& defaultLogPath,
                              const std::vector<std::string>& args, int configIdx, int logIdx) {
  configFilePath = defaultConfigPath;
  logFilePath = defaultLogPath;
  configIndex = configIdx;
  logIndex = logIdx;
  setupConfigFile(args);
  setupLogFile(args);
  setupExecutablePath(args);
}

void serviceInit::setupConfigFile(const std::vector<std::string>& args) {
  if (const std::string* arg = ArgAt(args, configIndex)) {
    configFilePath = *arg;
  }
}

void serviceInit::setupLogFile(const std::vector<std::string>& args) {
  if (const std::string* arg = ArgAt(args, logIndex)) {
    logFilePath = *arg;
  }
}

void serviceInit::setupExecutablePath(const std::vector<std::string>& args) {
  // A bare name is resolved as exec found it: the folder walked must never
  // silently become the working folder.
  const std::string program = env::ProgramPath(args.empty() ? "" : args[0]);
  if (!program.empty()) {
    executablePath = path::Dir(program);
  }
}

std::shared_ptr<ServiceInit> newServiceInit() { return std::make_shared<serviceInit>(); }

std::shared_ptr<ServiceInit> ServiceInitFactoryImpl::GetServiceInit() const {
  static const std::shared_ptr<ServiceInit> instance = newServiceInit();
  return instance;
}

}  // namespace ferncastle::clar
