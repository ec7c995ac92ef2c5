#pragma once
// Tracks fetched whole over HTTP before they play: for files where a steady
// start matters more than a quick one. The body is kept as it came and
// decoded while it plays, like a local file.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "audio_engine/backend/http_errors.hpp"
#include "audio_engine/buffered.hpp"
#include "audio_engine/errors.hpp"
#include "platform/runtime.hpp"
#include "platform/url.hpp"

namespace audio_engine {

struct FetchSettings {
  std::chrono::milliseconds connect_timeout{5000};
  // Connection, head and body together.
  std::chrono::milliseconds request_timeout{30000};
  // A longer body fails the fetch rather than filling memory.
  std::size_t max_body_size = std::size_t{256} << 20;
  // Where a redirect may lead; unset: any http or https address.
  std::function<bool(const platform::Url&)> redirect_allowed;
};

struct BufferedHttpSettings {
  FetchSettings fetch;
  // Waits between attempts; tests record them instead of sleeping.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// One GET of `url` with "Range: bytes=0-", the whole body collected. A status
// from 400 to 599 is an error of the status kind.
std::expected<std::string, http_errors::RequestError> fetch_whole_body(std::string_view url,
                                                                       const FetchSettings& settings = {});

// The probe hint of a fetched address: the text after the last '.' of what
// precedes the first '?' or '#', when it is shorter than 5 bytes.
std::optional<std::string> buffered_url_hint(std::string_view url);

// Fetches the body (up to three attempts, 300 ms and then 600 ms apart; an
// error status is not retried) on `runtime`, opens its first packet and
// plays it from memory on a decoder thread; seeking works as in a local
// file. The length is the container's, else measured from its packets. Every
// failure is `StreamOpenFailed` with the URL.
std::expected<BufferedSource, BackendError> open_http_buffered_source(std::string_view url, platform::Runtime& runtime,
                                                                      const BufferedHttpSettings& settings = {});

}  // namespace audio_engine
