#pragma once
// Library runs: the offline copies played as an endless stream that refills
// itself from new taste picks. And the two operations every builder of engine
// tracks shares: a fresh track with a default vibe from its genre, and the
// stored vibe of a key.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_engine/handle.hpp"
#include "audio_engine/player.hpp"
#include "audio_engine/track.hpp"
#include "base/lock.hpp"
#include "base/random.hpp"
#include "base/result.hpp"
#include "desktop/library/library_records.hpp"
#include "desktop/taste/library_keys.hpp"
#include "desktop/taste/vibe_store.hpp"
#include "platform/shell/app.hpp"

namespace desktop {

// A new engine track (fresh UUID v4 id, no source key, no recording id). Its
// default vibe: energy 0.82 when the lower-cased genre contains "techno",
// "house", "dance", "rock", "hip-hop", "rap" or "metal"; else 0.28 when it
// contains "ambient", "classical", "acoustic" or "lo-fi"; else 0.55. Darkness
// 0.45, vocal probability 0.55. Title, artist and genre are kept as given.
audio_engine::Track new_engine_track(std::string title, std::string artist, std::string genre,
                                     std::optional<std::string> artwork_url,
                                     base::Random& random = base::system_random());

// The vibe the store holds for the key, or none (also without a store).
std::optional<audio_engine::VibeProfile> vibe_for_key(const platform::shell::AppHandle& app, std::string_view key,
                                                      VibeStoreSlot& slot = vibe_store_slot());

// ---- library runs ----

// The keys earlier runs started with, oldest first; never persisted.
inline constexpr std::size_t kRecentPicksKept = 200;
// How many of a run's first keys count as recently started.
inline constexpr std::size_t kRecentRunHead = 40;
using RecentPicks = base::Mutex<std::deque<std::string>>;
RecentPicks& recent_library_picks();

// A run's opening order: the picked keys no earlier run started recently,
// then the others, each part in pick order. The first 40 of that order move
// to the back of `recent` (the newest 200 are kept).
std::vector<std::string> order_library_picks(const std::vector<std::string>& picked, RecentPicks& recent);

// The refill loop looks at the queue this often while it holds enough.
inline constexpr std::chrono::milliseconds kLibraryRunPoll{5000};
inline constexpr std::size_t kLibraryRunQueueFull = 8;
inline constexpr std::size_t kLibraryRunRefill = 20;

// Ordered keys to play out of the candidates (the taste pick).
using LibraryPick = std::function<std::vector<std::string>(const platform::shell::AppHandle&, std::vector<SavedTrack>)>;

// What a run works with. `pick` is the taste pick in the program.
struct LibraryRunParts {
  LibraryPick pick;
  RecentPicks* recent = &recent_library_picks();
  LibraryKeyStores stores = {};
  std::chrono::milliseconds poll = kLibraryRunPoll;
  std::function<void(std::chrono::milliseconds)> sleep = nullptr;  // null: the thread sleeps
};

struct LibraryRun {
  platform::shell::AppHandle app;
  std::vector<std::string> keys;        // the opening order
  std::vector<SavedTrack> candidates;
  std::shared_ptr<const audio_engine::EngineHandle> engine;
  std::uint64_t run = 0;
  LibraryRunParts parts;
};

// Picks the opening list of the candidates, plays it through
// play_library_keys and leaves a thread of its own refilling the endless
// context. None when there is nothing to play (no candidates, or an empty
// pick); else the play's reply or its error text (then no thread starts).
// The run's number is taken before the play, so that no older run's guarded
// addition can land in the new queue.
std::optional<base::Result<audio_engine::VoiceContext>> start_library_run(
    const platform::shell::AppHandle& app, std::shared_ptr<const audio_engine::EngineHandle> engine,
    std::vector<SavedTrack> candidates, LibraryRunParts parts);

// The run's thread: while the run is current and the context endless, it
// tops the queue up with up to 20 new picks whenever fewer than 8 tracks
// wait, each added under the run's guard and remembered with its key; it
// looks again every 5 s while the queue holds enough. A pass that could queue
// nothing drops the picks that have no stored audio from the run's copies
// and picks again at once; when no copy is left the context ends with its
// queue. Any other pass that queued nothing waits 5 s.
void refill_library_run(LibraryRun run);

}  // namespace desktop
