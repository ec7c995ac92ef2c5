/*
 * Queues, plays and prefetches online tracks. The task functions capture the engine, the catalogue
 * client or the track search and hand the slow part to run_player_task. Queueing downloads the
 * audio first and gives the engine a buffered file, while playing a list of references gives it
 * deferred entries without downloading anything. Search results and single YouTube videos both go
 * through play_track_refs, so they share its checks. Prefetches share one process-wide flag, so at
 * most one runs at a time.
 */
#include "desktop/app/online_commands.hpp"

#include <atomic>

#include <fmt/format.h>

#include "base/json.hpp"
#include "desktop/app/commands.hpp"
#include "desktop/core/play_runs.hpp"
#include "desktop/library/track_provenance.hpp"
#include "desktop/online/track_download.hpp"
#include "desktop/library/library_offline.hpp"
#include "desktop/library/audio_cache.hpp"
#include "desktop/library/library_store.hpp"
#include "desktop/online/online_tracks.hpp"
#include "desktop/taste/library_runs.hpp"

namespace desktop {

namespace ae = audio_engine;

namespace {

// The right to run a prefetch. A flag, not a lock: nothing a prefetch does
// can leave it taken.
std::atomic<bool> prefetch_running{false};

// Holds the prefetch flag for one scope. Only an object whose held_ is true clears the flag on
// destruction, so every way out of the holder's scope, an early return or an exception included,
// gives the flag back.
class PrefetchClaim {
 public:
  static std::optional<PrefetchClaim> try_take() {
    // The exchange reads and sets the flag in one step. If two threads arrive together, one sees
    // false and wins, the other sees true; a separate load and store could let both through.
    if (prefetch_running.exchange(true)) return std::nullopt;
    return PrefetchClaim();
  }
  // try_take moves a temporary into the returned optional. If the temporary kept held_, its
  // destructor would clear the flag while the new claim was still in use.
  PrefetchClaim(PrefetchClaim&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  PrefetchClaim& operator=(PrefetchClaim&&) = delete;
  ~PrefetchClaim() {
    if (held_) prefetch_running.store(false);
  }

 private:
  // A new object counts as holding the flag from the start, so construction stays private and
  // happens only after try_take has won the exchange.
  PrefetchClaim() = default;
  bool held_ = true;
};

}  // namespace

// Blocks until the audio is downloaded. A reference that fails its check or its download returns
// before the track is registered, so neither the registration nor the engine's queue sees it.
base::Result<ae::QueueState> queue_online_track(const platform::shell::AppHandle& app, const ae::EngineHandle& engine,
                                                const TrackSearch& search, const TrackRef& item, bool next) {
  const AppDirs dirs = app_dirs(app);
  if (auto checked = check_track_ref(item, dirs); !checked) return base::fail(std::move(checked.error()));
  auto downloaded = download_track_ref(item, dirs, search);
  if (!downloaded) return base::fail(std::move(downloaded.error()));
  // The track is the item as sent, also when its audio came from a match.
  ae::Track track = register_online_track(item, app, downloaded->path);
  return ae::request_queue_op(
      engine, ae::QueueOp{ae::QueueOp::Add{std::move(track),
                                           ae::PlaybackSource{ae::PlaybackSource::BufferedFile{downloaded->path}}, next}});
}

platform::Task<base::Result<ae::QueueState>> queue_online(const platform::shell::AppHandle& app, AppState& state,
                                                          TrackRef item, bool next) {
  return run_player_task(
      [app, engine = state.engine, search = catalogue_track_search(state.audius), item = std::move(item), next] {
        return queue_online_track(app, *engine, search, item, next);
      },
      kQueueTaskFailed);
}

base::Result<ae::VoiceContext> play_online_track(const CatalogueClient& client, const ae::EngineHandle& engine,
                                                OnlineTrack track, const StreamingOptions& options) {
  // The title is copied before the track is moved away, because the error text below still needs
  // it.
  const std::string title = track.title;
  auto played = play_online_tracks(client, engine, {std::move(track)}, options);
  if (!played) return base::fail(fmt::format("could not play “{}”: {}", title, played.error()));
  return played;
}

platform::Task<base::Result<ae::VoiceContext>> play_online(AppState& state, OnlineTrack track) {
  // The lambda is mutable so that the captured track can be moved out, which leaves the body fit
  // to run once.
  return run_player_task([client = state.audius, engine = state.engine, track = std::move(track)]() mutable {
    return play_online_track(client, *engine, std::move(track));
  }, kAudioSwitchingTaskFailed);
}

// The reference is checked before the flag is tried, so a bad reference is reported even while
// another prefetch is running.
base::Result<void> prefetch_track(const AppDirs& app, const TrackSearch& search, const TrackRef& item) {
  if (auto checked = check_track_ref(item, app); !checked) return checked;
  auto claim = PrefetchClaim::try_take();
  // A busy flag counts as success: the request is dropped, not kept for later, and its track is
  // not downloaded here.
  if (!claim) return base::ok();
  // The claim lives until the function returns, so the flag covers the whole download and is
  // cleared after success and failure alike.
  auto downloaded = download_track_ref(item, app, search);
  if (!downloaded) return base::fail(std::move(downloaded.error()));
  return base::ok();
}

platform::Task<base::Result<void>> prefetch_online(const platform::shell::AppHandle& app, AppState& state,
                                                   TrackRef item) {
  return run_player_task([dirs = app_dirs(app), search = catalogue_track_search(state.audius), item = std::move(item)] {
    return prefetch_track(dirs, search, item);
  });
}

// Makes one deferred entry per reference, holding the reference as JSON and the cached audio's
// path if there is one. A missing data directory or a failed recording id ends the call before the
// engine is asked to play, so a partly built list is never sent.
base::Result<ae::VoiceContext> play_track_refs_from(const platform::shell::AppHandle& app,
                                                    const ae::EngineHandle& engine, const std::vector<TrackRef>& refs,
                                                    std::size_t start, std::uint64_t generation) {
  const AppDirs dirs = app_dirs(app);
  ae::EntryList entries;
  entries.reserve(refs.size());
  for (const TrackRef& ref : refs) {
    ae::Track track = new_engine_track(ref.title, ref.artist, std::string(kOnlineTrackGenre), ref.thumbnail);
    // This one key serves as the track's source key, names it for the recording ids, is remembered
    // under the track's id and finds the cached audio.
    const std::string key = track_ref_key(ref);
    track.source_key = key;
    auto data = app.data_dir();
    if (!data) return base::fail(std::move(data.error()));
    auto recording = assign_recording_ids(*data, key, ref.title, ref.artist);
    if (!recording) return base::fail(std::move(recording.error()));
    track.recording_id = *recording;
    // Must come before the track is moved into the entry below, while its id can still be read.
    remember_track_key(track.id, key);
    ae::PlaybackSource::Deferred deferred{base::json::to_string(ref), find_cached_audio(dirs, key)};
    entries.push_back(ae::LibraryEntry{std::move(track), ae::PlaybackSource{std::move(deferred)}});
  }
  // Entries keep the order and number of the references, so start means the same position in both
  // lists.
  return ae::request_play_from(engine, std::move(entries), start, generation);
}

platform::Task<base::Result<ae::VoiceContext>> play_track_refs(const platform::shell::AppHandle& app,
                                                               AppState& state, std::vector<TrackRef> refs,
                                                               std::size_t start) {
  // An empty list has size 0, so even start 0 is refused here. With three references, 0 to 2 pass
  // and 3 is refused.
  if (start >= refs.size()) {
    base::Result<ae::VoiceContext> refused = base::fail(std::string(kEmptyListOrBadPosition));
    return platform::Task<base::Result<ae::VoiceContext>>::finished(std::move(refused));
  }
  // Refused before anything changes, as queue_online does: such a reference
  // could never play, and the listener would only learn it from a later state.
  const AppDirs dirs = app_dirs(app);
  for (const TrackRef& ref : refs) {
    if (auto checked = check_track_ref(ref, dirs); !checked) {
      base::Result<ae::VoiceContext> refused = base::fail(std::move(checked.error()));
      return platform::Task<base::Result<ae::VoiceContext>>::finished(std::move(refused));
    }
  }
  // Reached only when every reference has passed, so a refused request leaves the current play run
  // alone. The generation is taken here and not inside the task, so it marks when the request was
  // made, however late the task gets to run.
  end_play_runs();
  const std::uint64_t generation = announce_new_request(*state.engine);
  return run_player_task([app, engine = state.engine, refs = std::move(refs), start, generation] {
    return play_track_refs_from(app, *engine, refs, start, generation);
  });
}

// Where size_t has 32 bits, a bare cast would turn 4294967296 into 0 and play the first track.
// Capped at SIZE_MAX, the position fails the range check in play_track_refs instead.
platform::Task<base::Result<ae::VoiceContext>> play_search_results(const platform::shell::AppHandle& app,
                                                                   AppState& state, std::vector<TrackRef> tracks,
                                                                   std::uint64_t start_index) {
  // A position past what a list can hold is past its end too.
  const auto start = static_cast<std::size_t>(std::min<std::uint64_t>(start_index, SIZE_MAX));
  return play_track_refs(app, state, std::move(tracks), start);
}

// Plays a list of one, so the video gets the same check and deferred entry as a search result. The
// caller gives no length, hence the duration of 0.
platform::Task<base::Result<ae::VoiceContext>> play_youtube(const platform::shell::AppHandle& app, AppState& state,
                                                            std::string id, std::string title, std::string artist,
                                                            std::optional<std::string> thumbnail) {
  TrackRef ref{.kind = "youtube",
               .id = std::move(id),
               .title = std::move(title),
               .artist = std::move(artist),
               .thumbnail = std::move(thumbnail),
               .duration_secs = 0,
               .url = std::nullopt,
               .online = std::nullopt,
               .source_credit = std::nullopt};
  return play_track_refs(app, state, {std::move(ref)}, 0);
}

}  // namespace desktop
