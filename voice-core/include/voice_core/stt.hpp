#pragma once
// The speech-recognition server's client: its base address and the HTTP
// client the voice thread sends each utterance with.
#include <string>

#include "platform/http.hpp"

namespace voice_core {

struct WhisperClient {
  std::string base_url;  // as configured; may end in "/"
  platform::http::Client client;
};

// Connect 3 s, 45 s in all; no user agent. Building cannot fail: each
// request opens its own connection.
WhisperClient build_whisper_client(std::string base_url);

}  // namespace voice_core
