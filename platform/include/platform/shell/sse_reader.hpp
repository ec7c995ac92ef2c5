#pragma once
// Reads a server-sent event stream as it arrives in pieces of any size.
#include <functional>
#include <string>
#include <string_view>

namespace platform::shell {

class SseReader {
 public:
  using OnData = std::function<void(const std::string& data)>;

  // Calls `on_data` with the data of every event the bytes complete; the
  // data lines of one event are joined by line breaks, comments are skipped.
  void feed(std::string_view bytes, const OnData& on_data);

 private:
  void line(std::string_view text, const OnData& on_data);

  std::string pending_;
  std::string data_;
  bool has_data_ = false;
};

}  // namespace platform::shell
