#pragma once
// Tracks played while they download: the body goes to a temporary file and
// the decoder reads from it, waiting for bytes still on their way.
#include <chrono>
#include <expected>
#include <functional>
#include <string_view>

#include "audio_engine/backend/decode.hpp"
#include "audio_engine/backend/stream_download.hpp"
#include "audio_engine/errors.hpp"
#include "base/result.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"

namespace audio_engine {

// How long the first request may take until its response head is in; a
// server that never answers holds the engine no longer.
inline constexpr std::chrono::seconds kStreamHeadDeadline{5};
inline constexpr std::chrono::seconds kStreamConnectTimeout{3};
// The most of an error answer's body that goes into the message.
inline constexpr std::size_t kErrorBodyLimit = 64 * 1024;

// The first request: its stream once a successful head is in, else the
// message: "connection timed out after 5 seconds", "Failed to fetch: {}",
// "{status}: {body}" or "{status}. Error decoding response: {}". The body of
// an error answer is read within the same deadline. A redirect goes only
// where `redirect_allowed` accepts, when it is given.
base::Result<platform::http::Stream> connect_http_stream(
    const platform::http::Client& client, const std::string& url,
    std::function<bool(const platform::Url&)> redirect_allowed = nullptr);

// Opens `url` for playback while it downloads (the download runs on
// `runtime`), returning once the decoder has read the start of the stream.
// Every failure is `StreamOpenFailed` with the URL text.
std::expected<StreamDecoder, BackendError> open_http_stream_source(std::string_view url, platform::Runtime& runtime,
                                                                   const DownloadSettings& settings = {});

}  // namespace audio_engine
