/*
 * Answers a version request: it sets the response headers, starts a detached thread that gathers
 * vendor package components, walks the program's folder through componentDiscovery for components
 * and file digests, waits for the vendor task and appends its components, then serializes the
 * report as the body. With checksum validation on, an MD5 of the report is compared with the
 * plugin status map, and an unchanged report inside the invocation interval is answered with 204.
 * The process-wide wait group, the installed handler slot and lastTransactionID are shared across
 * calls; AfterResponse saves the checksum cache after a Handle.
 */
#include "src/handler/version/handler.h"

#include <system_error>

#include "common/checksum/interface.h"
#include "common/clar/os_args.h"
#include "common/io/io.h"
#include "common/json/encode.h"
#include "common/path/path.h"
#include "common/process/process.h"
#include "common/runtime/logger/logger.h"
#include "common/runtime/util/installed.h"
#include "common/timeutil/time.h"
#include "common/trust/gate.h"
#include "src/conf/config_impl.h"
#include "src/model/semantic_version.h"
#include "src/system/system_linux.h"

namespace ferncastle::handler::version {
namespace {

namespace protocol = plugin::protocol;

// A probe, vendor lookup or package tool that could not start for lack of
// resources (descriptors, processes, memory): the report would be missing
// what it was to say, so none is sent.
errors::Error childStartFailure() {
  // Handle treats a null result as no such failure and checks it after the walk and again after
  // the vendor wait, since either may have started children.
  return errors::Annotate(process::LackOfResources(), "ChildStartFailed");
}

}  // namespace

// One function-local static, built on first use, shared by every Handle call in the process.
vendorpackage::WaitGroup& ProcessWaitGroup() {
  static vendorpackage::WaitGroup group;
  return group;
}

Handler::Handler(std::shared_ptr<logger::Log> log, std::shared_ptr<conf::Service> configService,
                 std::shared_ptr<json::SerializerJSON> writer,
                 std::shared_ptr<json::DeserializerJSON> reader,
                 std::shared_ptr<manifest::Handler> manifestService,
                 std::shared_ptr<vendorpackage::VendorPackage> vendorPackages,
                 std::shared_ptr<clar::ServiceInit> paths)
    : logger(std::move(log)),
      config(std::move(configService)),
      serializer(std::move(writer)),
      deserializer(std::move(reader)),
      manifest(std::move(manifestService)),
      vendorPack(std::move(vendorPackages)),
      serviceInit(std::move(paths)),
      discovery(logger, config, deserializer) {}

errors::Result<protocol::Response> Handler::Handle(const protocol::Request& request) {
  protocol::Response response = protocol::NewResponse();
  const std::string transactionID = protocol::TransactionID(request);
  // Checks the zone before any local time of this run is taken.
  if (const std::string zoneWarning = timeutil::TakeZoneWarning(); !zoneWarning.empty()) {
    logger->Warn(transactionID, "{}", zoneWarning);
  }
  // Unsafe files and programs are named under this request from here on,
  // and what was found before it (the configuration file) now.
  trust::InstalledGate()->SetWarn([log = logger, transactionID](const std::string& message) {
    log->Warn(transactionID, "{}", message);
  });

  // Only the first Product-Type value counts; absent or empty falls back to kProductName. The
  // choice goes into process-wide system::ProductType, so it stays for later requests.
  const auto productTypes = request.Headers.GetKeyValues("Product-Type");
  const std::string productType = productTypes.empty() ? "" : productTypes.front();
  system::ProductType = productType.empty() ? system::kProductName : productType;

  // One snapshot for the headers and the walk; the checksum validation and Trusted checks further
  // down call Get() again.
  const conf::Config cfg = config->Get();
  response.Headers.SetKeyValue("Content-Type", "text/json");
  response.Headers.SetKeyValue("Halvorin-Plugin-Broker-Path", cfg.BrokerPath);
  response.Headers.SetKeyValue("X-Request-Id", transactionID);
  response.Headers.SetKeyValue("Halvorin-Plugin-Persist-Data", "true");
  response.Headers.SetKeyValue("Halvorin-Batch-Send", "true");
  response.Headers.SetKeyValue("Halvorin-Platform-Message", "true");
  response.TransactionID = transactionID;

  AgentVersion report;
  // The task owns the vendor record, so an early return below leaves it
  // nothing freed to write to.
  auto vendorRecord = std::make_shared<AgentVersion>();
  vendorpackage::WaitGroup& group = ProcessWaitGroup();
  // Counted before the thread starts so Wait below cannot pass ahead of the task; when the thread
  // cannot be created, the catch releases that count itself.
  group.Add(1);
  try {
    // The lambda holds its own shared pointers to the collector and record, and group is a static,
    // so all three outlive this call while the thread runs detached.
    std::thread([collector = vendorPack, vendorRecord, &group, transactionID] {
      collector->GetVersionForAllVendorPackages(group, *vendorRecord, transactionID);
    }).detach();
  } catch (const std::system_error& e) {
    // Without a thread the report goes out without vendor components.
    logger->Error(transactionID, "ErrFailedToQueryVendorPackage",
                  "Unable to start the vendor package task : {}", e.what());
    group.Done();
  }

  // Fails with 500 before the walk; agentVersion returns an error only when the platform version
  // cannot be read.
  if (auto err = agentVersion(cfg, transactionID, report)) {
    response.Status = 500;
    return {response, errors::Annotate(err, "ReadAgentVersionError")};
  }

  // The folder of argument zero; "." when the program was started without one.
  const std::string programDir = serviceInit->GetExecutablePath();
  // path::Abs resolves "." against the current working directory.
  auto [exeDir, absErr] = path::Abs(programDir.empty() ? "." : programDir);
  if (absErr) {
    logger->Error(transactionID, "ErrFileOperation", "Error while finding the abs Error : {}",
                  absErr);
    response.Status = 500;
    return {response, errors::Annotate(absErr, "ReadFilePathError")};
  }

  // Kept so AfterResponse can log under the request that filled the cache.
  lastTransactionID = transactionID;
  // A copy, so the per-request cache folder, recheck hours and own folders never stay in
  // walkSettings; an empty cacheFolder turns the cache off.
  WalkSettings settings = walkSettings;
  // The cache lives beside the status file; with the manifest, their
  // temporary files are the plugin's own and stay out of the walk.
  const std::string statusFolder = path::Dir(conf::StatusFilePath(serviceInit->GetConfigPath()));
  settings.cacheFolder = cfg.EnableChecksumCache ? statusFolder : "";
  settings.recheckHours = cfg.ChecksumCacheRecheckInHours;
  settings.ownFolders = {statusFolder};
  if (!cfg.LocalAgentManifestLocation.empty()) {
    settings.ownFolders.push_back(path::Dir(cfg.LocalAgentManifestLocation));
  }
  auto [lists, walkErr] = discovery.componentVersion(exeDir, transactionID, settings);
  const CacheOutcome& cacheOutcome = discovery.lastCache();
  logger->Debug(transactionID, "Checksum cache {} : {} digests reused, {} files read",
                cacheOutcome.state, cacheOutcome.reused, cacheOutcome.read);
  if (auto lack = childStartFailure()) {
    response.Status = 500;
    return {response, lack};
  }
  // A walk error ends the request with 500; the partial lists that come with it are dropped.
  if (walkErr) {
    response.Status = 500;
    return {response, walkErr};
  }
  report.Components = std::move(lists.first);
  report.Files = std::move(lists.second);

  // Blocks until the vendor task releases its count; the walk ran meanwhile.
  group.Wait();
  if (auto lack = childStartFailure()) {
    response.Status = 500;
    return {response, lack};
  }
  // Vendor components follow the walk's, and this order is part of what the digest covers.
  report.Components.insert(report.Components.end(), vendorRecord->Components.begin(),
                           vendorRecord->Components.end());

  // With validation on, an unchanged report ends the request with 204 and kNoChangeInVersionData.
  if (config->Get().EnableCkSumValidation) {
    if (auto err = deduplicate(report, transactionID)) {
      response.Status = 204;
      return {response, err};
    }
  }

  auto [body, serializeErr] = serializer->WriteByteStream(json::Of(report));
  if (serializeErr) {
    response.Status = 500;
    logger->Info(transactionID, "Response {}, Error : {}", body, serializeErr);
    return {response, errors::Annotate(serializeErr, "SerializationError")};
  }
  response.Body = std::make_shared<io::StringReader>(std::move(body));
  response.Status = 200;
  // A configuration file someone else could have changed chooses no file to write.
  if (!config->Get().Trusted) {
    return {response, nullptr};
  }
  // A failed manifest write is only logged; the response stays 200.
  if (auto err = manifest->CreateManifestIfNotExist(report, transactionID)) {
    logger->Error(transactionID, "ErrCreateLocalManifest",
                  "Error while creating the Local Agent Manifest, Error: {}\n", err);
  }
  return {response, nullptr};
}

// Runs after the response is sent and logs under the transaction id of the latest Handle.
void Handler::AfterResponse() {
  if (auto err = discovery.saveCache()) {
    // A cache that cannot be written only costs a full read next time.
    logger->Warn(lastTransactionID, "Unable to write the checksum cache : {}", err);
  }
}

// A manifest read failure is logged and replaced rather than returned. Example: with a manifest
// error, or a manifest whose Version is empty, ManifestVersion is the platform version.
errors::Error Handler::agentVersion(const conf::Config& cfg, const std::string& transactionID,
                                    AgentVersion& report) {
  auto [platformVersion, err] = system::GetPlatformVersion(system::kProductName);
  if (err) {
    return errors::Annotate(err, "ReadManifestVersionFailed");
  }
  auto [agentManifest, manifestErr] =
      manifest->GetAgentManifest(cfg.LocalAgentManifestLocation, transactionID);
  logger->Debug(transactionID, "manifest details : {} error - {}",
                json::Encode(agentManifest).value, manifestErr);
  report.CreatedBy = cfg.ModelCreatedBy;
  report.Name = cfg.PluginName;
  report.Type = cfg.PluginType;
  report.AgentTimestampUTC = timeutil::NowUTC();
  report.ManifestVersion =
      !manifestErr && !agentManifest.Version.empty() ? agentManifest.Version : platformVersion;
  report.ProductVersion = model::GetSemanticVersion(platformVersion);
  return nullptr;
}

// Returns kNoChangeInVersionData only when the stored digest is a string equal to this report's
// and the invocation interval has not passed; otherwise the new digest and time are stored and
// nullptr returned, even when storing fails.
errors::Error Handler::deduplicate(const AgentVersion& report, const std::string& transactionID) {
  const std::string digest = ReportDigest(report);
  const conf::StatusMap status = readStatus(
      transactionID,
      "Error while fetching  version_agent_plugin_status.json retrying after 2 seconds : {}");
  const auto recorded = status.find(kVersionMD5);
  if (recorded != status.end() && recorded->second.is_string() &&
      recorded->second.get_ref<const std::string&>() == digest &&
      !shouldInvokeVersion(status, transactionID)) {
    logger->Info(
        transactionID,
        "Version Data is same as reported last time hence data will not be reported to DC");
    return errors::Located(kNoChangeInVersionData);
  }
  if (auto updateErr = UpdateMD5InCfg(digest, kVersionMD5, transactionID)) {
    logger->Error(transactionID,
                  "failed to update version checksum in version_agent_plugin_status.json file ",
                  " Error ::, {}", updateErr);
  }
  return nullptr;
}

// On a read error the message is logged, the call waits kStatusRetryWait seconds and reads once
// more, taking that value as returned.
conf::StatusMap Handler::readStatus(const std::string& transactionID,
                                    logger::Format<errors::Error&> retrying) {
  auto [status, err] = config->GetVersionPluginStatusMap();
  if (err) {
    logger->Error(transactionID, "ErrFileOperation", retrying, err);
    sleep(kStatusRetryWait);
    status = config->GetVersionPluginStatusMap().value;
  }
  return std::move(status);
}

bool Handler::shouldInvokeVersion(const conf::StatusMap& status, const std::string& transactionID) {
  timeutil::Time last;
  // A missing, unparsable or non-text time makes the report due.
  if (const auto it = status.find(kLastVersionInvocation);
      it != status.end() && it->second.is_string()) {
    auto [parsed, err] = timeutil::ParseRFC3339(it->second.get_ref<const std::string&>());
    if (!err) {
      last = parsed;
    }
  }
  if (last.IsZero()) {
    return true;
  }
  const int64_t elapsed = now().Sub(last).count();
  constexpr int64_t kMinute = 60'000'000'000;
  const double minutes =
      static_cast<double>(elapsed / kMinute) + static_cast<double>(elapsed % kMinute) / 6e10;
  const int64_t interval = config->Get().TimeIntervalToInvokePluginInMin;
  logger->Info(transactionID,
               "elapsed time in minutes since last invoke, {} , minimmum time interval to invoke "
               "version plugin - TimeIntervalToInvokePluginInMin, {}",
               minutes, interval);
  return minutes >= static_cast<double>(interval);
}

// Re-reads the status map so other keys survive, stamps the invocation time and stores digest
// under key; the write error goes back to the caller.
errors::Error Handler::UpdateMD5InCfg(const std::string& digest, const std::string& key,
                                      const std::string& transactionID) {
  conf::StatusMap status =
      readStatus(transactionID,
                 "Error while reading version_agent_plugin_status.json file. Retrying to read "
                 "file after two seconds  : {}");
  status[kLastVersionInvocation] = now().FormatRFC3339();
  status[key] = digest;
  if (auto writeErr = config->SetVersionPluginStatusMap(status)) {
    logger->Error(transactionID, "ErrFileOperation", "Error while writing versionMD5 : {}",
                  writeErr);
    return writeErr;
  }
  return nullptr;
}

// An empty string when no MD5 service is available.
std::string MD5Hex(std::string_view data) {
  auto [service, err] = checksum::GetChecksumService(checksum::kMD5);
  if (err) {
    return "";
  }
  io::StringReader reader{std::string(data)};
  return service->Calculate(reader).value;
}

// The timestamp is cleared on a copy because agentVersion stamps the current time on every report;
// without that no two digests would match.
std::string ReportDigest(const AgentVersion& report) {
  AgentVersion copy = report;
  copy.AgentTimestampUTC = timeutil::Time();
  return GetMD5OnData(copy);
}

namespace {

// Holds the handler SetHandler installs; a function-local static, so it exists before first use.
util::Installed<Handler>& installed() {
  static util::Installed<Handler> slot;
  return slot;
}

}  // namespace

// An installed handler wins; without one a fresh Handler is built on every call, its configuration
// service shared with the vendor package collector.
std::shared_ptr<Handler> GetHandler() {
  if (auto built = installed().Get()) {
    return built;
  }
  auto configService = conf::GetService();
  return std::make_shared<Handler>(logger::Get(), configService, json::NewSerializer(),
                                   json::NewDeserializer(), manifest::GetManifestHandler(),
                                   vendorpackage::NewVendorPackage(configService),
                                   clar::ServiceInitFactoryImpl{}.GetServiceInit());
}

void SetHandler(std::shared_ptr<Handler> built) { installed().Set(std::move(built)); }

}  // namespace ferncastle::handler::version
