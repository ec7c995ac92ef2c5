/*
 * Turns batches of listen events into stored records and, when recent plays form a streak, into a
 * remark. record_listens first lets the recent plays look for a streak and passes one on to
 * remark, which speaks on its own thread; the batch then goes to store whether or not a streak was
 * found. Records that fail to store wait in unstored_ and go ahead of the next batch, while tail_
 * carries the end of the log from one successful store to the next.
 */
#include "desktop/library/listen_sink.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "base/uuid.hpp"
#include "desktop/library/listener_time.hpp"
#include "desktop/library/track_provenance.hpp"

namespace desktop {

using audio_engine::ListenEvent;
using audio_engine::ListenReason;

// Both bounds of each range are inclusive; hours 23 and 0 to 4 fall through to the last return.
// The word is placed in the Russian context sentence built by remark.
std::string_view day_part(int local_hour) {
  if (local_hour >= 5 && local_hour <= 10) return "утро";
  if (local_hour >= 11 && local_hour <= 16) return "день";
  if (local_hour >= 17 && local_hour <= 22) return "вечер";
  return "ночь";
}

int local_hour(std::int64_t unix_secs, std::int32_t offset_minutes) {
  const std::int64_t local = std::max<std::int64_t>(unix_secs, 0) + std::int64_t{offset_minutes} * 60;
  // Integer division rounds toward zero, so negative times are shifted to round down instead. At
  // unix_secs 0 with offset -1, local is -60, (-60 - 3599) / 3600 gives -1, and the return turns
  // that into hour 23.
  std::int64_t hour = (local >= 0 ? local / 3600 : (local - 3599) / 3600) % 24;
  return static_cast<int>(hour < 0 ? hour + 24 : hour);
}

ListenSink::ListenSink(ListenSinkVoice voice, const Library& library, std::chrono::milliseconds busy_timeout)
    : voice_(std::move(voice)), library_(library), busy_timeout_(busy_timeout) {}

void ListenSink::record_listens(std::vector<ListenEvent> events) {
  if (events.empty()) return;
  if (auto streak = recent_.observe(events, library_.clock.monotonic())) remark(std::move(*streak));
  store(events);
}

// The whole batch shares one now, so the window measures when plays were reported, not when they
// started.
std::optional<Streak> RecentPlays::observe(const std::vector<ListenEvent>& events,
                                           std::chrono::steady_clock::time_point now) {
  std::optional<Streak> found;
  for (const ListenEvent& event : events) {
    plays_.push_back(RecentPlay{event.title, event.artist, event.reason, now});
    while (plays_.size() > kRecentPlaysKept) plays_.pop_front();
    while (!plays_.empty() && now - plays_.front().at > kStreakWindow) plays_.pop_front();
    // Checked after the play is added, so plays during the cooldown still count toward a streak
    // completed once it ends.
    if (last_remark_ && std::chrono::duration_cast<std::chrono::seconds>(now - *last_remark_) < kRemarkCooldown) {
      continue;
    }
    if (plays_.size() < 3) continue;
    const RecentPlay& a = plays_[plays_.size() - 1];
    const RecentPlay& b = plays_[plays_.size() - 2];
    const RecentPlay& c = plays_[plays_.size() - 3];
    auto all = [&](ListenReason reason) { return a.reason == reason && b.reason == reason && c.reason == reason; };
    // Three skips in a row count whatever the tracks were; three finished plays must also share a
    // title, compared without case and without regard to artist.
    if (all(ListenReason::Skip)) {
      last_remark_ = now;
      found = SkipStreak{{{a.artist, a.title}, {b.artist, b.title}, {c.artist, c.title}}};
    } else if (all(ListenReason::Finished)) {
      const std::string title = base::text::to_lowercase(a.title);
      if (base::text::to_lowercase(b.title) == title && base::text::to_lowercase(c.title) == title) {
        last_remark_ = now;
        found = ReplayStreak{{a.artist, a.title}};
      }
    }
  }
  return found;
}

// Any callback in voice_ may be empty: a missing availability or enabled check counts as a no,
// while missing notes just leave their sentence out.
void ListenSink::remark(Streak streak) {
  // The cooldown runs from the streak, spoken or not.
  if (!voice_.available || !voice_.available()) return;
  if (!voice_.remarks_enabled || !voice_.remarks_enabled()) return;
  if (!voice_.speak_streak_remark) return;
  const std::string code = voice_.ui_language ? voice_.ui_language() : std::string();
  const RemarkLanguage language = code.empty() || code == "ru" ? RemarkLanguage::Russian : RemarkLanguage::English;
  const int hour = local_hour(library_.clock.now_unix_secs(), listener_utc_offset());
  std::string context = fmt::format("Сейчас {}.", day_part(hour));
  if (std::string notes = voice_.listening_notes ? voice_.listening_notes() : std::string(); !notes.empty()) {
    context += fmt::format(" Что она замечала в его прослушивании: {}.", notes);
  }
  if (std::string notes = voice_.memory_notes ? voice_.memory_notes() : std::string(); !notes.empty()) {
    context += fmt::format(" Что он о себе рассказывал: {}.", notes);
  }
  // The lambda owns its copy of the callback and the remark and does not capture this, so the
  // detached thread does not depend on the sink staying alive.
  auto thread = base::spawn_thread(
      "streak-remark", base::kDefaultStack,
      [speak = voice_.speak_streak_remark,
       remark = StreakRemark{std::move(streak), std::move(context), language}]() mutable {
        speak(std::move(remark));
      });
  if (thread) thread->detach();
  else base::log("[listens] ", "could not start the remark: {}", thread.error());
}

void ListenSink::store(const std::vector<ListenEvent>& events) {
  auto* log = store_of(library_.listens);
  if (!log) return;
  const std::int32_t offset = listener_utc_offset();
  // Track keys, then pick labels, then the log: held until the batch is
  // stored, so a key or label recorded meanwhile waits for it.
  TrackProvenance provenance;
  std::vector<Record> batch;
  batch.reserve(events.size());
  for (const ListenEvent& event : events) {
    Record record;
    // The id is fixed here, before the first attempt, so a retry carries the same one and the
    // log's insert ignores a row it already has.
    record.id = base::Uuid::new_v4(library_.random).to_string();
    // A negative start becomes 0 before the cast, which would otherwise wrap it to a huge unsigned
    // value.
    record.ts = event.started_at < 0 ? 0 : static_cast<std::uint64_t>(event.started_at);
    record.tz_min = offset;
    record.key = provenance.key_of(event.track_id);
    record.title = event.title;
    record.artist = event.artist;
    record.listened_ms = event.listened_ms;
    if (event.duration_ms && *event.duration_ms > 0) record.duration_ms = event.duration_ms;
    record.reason = std::string(audio_engine::listen_reason_text(event.reason));
    if (record.key) record.source = provenance.source_of(*record.key);
    batch.push_back(std::move(record));
  }
  auto guard = log->lock();
  if (!guard) return;  // a reader failed inside the log's lock: nothing is stored any more
  // Takes the backlog and leaves it empty; only a failed store below fills it again.
  std::vector<Record> records = std::exchange(unstored_, {});
  for (Record& record : batch) {
    record.device = (*guard)->device_id;
    records.push_back(std::move(record));
  }
  // store_listen_records empties tail_ on entry and refills it only after a commit, so after a
  // failure the next store looks up the last ordinal afresh.
  auto stored = store_listen_records(**guard, records, busy_timeout_, &tail_);
  if (stored) return;
  base::log("[listens] ", "commit failed: {}", stored.error());
  // Kept for the next batch, which stores them first; their ids make a
  // second store of a row that did land harmless.
  if (records.size() > kUnstoredListensKept) {
    // The oldest records sit at the front and go first: with a limit of 100 and 103 records, the
    // first 3 are erased.
    const std::size_t dropped = records.size() - kUnstoredListensKept;
    base::log("[listens] ", "{} older listens could not be stored and are dropped", dropped);
    records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(dropped));
  }
  unstored_ = std::move(records);
}

}  // namespace desktop
