#pragma once
// One connection to the D-Bus session bus and the thread that serves it. The
// tray icon and the media player each have their own, so that neither can
// hold up the other.
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/thread.hpp"

namespace sdbus {
class IConnection;
class Error;
}  // namespace sdbus

namespace desktop::bus {

// The session bus, or (tests) the bus at `address`.
struct BusAddress {
  std::optional<std::string> address;
};

// Objects are registered on `connection` before serve() and are touched only
// on the serving thread afterwards, as sd-bus wants; sending (replies and
// signals) is the exception sdbus-c++ makes safe from any thread.
struct BusLoop {
  std::unique_ptr<sdbus::IConnection> connection;
  base::Thread thread;

  BusLoop();
  ~BusLoop();  // stop()s

  static base::Result<std::unique_ptr<sdbus::IConnection>> connect(const BusAddress& bus);
  // Runs the connection's event loop on a thread named `thread_name`.
  base::Result<void> serve(std::string thread_name);
  // Ends the loop and waits for its thread; nothing is served afterwards.
  void stop();
};

// A bus error as one text: its message, or its name when it has none.
std::string error_text(const sdbus::Error& error);

}  // namespace desktop::bus
