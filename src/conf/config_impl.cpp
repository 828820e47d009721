#include "src/conf/config_impl.h"

#include <cstdio>
#include <cstdlib>

#include "common/clar/os_args.h"
#include "common/exception/exception.h"

namespace ferncastle::conf {
namespace {

constexpr std::string_view kConfigName = "version_agent_plugin_cfg.json";
constexpr std::string_view kStatusName = "version_agent_plugin_status.json";

}  // namespace

ConfigStore& ConfigStore::Process() {
  static ConfigStore store;
  return store;
}

configImpl::configImpl(std::shared_ptr<clar::ServiceInit> init,
                       std::shared_ptr<json::DeserializerJSON> reader,
                       std::shared_ptr<json::SerializerJSON> writer, ConfigStore& shared)
    : serviceInit(std::move(init)),
      deserializer(std::move(reader)),
      serializer(std::move(writer)),
      store(&shared) {}

errors::Result<conf::Config> configImpl::Config() {
  errors::Error err;
  std::call_once(store->once, [&] {
    store->record = conf::Config{};
    if (auto readErr =
            deserializer->ReadFile(json::Into(store->record), serviceInit->GetConfigPath())) {
      err = exception::New("ErrConfigReading", readErr);
    }
    store->loaded = true;
  });
  return {store->record, err};
}

conf::Config configImpl::Get() {
  if (!store->loaded) {
    std::fputs("Read Configuration before calling Get Config\n", stderr);
    std::abort();
  }
  return store->record;
}

errors::Result<StatusMap> configImpl::GetVersionPluginStatusMap() {
  StatusMap status;
  auto err =
      deserializer->ReadFile(json::Into(status), StatusFilePath(serviceInit->GetConfigPath()));
  return {std::move(status), err};
}

errors::Error configImpl::SetVersionPluginStatusMap(const StatusMap& status) {
  return serializer->WriteFile(StatusFilePath(serviceInit->GetConfigPath()), json::Of(status));
}

std::string StatusFilePath(const std::string& configPath) {
  if (configPath.empty()) {
    return std::string(kStatusName);
  }
  const size_t at = configPath.find(kConfigName);
  if (at != std::string::npos) {
    std::string path = configPath;
    path.replace(at, kConfigName.size(), kStatusName);
    return path;
  }
  // Any other name: the status file still sits beside the configuration,
  // and is never the configuration file itself.
  const size_t slash = configPath.rfind('/');
  std::string path =
      (slash == std::string::npos ? std::string() : configPath.substr(0, slash + 1)) +
      std::string(kStatusName);
  return path == configPath ? configPath + ".status" : path;
}

std::shared_ptr<Service> GetService() {
  return std::make_shared<configImpl>(clar::ServiceInitFactoryImpl{}.GetServiceInit(),
                                      json::NewDeserializer(), json::NewSerializer());
}

}  // namespace ferncastle::conf
