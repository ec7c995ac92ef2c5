/*
 * Turns recorded utterances into answers and player actions, one at a time. Each one is written to
 * a WAV file, passed through an optional wake-word check, transcribed, dropped unless it addresses
 * the assistant by name, and then handled as a removal request, a music command, chat or a
 * failure. VoiceLoop carries the state kept between turns, such as the private folder and the last
 * command. The player, the intent parser and the app's events are reached through the functions in
 * VoiceLoopParts, which are bound to the real engine and app when the thread body starts.
 */
#include "desktop/voice/voice_thread.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/log.hpp"
#include "base/text.hpp"
#include "desktop/core/remove_quietly.hpp"
#include "desktop/radio/voice_query.hpp"
#include "desktop/taste/taste.hpp"
#include "desktop/voice/song_id.hpp"
#include "desktop/voice/voice_replies.hpp"
#include "voice_core/intent.hpp"
#include "voice_core/recording.hpp"

namespace desktop {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using C = audio_engine::MusicCommand;
using Clock = std::chrono::steady_clock;

namespace {

// The code is matched against the settings list and sent for a forced decode; the name is matched
// against the language the server reports. Both sides are lower-cased before comparing, so entries
// here must be lower case.
constexpr AllowedLanguage kKnownLanguages[] = {
    {"ru", "russian"}, {"en", "english"}, {"uk", "ukrainian"}, {"be", "belarusian"}, {"kk", "kazakh"},
    {"de", "german"},  {"fr", "french"},  {"es", "spanish"},   {"it", "italian"},    {"pl", "polish"},
    {"pt", "portuguese"}, {"tr", "turkish"}, {"zh", "chinese"}, {"ja", "japanese"},  {"ko", "korean"},
};

// Together with the process id it keeps file names apart: in process 41 the first two are
// tavilune-utterance-41-0.wav and tavilune-utterance-41-1.wav.
std::atomic<std::uint64_t> utterance_counter{0};

// What the speech server heard is cut to what the model's request can carry:
// its context of 3072 tokens holds the prompt, four remembered turns and this
// one. Capture cuts an utterance at ten seconds, a few hundred characters.
constexpr std::size_t kMaxHeardChars = 500;

// Trimmed twice: first so that leading blanks do not use up the 500 characters, then because the
// cut may fall just after a space. Text of blanks alone becomes empty, which the caller treats as
// nothing heard.
std::string heard_text(std::string_view transcript) {
  return std::string(base::text::trim(base::text::first_chars(base::text::trim(transcript), kMaxHeardChars)));
}

// Negative spans become 0, since the unsigned cast would make them huge. Fractions are cut off:
// 1,999,999 ns gives 1.
std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The six actions whose repeat within 6 s is dropped.
bool suppressible(const MusicCommand& command) {
  return std::holds_alternative<C::Play>(command.action) || std::holds_alternative<C::Pause>(command.action) ||
         std::holds_alternative<C::Resume>(command.action) || std::holds_alternative<C::SetVolume>(command.action) ||
         std::holds_alternative<C::Shuffle>(command.action) || std::holds_alternative<C::Repeat>(command.action);
}

}  // namespace

// Reads a comma-separated list of codes: " EN, xx ,ru" gives English and Russian, in that order,
// with the unknown code dropped silently. Order matters, because the first entry is the language
// of a forced second decode. A list without any known code comes back empty, which turns the
// language check off.
std::vector<AllowedLanguage> allowed_speech_languages(const platform::shell::EnvLookup& env) {
  std::string value(kDefaultVoiceLanguages);
  if (auto set = env("TAVILUNE_VOICE_LANGS"); set && base::text::is_valid_utf8(*set)) value = *set;
  std::vector<AllowedLanguage> out;
  std::string_view rest = value;
  for (;;) {
    // Without a further comma, substr takes all that is left, so the last piece needs no case of
    // its own.
    const auto comma = rest.find(',');
    const std::string piece = base::text::to_lowercase(base::text::trim(rest.substr(0, comma)));
    for (const auto& known : kKnownLanguages) {
      if (known.code == piece) out.push_back(known);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// Looks at the previous command only, and an equal one must match in its parameters too. The age
// is cut to whole seconds before comparing: 5.9 s counts as 5 and is a duplicate, 6.0 s is not.
bool is_duplicate_command(const MusicCommand& command, const std::optional<VoiceLoop::LastCommand>& last,
                          Clock::time_point now) {
  if (!suppressible(command) || !last || !(last->command == command)) return false;
  // The loop's clock can be replaced, so the stored time may lie ahead of now; such a repeat
  // counts as immediate.
  if (last->at > now) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - last->at) < 6s;
}

// When the loop was given no folder, one is made on first use and kept in the loop for later
// utterances, until run_voice_thread removes it. The caller owns the returned file and has to
// delete it.
base::Result<fs::path> write_utterance_wav(VoiceLoop& loop, std::string_view name, std::span<const float> samples) {
  if (!loop.private_dir) {
    auto made = voice_core::make_private_temp_dir(loop.parts.temp_root);
    if (!made) return base::fail(made.error());
    loop.private_dir = std::move(*made);
  }
  fs::path path = *loop.private_dir / std::string(name);
  if (auto written = voice_core::write_new_voice_wav(path, samples); !written)
    return base::fail(written.error());
  return path;
}

// The status goes out as a JSON string, quotes included. Without an emit function this does
// nothing.
void emit_loop_status(const VoiceLoop& loop, std::string_view status) {
  if (loop.parts.emit) loop.parts.emit(kVoiceStatusEvent, base::json::to_string(std::string(status)));
}

// The action time is what remains of the total: 2000 ms with 900 for speech and 600 for intent
// leaves 500. It therefore also holds the player-state request, the writing of the WAV file and
// the wake-word check, which come before the speech timer starts. Each figure is cut to whole
// milliseconds separately, so the parts may fall slightly short of the total.
void report_voice_turn(VoiceLoop& loop, VoiceTurn turn, Clock::time_point turn_start, std::chrono::nanoseconds stt,
                       std::chrono::nanoseconds intent) {
  const auto total = loop.parts.now() - turn_start;
  const auto action = total - stt - intent;
  Latency latency{.heard = turn.heard,
                  .stt_ms = whole_ms(stt),
                  .intent_ms = whole_ms(intent),
                  .action_ms = whole_ms(action),
                  .total_ms = whole_ms(total)};
  base::log("[latency] ", "stt {} ms, intent {} ms, action {} ms, total {} ms", latency.stt_ms, latency.intent_ms,
            latency.action_ms, latency.total_ms);
  // Recorded apart from the events, so the figures are kept even when no emit function is set.
  record_voice_latency(latency);
  if (loop.parts.emit) {
    loop.parts.emit(kVoiceLatencyEvent, base::json::to_string(latency));
    loop.parts.emit(kVoiceTurnEvent, base::json::to_string(turn));
  }
}

// Two rules hold on each return path: the status goes back to idle, and a WAV file that was
// written has been removed. A new early return must keep both, or the interface stays on the last
// status and recordings pile up.
void handle_utterance(std::span<const float> samples, VoiceLoop& loop, bool overlapped) {
  auto& parts = loop.parts;
  const auto turn_start = parts.now();
  // Requested first, so that the facts describe the player as the turn began. The same snapshot
  // later goes to the intent parser.
  auto state = parts.player_state();
  if (!state) {
    base::log("", "failed to read player state: {}", state.error());
    emit_loop_status(loop, "idle");
    return;
  }
  UtteranceFacts facts{.has_track = state->current_track.has_value(),
                       .active = state->playback_state != audio_engine::PlaybackState::Idle,
                       .playing = state->playback_state == audio_engine::PlaybackState::Playing};

  const auto transcription_failed = [&](std::string_view text) {
    base::log("[voice] ", "transcription failed: {}", text);
    emit_loop_status(loop, "idle");
  };
  const std::uint64_t n = utterance_counter.fetch_add(1);
  auto wav = write_utterance_wav(loop, fmt::format("tavilune-utterance-{}-{}.wav", ::getpid(), n), samples);
  if (!wav) return transcription_failed(wav.error());

  // Placed before transcription so that a rejected recording costs no request to the speech
  // server. An unset function lets everything through.
  if (parts.wake_word && !parts.wake_word(*wav)) {
    remove_quietly(*wav);
    emit_loop_status(loop, "idle");
    return;
  }

  const auto stt_start = parts.now();
  const auto allowed = allowed_speech_languages(parts.env);
  auto response = voice_core::transcribe_wav(*loop.whisper, *wav, "auto");
  if (!response) {
    remove_quietly(*wav);
    return transcription_failed(response.error().message);
  }
  std::string heard = heard_text(response->text);
  // Needs a reported language, a non-empty list and some text. With ru,en allowed and German
  // reported, the same file is decoded again as ru, and that text replaces the first even if it is
  // empty. If the retry fails, the first text stands.
  if (response->language && !allowed.empty() && !heard.empty()) {
    const std::string reported = base::text::to_lowercase(*response->language);
    const bool known = std::any_of(allowed.begin(), allowed.end(), [&](const auto& a) { return a.name == reported; });
    if (!known) {
      const std::string_view code = allowed.front().code;
      if (auto again = voice_core::transcribe_wav(*loop.whisper, *wav, code)) {
        const std::string text = heard_text(again->text);
        base::log("[voice] ", "language \"{}\" is not allowed; re-decoded as {}: \"{}\"", reported, code, text);
        heard = text;
      } else {
        base::log("[voice] ", "forced-language retry failed: {}", voice_core::full_error_text(again.error()));
      }
    }
  }
  const auto stt_time = parts.now() - stt_start;
  base::log("[voice:timing] ", "transcription={}ms", whole_ms(stt_time));
  // The file has to last until here because the forced decode reads it a second time.
  remove_quietly(*wav);

  // The stripped text may be a view into heard, so heard must not change until the command text
  // has been copied. A wake name with nothing after it ends the turn just like speech that was not
  // addressed.
  std::optional<std::string_view> stripped;
  if (!heard.empty()) stripped = voice_core::strip_wake_name(heard);
  if (!stripped || base::text::trim(*stripped).empty()) {
    if (!heard.empty()) base::log("[voice] ", "heard (not addressed): \"{}\"", heard);
    emit_loop_status(loop, "idle");
    return;
  }
  facts.heard = heard;
  facts.command_text = std::string(voice_core::extract_command_text(*stripped));
  emit_loop_status(loop, "hearing");
  // Barge-in: an addressed request cuts off what she is saying.
  if (overlapped) loop.speech.speech_generation->fetch_add(1);

  // Declared outside the branches because the report reads its spent time. A removal request never
  // hands it to the parser.
  voice_core::IntentTiming timing{.client = *loop.intent};
  std::optional<VoiceTurn> turn;
  // Removal is recognised from the text alone, ahead of the intent parser. It thus skips the
  // duplicate check and leaves the last command as it was.
  if (auto removal = voice_core::detect_removal_request(facts.command_text);
      removal != voice_core::RemovalRequest::None) {
    turn = carry_out_removal(loop, facts, removal);
  } else {
    const auto outcome = parts.parse_intent(timing, VoiceContext{facts.command_text, *state});
    if (const auto* command = std::get_if<voice_core::IntentOutcome::Command>(&outcome.value)) {
      const auto now = parts.now();
      const bool duplicate = is_duplicate_command(command->command, loop.last_voice_command, now);
      // Has to follow the check, or a command would match itself. It also runs for a dropped
      // repeat, which restarts the window: the same pause at 0, 5 and 10 s is carried out once and
      // dropped twice.
      loop.last_voice_command = VoiceLoop::LastCommand{command->command, now};
      // A dropped repeat ends here without a report, so it leaves no latency record and no turn
      // event.
      if (duplicate) {
        base::log("[voice] ", "suppressed duplicate command: {}",
                  audio_engine::display_music_command(command->command));
        emit_loop_status(loop, "idle");
        return;
      }
      emit_loop_status(loop, "processing");
      base::log("[voice] ", "heard: \"{}\" -> {}", heard, audio_engine::serialize_music_command(command->command));
      turn = execute_music_command(loop, facts, *command);
    } else if (const auto* chat = std::get_if<voice_core::IntentOutcome::Chat>(&outcome.value)) {
      turn = answer_chat(loop, facts, *chat);
    } else {
      // std::get throws on any other alternative, so a new kind of outcome needs its own branch
      // above.
      turn = answer_unresolved(loop, facts, std::get<voice_core::IntentOutcome::Failed>(outcome.value).error);
    }
  }
  report_voice_turn(loop, std::move(*turn), turn_start, stt_time, timing.spent);
  emit_loop_status(loop, "idle");
}

// Runs until recv yields nothing more. The busy flag is only ever cleared here, after the
// utterance is handled and a further 250 ms have passed; messages of other kinds are skipped
// without touching it.
void run_voice_thread(voice_core::VoiceReceiver receiver, std::shared_ptr<std::atomic<bool>> voice_busy,
                      VoiceLoop& loop) {
  while (auto message = receiver.recv()) {
    if (message->kind != voice_core::VoiceInput::Kind::Utterance) continue;
    // Overlap means that she is speaking or that the quiet time has not run out. It is judged when
    // the message is taken up, not when it was recorded.
    bool overlapped = loop.speech.speaking_now->load();
    if (!overlapped) {
      // This block frees the lock before the turn starts, so that quiet_until can be written while
      // the utterance is handled.
      auto quiet = loop.speech.quiet_until->lock_ignoring_poison();
      overlapped = quiet->has_value() && **quiet > Clock::now();
    }
    handle_utterance(message->samples, loop, overlapped);
    if (loop.parts.sleep) loop.parts.sleep(250ms);
    else std::this_thread::sleep_for(250ms);
    voice_busy->store(false);
  }
  // Applies to a folder handed in with the context as well as to one made by the loop. One that is
  // already gone is no error, and other errors are ignored.
  if (loop.private_dir) {
    std::error_code ignored;
    fs::remove_all(*loop.private_dir, ignored);
  }
}

// The functions hold copies of the context's members, not a reference to the context. The clock,
// sleep, environment and temporary root are not set here and keep what VoiceLoopParts gives them.
VoiceLoopParts default_voice_loop_parts(const VoiceThreadContext& context) {
  VoiceLoopParts parts;
  auto engine = context.engine;
  parts.player_state = [engine] { return audio_engine::request_player_state(*engine); };
  parts.run_command = [engine](const MusicCommand& command) { return audio_engine::request_run_command(*engine, command); };
  parts.parse_intent = [](voice_core::IntentTiming& timing, const VoiceContext& request) {
    return voice_core::parse_voice_intent(timing, request);
  };
  parts.play_query = [app = context.app, catalogue = context.catalogue, engine](
                         const MusicCommand& command, std::optional<std::string_view> query) {
    return play_voice_query(app, catalogue, engine, command, query);
  };
  // The pick the library run command uses, so that a bare PLAY starts the
  // same run of the listener's own copies.
  parts.taste_playback = [app = context.app, engine]() {
    return start_taste_playback(app, engine, pick_taste_tracks);
  };
  parts.identify_song = [base = context.base_folder](std::string_view heard) {
    return identify_song_by_voice(heard, base);
  };
  // Left unset without an engine, which is how the loop knows to skip the check. The captured
  // pointer keeps the engine alive for the function.
  if (context.wake_word && context.wake_word->has_value()) {
    parts.wake_word = [wake = context.wake_word](const fs::path& wav) { return wake_word_passes(**wake, wav); };
  }
  parts.likes_changed = [app = context.app, start = context.start_liked_download](const audio_engine::Track& track,
                                                                                   bool liked) {
    emit_voice_likes_changed(app, track, liked, start);
  };
  parts.emit = [app = context.app](std::string_view event, std::string payload) {
    (void)app.emit_json(event, std::move(payload));
  };
  parts.dirs = app_dirs(context.app);
  return parts;
}

// The loop is built when the body runs and lives on that thread's stack, so its state lasts for
// exactly one run.
voice_core::VoiceThreadBody make_voice_thread_body(VoiceThreadContext context) {
  return [context = std::move(context)](voice_core::VoiceReceiver receiver,
                                        std::shared_ptr<std::atomic<bool>> voice_busy) mutable {
    VoiceLoop loop{.speech = context.speech,
                   .whisper = context.whisper,
                   .intent = context.intent,
                   .parts = default_voice_loop_parts(context),
                   .private_dir = context.private_dir};
    run_voice_thread(std::move(receiver), std::move(voice_busy), loop);
  };
}

}  // namespace desktop
