#pragma once
// Test support, header-only: waiting for something another thread or process
// brings about, polled, with a limit that is a safety net for a broken
// program rather than a measurement (a loaded sanitizer build stays far
// inside it).
#include <chrono>
#include <functional>
#include <thread>

namespace platform::testkit {

inline constexpr std::chrono::seconds kEventuallyLimit{60};

// Polls `ready` until it holds (true) or the limit passes (false).
inline bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = kEventuallyLimit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace platform::testkit
