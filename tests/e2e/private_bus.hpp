#pragma once
// A private session bus for whole-program tests that meet kelo on D-Bus.
#include <signal.h>

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kelo_harness.hpp"
#include "platform/process.hpp"

namespace e2e {

// A session bus of the test's own, ended with it.
class PrivateBus {
 public:
  PrivateBus() {
    auto address = std::make_shared<std::promise<std::string>>();
    auto once = std::make_shared<std::once_flag>();
    auto daemon = platform::process::spawn({
        .program = "dbus-daemon",
        .args = {"--session", "--nofork", "--print-address", "--address=unix:dir=" + socket_dir_.path().string()},
        .stdout_mode = platform::process::Output::lines([address, once](std::string_view line) {
          std::call_once(*once, [&] { address->set_value(std::string(line)); });
        }),
    });
    if (!daemon) throw std::runtime_error(daemon.error().text);
    daemon_.emplace(std::move(*daemon));
    auto got = address->get_future();
    if (got.wait_for(kWaitLimit) != std::future_status::ready) throw std::runtime_error("dbus-daemon is silent");
    address_ = got.get();
  }
  ~PrivateBus() { (void)daemon_->kill(SIGTERM); }
  const std::string& address() const { return address_; }

  // gdbus call on this bus: its exit code and output.
  ClientRun call(const std::string& dest, const std::string& path, const std::string& method,
                 std::vector<std::string> args = {}) const {
    std::vector<std::string> argv = {"call", "--address", address_, "--dest", dest, "--object-path", path,
                                     "--method", method, "--"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = platform::process::spawn({.program = "gdbus",
                                           .args = argv,
                                           .stdout_mode = platform::process::Output::collect(),
                                           .stderr_mode = platform::process::Output::collect()});
    if (!child) return ClientRun{-1, "", child.error().text};
    const auto status = child->wait();
    auto output = child->read_output();
    return ClientRun{status.code.value_or(-1), output.out, output.err};
  }

 private:
  // The bus's socket lives here rather than in the system's temporary
  // folder, where the daemon would leave it behind.
  base::testing::TempDir socket_dir_;
  std::optional<platform::process::Child> daemon_;
  std::string address_;
};

}  // namespace e2e
