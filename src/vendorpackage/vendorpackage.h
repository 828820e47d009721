#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/env/env.h"
#include "common/errors/errors.h"
#include "common/io/io.h"
#include "common/procParser/parser.h"
#include "common/runtime/logger/log.h"
#include "resourceModel/agent/version/version.h"
#include "src/conf/config.h"
#include "src/conf/service.h"
#include "src/vendorpackage/lookup_record.h"
#include "src/vendorpackage/wait_group.h"

namespace ferncastle::vendorpackage {

using resource_model::agent::version::AgentVersion;
using resource_model::agent::version::Component;

// The installed package inventory as the lookups share it; null when absent.
using Inventory = std::shared_ptr<const std::vector<Component>>;

// The sources of a vendor package's version.
class VendorPackageInfo {
 public:
  virtual ~VendorPackageInfo() = default;
  // The host's installed packages, from "dpkg-query" or else "rpm". No list
  // and no error after a caught fault.
  virtual errors::Result<std::optional<std::vector<Component>>> GetAllInstalledSoftwares(
      const std::string& transactionID) = 0;
  virtual std::optional<Component> GetVersionFromRegistry(const std::string& name,
                                                          const conf::Registry& registry,
                                                          const std::string& transactionID) = 0;
  // The output of the base64-encoded script.
  virtual errors::Result<std::string> GetVersionFromScript(const std::string& name,
                                                           const std::string& script,
                                                           const std::string& transactionID) = 0;
};

// Collects the versions of the configured vendor packages.
class VendorPackage {
 public:
  virtual ~VendorPackage() = default;
  // Looks up every configured vendor package, one at a time, each under the
  // configured time limit, appends their components to `vendorRecord` and
  // marks one unit of `wg` done. Both must live until then.
  virtual void GetVersionForAllVendorPackages(WaitGroup& wg, AgentVersion& vendorRecord,
                                              const std::string& transactionID) = 0;
  // Looks up one vendor package, appends its component and sends true on
  // `done` on every way out.
  virtual void GetVersion(std::promise<bool>& done, Inventory inventory,
                          const conf::VendorPackage& entry, LookupRecord& vendorRecord,
                          const std::string& transactionID) = 0;
};

class vendorPackageInfo final : public VendorPackageInfo {
 public:
  explicit vendorPackageInfo(std::shared_ptr<logger::Log> logger) : log(std::move(logger)) {}

  errors::Result<std::optional<std::vector<Component>>> GetAllInstalledSoftwares(
      const std::string& transactionID) override;
  std::optional<Component> GetVersionFromRegistry(const std::string& name,
                                                  const conf::Registry& registry,
                                                  const std::string& transactionID) override;
  errors::Result<std::string> GetVersionFromScript(const std::string& name,
                                                   const std::string& script,
                                                   const std::string& transactionID) override;

 private:
  std::shared_ptr<logger::Log> log;
};

// Lookup tasks keep the collector alive through shared ownership: make it
// with std::make_shared (NewVendorPackage does).
class vendorPackage final : public VendorPackage,
                            public std::enable_shared_from_this<vendorPackage> {
 public:
  vendorPackage(std::shared_ptr<VendorPackageInfo> repository, std::shared_ptr<logger::Log> logger,
                std::shared_ptr<conf::Service> configService)
      : repo(std::move(repository)), log(std::move(logger)), config(std::move(configService)) {}

  void GetVersionForAllVendorPackages(WaitGroup& wg, AgentVersion& vendorRecord,
                                      const std::string& transactionID) override;
  void GetVersion(std::promise<bool>& done, Inventory inventory, const conf::VendorPackage& entry,
                  LookupRecord& vendorRecord, const std::string& transactionID) override;

 private:
  // Runs the lookups; their components go to `buffer`.
  void collect(const std::shared_ptr<componentBuffer>& buffer, const std::string& transactionID);

  std::shared_ptr<VendorPackageInfo> repo;
  std::shared_ptr<logger::Log> log;
  std::shared_ptr<conf::Service> config;
};

// The collector over the default version sources and the process logger.
std::shared_ptr<VendorPackage> NewVendorPackage(std::shared_ptr<conf::Service> configService);

// How long each package tool of the inventory may run before it is killed
// and counts as failed (a broken package database must not hang a request).
inline std::chrono::nanoseconds packageToolDeadline = std::chrono::seconds(60);

// Default behaviours of the hooks below.
errors::Result<std::string> runVersionScriptDefault(const std::string& interpreter,
                                                    const std::string& flag,
                                                    const std::string& encodedScript);
errors::Result<std::string> decodeScriptDefault(const std::string& encodedScript);
errors::Result<std::string> executeScriptDefault(const std::string& interpreter,
                                                 const std::string& flag,
                                                 const std::string& script);
std::shared_ptr<env::Env> getEnvDefault();
errors::Result<std::unique_ptr<io::ReadCloser>> getCommandReaderDefault(
    const std::string& name, const std::vector<std::string>& args);
errors::Result<procParser::Data> parseOutputDefault(const procParser::Config& config,
                                                    io::Reader& reader);

// Decodes the script and runs it with the interpreter and flag.
inline std::function<errors::Result<std::string>(
    const std::string& interpreter, const std::string& flag, const std::string& encodedScript)>
    runVersionScript = runVersionScriptDefault;
// Standard base64 decoding.
inline std::function<errors::Result<std::string>(const std::string& encodedScript)> decodeScript =
    decodeScriptDefault;
// Runs interpreter flag script; its standard output.
inline std::function<errors::Result<std::string>(
    const std::string& interpreter, const std::string& flag, const std::string& script)>
    executeScript = executeScriptDefault;
// The command environment scripts run in.
inline std::function<std::shared_ptr<env::Env>()> getEnv = getEnvDefault;
// Runs a package tool of the inventory (within packageToolDeadline).
inline std::function<errors::Result<std::unique_ptr<io::ReadCloser>>(
    const std::string& name, const std::vector<std::string>& args)>
    getCommandReader = getCommandReaderDefault;
// Parses a package tool's output.
inline std::function<errors::Result<procParser::Data>(const procParser::Config& config,
                                                      io::Reader& reader)>
    parseOutput = parseOutputDefault;

}  // namespace ferncastle::vendorpackage
