#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace ferncastle::fuzz {

// Stops the run with a message when a property of the code under test does
// not hold; libFuzzer then keeps the input as a crash.
inline void Check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) {
    std::fprintf(stderr, "property failed: %.*s\n%.*s\n", static_cast<int>(what.size()),
                 what.data(), static_cast<int>(detail.size()), detail.data());
    std::abort();
  }
}

}  // namespace ferncastle::fuzz
