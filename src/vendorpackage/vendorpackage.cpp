/*
 * Collects the versions of the configured vendor packages. The inventory of installed software is
 * taken once. Then each entry runs on a detached lookup thread, and the collector waits for that
 * entry's future for up to the configured limit before it moves on. Each lookup tries the
 * inventory, then the registry, then the script, and appends one component, either found or
 * failed, through its LookupRecord into a componentBuffer that all the lookups share. When the
 * loop ends the buffer is closed and its components are moved into the caller's record, so a
 * lookup that is abandoned or still running adds nothing after that point.
 */
#include "src/vendorpackage/vendorpackage.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

#include "common/exception/exception.h"
#include "common/process/process.h"
#include "common/runtime/logger/logger.h"

namespace ferncastle::vendorpackage {
namespace {

// Every error this file logs carries this code.
constexpr std::string_view kErrCode = "ErrFailedToQueryVendorPackage";

// Sends true on a lookup's done channel however it returns.
class doneSignal {
 public:
  // Only a reference is kept, so the promise must outlive the signal; in practice it lives inside
  // the lookup thread's lambda.
  explicit doneSignal(std::promise<bool>& done) : done_(done) {}
  doneSignal(const doneSignal&) = delete;
  doneSignal& operator=(const doneSignal&) = delete;
  ~doneSignal() {
    try {
      // set_value throws future_error when a value is already set; catching it keeps the
      // destructor from throwing.
      done_.set_value(true);
    } catch (const std::future_error&) {
      // Already sent: the channel holds one value.
    }
  }

 private:
  std::promise<bool>& done_;
};

// Marks the wait group done once, whatever happens.
class doneOnExit {
 public:
  explicit doneOnExit(WaitGroup& wg) : wg_(wg) {}
  doneOnExit(const doneOnExit&) = delete;
  doneOnExit& operator=(const doneOnExit&) = delete;
  // Done runs in the destructor, so the caller's Wait returns even when collect or the logging
  // throws.
  ~doneOnExit() { wg_.Done(); }

 private:
  WaitGroup& wg_;
};

// The time limit of one lookup; far limits are capped so the timer cannot overflow.
std::chrono::seconds lookupLimit(int64_t timeout) {
  // Both ends are clamped: -5 becomes 0 seconds, so wait_for reports a timeout at once unless the
  // lookup is already done; 20 stays 20; anything above 2^31 seconds is capped at 2^31.
  constexpr int64_t kMaxSeconds = int64_t{1} << 31;
  return std::chrono::seconds(std::clamp<int64_t>(timeout, 0, kMaxSeconds));
}

}  // namespace

std::shared_ptr<VendorPackage> NewVendorPackage(std::shared_ptr<conf::Service> configService) {
  auto processLog = logger::Get();
  // The same process logger serves both the version sources and the collector.
  return std::make_shared<vendorPackage>(std::make_shared<vendorPackageInfo>(processLog),
                                         processLog, std::move(configService));
}

void vendorPackage::GetVersionForAllVendorPackages(WaitGroup& wg, AgentVersion& vendorRecord,
                                                   const std::string& transactionID) {
  // This is declared first so it is destroyed last: Done runs only after the components have been
  // moved into vendorRecord, so a caller woken by Wait sees them.
  const doneOnExit signal(wg);
  // The buffer is shared with each LookupRecord, so detached lookups can still reach it after this
  // method returns.
  auto buffer = std::make_shared<componentBuffer>();
  try {
    collect(buffer, transactionID);
  } catch (...) {
    // After an exception the buffer is still closed below, and the components already added are
    // kept.
    log->Error(transactionID, kErrCode, "Failed to fetch version for Vendor Packages: {}",
               exception::Describe());
  }
  // From here on a lookup still running adds nothing.
  std::vector<Component> components = buffer->Close();
  // The components are added after whatever the record already holds.
  vendorRecord.Components.insert(vendorRecord.Components.end(),
                                 std::make_move_iterator(components.begin()),
                                 std::make_move_iterator(components.end()));
}

void vendorPackage::collect(const std::shared_ptr<componentBuffer>& buffer,
                            const std::string& transactionID) {
  // This runs once per collection, before the entries are read, even when no entries are
  // configured.
  auto [installed, err] = repo->GetAllInstalledSoftwares(transactionID);
  // A tool that could not start for lack of resources fails the whole
  // request, which says so: nothing more is looked up or logged here.
  if (process::LackOfResources()) {
    return;
  }
  // A failed inventory is only logged; the entries can still use the registry or a script.
  if (err) {
    log->Error(transactionID, kErrCode,
               "Failed to fetch version for Vendor Package from installed softwares {}", err);
  }
  // The inventory stays null when no list came back, and GetVersion then skips that source.
  Inventory inventory;
  if (installed) {
    // The list is shared and const, so every lookup thread reads the same list with no copy and no
    // lock.
    inventory = std::make_shared<const std::vector<Component>>(std::move(*installed));
  }

  const conf::Config record = config->Get();
  for (const conf::VendorPackage& entry : record.VendorPackages) {
    std::promise<bool> done;
    std::future<bool> finished = done.get_future();
    auto lookup = std::make_shared<LookupRecord>(buffer);
    try {
      std::thread([self = shared_from_this(), done = std::move(done), inventory, entry, lookup,
                   transactionID]() mutable {
        try {
          self->GetVersion(done, inventory, entry, *lookup, transactionID);
        } catch (...) {
          self->log->Error(transactionID, kErrCode,
                           "Failed to fetch version for Vendor Package {}: {}", entry.Name,
                           exception::Describe());
        }
      }).detach();
    } catch (const std::system_error& e) {
      log->Error(transactionID, kErrCode, "Failed to start the lookup of Vendor Package {}: {}",
                 entry.Name, e.what());
      continue;
    }
    // The limit is read again for each entry, so a change to the configuration during the loop
    // applies to the entries that follow.
    const auto limit = lookupLimit(config->Get().Timeout);
    if (finished.wait_for(limit) == std::future_status::ready) {
      // If resources ran out during this lookup, the remaining entries are skipped, the same rule
      // as right after the inventory.
      if (process::LackOfResources()) {
        return;
      }
      continue;
    }
    // Abandon returns false when the lookup appended between the timeout and this call; that
    // component is kept and no timeout is logged.
    if (lookup->Abandon()) {
      log->Error(transactionID, kErrCode,
                 "Failed to fetch version for Vendor Package {} due to timeout ", entry.Name);
    }
  }
}

void vendorPackage::GetVersion(std::promise<bool>& done, Inventory inventory,
                               const conf::VendorPackage& entry, LookupRecord& vendorRecord,
                               const std::string& transactionID) {
  // Declared first so that true is sent on every way out, including a throw; the catch in the
  // thread runs after the signal has fired.
  const doneSignal signal(done);
  const std::string& name = entry.Name;
  std::string failure;

  // The inventory is used only when both names are set and the list is non-empty. Matching is
  // exact and case-sensitive, and the first match wins: with bash listed as 5.1-6 and later as
  // 9.9, the result is 5.1-6.
  if (!entry.InstalledSoftware.empty() && !name.empty() && inventory && !inventory->empty()) {
    for (const Component& installed : *inventory) {
      if (installed.Name == entry.InstalledSoftware) {
        // The copy keeps the installed entry's version and other fields but takes the configured
        // name.
        Component found = installed;
        found.Name = name;
        vendorRecord.Append(std::move(found));
        return;
      }
    }
    // A later source that also fails overwrites this text, so the status reports the last source
    // tried.
    failure = fmt::format("Failed to fetch version for Vendor Package : {}  from InstalledSoftware",
                          name);
  }

  // The key and the path are both required; a key without a path goes on to the script.
  if (!entry.Registry.Key.empty() && !entry.Registry.Path.empty()) {
    if (auto found = repo->GetVersionFromRegistry(name, entry.Registry, transactionID)) {
      vendorRecord.Append(std::move(*found));
      return;
    }
    failure = fmt::format("Failed to fetch version for Vendor Package : {}  from Registry", name);
  }

  if (!entry.Script.empty()) {
    // A configuration file someone else could have changed chooses no script.
    auto [version, err] = config->Get().Trusted
                              ? repo->GetVersionFromScript(name, entry.Script, transactionID)
                              : errors::Result<std::string>{
                                    "", errors::New("not run: the configuration file is not safe")};
    // Only a missing error counts as success. The output is kept exactly as returned, line end
    // included, for example "1.2.3\n".
    if (!err) {
      Component found;
      found.Name = name;
      found.Version = std::move(version);
      found.IsVendorComponent = true;
      vendorRecord.Append(std::move(found));
      return;
    }
    failure = fmt::format("Failed to fetch version for Vendor Package : {} from Script, Err {}",
                          name, err);
  }

  Component failed;
  failed.Name = name;
  failed.IsVendorComponent = true;
  // The "invalid request" text is used when no source applied, for example when only a name is
  // set, or when the inventory is null or has no name to match.
  failed.Status =
      failure.empty() ? "Failed to fetch version for Vendor Package - invalid request" : failure;
  vendorRecord.Append(std::move(failed));
}

}  // namespace ferncastle::vendorpackage
