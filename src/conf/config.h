#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "common/json/fields.h"
#include "common/runtime/logger/level.h"

namespace ferncastle::conf {

struct Logging {
  logger::LogLevel LogLevel;
  int64_t MaxLogFileSizeInMB = 0;
  int64_t OldLogFileToKeep = 0;
};

struct Registry {
  std::string Key;
  std::string Path;
};

struct VendorPackage {
  std::string Name;
  std::string InstalledSoftware;
  conf::Registry Registry;
  std::string Script;
};

// The plugin configuration, read once from the configuration file.
struct Config {
  conf::Logging Logging;
  std::string ModelCreatedBy;
  std::string PluginName;
  std::string PluginType;
  std::string GotoFolderForPlugin;
  std::string BrokerPath;
  std::string LocalAgentManifestLocation;
  int64_t Timeout = 20;
  std::vector<std::string> FoldersToSkip;
  std::vector<std::string> FilesToSkip;
  bool EnableCkSumValidation = false;
  // Runs component programs that others could have changed; for sites that
  // knowingly do so.
  bool AllowUnsafeComponents = false;
  int64_t TimeIntervalToInvokePluginInMin = 0;
  std::vector<VendorPackage> VendorPackages;
  // Digests of unchanged files are taken from the checksum cache.
  bool EnableChecksumCache = true;
  // How long a cached digest stands before its file is read again; 0 or less: never reused.
  int64_t ChecksumCacheRecheckInHours = 24;
  // Not read from the file: false when the file itself could have been
  // changed by someone else. Then no vendor script runs, neither the manifest
  // nor the platform version file is written, and AllowUnsafeComponents is
  // ignored.
  bool Trusted = true;
};

constexpr auto JsonFields(const Logging*) {
  return std::make_tuple(json::F("LogLevel", &Logging::LogLevel),
                         json::F("MaxLogFileSizeInMB", &Logging::MaxLogFileSizeInMB),
                         json::F("OldLogFileToKeep", &Logging::OldLogFileToKeep));
}

constexpr auto JsonFields(const Registry*) {
  return std::make_tuple(json::F("key", &Registry::Key), json::F("path", &Registry::Path));
}

constexpr auto JsonFields(const VendorPackage*) {
  return std::make_tuple(json::F("name", &VendorPackage::Name),
                         json::F("installedSoftware", &VendorPackage::InstalledSoftware),
                         json::F("registry", &VendorPackage::Registry),
                         json::F("script", &VendorPackage::Script));
}

constexpr auto JsonFields(const Config*) {
  return std::make_tuple(
      json::F("Logging", &Config::Logging), json::F("ModelCreatedBy", &Config::ModelCreatedBy),
      json::F("PluginName", &Config::PluginName), json::F("PluginType", &Config::PluginType),
      json::F("GotoFolderForPlugin", &Config::GotoFolderForPlugin),
      json::F("BrokerPath", &Config::BrokerPath),
      json::F("LocalAgentManifestLocation", &Config::LocalAgentManifestLocation),
      json::F("Timeout", &Config::Timeout), json::F("FoldersToSkip", &Config::FoldersToSkip),
      json::F("FilesToSkip", &Config::FilesToSkip),
      json::F("EnableCkSumValidation", &Config::EnableCkSumValidation),
      json::F("AllowUnsafeComponents", &Config::AllowUnsafeComponents),
      json::F("TimeIntervalToInvokePluginInMin", &Config::TimeIntervalToInvokePluginInMin),
      json::F("vendorPackages", &Config::VendorPackages),
      json::F("EnableChecksumCache", &Config::EnableChecksumCache),
      json::F("ChecksumCacheRecheckInHours", &Config::ChecksumCacheRecheckInHours));
}

// The status file: a JSON object of any values.
using StatusMap = std::map<std::string, json::Any>;

}  // namespace ferncastle::conf
