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
#include "common/path/walk.h"
#include "common/runtime/logger/log.h"
#include "resourceModel/agent/version/version.h"
#include "src/conf/service.h"
#include "src/handler/version/cache/cache.h"
#include "src/handler/version/entry_info.h"
#include "src/handler/version/hashing.h"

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

// How a walk gets its digests.
struct WalkSettings {
  // Threads that read and hash files beside the probes. 0 without a cache
  // folder: one file after another on the handler's task, by calculateChecksum.
  size_t workers = DefaultWorkers();
  // Open files waiting for a worker, at most.
  size_t queueLimit = 32;
  // The folder of the checksum cache; empty: no cache is read or written.
  std::string cacheFolder;
  int64_t recheckHours = 24;
  cache::Clock clock = cache::SystemClockNs;
  // The statfs type of an open file's file system.
  std::function<std::optional<int64_t>(int fd)> fileSystemType = cache::FstatfsType;
  // Folders whose files of the plugin's own (the checksum cache and the
  // temporary files of replaced files) are left out of the walk.
  std::vector<std::string> ownFolders;
};

// What the checksum cache did in a walk.
struct CacheOutcome {
  // "off", "trusted", or why the cache was not used ("absent", "damaged", ...).
  std::string state = "off";
  size_t reused = 0;
  size_t read = 0;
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
  // The same with the walk's settings. The probes stay one at a time in walk
  // order on this thread; files are hashed beside them and land in walk
  // order. The first failure in walk order is the one returned.
  errors::Result<std::pair<std::vector<Component>, std::vector<File>>> componentVersion(
      const std::string& exeDir, const std::string& transactionID, const WalkSettings& settings);
  // What the cache did in the last walk.
  [[nodiscard]] const CacheOutcome& lastCache() const { return outcome; }
  // Whether the last walk left a changed cache to write.
  [[nodiscard]] bool cachePending() const { return pending.has_value(); }
  // Writes the cache the last successful walk left, once.
  errors::Error saveCache();

  // The steps, one per entry of the walk, under the configuration read for the walk.
  errors::Error visit(const conf::Config& cfg, const std::string& root, const std::string& path,
                      const struct stat* info, const errors::Error& walkErr,
                      const std::string& transactionID, std::vector<Component>& components,
                      std::vector<File>& files);
  // The step of every walk before an entry's digest: the skip rules and the
  // probe (its component added). True when the entry's file is listed.
  errors::Result<bool> probeStep(const conf::Config& cfg, const std::string& path,
                                 const struct stat* info, const errors::Error& walkErr,
                                 const std::string& transactionID,
                                 std::vector<Component>& components);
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
  struct PendingCache {
    std::string folder;
    std::string root;
    cache::Cache records;
  };
  struct Pipeline;
  // The checksum step of a walk with workers or a cache: the file is opened
  // relative to its folder and its digest taken from the cache or queued.
  errors::Error queueChecksum(Pipeline& run, EntryInfo& entry, std::vector<File>& files);
  errors::Result<std::pair<std::vector<Component>, std::vector<File>>> pipelined(
      const conf::Config& cfg, const std::string& root, const std::string& transactionID,
      const WalkSettings& settings, const path::LeaveOut& leaveOut);

  std::shared_ptr<logger::Log> logger;
  std::shared_ptr<conf::Service> config;
  std::shared_ptr<json::DeserializerJSON> deserializer;
  CacheOutcome outcome;
  std::optional<PendingCache> pending;
};

}  // namespace ferncastle::handler::version
