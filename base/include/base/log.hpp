#pragma once
// Diagnostics: one whole line on stderr per call, opened by an area tag such
// as "[audio] ". No levels, no log file.
#include <fmt/format.h>
#include <functional>
#include <string>
#include <string_view>

namespace base {

// Writes `line` plus a line break to stderr under one lock; control
// characters inside it are escaped (text::escape_controls), so that one
// call is always one line.
void log_line(std::string_view line);

// log("[audio] ", "could not open {}: {}", path, err)
template <class... Args>
void log(std::string_view tag, fmt::format_string<Args...> f, Args&&... args) {
  std::string line(tag);
  line += fmt::format(f, std::forward<Args>(args)...);
  log_line(line);
}

// Flushes standard output and standard error, and no other stream, for a
// process about to end without its destructors: fflush(nullptr) takes the
// lock of every open stream, and a thread blocked in a read of one (a FIFO,
// a stalled network mount) holds that lock for good.
void flush_standard_streams();

// Tests capture lines by installing a sink; the returned previous sink must be
// restored by the caller. An empty sink restores stderr.
using LogSink = std::function<void(std::string_view)>;
LogSink set_log_sink(LogSink sink);

}  // namespace base
