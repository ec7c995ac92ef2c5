#pragma once
// The assistant's unprompted line when the listener keeps skipping tracks or
// replays one: composed, spoken and shown as a turn of its own.
#include <functional>

#include "desktop/library/listen_sink.hpp"
#include "desktop/voice/voice_events.hpp"
#include "platform/shell/app.hpp"
#include "voice_core/speech.hpp"

namespace desktop {

// The body of the remark thread the listen sink starts.
void speak_streak_remark(const voice_core::SpeechHandle& speech, const platform::shell::AppHandle& app,
                         const StreakRemark& remark);

// The same with the turn handed to `emit_turn` (tests).
void speak_streak_remark(const voice_core::SpeechHandle& speech, const StreakRemark& remark,
                         const std::function<void(const VoiceTurn&)>& emit_turn);

}  // namespace desktop
