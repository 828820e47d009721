/*
 * Loads the plugin configuration once per process, and reads and writes the status file beside it.
 * Config gives ConfigStore::Load a reader that decodes the configuration file and asks the
 * installed trust gate about the opened file, storing the answer in Trusted. Get only returns the
 * stored record. The status file is read the same way; when the gate refuses it, an empty map is
 * returned and a flag makes the next write unlink the old file first.
 */
#include "src/conf/config_impl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/exception/exception.h"
#include "common/runtime/util/installed.h"
#include "common/trust/gate.h"

namespace ferncastle::conf {
namespace {

constexpr std::string_view kConfigName = "version_agent_plugin_cfg.json";
constexpr std::string_view kStatusName = "version_agent_plugin_status.json";

}  // namespace

// A function-local static, made on first use and shared by every configImpl built with the default
// store argument.
ConfigStore& ConfigStore::Process() {
  static ConfigStore store;
  return store;
}

errors::Result<conf::Config> ConfigStore::Load(
    const std::function<errors::Error(conf::Config&)>& read) {
  errors::Error err;
  // call_once runs the lambda once per store. Threads racing the first call wait for it, and every
  // later caller gets the stored record with a null error.
  std::call_once(once_, [&] {
    // The record is reset before reading. A failing read leaves the members it did not reach at
    // their defaults, and that partial record is still returned with the error.
    record_ = conf::Config{};
    err = read(record_);
    // Set even when read fails, so Get works after a failed first load.
    loaded_ = true;
  });
  return {record_, err};
}

configImpl::configImpl(std::shared_ptr<clar::ServiceInit> init,
                       std::shared_ptr<json::DeserializerJSON> reader,
                       std::shared_ptr<json::SerializerJSON> writer, ConfigStore& shared)
    : serviceInit(std::move(init)),
      deserializer(std::move(reader)),
      serializer(std::move(writer)),
      store(&shared) {}

errors::Result<conf::Config> configImpl::Config() {
  return store->Load([this](conf::Config& record) -> errors::Error {
    const std::string path = serviceInit->GetConfigPath();
    // ReadFileOpened fills opened with the stat of the file it read, so the trust check below
    // judges that file.
    struct stat opened {};
    if (auto readErr = deserializer->ReadFileOpened(json::Into(record), path, opened)) {
      return exception::New("ErrConfigReading", readErr);
    }
    // It chooses what runs as root and what is written: it counts only when
    // nobody else could have changed it.
    record.Trusted = trust::InstalledGate()->TrustOpened(
        "Configuration file", path, opened,
        "vendor scripts are not run, the manifest and the platform version file are not "
        "written, AllowUnsafeComponents is ignored");
    return nullptr;
  });
}

// Get never loads. An unloaded store ends the process instead of handing back a default record.
conf::Config configImpl::Get() {
  if (!store->Loaded()) {
    std::fputs("Read Configuration before calling Get Config\n", stderr);
    std::abort();
  }
  return store->Record();
}

errors::Result<StatusMap> configImpl::GetVersionPluginStatusMap() {
  StatusMap status;
  const std::string path = StatusFilePath(serviceInit->GetConfigPath());
  struct stat opened {};
  // A missing or malformed file returns its error with whatever was read. Only a file read without
  // error is put to the trust gate.
  auto err = deserializer->ReadFileOpened(json::Into(status), path, opened);
  // Someone else could hide a changed folder behind 204 answers with it.
  if (!err && !trust::InstalledGate()->TrustOpened("Status file", path, opened,
                                                   "it is read as empty and replaced")) {
    // Kept on this instance only, so the next SetVersionPluginStatusMap on the same instance
    // replaces the file.
    replaceStatus_ = true;
    return {StatusMap{}, nullptr};
  }
  return {std::move(status), err};
}

errors::Error configImpl::SetVersionPluginStatusMap(const StatusMap& status) {
  const std::string path = StatusFilePath(serviceInit->GetConfigPath());
  if (replaceStatus_) {
    // A new file of this user, not the old one's owner and mode (nor a link's target).
    ::unlink(path.c_str());
    replaceStatus_ = false;
  }
  return serializer->WriteFile(path, json::Of(status));
}

std::string StatusFilePath(const std::string& configPath) {
  if (configPath.empty()) {
    return std::string(kStatusName);
  }
  // The first occurrence of the configuration name is replaced, so
  // /etc/agent/version_agent_plugin_cfg.json gives /etc/agent/version_agent_plugin_status.json.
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
  // For /etc/version_agent_plugin_status.json the built path equals the input, so .status is
  // appended.
  return path == configPath ? configPath + ".status" : path;
}

namespace {

util::Installed<Service>& installed() {
  static util::Installed<Service> slot;
  return slot;
}

}  // namespace

std::shared_ptr<Service> GetService() {
  if (auto service = installed().Get()) {
    return service;
  }
  // With nothing installed, each call builds a new configImpl. All of them share
  // ConfigStore::Process, so the file is still read once.
  return std::make_shared<configImpl>(clar::ServiceInitFactoryImpl{}.GetServiceInit(),
                                      json::NewDeserializer(), json::NewSerializer());
}

void SetService(std::shared_ptr<Service> service) { installed().Set(std::move(service)); }

}  // namespace ferncastle::conf
