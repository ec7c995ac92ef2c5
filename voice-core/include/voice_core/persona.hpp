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

#include <map>
#include <vector>

#include "audio_engine/command.hpp"
#include "audio_engine/player.hpp"
#include "base/clock.hpp"
#include "base/lock.hpp"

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

// ---- mood ----

// Records one turn of the assistant and returns the mood after it. The first
// turn after more than 600 s of silence starts again from the initial mood.
PersonaMood update_persona_mood(bool success, const base::Clock& clock = base::system_clock());

// The same rules on a mood of the caller's.
PersonaMood advance_mood(PersonaMood& mood, bool success, std::chrono::steady_clock::time_point now);

// ---- variants ----

// The clock index: the nanoseconds within the current second, modulo n (0
// before 1970). The voice code's only source of small random choices.
std::size_t clock_index(std::size_t n, const base::Clock& clock = base::system_clock());

// Which variant each key gave last. Picks from the clock and never gives the
// last variant of the same key again.
class VariantMemory {
 public:
  std::size_t pick(std::string_view key, std::size_t n, const base::Clock& clock);

 private:
  base::Mutex<std::map<std::string, std::size_t, std::less<>>> last_;
};

// One line of the table, remembered under its key in the process-wide memory
// of the fixed tables.
std::string pick_line_variant(std::string_view key, std::span<const std::string_view> lines,
                              const base::Clock& clock = base::system_clock());
inline std::string pick_line_variant(const LineTable& table, const base::Clock& clock = base::system_clock()) {
  return pick_line_variant(table.key, table.lines, clock);
}

// The same choice over a list built for one remark, in the memory of the
// named lists; the chosen text is taken out of the list.
std::string pick_streak_line(std::string_view key, std::vector<std::string> lines,
                             const base::Clock& clock = base::system_clock());

// ---- failure lines: each counts as a failed turn ----

SpokenLine pick_misheard_line(bool russian, const base::Clock& clock = base::system_clock());
SpokenLine pick_failed_line(bool russian, const base::Clock& clock = base::system_clock());
// The query is filled in as it stands.
SpokenLine pick_not_found_line(std::string_view query, bool russian,
                               const base::Clock& clock = base::system_clock());

// ---- streak remarks ----

LineTable skipping_lines(bool russian);
LineTable replay_lines(bool russian);
inline constexpr std::string_view kSkippingNamedKey = "skipping-named-ru";
inline constexpr std::string_view kReplayNamedKey = "replay-named-ru";
// The Russian named templates filled in, in order.
std::vector<std::string> skipping_named_lines(std::string_view first_artist, std::string_view second_artist);
std::vector<std::string> replay_named_lines(std::string_view title, std::string_view artist);

// ---- prewarm ----

struct PrewarmPhrase {
  std::string language;  // "ru" or "en"
  std::string text;
  friend bool operator==(const PrewarmPhrase&, const PrewarmPhrase&) = default;
};

// The usual phrases, each (language, text) once, in the order of first
// appearance: the acknowledgements of a fixed set of commands, then the
// failure and streak tables.
std::vector<PrewarmPhrase> build_prewarm_phrases();

}  // namespace voice_core
