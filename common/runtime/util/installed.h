#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace ferncastle::util {

// A process-wide service the program's start builds once and installs; the
// accessors named after it read it here and build their own only without it
// (a test that calls them alone).
template <typename T>
class Installed {
 public:
  void Set(std::shared_ptr<T> value) {
    const std::lock_guard<std::mutex> hold(mutex_);
    value_ = std::move(value);
  }
  std::shared_ptr<T> Get() const {
    const std::lock_guard<std::mutex> hold(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

}  // namespace ferncastle::util
