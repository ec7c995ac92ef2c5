#pragma once
// What the assistant tells the front end: her status, whether she can
// listen, each exchange and its step times (the last twenty kept), and the
// short acknowledgements for languages without canned lines; a spoken like
// stored and announced like the heart button's.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_engine/command.hpp"
#include "audio_engine/player.hpp"
#include "audio_engine/track.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "desktop/library/library_caches.hpp"
#include "desktop/online/track_audio.hpp"
#include "platform/shell/app.hpp"
#include "voice_core/persona.hpp"
#include "voice_core/speech.hpp"

namespace desktop {

inline constexpr std::string_view kVoiceStatusEvent = "voice-status";
inline constexpr std::string_view kVoiceDiagnosticsEvent = "voice-diagnostics";
inline constexpr std::string_view kVoiceTurnEvent = "voice-turn";
inline constexpr std::string_view kVoiceLatencyEvent = "voice-latency";
inline constexpr std::string_view kLikesChangedEvent = "likes-changed";

// What the voice start-up found, reported by get_voice_diagnostics and the
// "voice-diagnostics" event. Empty until the voice start-up fills it, which
// smoke runs never do.
struct VoiceDiagnostics {
  bool available = false;
  bool ai_ready = false;
  std::string input_device;
  friend bool operator==(const VoiceDiagnostics&, const VoiceDiagnostics&) = default;
};

// One exchange as the front end shows it.
struct VoiceTurn {
  std::string heard;
  bool addressed = true;
  std::optional<audio_engine::MusicCommand> command;
  std::optional<std::string> message;
  std::optional<std::string> reply;
  std::optional<std::string> error;
  std::optional<audio_engine::PlayerStateView> context;
  friend bool operator==(const VoiceTurn&, const VoiceTurn&) = default;
};

// How long the steps of one exchange took, in milliseconds.
struct Latency {
  std::string heard;
  std::uint64_t stt_ms = 0;
  std::uint64_t intent_ms = 0;
  std::uint64_t action_ms = 0;
  std::uint64_t total_ms = 0;
  friend bool operator==(const Latency&, const Latency&) = default;
};

// The status is "idle", "hearing", "processing" or "unavailable".
base::Result<void> emit_voice_status(const platform::shell::AppHandle& app, std::string_view status);
base::Result<void> emit_voice_diagnostics(const platform::shell::AppHandle& app, const VoiceDiagnostics& diagnostics);
base::Result<void> emit_voice_turn(const platform::shell::AppHandle& app, VoiceTurn turn);
base::Result<void> emit_voice_latency(const platform::shell::AppHandle& app, const Latency& latency);

// Keeps the record among the last twenty.
void record_voice_latency(Latency latency);
// `voice_latency_recent`: the kept records, oldest first.
std::vector<Latency> voice_latency_recent();

enum class ReplyLanguageKind { English, Russian, Other };

// The code given, else the script of the heard text: none or "en" English,
// "ru" Russian, any other code Other.
ReplyLanguageKind reply_language_kind(std::string_view heard, const std::optional<std::string>& code);

// The command's action as the front end names it ("PLAY", "SET_VOLUME", …).
std::string action_name(const audio_engine::MusicCommand& command);

// A short acknowledgement of the action, in Russian when the heard text holds
// a Russian letter, else in English; varied by a counter and the clock.
std::string pick_command_reply_other(std::string_view action, std::string_view heard);

// Pause, rate, second value and mood number of a spoken line.
struct Prosody {
  std::uint64_t pause_ms = 0;
  float rate = 0.93f;
  float second_value = 0.95f;
  float mood_number = 0.65f;
  friend bool operator==(const Prosody&, const Prosody&) = default;
};
inline constexpr Prosody kFixedProsody{};

// The prosody the mood tints: rate and second value from m2, m3 and m5 (each
// kept within its range), the mood number m3.
Prosody mood_prosody(const voice_core::PersonaMood& mood, std::uint64_t pause_ms = 0);

// A canned acknowledgement with the mood's prosody.
struct CommandReplyLine {
  std::string text;
  Prosody prosody;
  friend bool operator==(const CommandReplyLine&, const CommandReplyLine&) = default;
};

// The English or Russian reply to an executed command; `playing` is whether
// playback ran before it. Counts as a successful turn of the mood, and a
// low confidence makes a PLAY reply hesitant.
CommandReplyLine pick_command_reply(const audio_engine::MusicCommand& command, bool playing, bool russian,
                                    const base::Clock& clock = base::system_clock());

// Queues the line at the current speech generation; a closed queue drops it.
void speak_line(const voice_core::SpeechHandle& speech, std::string_view text, std::optional<std::string> language,
                const Prosody& prosody);

// A persona line ("en" or "ru") with its own pause and the fixed rate,
// second value and mood number.
void speak_canned_line(const voice_core::SpeechHandle& speech, const voice_core::SpokenLine& line,
                       std::string_view language);

// After a spoken LIKE or UNLIKE of `track`: stores it, announces the likes
// and, for a like, hands its key to `start_download` (the liked-track
// downloads sit above this area). A failure is only logged.
void emit_voice_likes_changed(const platform::shell::AppHandle& app, const audio_engine::Track& track, bool liked,
                              const std::function<void(std::string key)>& start_download,
                              const Library& library = {});

}  // namespace desktop

template <>
struct base::json::Record<desktop::VoiceDiagnostics> {
  using T = desktop::VoiceDiagnostics;
  static constexpr std::string_view name = "VoiceDiagnostics";
  static constexpr auto fields = std::tuple{
      field("available", &T::available),
      field("ai_ready", &T::ai_ready),
      field("input_device", &T::input_device),
  };
};

template <>
struct base::json::Record<desktop::VoiceTurn> {
  using T = desktop::VoiceTurn;
  static constexpr std::string_view name = "VoiceTurn";
  static constexpr auto fields = std::tuple{
      field("heard", &T::heard),       field("addressed", &T::addressed), field("command", &T::command),
      field("message", &T::message),   field("reply", &T::reply),         field("error", &T::error),
      field("context", &T::context),
  };
};

template <>
struct base::json::Record<desktop::Latency> {
  using T = desktop::Latency;
  static constexpr std::string_view name = "Latency";
  static constexpr auto fields = std::tuple{
      field("heard", &T::heard),         field("stt_ms", &T::stt_ms),     field("intent_ms", &T::intent_ms),
      field("action_ms", &T::action_ms), field("total_ms", &T::total_ms),
  };
};
