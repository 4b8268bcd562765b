// A bounded wait for a condition that another thread, or another process, brings about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace storloom::testing {

// Generous: the machine may be slow and run under sanitizers. Conditions usually hold at once.
inline constexpr std::chrono::seconds kPatience{20};

// Polls `condition` until it holds or patience runs out.
inline bool eventually(const std::function<bool()>& condition) {
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace storloom::testing
