#include "src/system/system_linux.h"

#include <fmt/format.h>

#include "common/io/file.h"
#include "common/io/io.h"
#include "common/process/process.h"
#include "common/trust/gate.h"
#include "src/model/semantic_version.h"

namespace ferncastle::system {
namespace {

// A version is a few bytes; a larger file is not a version file.
constexpr size_t kMaxVersionFileSize = 4096;

}  // namespace

errors::Result<std::string> getPlatformVersion(const std::string& product) {
  if (product != kProductName) {
    return {"", nullptr};
  }
  auto [content, err] = io::ReadFile(platformVersionFile, kMaxVersionFileSize);
  if (err) {
    return {"", err};
  }
  while (!content.empty() && content.back() == '\n') {
    content.pop_back();
  }
  return {content, nullptr};
}

errors::Result<std::string> updatePlatformVersion(const std::string& product,
                                                  const std::string& /*transactionID*/,
                                                  const std::string& version) {
  if (product != ProductType) {
    return {"", nullptr};
  }
  const std::string reduced = model::GetSemanticVersion(version);
  if (auto err = writeVersionFile(reduced)) {
    return {"", err};
  }
  if (auto err = updateDebianPackageVersion(reduced)) {
    return {"", err};
  }
  return {reduced, nullptr};
}

errors::Error writeVersionFileDefault(const std::string& version) {
  // Replaced, never truncated in place: a concurrent run reads the old or the new version.
  return io::ReplaceFile(platformVersionFile, version, 0644);
}

errors::Error updateDebianPackageVersionDefault(const std::string& version) {
  // Both children are waited for without a limit; nothing they print reaches
  // the response.
  process::Options query;
  query.program = "dpkg";
  query.args = {"-s", kDebianPackage};
  query.out = process::Stream::kDiscard;
  query.err = process::Stream::kDiscard;
  const process::Result queried = process::Run(query);
  if (queried.LackOfResources()) {
    return queried.Error();  // unknown, not "not installed"
  }
  if (!queried.Success()) {
    return nullptr;  // not installed as a Debian package here
  }
  // The platform's script runs as root: only when nobody else could have changed it.
  const trust::Admission admitted = trust::InstalledGate()->Admit(debianUpdateScript);
  if (!admitted.allowed) {
    return errors::New(fmt::format("{} is not safe to run", debianUpdateScript));
  }
  process::Options update;
  update.program = debianUpdateScript;
  update.file = admitted.file;
  update.args = {version};
  update.out = process::Stream::kDiscard;
  update.err = process::Stream::kDiscard;
  return process::Run(update).Error();
}

}  // namespace ferncastle::system
