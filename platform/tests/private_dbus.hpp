#pragma once
// A session bus of the test's own: a dbus-daemon started for it and ended
// with it, its socket in a folder that goes with it.
#include <signal.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/process.hpp"
#include "temp_dir.hpp"

namespace platform::testing {

class PrivateBus {
 public:
  PrivateBus() {
    auto address = std::make_shared<std::promise<std::string>>();
    auto once = std::make_shared<std::once_flag>();
    auto daemon = platform::process::spawn({
        .program = "dbus-daemon",
        // In the system's temporary folder the daemon would leave its socket
        // behind.
        .args = {"--session", "--nofork", "--print-address", "--address=unix:dir=" + socket_dir_.path().string()},
        .stdout_mode = platform::process::Output::lines([address, once](std::string_view line) {
          std::call_once(*once, [&] { address->set_value(std::string(line)); });
        }),
    });
    if (!daemon) throw std::runtime_error(daemon.error().text);
    daemon_.emplace(std::move(*daemon));
    auto got = address->get_future();
    // A safety net for a daemon that never starts, not a measurement.
    if (got.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
      throw std::runtime_error("dbus-daemon is silent");
    address_ = got.get();
  }
  ~PrivateBus() { (void)daemon_->kill(SIGTERM); }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  base::testing::TempDir socket_dir_;
  std::optional<platform::process::Child> daemon_;
  std::string address_;
};

}  // namespace platform::testing
