#pragma once
// What the streaming stages share inside the module: the wording of a wait
// that ended without a message, the options' defaults, and the HTTP client's
// description of a failed request.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_engine/backend/http_errors.hpp"
#include "audio_engine/channel.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "desktop/catalogue/catalogue_streaming.hpp"
#include "platform/http.hpp"

namespace desktop::streaming_parts {

inline constexpr std::string_view kWaitTimedOut = "timed out waiting on channel";
inline constexpr std::string_view kWaitDisconnected = "channel is empty and sending half is closed";

// Test builds only: a whole-program test has the catalogue wait as long as a
// test machine loaded many times over may need, where the test is about
// something else.
inline bool patient_test_run() {
#ifdef CORVASH_START_TEST_SEAMS
  const char* patient = std::getenv("TAVILUNE_TEST_PATIENT_CATALOGUE");
  return patient && *patient;
#else
  return false;
#endif
}

inline std::string_view wait_failure(audio_engine::mpsc::RecvStatus status) {
  return status == audio_engine::mpsc::RecvStatus::Timeout ? kWaitTimedOut : kWaitDisconnected;
}

// Receives one message, waiting until `deadline` at most.
template <class T>
audio_engine::mpsc::RecvStatus receive_until(audio_engine::mpsc::Receiver<T>& receiver,
                                             std::chrono::steady_clock::time_point deadline, std::optional<T>& out) {
  const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
  return receiver.recv_for(left, out);
}

// Starts `body` on a detached worker thread; the error text when the system
// refuses a new thread, so that the caller can answer for the worker.
inline base::Result<void> start_worker(std::string name, std::function<void()> body) {
  auto thread = base::spawn_thread(std::move(name), base::kDefaultStack, std::move(body));
  if (!thread) return base::fail(thread.error());
  thread->detach();
  return base::ok();
}

inline const base::Clock& clock_of(const StreamingOptions& options) {
  return options.clock ? *options.clock : base::system_clock();
}

inline std::shared_ptr<ItunesClientState> itunes_of(const StreamingOptions& options) {
  if (options.itunes) return options.itunes;
  // The process's state lives for ever: a reference without ownership.
  return std::shared_ptr<ItunesClientState>(std::shared_ptr<void>(), &itunes_client_state());
}

// A GET bounded by its own limit on the whole exchange, which replaces the
// client's limits (its connect limit too).
inline platform::http::Request get_request(std::string url, std::chrono::milliseconds total) {
  platform::http::Request request;
  request.url = std::move(url);
  request.timeouts = platform::http::Timeouts{.total = total};
  return request;
}

inline std::string join(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += separator;
    out += texts[i];
  }
  return out;
}

inline bool is_error_status(int status) { return status >= 400 && status <= 599; }

// A lower-case Russian letter: а to я, or ё (capitals and other Cyrillic
// letters do not count).
inline bool has_lower_russian_letter(std::string_view text) {
  for (char32_t c : base::text::code_points(text))
    if ((c >= 0x0430 && c <= 0x044F) || c == 0x0451) return true;
  return false;
}

// Any code point of the Cyrillic block, U+0400 to U+04FF.
inline bool has_cyrillic(std::string_view text) {
  for (char32_t c : base::text::code_points(text))
    if (c >= 0x0400 && c <= 0x04FF) return true;
  return false;
}

}  // namespace desktop::streaming_parts
