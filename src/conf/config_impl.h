#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/clar/service_init.h"
#include "common/errors/errors.h"
#include "common/json/deserializer.h"
#include "common/json/serializer.h"
#include "src/conf/config.h"
#include "src/conf/service.h"

namespace ferncastle::conf {

// The configuration record shared by every service instance: made and read
// by the first Config call, then only read.
class ConfigStore {
 public:
  // The process-wide store.
  static ConfigStore& Process();

  // The first call runs `read` on an empty record and returns its error;
  // every later call returns the record read then, without an error.
  errors::Result<conf::Config> Load(const std::function<errors::Error(conf::Config&)>& read);
  // Whether Load has run.
  [[nodiscard]] bool Loaded() const { return loaded_; }
  // The record read by Load.
  [[nodiscard]] const conf::Config& Record() const { return record_; }

 private:
  std::once_flag once_;
  bool loaded_ = false;
  conf::Config record_;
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
  // The status file read was not safe: the next write makes a new one.
  bool replaceStatus_ = false;
};

// The status file path for a configuration path: beside the configuration
// file, never the configuration file itself.
std::string StatusFilePath(const std::string& configPath);

}  // namespace ferncastle::conf
