#pragma once
// The speech-recognition server's client: its base address and the HTTP
// client the voice thread sends each utterance with, and the one request it
// makes, POST /inference with the utterance's WAV file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "voice_core/intent_model.hpp"

namespace voice_core {

struct WhisperClient {
  std::string base_url;  // as configured; may end in "/"
  platform::http::Client client;
};

// Connect 3 s, then 45 s up to the answer's head and a fresh 45 s for its
// body; no user agent. Building cannot fail: each request opens its own
// connection.
WhisperClient build_whisper_client(std::string base_url);
// The same with other limits.
WhisperClient build_whisper_client(std::string base_url, platform::http::Timeouts timeouts);

struct WhisperServerResponse {
  std::string text;  // exactly as received, blanks included
  std::optional<std::string> language;
  friend bool operator==(const WhisperServerResponse&, const WhisperServerResponse&) = default;
};

// The same shape as the intent road's errors: a message naming the failed
// step, the causes under it.
using SttError = IntentError;

template <class T>
using SttResult = std::expected<T, SttError>;

// The answer's body is read up to this size; a longer one fails as a
// parsing error.
inline constexpr std::size_t kMaxWhisperBody = std::size_t{16} << 20;

// One utterance transcribed. `language` goes out unchanged ("auto", a code,
// or empty). The file is streamed from disk, never checked or removed.
SttResult<WhisperServerResponse> transcribe_wav(const WhisperClient& client, const std::filesystem::path& wav,
                                                std::string_view language);

// The message, then ": " and each cause in turn.
std::string full_error_text(const IntentError& error);

}  // namespace voice_core

template <>
struct base::json::Record<voice_core::WhisperServerResponse> {
  using T = voice_core::WhisperServerResponse;
  static constexpr std::string_view name = "WhisperServerResponse";
  static constexpr auto fields = std::tuple{field("text", &T::text), field("language", &T::language)};
};
