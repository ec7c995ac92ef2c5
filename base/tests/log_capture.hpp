#pragma once
// Collects the diagnostic lines written while it is alive, in place of stderr.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace base::testing {

class LogCapture {
 public:
  LogCapture() {
    previous_ = base::set_log_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { base::set_log_sink(std::move(previous_)); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  base::LogSink previous_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace base::testing
