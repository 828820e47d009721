#pragma once

#include <memory>

#include "common/clar/service_init.h"
#include "common/json/deserializer.h"
#include "common/json/serializer.h"
#include "common/runtime/logger/log.h"
#include "common/trust/gate.h"
#include "src/conf/service.h"
#include "src/handler/manifest/handler.h"
#include "src/handler/version/handler.h"
#include "src/vendorpackage/vendorpackage.h"

namespace ferncastle::mainprogram {

// The composition root: the long-lived services of a run, each built once
// here, in startup order, and handed to the parts that use them. The named
// accessors (GetService, GetManifestHandler, GetHandler) return what was
// installed here.
struct Root {
  // The checks of what may run and be trusted; installed for the run.
  std::shared_ptr<trust::Gate> gate;
  std::shared_ptr<clar::ServiceInit> paths;
  std::shared_ptr<json::DeserializerJSON> reader;
  std::shared_ptr<json::SerializerJSON> writer;
  std::shared_ptr<conf::Service> config;
  // Built by buildServices, once the logger follows the configuration.
  std::shared_ptr<logger::Log> log;
  std::shared_ptr<handler::manifest::Handler> manifest;
  std::shared_ptr<vendorpackage::VendorPackage> vendor;
  std::shared_ptr<handler::version::Handler> versionHandler;
};

// The JSON helpers and the configuration service over the paths; the
// service is installed for GetService. Nothing here logs.
Root buildConfiguration(std::shared_ptr<clar::ServiceInit> paths);

// The services that log, over the logger of this moment: manifest service,
// vendor collector and version handler, each installed for its accessor.
void buildServices(Root& root);

}  // namespace ferncastle::mainprogram
