#pragma once
// A dbus-daemon of the test's own, ended with the test, and connections to
// it for the test's clients.
#include <chrono>
#include <memory>
#include <sdbus-c++/sdbus-c++.h>

#include "private_dbus.hpp"

namespace desktop::bus::testing {

// A safety net for waits on another process, not a measurement.
inline constexpr std::chrono::seconds kWaitLimit{60};

class PrivateBus : public platform::testing::PrivateBus {
 public:
  std::unique_ptr<sdbus::IConnection> connect() const { return sdbus::createSessionBusConnectionWithAddress(address()); }
};

}  // namespace desktop::bus::testing
