#pragma once
// The voice thread: each utterance the capture thread hands over is written
// to a private WAV file, let through the wake-word filter, transcribed,
// checked for the assistant's name and turned into a music command, a chat
// reply or a removal request, carried out, answered aloud and reported.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio_engine/command.hpp"
#include "audio_engine/handle.hpp"
#include "audio_engine/player.hpp"
#include "base/result.hpp"
#include "desktop/catalogue/audius.hpp"
#include "desktop/library/library_caches.hpp"
#include "desktop/library/library_offline.hpp"
#include "desktop/voice/voice_events.hpp"
#include "desktop/voice/wake_word.hpp"
#include "platform/shell/app.hpp"
#include "voice_core/capture.hpp"
#include "voice_core/intent_model.hpp"
#include "voice_core/recording.hpp"
#include "voice_core/speech.hpp"
#include "voice_core/stt.hpp"

namespace desktop {

struct VoiceThreadContext {
  voice_core::SpeechHandle speech;
  platform::shell::AppHandle app;
  std::shared_ptr<audio_engine::EngineHandle> engine;
  std::shared_ptr<const voice_core::WhisperClient> whisper;
  std::shared_ptr<const voice_core::IntentClient> intent;
  std::shared_ptr<const std::optional<WakeWordEngine>> wake_word;
  std::shared_ptr<AudiusClient> catalogue;
  // The base folder of the voice tools (fpcalc lies under it).
  std::filesystem::path base_folder;
  // Starts the offline download of a liked track by key (the liked-track
  // downloads sit above this area).
  std::function<void(std::string key)> start_liked_download;
  // The private folder of the utterance files, made at start-up.
  std::optional<std::filesystem::path> private_dir = std::nullopt;
};

using audio_engine::MusicCommand;
using audio_engine::PlayerStateView;
using audio_engine::VoiceContext;

// What the loop reaches outside itself. Built from the context for the
// program; tests put stand-ins in place of the engine, the intent model,
// the playback operations and the events.
struct VoiceLoopParts {
  std::function<base::Result<PlayerStateView>()> player_state;
  std::function<base::Result<VoiceContext>(const MusicCommand&)> run_command;
  std::function<voice_core::IntentOutcome(voice_core::IntentTiming&, const VoiceContext&)> parse_intent;
  // PLAY with a query, or a bare PLAY that found nothing of the library.
  std::function<base::Result<VoiceContext>(const MusicCommand&, std::optional<std::string_view> query)> play_query;
  // Taste playback over the offline tracks; none when nothing to play.
  std::function<std::optional<base::Result<VoiceContext>>()> taste_playback;
  // The spoken answer to "what song is this".
  std::function<std::string(std::string_view heard)> identify_song;
  // True when the utterance's file may go on; empty: no pre-filter.
  std::function<bool(const std::filesystem::path&)> wake_word;
  // After a spoken LIKE or UNLIKE that was carried out.
  std::function<void(const audio_engine::Track&, bool liked)> likes_changed;
  std::function<void(std::string_view event, std::string payload_json)> emit;
  AppDirs dirs;
  std::function<Library()> library = [] { return Library{}; };
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Where the utterance files go: a private folder made on first use.
  std::filesystem::path temp_root = voice_core::temp_root();
  platform::shell::EnvLookup env = platform::shell::process_env;
};

VoiceLoopParts default_voice_loop_parts(const VoiceThreadContext& context);

// The voice thread's state across utterances.
struct VoiceLoop {
  voice_core::SpeechHandle speech;
  std::shared_ptr<const voice_core::WhisperClient> whisper;
  std::shared_ptr<const voice_core::IntentClient> intent;
  VoiceLoopParts parts;
  struct LastCommand {
    MusicCommand command;
    std::chrono::steady_clock::time_point at;
  };
  std::optional<LastCommand> last_voice_command = std::nullopt;
  std::optional<std::filesystem::path> private_dir = std::nullopt;
};

// ---- the pieces of one utterance ----

struct AllowedLanguage {
  std::string_view code;
  std::string_view name;  // as the speech server reports it, lower case
  friend bool operator==(const AllowedLanguage&, const AllowedLanguage&) = default;
};

inline constexpr std::string_view kDefaultVoiceLanguages = "ru,en,uk,be,kk,de,fr,es,it,pl,pt,tr,zh,ja,ko";

// TAVILUNE_VOICE_LANGS (else the default) read as known codes in the order
// and repetitions written; unknown pieces skipped.
std::vector<AllowedLanguage> allowed_speech_languages(const platform::shell::EnvLookup& env);

// True when `command` repeats `last` within 6 s (or `last` lies ahead):
// only PLAY, PAUSE, RESUME, SET_VOLUME, SHUFFLE and REPEAT with the same
// fields count.
bool is_duplicate_command(const MusicCommand& command, const std::optional<VoiceLoop::LastCommand>& last,
                          std::chrono::steady_clock::time_point now);

// Creates the utterance's file in the private folder with O_EXCL, so a name
// planted beforehand is refused rather than followed.
base::Result<std::filesystem::path> write_utterance_wav(VoiceLoop& loop, std::string_view name,
                                                        std::span<const float> samples);

// One utterance, from the player state to the final "idle". `overlapped`:
// the assistant may have been speaking while it was said.
void handle_utterance(std::span<const float> samples, VoiceLoop& loop, bool overlapped);

// The thread body: utterances one at a time, each followed by 250 ms before
// voice_busy is cleared.
void run_voice_thread(voice_core::VoiceReceiver receiver, std::shared_ptr<std::atomic<bool>> voice_busy,
                      VoiceLoop& loop);

// The body of the voice thread that the capture thread starts.
voice_core::VoiceThreadBody make_voice_thread_body(VoiceThreadContext context);

// ---- reports ----

// The latency line, the kept list, "voice-latency" and "voice-turn".
void report_voice_turn(VoiceLoop& loop, VoiceTurn turn, std::chrono::steady_clock::time_point turn_start,
                       std::chrono::nanoseconds stt, std::chrono::nanoseconds intent);

void emit_loop_status(const VoiceLoop& loop, std::string_view status);

}  // namespace desktop
