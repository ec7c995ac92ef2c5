#pragma once
// What the assistant does with an addressed utterance once she knows what it
// asks: a music command carried out and acknowledged, a chat reply cleaned
// and spoken, a misheard request answered, the playing track deleted or
// blacklisted. Each gives the turn the front end is shown.
#include <optional>
#include <string>
#include <string_view>

#include "desktop/taste/library_runs.hpp"
#include "desktop/voice/voice_thread.hpp"
#include "voice_core/intent.hpp"
#include "voice_core/persona.hpp"

namespace desktop {

// What handle_utterance knows of the utterance when it hands it over.
struct UtteranceFacts {
  std::string heard = {};         // the transcript, trimmed
  std::string command_text = {};  // without the assistant's name
  bool has_track = false;
  bool active = false;
  bool playing = false;
};

VoiceTurn execute_music_command(VoiceLoop& loop, const UtteranceFacts& facts,
                                const voice_core::IntentOutcome::Command& outcome);
VoiceTurn answer_chat(VoiceLoop& loop, const UtteranceFacts& facts, const voice_core::IntentOutcome::Chat& chat);
VoiceTurn answer_unresolved(VoiceLoop& loop, const UtteranceFacts& facts, const voice_core::IntentError& error);
VoiceTurn carry_out_removal(VoiceLoop& loop, const UtteranceFacts& facts, voice_core::RemovalRequest request);

// "случайн", "another", "something else", …: the listener wants a change.
bool wants_something_else(std::string_view text);

// The model's chat reply as it is spoken: filler openers and a closing offer
// to play music dropped, "!" calmed to ".".
std::string clean_chat_reply(std::string_view reply);

// Taste playback over the offline tracks; none when they cannot be read,
// when there is no pick, or when it has nothing to play.
std::optional<base::Result<VoiceContext>> start_taste_playback(
    const platform::shell::AppHandle& app, std::shared_ptr<const audio_engine::EngineHandle> engine,
    LibraryPick pick);

// The chat pause: 0 under 7 words, else 550 + (nanoseconds within the
// second mod 350) ms.
std::uint64_t chat_pause_ms(std::string_view text, const base::Clock& clock = base::system_clock());

}  // namespace desktop
