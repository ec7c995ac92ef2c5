#pragma once
// The listen sink: the engine's listen listener. Every batch of ended plays
// becomes listen records in the log, each traced back to its library key and
// pick label; a run of skips or of replays of one track may ask the voice
// assistant for a spoken remark.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio_engine/player.hpp"
#include "desktop/library/library_caches.hpp"
#include "desktop/library/library_store.hpp"
#include "desktop/library/listen_log.hpp"

namespace desktop {

struct StreakTrack {
  std::string artist;
  std::string title;
  friend bool operator==(const StreakTrack&, const StreakTrack&) = default;
};

// Three skips in a row (newest first), or one track finished three times.
struct SkipStreak {
  std::vector<StreakTrack> tracks;
  friend bool operator==(const SkipStreak&, const SkipStreak&) = default;
};
struct ReplayStreak {
  StreakTrack track;
  friend bool operator==(const ReplayStreak&, const ReplayStreak&) = default;
};
using Streak = std::variant<SkipStreak, ReplayStreak>;

enum class RemarkLanguage { Russian, English };

// What the assistant is asked to remark on: the streak, the context sentence
// (always Russian) and the language to speak in.
struct StreakRemark {
  Streak streak;
  std::string context;
  RemarkLanguage language = RemarkLanguage::Russian;
  friend bool operator==(const StreakRemark&, const StreakRemark&) = default;
};

// What the sink asks of the voice assistant. Each reader that is not given
// reads as off or empty, so while the assistant is not there nothing is
// spoken: a streak found then is dropped.
struct ListenSinkVoice {
  std::function<bool()> available;                // the voice can speak and listen
  std::function<bool()> remarks_enabled;          // the unprompted-remarks setting
  std::function<std::string()> ui_language;       // the front end's language code
  std::function<std::string()> listening_notes;
  std::function<std::string()> memory_notes;
  std::function<void(StreakRemark)> speak_streak_remark;  // runs on a thread of its own
};

inline constexpr std::size_t kRecentPlaysKept = 6;
inline constexpr std::chrono::seconds kStreakWindow{480};
inline constexpr std::chrono::seconds kRemarkCooldown{1800};
// Listens that could not be stored wait for the next batch, the newest this many.
inline constexpr std::size_t kUnstoredListensKept = 1000;

// "утро", "день", "вечер" or "ночь" for a local hour 0..23.
std::string_view day_part(int local_hour);
// The listener's local hour at a unix second for an offset in minutes.
int local_hour(std::int64_t unix_secs, std::int32_t offset_minutes);

// The newest plays (at most six, none older than 480 s) and the streak
// cooldown, kept for the life of the process.
class RecentPlays {
 public:
  // Adds the batch's plays, all arrived at `now`, and gives the streak they
  // complete, if any: at most one per batch, none within 1800 s of the last.
  std::optional<Streak> observe(const std::vector<audio_engine::ListenEvent>& events,
                                std::chrono::steady_clock::time_point now);

 private:
  struct RecentPlay {
    std::string title;
    std::string artist;
    audio_engine::ListenReason reason;
    std::chrono::steady_clock::time_point at;
  };
  std::deque<RecentPlay> plays_;
  std::optional<std::chrono::steady_clock::time_point> last_remark_;
};

class ListenSink {
 public:
  explicit ListenSink(ListenSinkVoice voice, const Library& library = {},
                      std::chrono::milliseconds busy_timeout = kLibraryBusyTimeout);

  // One batch of ended plays, in the order they ended; engine thread only.
  void record_listens(std::vector<audio_engine::ListenEvent> events);

  // Records that could not be stored yet, oldest first.
  const std::vector<Record>& unstored() const { return unstored_; }

 private:
  void remark(Streak streak);
  void store(const std::vector<audio_engine::ListenEvent>& events);

  ListenSinkVoice voice_;
  Library library_;
  std::chrono::milliseconds busy_timeout_;
  RecentPlays recent_;
  std::vector<Record> unstored_;
  std::optional<ListenLogTail> tail_;
};

}  // namespace desktop
