#include "desktop/desk/bus_loop.hpp"

#include <fmt/format.h>

#include <sdbus-c++/sdbus-c++.h>
#include <utility>

namespace desktop::bus {

std::string error_text(const sdbus::Error& error) {
  return error.getMessage().empty() ? error.getName() : error.getMessage();
}

BusLoop::BusLoop() = default;
BusLoop::~BusLoop() { stop(); }

base::Result<std::unique_ptr<sdbus::IConnection>> BusLoop::connect(const BusAddress& bus) {
  try {
    // sdbus-c++ builds every Variant on one stand-in connection of its own,
    // made at the first Variant behind a guard inside the library, which
    // ThreadSanitizer cannot see: made here, before the threads that build
    // Variants start, it is made before them for it too.
    (void)sdbus::Variant(false);
    return bus.address ? sdbus::createSessionBusConnectionWithAddress(*bus.address)
                       : sdbus::createSessionBusConnection();
  } catch (const sdbus::Error& error) {
    return base::fail(fmt::format("no session bus: {}", error_text(error)));
  }
}

base::Result<void> BusLoop::serve(std::string thread_name) {
  auto started = base::spawn_thread(std::move(thread_name), base::kDefaultStack,
                                    [connection = connection.get()] { connection->enterEventLoop(); });
  if (!started) return base::fail(started.error());
  thread = std::move(*started);
  return base::ok();
}

void BusLoop::stop() {
  if (!thread.joinable()) return;
  try {
    connection->leaveEventLoop();
  } catch (const sdbus::Error&) {
    // The loop has ended already.
  }
  thread.join();
}

}  // namespace desktop::bus
