#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "resourceModel/agent/version/version.h"

namespace ferncastle::vendorpackage {

using resource_model::agent::version::Component;

// The components the lookups of one collection have added, in order. Shared
// by the collector and every lookup task, so a lookup that outlives the
// collection never touches the caller's vendor record.
class componentBuffer {
 public:
  // Ends the collection: returns the components; nothing is added afterwards.
  std::vector<Component> Close() {
    const std::lock_guard<std::mutex> lock(mutex);
    closed = true;
    return std::move(components);
  }

 private:
  friend class LookupRecord;
  std::mutex mutex;
  std::vector<Component> components;
  bool closed = false;
};

// The part of the vendor record one lookup writes: its one component, kept
// unless the lookup was abandoned on its timer or the collection had ended.
class LookupRecord {
 public:
  explicit LookupRecord(std::shared_ptr<componentBuffer> buffer) : buffer_(std::move(buffer)) {}

  // Adds the lookup's component; false when it is dropped.
  bool Append(Component component) {
    const std::lock_guard<std::mutex> lock(buffer_->mutex);
    if (abandoned_ || buffer_->closed) {
      return false;
    }
    buffer_->components.push_back(std::move(component));
    appended_ = true;
    return true;
  }

  // Marks the lookup abandoned, so it never adds its component. False when it
  // has already added it: the lookup finished in time after all.
  bool Abandon() {
    const std::lock_guard<std::mutex> lock(buffer_->mutex);
    if (appended_) {
      return false;
    }
    abandoned_ = true;
    return true;
  }

 private:
  std::shared_ptr<componentBuffer> buffer_;
  bool appended_ = false;   // guarded by the buffer's mutex
  bool abandoned_ = false;  // guarded by the buffer's mutex
};

}  // namespace ferncastle::vendorpackage
