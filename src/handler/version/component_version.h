#pragma once

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/app/version.h"
#include "common/errors/errors.h"
#include "common/json/deserializer.h"
#include "common/runtime/logger/log.h"
#include "resourceModel/agent/version/version.h"
#include "src/conf/service.h"

namespace ferncastle::handler::version {

using resource_model::agent::version::Component;
using resource_model::agent::version::File;

// How long an executable may take to answer "Version".
constexpr std::chrono::nanoseconds kProbeDeadline = std::chrono::seconds(1);

// A listed file: its path relative to the walk root and its SHA-256 digest.
struct FileChecksum {
  std::string relativePath;
  std::string checksum;
};

// Component discovery: walks the agent's component folder, asks every
// executable for its version and takes the digest of every file.
class componentDiscovery {
 public:
  componentDiscovery(std::shared_ptr<logger::Log> log, std::shared_ptr<conf::Service> configService,
                     std::shared_ptr<json::DeserializerJSON> reader);

  // The components and files under the executable directory followed by
  // GotoFolderForPlugin, in walk order. On a walk error, what was collected
  // so far and the error annotated "PathWalkFailed".
  errors::Result<std::pair<std::vector<Component>, std::vector<File>>> componentVersion(
      const std::string& exeDir, const std::string& transactionID);

  // The steps, one per entry of the walk, under the configuration read for the walk.
  errors::Error visit(const conf::Config& cfg, const std::string& root, const std::string& path,
                      const struct stat* info, const errors::Error& walkErr,
                      const std::string& transactionID, std::vector<Component>& components,
                      std::vector<File>& files);
  // Whether to probe the entry; SkipDir for a folder to leave out.
  errors::Result<bool> hasVersion(const conf::Config& cfg, const std::string& path,
                                  const struct stat* info, const errors::Error& walkErr,
                                  const std::string& transactionID);
  // True when FilesToSkip excludes the file from the file list.
  bool isFileToBeSkipped(const conf::Config& cfg, const std::string& path, const struct stat& info,
                         const std::string& transactionID);
  Component executableVersion(const std::string& path, const struct stat& info,
                              const std::string& transactionID);
  // The version record the executable prints for "Version". No record and no
  // error when a fault was caught during the probe.
  errors::Result<std::optional<app::Version>> readApplicationVersion(
      const std::string& path, const struct stat& info, const std::string& transactionID);
  errors::Result<FileChecksum> calculateChecksum(const std::string& root, const std::string& path,
                                                 const std::string& transactionID);
  // The path below the root, "/" between parts; "." for the root itself.
  static errors::Result<std::string> normalizePath(const std::string& root,
                                                   const std::string& path);

 private:
  std::shared_ptr<logger::Log> logger;
  std::shared_ptr<conf::Service> config;
  std::shared_ptr<json::DeserializerJSON> deserializer;
};

}  // namespace ferncastle::handler::version
