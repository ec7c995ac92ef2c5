#pragma once
// The client of the local designed-voice server (loopback, port 8082): its
// readiness from a short-lived cached answer, one line at a time turned into
// a WAV file, every line kept on disk by voice, language and text, and the
// usual phrases synthesised ahead in the background once per start.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/lock.hpp"
#include "base/result.hpp"
#include "voice_core/persona.hpp"

namespace voice_core {

inline constexpr std::string_view kVoiceServerUrl = "http://127.0.0.1:8082";
inline constexpr std::string_view kVoiceCacheFolder = "voice_cache";

struct HealthCache {
  std::optional<std::chrono::steady_clock::time_point> next_check;  // no request before it
  bool ready = false;
};

// Copies share the readiness state and the voice identity.
struct VoiceServerClient {
  std::string base_url;
  std::filesystem::path cache_dir;
  std::shared_ptr<base::Mutex<HealthCache>> health = std::make_shared<base::Mutex<HealthCache>>();
  // The voice the server last named while ready; empty until then.
  std::shared_ptr<base::Mutex<std::string>> voice = std::make_shared<base::Mutex<std::string>>();
  const base::Clock* clock = &base::system_clock();
  // The limit of one readiness request. A loopback server answers in far
  // less; tests on a loaded machine give their fake more.
  std::chrono::milliseconds health_timeout{300};
};

// The server's readiness, asked at most once a minute while it is ready and
// every 3 s while it is not.
bool check_voice_server(const VoiceServerClient& client);

// The line's cache file under the current voice.
std::filesystem::path voice_cache_path(const VoiceServerClient& client, std::string_view text,
                                       std::string_view language);

// The line's WAV bytes: from the cache when it holds the line, else from the
// server (priority "background" or "now"), stored in the cache when the
// reply reads as a WAV file.
base::Result<std::string> synthesize_line(const VoiceServerClient& client, std::string_view text,
                                          std::string_view language, bool background);

using Sleeper = std::function<void(std::chrono::milliseconds)>;
void sleep_for(std::chrono::milliseconds duration);

// Waits for the server (every 5 s, giving up silently after 1200 s), then
// synthesises each phrase the cache lacks, in order; the first failure ends it.
void run_phrase_prewarm(const VoiceServerClient& client, const std::vector<PrewarmPhrase>& phrases,
                        const Sleeper& sleep = sleep_for);

// run_phrase_prewarm on a thread of its own with a copy of the client.
void spawn_phrase_prewarm(const VoiceServerClient& client, std::vector<PrewarmPhrase> phrases);

// The setup's client of the loopback server, caching in `<data>/voice_cache`
// (created when missing; a failure to create it is ignored), with the usual
// phrases prewarmed.
VoiceServerClient start_designed_voice(const std::filesystem::path& data_dir);

}  // namespace voice_core
