#pragma once
// A bus client that sends calls and does not read what comes back, as a
// stuck or hostile desktop widget would. Raw sd-bus, so that no library
// reads for it behind the test's back.
#include <systemd/sd-bus.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::testing {

class UnreadCalls {
 public:
  explicit UnreadCalls(const std::string& address) {
    check(sd_bus_new(&bus_), "sd_bus_new");
    check(sd_bus_set_address(bus_, address.c_str()), "sd_bus_set_address");
    check(sd_bus_set_bus_client(bus_, 1), "sd_bus_set_bus_client");
    check(sd_bus_start(bus_), "sd_bus_start");
    // Waits for the bus's hello, so that the calls below go out at once.
    const char* unique = nullptr;
    check(sd_bus_get_unique_name(bus_, &unique), "sd_bus_get_unique_name");
  }
  ~UnreadCalls() { sd_bus_close_unref(bus_); }
  UnreadCalls(const UnreadCalls&) = delete;
  UnreadCalls& operator=(const UnreadCalls&) = delete;

  // Sends `count` calls of `interface`.`member` on the object, with one text
  // argument when given, and hands them all to the bus.
  void send(const std::string& destination, const std::string& path, int count, const char* interface,
            const char* member, const std::optional<std::string>& argument = std::nullopt) {
    for (int i = 0; i < count; ++i) {
      sd_bus_message* call = nullptr;
      check(sd_bus_message_new_method_call(bus_, &call, destination.c_str(), path.c_str(), interface, member),
            "sd_bus_message_new_method_call");
      if (argument) check(sd_bus_message_append(call, "s", argument->c_str()), "sd_bus_message_append");
      std::uint64_t cookie = 0;
      const int sent = sd_bus_send(bus_, call, &cookie);
      sd_bus_message_unref(call);
      check(sent, "sd_bus_send");
      // The queue of this connection stays short: the bus takes them as
      // they come.
      if (i % 256 == 255) check(sd_bus_flush(bus_), "sd_bus_flush");
    }
    check(sd_bus_flush(bus_), "sd_bus_flush");
  }

  // Reads until `count` answers have come: for each, in order, the error's
  // name, or "" for a reply.
  std::vector<std::string> read_answers(std::size_t count) {
    std::vector<std::string> answers;
    while (answers.size() < count) {
      sd_bus_message* message = nullptr;
      const int processed = sd_bus_process(bus_, &message);
      check(processed, "sd_bus_process");
      if (message) {
        std::uint8_t type = 0;
        if (sd_bus_message_get_type(message, &type) >= 0) {
          if (type == SD_BUS_MESSAGE_METHOD_RETURN) answers.emplace_back();
          if (type == SD_BUS_MESSAGE_METHOD_ERROR) {
            const sd_bus_error* error = sd_bus_message_get_error(message);
            answers.emplace_back(error && error->name ? error->name : "?");
          }
        }
        sd_bus_message_unref(message);
      }
      if (processed == 0) check(sd_bus_wait(bus_, UINT64_MAX), "sd_bus_wait");
    }
    return answers;
  }

 private:
  static void check(int result, const char* what) {
    if (result < 0) throw std::runtime_error(std::string(what) + " failed: " + std::to_string(-result));
  }
  sd_bus* bus_ = nullptr;
};

}  // namespace platform::testing
