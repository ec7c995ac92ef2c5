/*
 * Asks a local speech server for spoken lines and keeps the WAV replies in a cache folder.
 * Starting the voice creates that folder and a background thread, which waits until the server
 * reports ready and then synthesizes a list of phrases ahead of time. The health check also learns
 * the voice's name, which is part of each cache key, so a check should come before the cache is
 * consulted. Health state and voice name are shared between threads behind locks.
 */
#include "voice_core/voice_server.hpp"

#include <fmt/format.h>

#include <thread>

#include "audio_engine/backend/http_errors.hpp"
#include "base/file.hpp"
#include "base/fnv.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "platform/http.hpp"
#include "voice_core/wav.hpp"

namespace voice_core {

namespace fs = std::filesystem;
namespace http = platform::http;
using namespace std::chrono_literals;

namespace {

// A good answer is trusted for a minute, so lines in quick succession do not each cost a request;
// a bad one expires after 3 s, so a server that is still starting is noticed soon.
constexpr auto kReadyFor = 60s;
constexpr auto kNotReadyFor = 3s;
constexpr auto kNowTimeout = 30s;
constexpr auto kBackgroundTimeout = 120s;
constexpr auto kPrewarmPoll = 5s;
constexpr auto kPrewarmGiveUp = 1200s;
// The server is a loopback peer we may only have adopted; its answers are
// bounded all the same.
constexpr std::size_t kMaxHealthBody = std::size_t{64} << 10;
// 64 MiB, applied both to a reply and to a cached file read back.
constexpr std::size_t kMaxSpeakBody = std::size_t{64} << 20;

// Ready only for an object whose "ready" is true; its string "voice" then
// names the voice.
bool judge_health(const VoiceServerClient& client, std::string_view body) {
  auto value = base::json::parse(body);
  if (!value) return false;
  const auto* object = value->as_object();
  if (!object) return false;
  const auto* ready = object->find("ready");
  // A "ready" that is missing or not a boolean counts as not ready, the same as a body that is no
  // JSON object.
  if (!ready || !ready->as_bool() || !*ready->as_bool()) return false;
  // Without a string "voice" the name learned earlier stays in place.
  if (const auto* voice = object->find("voice"); voice && voice->as_string()) {
    *client.voice->lock_ignoring_poison() = *voice->as_string();
  }
  return true;
}

}  // namespace

bool check_voice_server(const VoiceServerClient& client) {
  // Held through the request, so that two threads never ask at once.
  auto health = client.health->lock_ignoring_poison();
  // No check time is set before the first request, so the first call asks the server.
  if (health->next_check && client.clock->monotonic() < *health->next_check) return health->ready;
  const http::Client http_client(http::ClientOptions{.timeouts = {.total = client.health_timeout}});
  http::Request request;
  request.url = client.base_url + "/health";
  request.max_body_size = kMaxHealthBody;
  auto response = http_client.send(request);
  const bool ready = response && judge_health(client, response->body);
  health->ready = ready;
  // The clock is read again after the request, so the period runs from the answer and a slow
  // request does not eat into it.
  health->next_check = client.clock->monotonic() + (ready ? kReadyFor : kNotReadyFor);
  return ready;
}

fs::path voice_cache_path(const VoiceServerClient& client, std::string_view text, std::string_view language) {
  const std::string voice = *client.voice->lock_ignoring_poison();
  // The voice is part of the key, so a server that changes its voice gets new file names and old
  // recordings are not mixed in. The same three values must be passed to find or remove a line
  // again.
  const std::string key = fmt::format("v1|{}|{}|{}", voice, language, text);
  return client.cache_dir / fmt::format("{:016x}.wav", base::fnv1a_64(key));
}

base::Result<std::string> synthesize_line(const VoiceServerClient& client, std::string_view text,
                                          std::string_view language, bool background) {
  const auto cached = voice_cache_path(client, text, language);
  // A hit is returned without contacting the server, so cached lines play even while it is down.
  if (auto bytes = base::read_own_file(cached, kMaxSpeakBody, "[voice] ")) return std::move(*bytes);

  const http::Duration limit = background ? kBackgroundTimeout : kNowTimeout;
  const http::Client http_client(http::ClientOptions{.timeouts = {.head = limit, .body = limit}});
  base::json::Object body;
  body.push_back("language", std::string(language));
  body.push_back("priority", background ? "background" : "now");
  body.push_back("text", std::string(text));
  http::Request request;
  request.method = http::Method::Post;
  request.url = client.base_url + "/speak";
  request.headers.set("Content-Type", "application/json");
  request.body = base::json::to_string_sorted(base::json::Value(std::move(body)));
  request.max_body_size = kMaxSpeakBody;
  auto stream = http_client.open_stream(request);
  if (!stream) return base::fail(fmt::format("voice server: {}", stream.error()));
  const auto& head = stream->head();
  if (head.status >= 400 && head.status <= 599) {
    return base::fail(
        fmt::format("voice server: {}", audio_engine::http_errors::status_error(head.status, head.url).message()));
  }
  auto bytes = stream->read_to_end(kMaxSpeakBody);
  if (!bytes) return bytes;
  // Only a reply that reads as a WAV file is kept: a damaged one would be
  // handed back for ever instead of being asked for again.
  if (read_wav_header(*bytes)) (void)base::write_file_atomic(cached, *bytes);
  return bytes;
}

void sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

void run_phrase_prewarm(const VoiceServerClient& client, const std::vector<PrewarmPhrase>& phrases,
                        const Sleeper& sleep) {
  const auto start = client.clock->monotonic();
  while (!check_voice_server(client)) {
    // Time is tested after a failed check, so at least one check is made. The 5 s poll is longer
    // than the 3 s a bad answer is kept, so each round really asks again.
    if (client.clock->monotonic() - start > kPrewarmGiveUp) return;
    sleep(kPrewarmPoll);
  }
  for (const auto& phrase : phrases) {
    std::error_code ec;
    // The error-code form makes a path that cannot be examined count as not cached instead of
    // throwing.
    if (fs::is_regular_file(voice_cache_path(client, phrase.text, phrase.language), ec)) continue;
    if (auto line = synthesize_line(client, phrase.text, phrase.language, true); !line) {
      base::log("[voice] ", "prewarm stopped: {}", line.error());
      // Phrases finished so far stay in the cache and are skipped at the next start.
      return;
    }
  }
  base::log("[voice] ", "her usual phrases are ready");
}

void spawn_phrase_prewarm(const VoiceServerClient& client, std::vector<PrewarmPhrase> phrases) {
  // The detached thread outlives this call, so it owns a copy of the client and the phrases. If no
  // thread can be started, lines are still synthesized when asked for.
  auto thread = base::spawn_thread("", base::kDefaultStack,
                                   [client, phrases = std::move(phrases)] { run_phrase_prewarm(client, phrases); });
  if (thread) thread->detach();
}

VoiceServerClient start_designed_voice(const fs::path& data_dir) {
  VoiceServerClient client{.base_url = std::string(kVoiceServerUrl), .cache_dir = data_dir / kVoiceCacheFolder};
  (void)base::create_dirs(client.cache_dir);
  spawn_phrase_prewarm(client, build_prewarm_phrases());
  return client;
}

}  // namespace voice_core
