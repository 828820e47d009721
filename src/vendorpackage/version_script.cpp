/*
 * Gets vendor package versions by running a base64-encoded script under bash and returning its
 * output. Each step is a replaceable hook: runVersionScript decodes through decodeScript and runs
 * through executeScript, which gets its environment from getEnv. Registry lookups are not
 * supported on this platform: they are logged and answered with a status instead of a version.
 */
#include <fmt/format.h>

#include "common/base64/base64.h"
#include "src/vendorpackage/vendorpackage.h"

namespace ferncastle::vendorpackage {

// The registry is never read. The returned component has a name and a status but no version.
std::optional<Component> vendorPackageInfo::GetVersionFromRegistry(
    const std::string& name, const conf::Registry& /*registry*/, const std::string& transactionID) {
  log->Error(transactionID, "ErrFailedToQueryVendorPackage",
             "get vendor package version by registy is not supported, package: {}", name);
  Component unsupported;
  unsupported.Name = name;
  unsupported.Status = "get vendor package version by registy is not supported";
  unsupported.IsVendorComponent = true;
  return unsupported;
}

errors::Result<std::string> vendorPackageInfo::GetVersionFromScript(
    const std::string& /*name*/, const std::string& script, const std::string& /*transactionID*/) {
  // The script stays encoded here and is decoded inside runVersionScript.
  return runVersionScript("bash", "-c", script);
}

errors::Result<std::string> runVersionScriptDefault(const std::string& interpreter,
                                                    const std::string& flag,
                                                    const std::string& encodedScript) {
  auto [script, err] = decodeScript(encodedScript);
  if (err) {
    return {"", errors::New(fmt::format("failed to decode;err {}", err))};
  }
  return executeScript(interpreter, flag, script);
}

errors::Result<std::string> decodeScriptDefault(const std::string& encodedScript) {
  return base64::Decode(encodedScript);
}

errors::Result<std::string> executeScriptDefault(const std::string& interpreter,
                                                 const std::string& flag,
                                                 const std::string& script) {
  // getEnvDefault builds a new environment on every call.
  const auto commands = getEnv();
  auto [reader, err] = commands->GetCommandReader(interpreter, {flag, script});
  if (err) {
    return {"", errors::New(fmt::format("failed to execute script; err {}", err))};
  }
  // A missing reader is reported with the same text as empty output.
  if (reader == nullptr) {
    return {"", errors::New("failed to read script; err ErrVersionNotFound")};
  }
  auto [output, readErr] = io::ReadAll(*reader);
  if (readErr) {
    return {"", errors::New(fmt::format("failed to read script; err {}", readErr))};
  }
  if (output.empty()) {
    return {"", errors::New("failed to read script; err ErrVersionNotFound")};
  }
  // The output is returned as read, with any trailing newline kept.
  return {std::move(output), nullptr};
}

std::shared_ptr<env::Env> getEnvDefault() { return env::FactoryEnvImpl{}.GetEnv(); }

}  // namespace ferncastle::vendorpackage
