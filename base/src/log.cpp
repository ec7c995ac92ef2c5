#include "base/log.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "base/text.hpp"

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

// C0 controls, DEL, and the lead byte of the C1 controls in UTF-8.
bool may_hold_controls(std::string_view line) {
  return std::ranges::any_of(line, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f || b == 0xc2;
  });
}

}  // namespace

void log_line(std::string_view raw) {
  // Lines carry outside text (transcripts, titles, service answers): one
  // call stays one line, whatever that text holds.
  std::string escaped;
  if (may_hold_controls(raw)) escaped = text::escape_controls(raw);
  const std::string_view line = escaped.empty() ? raw : std::string_view(escaped);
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

void flush_standard_streams() {
  std::fflush(stdout);
  std::fflush(stderr);
}

LogSink set_log_sink(LogSink s) {
  std::lock_guard lock(log_mutex());
  LogSink previous = std::move(sink());
  sink() = std::move(s);
  return previous;
}

}  // namespace base
