#pragma once

#include <chrono>
#include <thread>

namespace ferncastle::testkit {

// Polls `done` until it holds or the bound passes; whether it held. For
// effects another thread or process makes; never a timed assertion.
template <typename F>
bool WaitUntil(F done, std::chrono::seconds bound = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace ferncastle::testkit
