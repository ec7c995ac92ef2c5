#include "base/log.hpp"

#include <cstdio>
#include <mutex>

namespace base {
namespace {
std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}
LogSink& sink() {
  static LogSink s;
  return s;
}
}  // namespace

void log_line(std::string_view line) {
  std::lock_guard lock(log_mutex());
  if (sink()) {
    sink()(line);
    return;
  }
  std::string whole(line);
  whole += '\n';
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

LogSink set_log_sink(LogSink s) {
  std::lock_guard lock(log_mutex());
  LogSink previous = std::move(sink());
  sink() = std::move(s);
  return previous;
}

}  // namespace base
