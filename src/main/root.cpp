#include "src/main/root.h"

#include "common/runtime/logger/logger.h"
#include "common/trust/gate.h"
#include "src/conf/config_impl.h"

namespace ferncastle::mainprogram {

Root buildConfiguration(std::shared_ptr<clar::ServiceInit> paths) {
  Root root;
  // Before the configuration is read: it is judged by the same checks.
  root.gate = std::make_shared<trust::Gate>();
  trust::InstallGate(root.gate);
  root.paths = std::move(paths);
  root.reader = json::NewDeserializer();
  root.writer = json::NewSerializer();
  root.config = std::make_shared<conf::configImpl>(root.paths, root.reader, root.writer);
  conf::SetService(root.config);
  return root;
}

void buildServices(Root& root) {
  root.log = logger::Get();
  handler::manifest::SetManifestHandler(std::make_shared<handler::manifest::handler>(
      root.log, root.config, root.reader, root.writer));
  // Through the replaceable value, which returns what was just installed.
  root.manifest = handler::manifest::GetManifestHandler();
  root.vendor = vendorpackage::NewVendorPackage(root.config);
  root.versionHandler = std::make_shared<handler::version::Handler>(
      root.log, root.config, root.writer, root.reader, root.manifest, root.vendor, root.paths);
  handler::version::SetHandler(root.versionHandler);
}

}  // namespace ferncastle::mainprogram
