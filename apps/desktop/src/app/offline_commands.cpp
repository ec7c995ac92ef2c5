/*
 * Saves single tracks for offline use and reports on the folder that holds them. save_offline_copy
 * works down a chain that ends at the first success: the track or its exact video match, then the
 * alternates that pass as the same song, then a general search. A success returns the offline list
 * as it stands afterwards. The commands at the end run this work as player tasks that own their
 * arguments.
 */
#include "desktop/app/offline_commands.hpp"

#include <fmt/format.h>

#include "desktop/app/commands.hpp"
#include "desktop/online/track_download.hpp"
#include "desktop/core/ytdlp_runner.hpp"
#include "desktop/library/audio_cache.hpp"
#include "desktop/core/playback_request.hpp"
#include "desktop/catalogue/youtube_search.hpp"

namespace desktop {

namespace fs = std::filesystem;

namespace {

// A length of zero or less counts as unknown and never matches, not even another unknown one. The
// order of the two does not matter: 200 and 203 differ by 3 either way, and a difference equal to
// the slack still passes.
bool is_close_in_length(std::int64_t a, std::int64_t b) {
  return a > 0 && b > 0 && (a > b ? a - b : b - a) <= kAlternateDurationSlack;
}

// The entry kept for the track that downloaded: the named track's title and
// artist, the chosen one's key, length and credit.
SavedTrack saved_entry(const TrackRef& primary, const TrackRef& chosen, std::string key) {
  // The chosen track's thumbnail is preferred, with the named track's as the fallback.
  return SavedTrack{
      .key = std::move(key),
      .title = primary.title,
      .artist = primary.artist,
      .thumbnail = chosen.thumbnail ? chosen.thumbnail : primary.thumbnail,
      .duration_secs = chosen.duration_secs,
      .source_credit = chosen.source_credit,
  };
}

// An entry that cannot be saved fails the request, so the caller never gets a list that silently
// lacks the new track.
base::Result<std::vector<SavedTrack>> store_and_list(const AppDirs& app, const TrackRef& primary,
                                                     const TrackRef& chosen, std::string key,
                                                     BlacklistSlot& blacklist) {
  if (auto saved = save_offline_track(app, saved_entry(primary, chosen, std::move(key))); !saved) {
    return base::fail(std::move(saved.error()));
  }
  return list_offline_tracks(app, blacklist);
}

}  // namespace

base::Result<std::vector<SavedTrack>> save_offline_copy(const AppDirs& app, const TrackSearch& search,
                                                        const TrackRef& item, const std::vector<TrackRef>& alternates,
                                                        BlacklistSlot& blacklist) {
  // The key names files and reaches the download tools, and a reference
  // that could never be fetched must not end as some search hit's copy:
  // refused as queue_online refuses it, before anything.
  if (auto checked = check_track_ref(item, app); !checked) return base::fail(std::move(checked.error()));
  auto match = find_exact_video_match(item, search);
  if (!match) return base::fail(std::move(match.error()));
  // From here on an exact match stands in for the requested item, in the saved title and artist as
  // well as in the comparisons with the alternates.
  const TrackRef primary = *match ? std::move(**match) : item;

  auto first = download_track_ref(primary, app, search);
  if (first) return store_and_list(app, primary, primary, std::move(first->key), blacklist);
  // Kept for the final message, which should tell why the first choice failed and not why some
  // later alternate did.
  std::string first_failure = std::move(first.error());
  // A write failure ends the whole chain, as each later step would also have to write to the disk.
  if (is_disk_write_error(first_failure)) return base::fail(std::move(first_failure));

  const std::string identity = make_track_key(primary.title, primary.artist);
  // Were the budget 3 and the list five long, the last two would never be looked at, even if the
  // first three were skipped without a download.
  std::size_t budget = kOfflineAlternatesBudget;
  for (const TrackRef& alternate : alternates) {
    if (budget == 0) break;
    // Asked again before each alternate, since a download can take long enough for the request to
    // be cancelled. The cancellation then replaces the first failure as the reason.
    if (auto live = check_playback_cancelled(); !live) {
      first_failure = std::move(live.error());
      break;
    }
    // Every alternate looked at uses the budget, tried or not.
    --budget;
    if (alternate.id == primary.id) continue;
    if (!is_close_in_length(alternate.duration_secs, primary.duration_secs)) continue;
    // Title and artist must give the same key as the primary's, so a different song of similar
    // length is not saved under the primary's name.
    if (make_track_key(alternate.title, alternate.artist) != identity) continue;
    if (!check_track_ref(alternate, app)) continue;
    if (is_blacklisted(track_ref_key(alternate), alternate.title, alternate.artist, blacklist)) continue;
    auto downloaded = download_track_ref(alternate, app, search);
    if (downloaded) return store_and_list(app, primary, alternate, std::move(downloaded->key), blacklist);
    // Other failures of an alternate are dropped, and the loop moves on to the next one.
    if (is_disk_write_error(downloaded.error())) return base::fail(std::move(downloaded.error()));
  }

  // The last resort searches by artist and title. The primary's key is passed along because its
  // own download has already failed.
  auto resolved = resolve_track_audio(app, search, primary.artist, primary.title, track_ref_key(primary),
                                      primary.duration_secs, false);
  if (!resolved) {
    // The resolver met the same missing tool: one sentence, not two.
    if (is_ytdlp_missing(first_failure)) return base::fail(std::move(first_failure));
    return base::fail(fmt::format("{}. {}", first_failure, resolved.error()));
  }
  return list_offline_tracks(app, blacklist);
}

base::Result<OfflineInfo> describe_offline_folder(const AppDirs& app) {
  auto dirs = resolve_audio_dirs(app);
  if (!dirs) return base::fail(std::move(dirs.error()));
  OfflineInfo info{.dir = dirs->offline.string()};
  std::error_code ec;
  fs::directory_iterator it(dirs->offline, ec);
  // The error code keeps the walk from throwing. A folder that cannot be opened counts as zero
  // files, and an error midway leaves the count reached so far.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!audio_file_extension(it->path())) continue;
    std::error_code kind_error;
    // A link counts as what it points to.
    if (fs::is_regular_file(it->path(), kind_error)) ++info.audio_files;
  }
  auto entries = load_offline_entries(app);
  if (!entries) return base::fail(std::move(entries.error()));
  // This is the number of loaded entries, not of files met in the walk above, so it can differ
  // from audio_files.
  info.json_files = entries->size();
  return info;
}

// The search and the folders are taken from the state before the task starts, so the task itself
// holds no reference to the state. Missing alternates become an empty list.
platform::Task<base::Result<std::vector<SavedTrack>>> offline_save(const platform::shell::AppHandle& app,
                                                                    AppState& state, TrackRef item,
                                                                    std::optional<std::vector<TrackRef>> alternates) {
  return run_player_task(
      [dirs = app_dirs(app), search = catalogue_track_search(state.audius), item = std::move(item),
       alternates = std::move(alternates).value_or(std::vector<TrackRef>{})] {
        return save_offline_copy(dirs, search, item, alternates);
      },
      kOfflineSaveTaskFailed);
}

platform::Task<base::Result<std::vector<SavedTrack>>> offline_remove(const platform::shell::AppHandle& app,
                                                                      std::string key) {
  return run_player_task([dirs = app_dirs(app), key = std::move(key)]() -> base::Result<std::vector<SavedTrack>> {
    if (auto removed = remove_offline_entry(dirs, key); !removed) return base::fail(std::move(removed.error()));
    return list_offline_tracks(dirs);
  });
}

platform::Task<base::Result<std::vector<SavedTrack>>> offline_list(const platform::shell::AppHandle& app) {
  return run_player_task([dirs = app_dirs(app)] { return list_offline_tracks(dirs); });
}

platform::Task<base::Result<OfflineInfo>> offline_info(const platform::shell::AppHandle& app) {
  return run_player_task([dirs = app_dirs(app)] { return describe_offline_folder(dirs); });
}

}  // namespace desktop
