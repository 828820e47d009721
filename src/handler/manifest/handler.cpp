/*
 * Keeps the agent's local JSON manifest in step with a reported AgentVersion.
 * CreateManifestIfNotExist reads the manifest location from the configuration. A missing file is
 * built from the report's components. An existing file is read: it is rebuilt from the report when
 * it cannot be read or when its first package has no operation. Otherwise, when its semantic
 * version differs from the report's, the manifest's version is handed to the platform version
 * updater. Reads and writes go through the injected deserializer and serializer, and each step
 * logs under the caller's transaction ID.
 */
#include "src/handler/manifest/handler.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/json/encode.h"
#include "common/path/path.h"
#include "common/runtime/logger/logger.h"
#include "common/runtime/util/installed.h"
#include "src/model/semantic_version.h"
#include "src/system/system_linux.h"

namespace ferncastle::handler::manifest {
namespace {

using resource_model::agent::autoupdate::Package;

// The operation given to every package built from a report; an empty operation in a read
// manifest's first package marks the older layout.
constexpr const char* kInstall = "install";

// A record in a log message: its compact JSON.
template <typename T>
std::string Show(const T& record) {
  // Only the encoded value goes into the message; the encoder's error part is not consulted.
  return json::Encode(record).value;
}

}  // namespace

handler::handler(std::shared_ptr<logger::Log> log, std::shared_ptr<conf::Service> configService,
                 std::shared_ptr<json::DeserializerJSON> reader,
                 std::shared_ptr<json::SerializerJSON> writer)
    : logger(std::move(log)),
      config(std::move(configService)),
      deserializer(std::move(reader)),
      serializer(std::move(writer)) {}

errors::Result<GlobalManifest> handler::GetAgentManifest(const std::string& path,
                                                         const std::string& transactionID) {
  logger->Debug(transactionID, "Came to Read agent manifest @location : {}", path);
  GlobalManifest manifest;
  if (auto err = deserializer->ReadFile(json::Into(manifest), path)) {
    // The manifest comes back alongside the annotated error, so callers must test the error before
    // using it.
    return {manifest, errors::Annotate(err, "DeserializationFailed for Manifest " + path)};
  }
  return {manifest, nullptr};
}

errors::Error handler::CreateManifestIfNotExist(const AgentVersion& agentVersion,
                                                const std::string& transactionID) {
  logger->Debug(transactionID,
                "Came to create agent Manifest if it does not exist with version : {}",
                agentVersion.ManifestVersion);
  const std::string path = config->Get().LocalAgentManifestLocation;
  struct stat st {};
  // Only ENOENT counts as absent; any other stat failure, such as EACCES, falls through to the
  // read-and-check path, where a failed read rebuilds the file.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    logger->Debug(transactionID, "Manifest does not exist, so creating new with version : {}",
                  Show(agentVersion));
    return createGlobalManifest(agentVersion, transactionID, path);
  }
  logger->Info(transactionID,
               "Local agent Manifest exist, checking the version if it needs to be update.");
  return checkAndUpdateKestovaVersion(agentVersion, path, transactionID);
}

errors::Error handler::createGlobalManifest(const AgentVersion& agentVersion,
                                            const std::string& transactionID,
                                            const std::string& path) {
  GlobalManifest manifest;
  // With an empty report version neither packages nor a version are set, and the serializer writes
  // an empty object, which the tests expect as {} and a newline.
  if (!agentVersion.ManifestVersion.empty()) {
    for (const auto& component : agentVersion.Components) {
      // A component lacking a name or a version is skipped, e.g. monitor with no version, or one
      // with no name.
      if (component.Name.empty() || component.Version.empty()) {
        continue;
      }
      // Each name loses its last extension: agent.bin becomes agent.
      Package package;
      package.Name = removeExtension(component.Name);
      package.Version = component.Version;
      package.Operation = kInstall;
      manifest.Packages.push_back(std::move(package));
    }
    manifest.Version = agentVersion.ManifestVersion;
  }
  return createManifestFile(path, transactionID, manifest);
}

errors::Error handler::checkAndUpdateKestovaVersion(const AgentVersion& agentVersion,
                                                    const std::string& path,
                                                    const std::string& transactionID) {
  logger->Debug(transactionID,
                "Came to check and update Kestova version with platform version : {}",
                agentVersion.ManifestVersion);
  auto [manifest, err] = GetAgentManifest(path, transactionID);
  // An unreadable or invalid file is logged and then overwritten from the report, so the read
  // error is not returned to the caller.
  if (err) {
    logger->Error(transactionID, "ErrJSONDeserialize",
                  "Error Deserializing Json, filePath: {}, Error: ({})", path,
                  errors::Detailed(err));
    return createGlobalManifest(agentVersion, transactionID, path);
  }
  // Only the first package's operation decides: a manifest whose first package has one counts as
  // current even if later packages lack it.
  if (!manifest.Packages.empty() && manifest.Packages.front().Operation.empty()) {
    // The older layout without operations. It is replaced in one step by the
    // new manifest rather than deleted first, so the agent never lacks one.
    logger->Debug(transactionID, "Writing Manifest {}", Show(manifest));
    // The absolute path here only feeds the log line; failing to resolve it returns before
    // anything is written.
    auto [absolute, absErr] = path::Abs(path);
    if (absErr) {
      return absErr;
    }
    logger->Info(transactionID, "Writing Agent Manifest @Location: {}", absolute);
    return createGlobalManifest(agentVersion, transactionID, path);
  }
  const std::string version = model::GetSemanticVersion(manifest.Version);
  // An empty result, as for a manifest with no version, leaves file and platform as they are.
  if (version.empty() || version == agentVersion.ManifestVersion) {
    return nullptr;
  }
  logger->Debug(transactionID,
                "Updating Kestova version with platform version : {} and MAnifest version : {}",
                agentVersion.ManifestVersion, version);
  auto [applied, updateErr] =
      system::UpdatePlatformVersion(system::kProductName, transactionID, version);
  if (updateErr) {
    logger->Debug(transactionID, "Error while updating Kestova version {}, Error : {}", version,
                  updateErr);
    // The update error goes back unchanged, and the manifest file is left as it was read.
    return updateErr;
  }
  return nullptr;
}

errors::Error handler::createManifestFile(const std::string& path, const std::string& transactionID,
                                          const GlobalManifest& manifest) {
  logger->Debug(transactionID, "Writing Manifest {}", Show(manifest));
  auto [absolute, err] = path::Abs(path);
  if (err) {
    return err;
  }
  logger->Info(transactionID, "Writing Agent Manifest @Location: {}", absolute);
  // The serializer's error, such as a failed create, is returned as is.
  return serializer->WriteFile(absolute, json::Of(manifest));
}

std::string removeExtension(const std::string& name) {
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return name;
  }
  return name.substr(0, dot);
}

namespace {

// A function-local static, so the slot is built on first use and shared by every caller in the
// process.
util::Installed<Handler>& installed() {
  static util::Installed<Handler> slot;
  return slot;
}

}  // namespace

std::shared_ptr<Handler> newManifestHandler() {
  // Without an installed service each call builds a separate handler, and none of these is stored
  // in the slot.
  if (auto service = installed().Get()) {
    return service;
  }
  return std::make_shared<handler>(logger::Get(), conf::GetService(), json::NewDeserializer(),
                                   json::NewSerializer());
}

void SetManifestHandler(std::shared_ptr<Handler> service) { installed().Set(std::move(service)); }

}  // namespace ferncastle::handler::manifest
