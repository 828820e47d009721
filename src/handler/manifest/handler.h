#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/errors/errors.h"
#include "common/json/deserializer.h"
#include "common/json/serializer.h"
#include "common/runtime/logger/log.h"
#include "resourceModel/agent/autoupdate/manifest.h"
#include "resourceModel/agent/version/version.h"
#include "src/conf/service.h"

namespace ferncastle::handler::manifest {

using resource_model::agent::autoupdate::GlobalManifest;
using resource_model::agent::version::AgentVersion;

// The local agent manifest service.
class Handler {
 public:
  virtual ~Handler() = default;
  // Makes sure the manifest exists and that the platform version follows it.
  virtual errors::Error CreateManifestIfNotExist(const AgentVersion& agentVersion,
                                                 const std::string& transactionID) = 0;
  virtual errors::Result<GlobalManifest> GetAgentManifest(const std::string& path,
                                                          const std::string& transactionID) = 0;
};

class handler final : public Handler {
 public:
  handler(std::shared_ptr<logger::Log> log, std::shared_ptr<conf::Service> configService,
          std::shared_ptr<json::DeserializerJSON> reader,
          std::shared_ptr<json::SerializerJSON> writer);

  errors::Error CreateManifestIfNotExist(const AgentVersion& agentVersion,
                                         const std::string& transactionID) override;
  errors::Result<GlobalManifest> GetAgentManifest(const std::string& path,
                                                  const std::string& transactionID) override;

 private:
  errors::Error createGlobalManifest(const AgentVersion& agentVersion,
                                     const std::string& transactionID, const std::string& path);
  errors::Error checkAndUpdateKestovaVersion(const AgentVersion& agentVersion,
                                             const std::string& path,
                                             const std::string& transactionID);
  errors::Error createManifestFile(const std::string& path, const std::string& transactionID,
                                   const GlobalManifest& manifest);

  std::shared_ptr<logger::Log> logger;
  std::shared_ptr<conf::Service> config;
  std::shared_ptr<json::DeserializerJSON> deserializer;
  std::shared_ptr<json::SerializerJSON> serializer;
};

// The name without the extension of its last path element.
std::string removeExtension(const std::string& name);

// The manifest service the program's start installed; without one, a new
// service over the process logger, configuration service and JSON helpers.
std::shared_ptr<Handler> newManifestHandler();
// Installs the process's manifest service for newManifestHandler.
void SetManifestHandler(std::shared_ptr<Handler> service);

// Returns the manifest service; replaceable before the version handler is built.
inline std::function<std::shared_ptr<Handler>()> GetManifestHandler = newManifestHandler;

}  // namespace ferncastle::handler::manifest
