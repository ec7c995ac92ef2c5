#pragma once
// A private session bus for whole-program tests that meet kelo on D-Bus.
#include <string>
#include <vector>

#include "kelo_harness.hpp"
#include "platform/process.hpp"
#include "private_dbus.hpp"

namespace e2e {

class PrivateBus : public platform::testing::PrivateBus {
 public:
  // gdbus call on this bus: its exit code and output.
  ClientRun call(const std::string& dest, const std::string& path, const std::string& method,
                 std::vector<std::string> args = {}) const {
    std::vector<std::string> argv = {"call", "--address", address(), "--dest", dest, "--object-path", path,
                                     "--method", method, "--"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run("gdbus", std::move(argv));
  }

  // playerctl, Debian's MPRIS client, on this bus and the program's player.
  ClientRun playerctl(std::vector<std::string> args) const {
    args.insert(args.begin(), "--player=corvash");
    return run("playerctl", std::move(args));
  }

 private:
  // A client of this bus to its end.
  ClientRun run(const std::string& program, std::vector<std::string> args) const {
    auto child = platform::process::spawn({.program = program,
                                           .args = std::move(args),
                                           .env = {{"DBUS_SESSION_BUS_ADDRESS", address()}},
                                           .stdout_mode = platform::process::Output::collect(),
                                           .stderr_mode = platform::process::Output::collect()});
    if (!child) return ClientRun{-1, "", child.error().text};
    const auto status = child->wait();
    auto output = child->read_output();
    return ClientRun{status.code.value_or(-1), output.out, output.err};
  }
};

}  // namespace e2e
