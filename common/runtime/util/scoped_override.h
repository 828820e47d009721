#pragma once

#include <utility>

namespace ferncastle::util {

// Replaces a process-wide replaceable function value (or any variable) for
// the life of the guard and puts the old value back afterwards.
template <typename T>
class ScopedOverride {
 public:
  template <typename U>
  ScopedOverride(T& target, U&& replacement)
      : target_(target), saved_(std::exchange(target, std::forward<U>(replacement))) {}
  // Only keeps the value to put back; the test replaces it as it goes.
  explicit ScopedOverride(T& target) : target_(target), saved_(target) {}
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;
  ~ScopedOverride() { target_ = std::move(saved_); }

 private:
  T& target_;
  T saved_;
};

template <typename T, typename U>
ScopedOverride(T&, U&&) -> ScopedOverride<T>;
template <typename T>
ScopedOverride(T&) -> ScopedOverride<T>;

}  // namespace ferncastle::util
