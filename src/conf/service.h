#pragma once

#include <memory>

#include "common/errors/errors.h"
#include "src/conf/config.h"

namespace ferncastle::conf {

// The configuration service.
class Service {
 public:
  virtual ~Service() = default;
  // The configuration, read from the file on the first call of the process.
  virtual errors::Result<conf::Config> Config() = 0;
  // The configuration already read; calling it before Config stops the process.
  virtual conf::Config Get() = 0;
  virtual errors::Result<StatusMap> GetVersionPluginStatusMap() = 0;
  virtual errors::Error SetVersionPluginStatusMap(const StatusMap& status) = 0;
};

// The service the program's start installed; without one (a test calling
// it alone), a new service over the process-wide paths and the JSON helpers.
std::shared_ptr<Service> GetService();
// Installs the process's service; GetService returns it from then on.
void SetService(std::shared_ptr<Service> service);

}  // namespace ferncastle::conf
