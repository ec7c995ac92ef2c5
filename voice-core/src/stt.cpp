#include "voice_core/stt.hpp"

#include <chrono>

namespace voice_core {

using namespace std::chrono_literals;

WhisperClient build_whisper_client(std::string base_url) {
  return WhisperClient{std::move(base_url), platform::http::Client(platform::http::ClientOptions{
                                                .user_agent = std::nullopt, .timeouts = {.connect = 3s, .total = 45s}})};
}

}  // namespace voice_core
