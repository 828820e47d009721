#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/clar/service_init.h"
#include "common/errors/errors.h"
#include "common/json/deserializer.h"
#include "common/json/serializer.h"
#include "common/plugin/protocol/protocol.h"
#include "common/runtime/logger/log.h"
#include "common/timeutil/time.h"
#include "resourceModel/agent/version/version.h"
#include "src/conf/service.h"
#include "src/handler/manifest/handler.h"
#include "src/handler/version/component_version.h"
#include "src/vendorpackage/vendorpackage.h"
#include "src/vendorpackage/wait_group.h"

namespace ferncastle::handler::version {

using resource_model::agent::version::AgentVersion;

// The error text that tells the listener to answer 204.
inline constexpr const char* kNoChangeInVersionData = "NoChangeInVersionData";
// The status file key of the last report's digest.
inline constexpr const char* kVersionMD5 = "VersionMD5";
inline constexpr const char* kLastVersionInvocation = "LastVersionInvocation";
// The wait before a failed status file read is tried once more.
inline constexpr std::chrono::nanoseconds kStatusRetryWait = std::chrono::seconds(2);

// Replaceable so tests need not wait or depend on the clock.
inline std::function<void(std::chrono::nanoseconds)> sleep = [](std::chrono::nanoseconds d) {
  std::this_thread::sleep_for(d);
};
// The current local time.
inline std::function<timeutil::Time()> now = [] { return timeutil::Now(); };

// Tracks the vendor package task of a request; made once per process.
vendorpackage::WaitGroup& ProcessWaitGroup();

// The "/version" handler: builds the agent's version report.
class Handler {
 public:
  Handler(std::shared_ptr<logger::Log> log, std::shared_ptr<conf::Service> configService,
          std::shared_ptr<json::SerializerJSON> writer,
          std::shared_ptr<json::DeserializerJSON> reader,
          std::shared_ptr<manifest::Handler> manifestService,
          std::shared_ptr<vendorpackage::VendorPackage> vendorPackages,
          std::shared_ptr<clar::ServiceInit> paths);

  // The response with the report; on an error the listener answers instead.
  errors::Result<plugin::protocol::Response> Handle(const plugin::protocol::Request& request);

  // Writes what the request left to write once the response is out: the
  // checksum cache, when the walk succeeded and changed it.
  void AfterResponse();

  // The walk's settings; the checksum cache and the plugin's own folders are
  // filled in from the configuration at each request. Tests replace them.
  WalkSettings walkSettings;

  // Fills the agent fields of the report.
  errors::Error agentVersion(const conf::Config& cfg, const std::string& transactionID,
                             AgentVersion& report);
  // Records the digest under the key, with the current time, in the status file.
  errors::Error UpdateMD5InCfg(const std::string& digest, const std::string& key,
                               const std::string& transactionID);
  // True when a report is due although its data did not change.
  bool shouldInvokeVersion(const conf::StatusMap& status, const std::string& transactionID);

 private:
  // The status file. A failed read is logged with `retrying` (the caller's
  // line) and tried once more after kStatusRetryWait; the second result stands.
  conf::StatusMap readStatus(const std::string& transactionID,
                             logger::Format<errors::Error&> retrying);
  // Goes on (no error) or stops the request with "NoChangeInVersionData".
  errors::Error deduplicate(const AgentVersion& report, const std::string& transactionID);

  std::shared_ptr<logger::Log> logger;
  std::shared_ptr<conf::Service> config;
  std::shared_ptr<json::SerializerJSON> serializer;
  std::shared_ptr<json::DeserializerJSON> deserializer;
  std::shared_ptr<manifest::Handler> manifest;
  std::shared_ptr<vendorpackage::VendorPackage> vendorPack;
  // The program's folder, from the argument-derived paths.
  std::shared_ptr<clar::ServiceInit> serviceInit;
  componentDiscovery discovery;
  std::string lastTransactionID;
};

// The handler the program's start built and installed; without one, a new
// handler over the process logger, configuration, JSON helpers, manifest
// service (through GetManifestHandler), vendor package collector and the
// process-wide paths.
std::shared_ptr<Handler> GetHandler();
// Installs the process's handler for GetHandler.
void SetHandler(std::shared_ptr<Handler> built);

// The MD5 digest, in lower-case hexadecimal, of the value's compact JSON;
// empty text when the value cannot be encoded.
std::string MD5Hex(std::string_view data);
template <typename T>
std::string GetMD5OnData(const T& value) {
  auto [text, err] = json::Encode(value, json::kCompactEncoding);
  return err ? "" : MD5Hex(text);
}

// The digest of a report: all of it but its own time stamp.
std::string ReportDigest(const AgentVersion& report);

}  // namespace ferncastle::handler::version
