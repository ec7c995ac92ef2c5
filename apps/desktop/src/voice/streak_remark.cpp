/*
 * Speaks a remark about a run of skipped tracks or a replayed one, then reports it as an addressed
 * voice turn. The streak is flattened into a track list, voice_core composes the line, and the
 * speech is queued before the turn goes to the callback. The shorter overload supplies a callback
 * that emits the turn to the app.
 */
#include "desktop/voice/streak_remark.hpp"

#include "desktop/voice/voice_events.hpp"
#include "desktop/voice/voice_replies.hpp"
#include "voice_core/lines.hpp"
#include "voice_core/persona.hpp"

namespace desktop {

void speak_streak_remark(const voice_core::SpeechHandle& speech, const StreakRemark& remark,
                         const std::function<void(const VoiceTurn&)>& emit_turn) {
  const bool russian = remark.language == RemarkLanguage::Russian;
  std::vector<voice_core::StreakTrack> tracks;
  voice_core::RemarkKind kind = voice_core::RemarkKind::SkipStreak;
  if (const auto* skip = std::get_if<SkipStreak>(&remark.streak)) {
    for (const auto& t : skip->tracks) tracks.push_back({t.title, t.artist});
  } else {
    const auto& replay = std::get<ReplayStreak>(remark.streak);
    kind = voice_core::RemarkKind::ReplayStreak;
    tracks.push_back({replay.track.title, replay.track.artist});
  }
  // Filled through the pointer below, so the line has to be composed before mood_prosody reads it.
  voice_core::PersonaMood mood;
  const std::string line = voice_core::compose_streak_remark(kind, tracks, russian, remark.context, &mood);
  speak_line(speech, line, russian ? "ru" : "en", mood_prosody(mood, 0));
  VoiceTurn turn;
  turn.addressed = true;
  turn.reply = line;
  if (emit_turn) emit_turn(turn);
}

void speak_streak_remark(const voice_core::SpeechHandle& speech, const platform::shell::AppHandle& app,
                         const StreakRemark& remark) {
  // Capturing `app` by reference holds because the callback runs before this call returns.
  speak_streak_remark(speech, remark, [&app](const VoiceTurn& turn) { (void)emit_voice_turn(app, turn); });
}

}  // namespace desktop
