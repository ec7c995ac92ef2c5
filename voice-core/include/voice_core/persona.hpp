#pragma once
// The assistant's own fixed lines in Russian and English, the choice of one
// variant (from the clock, never the one given last for the same key), the
// acknowledgement rule for executed commands and her mood.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "audio_engine/command.hpp"
#include "audio_engine/player.hpp"

namespace voice_core {

// A line for the assistant's voice: what the pickers return and the voice
// loop queues.
struct SpokenLine {
  std::string text;
  std::uint64_t delay_ms = 0;
  friend bool operator==(const SpokenLine&, const SpokenLine&) = default;
};

// The process-wide mood. `confidence` falls with failed turns and recovers
// with successful ones; m2..m5 tint the prosody of the voice loop's replies.
struct PersonaMood {
  float confidence = 0.8f;  // m1, within 0.3..0.95
  float m2 = 0.35f;
  float m3 = 0.65f;
  float m4 = 0.5f;   // success: +0.02 up to 0.9
  float m5 = 0.1f;   // success: ×0.7 down to 0.05; failure: +0.05 up to 0.4
  std::optional<std::chrono::steady_clock::time_point> last_turn;
};

// A named table of fixed lines; the order matters, a variant is picked by
// its index.
struct LineTable {
  std::string_view key;
  std::span<const std::string_view> lines;
};

// The key and table that acknowledge an executed command, given the playback
// state before it. Only PLAY looks at `hesitant`. No side effects.
LineTable choose_ack_lines(const audio_engine::MusicCommand& command, audio_engine::PlaybackState prior,
                           bool hesitant, bool russian);

}  // namespace voice_core
