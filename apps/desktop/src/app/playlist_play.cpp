/*
 * Plays stored playlists, either as a whole or as a random pick. start_playlist_run copies the
 * playlist's tracks under the lock, shuffles the copy if asked, and gives start_list_run a
 * callback that resolves one position at a time. That callback uses playlist_track_to_entry, which
 * turns a stored track into a key, an audio file and an engine track, downloading when no cached
 * file is found. A track that cannot be opened gives an empty result, which the callback turns
 * into an error for that position.
 */
#include "desktop/app/playlist_play.hpp"

#include <vector>

#include "base/log.hpp"
#include "desktop/app/commands.hpp"
#include "desktop/core/play_runs.hpp"
#include "desktop/library/track_provenance.hpp"
#include "desktop/online/track_download.hpp"
#include "desktop/library/audio_cache.hpp"
#include "desktop/online/online_tracks.hpp"
#include "desktop/catalogue/youtube_search.hpp"
#include "desktop/taste/library_runs.hpp"

namespace desktop {

namespace ae = audio_engine;

namespace {

constexpr std::string_view kVideoKeyPrefix = "yt-";

// Only keys with the prefix name a video: "yt-abc" gives "abc", while "abc" gives nothing.
std::optional<std::string> video_id_of_key(std::string_view key) {
  if (!key.starts_with(kVideoKeyPrefix)) return std::nullopt;
  return std::string(key.substr(kVideoKeyPrefix.size()));
}

// The entry takes the copy's key, picture and length.
void adopt_copy(PlaylistTrack& entry, const SavedTrack& copy) {
  entry.key = copy.key;
  entry.thumbnail = copy.thumbnail;
  entry.duration_secs = copy.duration_secs;
  entry.yt = video_id_of_key(copy.key);
}

}  // namespace

// The identity must come from make_track_key, since it is compared with keys built the same way
// from each copy's title and artist. The first match wins, and a list that cannot be read looks
// the same as no match.
std::optional<SavedTrack> find_offline_copy_by_identity(const AppDirs& app, std::string_view identity) {
  auto copies = list_offline_tracks(app);
  if (!copies) return std::nullopt;
  for (auto& copy : *copies) {
    if (make_track_key(copy.title, copy.artist) == identity) return std::move(copy);
  }
  return std::nullopt;
}

// Tries the cheapest source first: the cached file of the stored key, then a download by video id.
// A track with neither key nor id is first matched to an offline copy by title and artist. The
// entry is taken by value, so what it adopts from a copy does not reach the stored playlist.
std::optional<PlaylistEntry> playlist_track_to_entry(const platform::shell::AppHandle& app, const TrackSearch& search,
                                                     PlaylistTrack entry) {
  const AppDirs dirs = app_dirs(app);
  if (!entry.key && !entry.yt) {
    const std::string identity = make_track_key(entry.title, entry.artist);
    auto copy = find_offline_copy_by_identity(dirs, identity);
    if (!copy) {
      // The result is used only as a yes or no. The offline list is then searched again, because
      // the key, picture and length must come from the copy found there.
      if (!resolve_track_audio(dirs, search, entry.artist, entry.title, std::nullopt, 0, false)) return std::nullopt;
      copy = find_offline_copy_by_identity(dirs, identity);
      if (!copy) return std::nullopt;
    }
    adopt_copy(entry, *copy);
  }

  std::string key;
  std::optional<std::filesystem::path> path;
  if (entry.key) {
    // The key is set only together with a path, so a key whose file is gone falls through to the
    // download below.
    if ((path = find_cached_audio(dirs, *entry.key))) key = *entry.key;
  }
  if (!path) {
    // The entry's own video id goes before one read from its key. A key without the video prefix
    // and with no cached file ends here, as there is nothing to download by.
    std::optional<std::string> video = entry.yt ? entry.yt : entry.key ? video_id_of_key(*entry.key) : std::nullopt;
    if (!video) return std::nullopt;
    const TrackRef ref{.kind = "youtube",
                       .id = *video,
                       .title = entry.title,
                       .artist = entry.artist,
                       .thumbnail = entry.thumbnail,
                       .duration_secs = entry.duration_secs,
                       .url = std::nullopt,
                       .online = std::nullopt,
                       .source_credit = std::nullopt};
    // The id comes from a stored playlist: it names a cache file and goes to
    // the download tools only when it is a plain key.
    auto downloaded = is_valid_cache_key(track_ref_key(ref))
                          ? download_track_ref(ref, dirs, search)
                          : base::Result<DownloadedTrack>(base::fail(std::string(kInvalidTrackKey)));
    if (!downloaded) {
      base::log("[playlist] ", "{} - {}: {}", entry.artist, entry.title, downloaded.error());
      return std::nullopt;
    }
    // The key now follows the downloaded file, which keeps the vibe lookup and the remembered key
    // below in step with the audio that will play.
    key = std::move(downloaded->key);
    path = std::move(downloaded->path);
  }

  ae::Track track = new_engine_track(entry.title, entry.artist, std::string(kOnlineTrackGenre), entry.thumbnail);
  if (auto vibe = vibe_for_key(app, key)) track.vibe = *vibe;
  remember_track_key(track.id, key);
  return PlaylistEntry{std::move(key), std::move(*path), std::move(track)};
}

// Both an unknown id and an empty playlist fail before begin_play_run, so neither starts a new
// run.
base::Result<ae::VoiceContext> start_playlist_run(const platform::shell::AppHandle& app,
                                                  std::shared_ptr<ae::EngineHandle> engine, const TrackSearch& search,
                                                  std::string_view id, bool shuffle, bool one_track_only,
                                                  PlaylistSlot& playlists, base::Random& random) {
  // Shared because the resolve callback keeps its own hold on the list. The block below ends the
  // lock before any track is resolved, so slow downloads do not keep the playlists locked.
  auto tracks = std::make_shared<std::vector<PlaylistTrack>>();
  {
    auto store = lock_playlists(playlists);
    if (!store) return base::fail(std::move(store.error()));
    const auto& all = (*store)->playlists;
    auto found = std::find_if(all.begin(), all.end(), [&](const Playlist& p) { return p.id == id; });
    if (found == all.end()) return base::fail(std::string(kPlaylistNotFound));
    *tracks = found->tracks;
  }
  if (tracks->empty()) return base::fail(std::string(kPlaylistEmpty));
  // Shuffles the copy only, so the stored order stays. The callback's positions index this
  // shuffled list.
  if (shuffle && tracks->size() >= 2) random.shuffle(std::span<PlaylistTrack>(*tracks));

  const std::uint64_t run = begin_play_run();
  ListRun list{
      .engine = engine,
      .run = run,
      .tracks = tracks->size(),
      .resolve = [app, search, tracks](std::size_t position) -> base::Result<ResolvedTrack> {
        auto entry = playlist_track_to_entry(app, search, (*tracks)[position]);
        if (!entry) return base::fail(std::string(kNoPlaylistTrackOpened));
        // The inner closure moves the entry's track and path out, so it can give a complete
        // library entry only once.
        return ResolvedTrack([entry = std::move(*entry)]() mutable {
          return ae::LibraryEntry{std::move(entry.track),
                                  ae::PlaybackSource{ae::PlaybackSource::BufferedFile{std::move(entry.path)}}};
        });
      },
      .first_track_only = one_track_only,
  };
  auto played = start_list_run(std::move(list));
  if (!played) return base::fail(std::move(played.error()));
  // There are two layers to unwrap: the outer one carries an error, the inner one is empty when
  // the run started without a track to play.
  if (!*played) return base::fail(std::string(kNoPlaylistTrackOpened));
  return std::move(**played);
}

platform::Task<base::Result<ae::VoiceContext>> playlist_play(const platform::shell::AppHandle& app, AppState& state,
                                                             std::string id, bool shuffle) {
  return run_player_task(
      [app, engine = state.engine, search = catalogue_track_search(state.audius), id = std::move(id), shuffle] {
        return start_playlist_run(app, engine, search, id, shuffle, false);
      },
      kPlaylistTaskFailed);
}

// Shuffling and first_track_only together make the random pick: the order is drawn first, then the
// run is limited to one track.
platform::Task<base::Result<ae::VoiceContext>> playlist_random(const platform::shell::AppHandle& app, AppState& state,
                                                               std::string id) {
  return run_player_task(
      [app, engine = state.engine, search = catalogue_track_search(state.audius), id = std::move(id)] {
        return start_playlist_run(app, engine, search, id, true, true);
      },
      kPlaylistRandomTaskFailed);
}

}  // namespace desktop
