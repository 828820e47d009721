#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "common/clar/service_init.h"
#include "common/errors/errors.h"
#include "common/json/deserializer.h"
#include "common/json/serializer.h"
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

// The configuration record shared by every service instance: made and read
// by the first Config call, then only read.
class ConfigStore {
 public:
  // The process-wide store.
  static ConfigStore& Process();

  std::once_flag once;
  bool loaded = false;
  conf::Config record;
};

class configImpl final : public Service {
 public:
  configImpl(std::shared_ptr<clar::ServiceInit> init,
             std::shared_ptr<json::DeserializerJSON> reader,
             std::shared_ptr<json::SerializerJSON> writer,
             ConfigStore& store = ConfigStore::Process());

  errors::Result<conf::Config> Config() override;
  conf::Config Get() override;
  errors::Result<StatusMap> GetVersionPluginStatusMap() override;
  errors::Error SetVersionPluginStatusMap(const StatusMap& status) override;

 private:
  std::shared_ptr<clar::ServiceInit> serviceInit;
  std::shared_ptr<json::DeserializerJSON> deserializer;
  std::shared_ptr<json::SerializerJSON> serializer;
  ConfigStore* store;
};

// A service over the process-wide paths and the JSON helpers.
std::shared_ptr<Service> GetService();

// The status file path for a configuration path: beside the configuration
// file, never the configuration file itself.
std::string StatusFilePath(const std::string& configPath);

}  // namespace ferncastle::conf
