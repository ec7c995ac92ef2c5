/*
 * Turns a Spotify account export in JSON into lists of songs, shows which songs already have
 * offline copies, and builds or rebuilds an import job from one chosen list. The preview and the
 * confirm each read the file afresh, and a hash of its bytes ties the two together. Offline copies
 * are found through a normalised artist and title key, while a rebuild finds a job's earlier
 * tracks by song identity. The search for candidates stands apart from both and may ask
 * MusicBrainz for a better spelling and a length. A confirm updates the playlist made from the job
 * before it stores the job itself.
 */
#include "desktop/imports/spotify_import.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include "base/file.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "desktop/catalogue/catalogue_sources.hpp"
#include "desktop/catalogue/youtube_search.hpp"
#include "desktop/imports/import_export.hpp"
#include "desktop/imports/import_sources.hpp"
#include "desktop/library/audio_cache.hpp"
#include "desktop/library/playlists.hpp"
#include "desktop/online/track_download.hpp"
#include "platform/url.hpp"

namespace desktop {

namespace text = base::text;

namespace {

constexpr std::string_view kTrackUriPrefix = "spotify:track:";
constexpr std::string_view kPlaylistUriPrefix = "spotify:playlist:";
constexpr std::string_view kSavedSongsKey = "spotify:library";

// The id depends on the key alone, so a later import of the same list finds the job stored under
// it. A plain prefix and hex digits keep it to ASCII letters and digits, the form
// is_valid_import_id accepts.
std::string list_id(std::string_view key) { return "spotify" + base::hex_lower(base::sha256(key)); }

// The songs of one list, each identity made unique with "#n".
void number_identities(std::vector<Song>& songs) {
  std::map<std::string, std::uint64_t> seen;
  // The new text is built in full before it is assigned, so the count is kept under the bare
  // identity: a uri that occurs twice becomes uri#1 and then uri#2. The numbers follow list order,
  // which lets a later import find the nth occurrence of a song again.
  for (Song& song : songs) song.identity = fmt::format("{}#{}", song.identity, ++seen[song.identity]);
}

}  // namespace

// Only the title is required: a blank one gives no song, while a blank artist stays as empty text.
// An absent or empty identity falls back to the artist and title key, so such a song can still be
// recognised in a later import.
std::optional<Song> make_song(std::string_view artist, std::string_view title,
                              const std::optional<std::string>& identity) {
  const std::string_view a = text::trim(artist);
  const std::string_view t = text::trim(title);
  if (t.empty()) return std::nullopt;
  std::string id = identity && !identity->empty() ? *identity : identity_key(a, t);
  return Song{std::move(id), std::string(a), std::string(t)};
}

namespace {

std::optional<SpotifyExportDocument> read_export_document(std::string_view input) {
  // Byte order marks are taken off first, as they are no part of the JSON. The parser's error is
  // dropped here, and callers treat text that does not parse like an export without lists.
  auto document = base::json::read_str<SpotifyExportDocument>(strip_byte_order_marks(input));
  if (!document) return std::nullopt;
  return std::move(*document);
}

// Each playlist's items are let go once its songs are made, so that a large
// export is never held whole twice, once read and once as songs.
std::vector<SpotifyList> lists_of(SpotifyExportDocument document) {
  // Holds a list beside the text its id will be hashed from, until all lists are gathered and
  // repeated ids can be weeded out.
  struct Keyed {
    std::string key;
    SpotifyList list;
  };
  std::vector<Keyed> keyed;

  std::vector<Song> saved;
  for (const SpotifySavedTrack& track : document.tracks) {
    // A saved track without a track uri is left out, whereas a playlist item further down is kept
    // without one and gets its identity from artist and title.
    if (!track.uri.starts_with(kTrackUriPrefix)) continue;
    if (auto song = make_song(track.artist, track.track, track.uri)) saved.push_back(std::move(*song));
  }
  document.tracks = {};
  // The saved songs come first and under a fixed key that no playlist key can equal. Like a
  // playlist, they make a list only when at least one song is left.
  if (!saved.empty()) {
    keyed.push_back({std::string(kSavedSongsKey), SpotifyList{{}, std::string(kSavedSongsName), std::nullopt, std::move(saved)}});
  }

  // Playlists without a usable uri are told apart by name and their count
  // of that name so far, taken before their songs are read.
  std::map<std::string, std::uint64_t> name_counts;
  for (SpotifyExportPlaylist& playlist : document.playlists) {
    std::string name(text::trim(playlist.name));
    std::string key;
    if (playlist.uri && playlist.uri->starts_with(kPlaylistUriPrefix)) {
      key = *playlist.uri;
    } else {
      // Two playlists named Mix without a uri get the keys spotify:playlist-name:Mix:1 and
      // spotify:playlist-name:Mix:2. The count rises even for one that is dropped below for having
      // no songs, so filling it later does not shift the ids of those after it.
      key = fmt::format("spotify:playlist-name:{}:{}", name, ++name_counts[name]);
    }
    std::vector<Song> songs;
    for (const PlaylistItem& item : playlist.items) {
      // A catalogue track goes before a local one, and an item with neither is skipped.
      const std::optional<PlaylistSong>& song = item.track ? item.track : item.local_track;
      if (!song) continue;
      if (auto made = make_song(song->artist_name, song->track_name, song->track_uri)) songs.push_back(std::move(*made));
    }
    playlist.items = {};
    if (songs.empty()) continue;
    keyed.push_back({std::move(key), SpotifyList{{}, std::move(name), std::move(playlist.description), std::move(songs)}});
  }

  std::vector<SpotifyList> lists;
  std::set<std::string> ids;
  for (Keyed& entry : keyed) {
    entry.list.id = list_id(entry.key);
    // Playlists with the same uri get the same id. The first stays and later ones are dropped,
    // since jobs are stored by id and one would replace the other.
    if (!ids.insert(entry.list.id).second) continue;
    number_identities(entry.list.tracks);
    lists.push_back(std::move(entry.list));
  }
  return lists;
}

}  // namespace

// Reports no error: text that does not parse and an export without songs both give an empty
// vector.
std::vector<SpotifyList> parse_spotify_export_json(std::string_view input) {
  auto document = read_export_document(input);
  if (!document) return {};
  return lists_of(std::move(*document));
}

base::Result<SpotifyExport> read_spotify_export(const std::filesystem::path& path) {
  auto bytes = base::read_regular_file(path, kMaxImportFileBytes);
  if (!bytes) return base::fail(fmt::format(fmt::runtime(kSpotifyFileUnreadable), bytes.error()));
  // Taken over the raw bytes, before any mark is stripped, so that any edit to the file shows up
  // as another version at the confirm.
  std::string version = base::hex_lower(base::sha256(*bytes));
  if (!text::is_valid_utf8(*bytes)) return base::fail(std::string(kSpotifyNotUtf8));
  auto document = read_export_document(*bytes);
  // The text is not needed past its document.
  std::string().swap(*bytes);
  // Stays empty when the document did not parse, so that case ends in the same message as an
  // export without songs.
  std::vector<SpotifyList> lists;
  if (document) lists = lists_of(std::move(*document));
  if (lists.empty()) return base::fail(std::string(kSpotifyNoLists));
  return SpotifyExport{std::move(version), std::move(lists)};
}

std::string fold_identity_text(std::string_view input) { return normalize_match_key(input); }

// The arguments change places, since make_track_key takes the title first. The index and the
// lookups in it must both build their keys here, or they would not meet.
std::string identity_key(std::string_view artist, std::string_view title) { return make_track_key(title, artist); }

// The index points into the given tracks, so they must outlive it and stay where they are. Copies
// with the same artist and title share one entry in their original order, and an entry holds at
// least one copy.
LibraryIndex index_library_tracks(std::span<const SavedTrack> tracks) {
  LibraryIndex index;
  for (const SavedTrack& track : tracks) index[identity_key(track.artist, track.title)].push_back(&track);
  return index;
}

// ---- the preview ----

namespace {

// The offline copies of a song's artist and title; none when there are none.
const std::vector<const SavedTrack*>* copies_of(const LibraryIndex& index, const Song& song) {
  // Not the song's identity: that may be a Spotify uri and carries "#n".
  auto found = index.find(identity_key(song.artist, song.title));
  return found == index.end() ? nullptr : &found->second;
}

}  // namespace

base::Result<SpotifyPreview> preview_spotify_export(const AppDirs& app, const std::string& path,
                                                    BlacklistSlot& blacklist) {
  auto exported = read_spotify_export(path);
  if (!exported) return base::fail(std::move(exported.error()));
  auto offline = list_offline_tracks(app, blacklist);
  if (!offline) return base::fail(std::move(offline.error()));
  // The index refers to a vector that ends with this call, which is why the matches are copied
  // into the preview as whole tracks.
  const LibraryIndex index = index_library_tracks(*offline);

  SpotifyPreview preview{std::move(exported->version), {}};
  preview.lists.reserve(exported->lists.size());
  for (SpotifyList& list : exported->lists) {
    SpotifyPreviewList shown{std::move(list.id), std::move(list.name), std::move(list.description),
                             std::move(list.tracks), {}};
    shown.matches.reserve(shown.tracks.size());
    for (const Song& song : shown.tracks) {
      // An entry is added even for a song without copies, so that matches[i] belongs to tracks[i].
      std::vector<SavedTrack>& copies = shown.matches.emplace_back();
      if (const auto* found = copies_of(index, song)) {
        copies.reserve(found->size());
        for (const SavedTrack* copy : *found) copies.push_back(*copy);
      }
    }
    preview.lists.push_back(std::move(shown));
  }
  return preview;
}

// ---- the candidates ----

MusicBrainzStamp& musicbrainz_last_request() {
  // Built on first use and shared by all callers. The spacing of requests holds only between
  // lookups that use the same stamp.
  static MusicBrainzStamp stamp;
  return stamp;
}

// Answers only when the accepted recordings agree on a length; otherwise it is unclear which one
// is meant. Blank names, a call too soon, a failed request and no match give the same empty
// result, so the caller simply goes on without it.
std::optional<MusicBrainzMatch> lookup_musicbrainz_track(std::string_view artist, std::string_view title,
                                                         const MusicBrainzSpacing& spacing) {
  const std::string a = strip_featuring(artist);
  if (text::trim(a).empty() || text::trim(title).empty()) return std::nullopt;
  {
    // The service allows one request a second; a call that would come too
    // soon goes without rather than waiting.
    auto stamp = spacing.stamp.lock();
    if (!stamp) return std::nullopt;
    const auto now = spacing.clock.monotonic();
    std::optional<std::chrono::steady_clock::time_point>& last = **stamp;
    // A reading before the last stamp also counts as too soon, which keeps the difference from
    // going negative. After a request at 10.0 s, a call at 10.6 s is turned away and one at 11.0 s
    // goes through.
    if (last && (now < *last || now - *last < std::chrono::seconds(1))) return std::nullopt;
    // Set under the lock and before the request is sent, so another thread finds the slot taken
    // while this one waits for its answer. A request that fails uses up its slot too.
    last = now;
  }

  auto url = platform::Url::parse(fmt::format("https://{}{}", kMusicBrainzHost, kMusicBrainzRecordingPath));
  if (!url) return std::nullopt;
  url->append_query_pair("query", fmt::format(R"(recording:"{}" AND artist:"{}")", musicbrainz_query_text(title),
                                              musicbrainz_query_text(a)));
  url->append_query_pair("fmt", "json");
  url->append_query_pair("limit", "8");
  const CatalogueHttp client = build_catalogue_client();
  auto body = client.get(*url, {{"User-Agent", fmt::format(fmt::runtime(kMusicBrainzUserAgentFormat), kMusicBrainzContact)}});
  if (!body) return std::nullopt;
  auto answer = base::json::from_str<MusicBrainzResponse>(*body);
  if (!answer) return std::nullopt;

  // Built from the stripped artist, the same text the query was made from.
  const std::string wanted = identity_key(a, title);
  std::optional<MusicBrainzMatch> first;
  for (MusicBrainzRecording& recording : answer->recordings) {
    auto match = match_musicbrainz_recording(wanted, std::move(recording));
    if (!match) continue;
    if (!first) {
      first = std::move(match);
      continue;
    }
    // The lengths are unsigned, so the smaller is taken from the larger: 180 - 200 would wrap
    // round to a huge number. The first match stays the one that later ones are measured against.
    const std::uint64_t apart = std::max(first->duration_secs, match->duration_secs) -
                                std::min(first->duration_secs, match->duration_secs);
    if (apart > kMusicBrainzSameLengthSecs) return std::nullopt;
  }
  return first;
}

// Tries in order: the plain search settles it when it holds an exact match, then a second search
// uses the names and length from MusicBrainz, and if that brings nothing the first result stands
// after all. A failed first search does not stop the second, and its error counts only when that
// one yields nothing.
base::Result<std::vector<MatchCandidate>> find_spotify_candidates(const TrackSearch& search, std::string_view artist,
                                                                  std::string_view title,
                                                                  const MusicBrainzSpacing& spacing) {
  auto first_five = [](std::vector<MatchCandidate> list) {
    if (list.size() > kMaxSpotifyCandidates) list.resize(kMaxSpotifyCandidates);
    return list;
  };
  // The caller has no length to offer, so 0 goes in its place.
  auto first = search_track_candidates(search, artist, title, 0);
  if (first && std::any_of(first->begin(), first->end(),
                           [](const MatchCandidate& c) { return c.match_kind == MatchKind::Exact; })) {
    return first_five(std::move(*first));
  }
  if (auto match = lookup_musicbrainz_track(artist, title, spacing)) {
    auto second = search_track_candidates(search, match->artist, match->title,
                                          static_cast<std::int64_t>(match->duration_secs));
    if (second && !second->empty()) return first_five(std::move(*second));
  }
  if (first) return first_five(std::move(*first));
  // Finding nothing is an answer rather than a failure, so it becomes an empty list.
  if (first.error() == kNothingFound) return std::vector<MatchCandidate>{};
  return base::fail(std::move(first.error()));
}

// ---- the confirm ----

void apply_offline_match(ImportTrack& track, const SavedTrack& copy) {
  // The key of an existing copy makes the track ready without a fetch. The preferred reference is
  // left alone, so a caller that replaces an earlier choice has to clear it.
  track.status = ImportStatus::Ready;
  track.key = copy.key;
  track.thumbnail = copy.thumbnail;
  track.duration_secs = copy.duration_secs;
  track.error.reset();
}

base::Result<void> sync_import_playlist(const ImportList& job, std::span<const ImportTrack> added,
                                        const Library& library) {
  if (added.empty()) return base::ok();
  // Held until the return, so that looking up what is present, adding to it and saving are one
  // step for other users of the store.
  auto guard = lock_playlists(library.playlists);
  if (!guard) return base::fail(std::move(guard.error()));
  PlaylistStore& store = **guard;
  Playlist* playlist = find_import_playlist(store, job.id);
  if (!playlist) return base::ok();

  // These views point into the playlist's own entries. The insert below may move those, so the set
  // must not be used after it.
  std::unordered_set<std::string_view> present;
  for (const PlaylistTrack& entry : playlist->tracks)
    if (entry.import_identity) present.insert(*entry.import_identity);
  const std::uint64_t now = library.now_secs();
  std::vector<PlaylistTrack> fresh;
  for (const ImportTrack& track : added)
    if (track.source_identity && !present.contains(*track.source_identity))
      fresh.push_back(import_playlist_track(track, now));

  // Checked before anything changes, so the cache needs no restoring here.
  if (playlist->tracks.size() + fresh.size() > kImportPlaylistLimit)
    return base::fail(fmt::format(fmt::runtime(kImportPlaylistTooLong), kImportPlaylistLimit));
  if (fresh.empty()) return base::ok();

  // A failed save puts this copy back, so memory does not show songs that were not stored. The
  // playlist pointer leads into the replaced vector and must not be used after that.
  std::vector<Playlist> before = store.playlists;
  playlist->tracks.insert(playlist->tracks.end(), std::make_move_iterator(fresh.begin()),
                          std::make_move_iterator(fresh.end()));
  playlist->updated_at = now;
  if (auto saved = save_playlists(store); !saved) {
    store.playlists = std::move(before);
    return saved;
  }
  return base::ok();
}

// Rebuilds the job from the list as the export now has it: songs gone from the list leave the job,
// songs still in it keep their stored state, and new ones start fresh. Selections go over this by
// position in the list, counted from 0.
base::Result<ImportSummary> confirm_spotify_import(const AppDirs& app, ImportJobs& jobs, SpotifyList list,
                                                   const std::string& path, std::vector<Selection> selections,
                                                   const Library& library) {
  // Held to the end: no run of this job can start while it is rebuilt, and
  // two confirms of one list follow each other.
  auto running = jobs.running.lock();
  if (!running) return base::fail(std::string(kImportJobsPoisoned));
  if ((*running)->contains(list.id)) return base::fail(std::string(kSpotifyListRunning));
  auto data_dir = app.data_dir();
  if (!data_dir) return base::fail(std::move(data_dir.error()));
  auto loaded = load_import_jobs(*data_dir);
  if (!loaded) return base::fail(std::move(loaded.error()));
  std::optional<ImportList> previous;
  for (ImportList& job : *loaded) {
    if (job.id == list.id) {
      previous = std::move(job);
      break;
    }
  }
  auto offline = list_offline_tracks(app, library.blacklist);
  if (!offline) return base::fail(std::move(offline.error()));

  // These views and the index point into the offline tracks, and the stored map points into the
  // previous job. Neither may be moved or changed before the loop is done.
  std::unordered_set<std::string_view> offline_keys;
  for (const SavedTrack& copy : *offline) offline_keys.insert(copy.key);
  const LibraryIndex index = index_library_tracks(*offline);
  std::unordered_map<std::string_view, const ImportTrack*> stored;
  if (previous) {
    for (const ImportTrack& track : previous->tracks)
      if (track.source_identity) stored[*track.source_identity] = &track;  // the later one wins
  }
  std::unordered_map<std::uint64_t, Selection> choices;
  // The last selection for an index wins. One whose index lies past the end of the list is not
  // looked up and has no effect.
  for (Selection& choice : selections) choices.insert_or_assign(choice.index, std::move(choice));
  auto is_offline = [&](const std::optional<std::string>& key) { return key && offline_keys.contains(*key); };

  ImportList job;
  job.id = list.id;
  job.name = list.name;
  // The creation time and the folder threshold belong to the job and survive a rebuild, while
  // name, description and source are taken from the present call.
  job.created_at = previous ? previous->created_at : library.now_secs();
  job.min_folder_tracks = previous ? previous->min_folder_tracks : 2;
  job.source = path;
  job.description = list.description;
  job.tracks.reserve(list.tracks.size());
  std::vector<ImportTrack> added;
  for (std::size_t p = 0; p < list.tracks.size(); ++p) {
    const Song& song = list.tracks[p];
    auto kept = stored.find(song.identity);
    const bool is_new = kept == stored.end();
    ImportTrack track = is_new ? new_import_track(p, song.artist, song.title) : *kept->second;
    // Set for kept tracks as well, because a song may have moved within the list. The stored index
    // counts from 1, the selections from 0.
    track.index = static_cast<std::uint32_t>(p + 1);
    track.source_identity = song.identity;
    const std::vector<const SavedTrack*>* matches = copies_of(index, song);
    const std::size_t match_count = matches ? matches->size() : 0;

    auto choice = choices.find(p);
    if (choice == choices.end()) {
      // Without a selection, a track whose copy is still offline keeps its state. Any other starts
      // over: no copy leaves it pending, one copy makes it ready, and two or more fail it with a
      // request to choose, as nothing here decides between recordings.
      if (!is_offline(track.key)) {
        track.status = ImportStatus::Pending;
        track.key.reset();
        track.error.reset();
        // A reference chosen earlier is the worker's to fetch.
        if (!track.preferred && match_count == 1) {
          apply_offline_match(track, *matches->front());
        } else if (!track.preferred && match_count > 1) {
          track.status = ImportStatus::Failed;
          track.error = std::string(kChooseRecordingVersion);
        }
      }
    } else if (const std::optional<std::string>& local_key = choice->second.local_key) {
      // Looked for only among the song's own matches, so a selection cannot attach some other
      // recording. A copy that has gone since the preview ends the whole confirm, before the
      // playlist or job is written.
      const SavedTrack* copy = nullptr;
      for (std::size_t m = 0; m < match_count && !copy; ++m)
        if ((*matches)[m]->key == *local_key) copy = (*matches)[m];
      if (!copy) return base::fail(std::string(kChosenCopyGone));
      track.preferred.reset();
      apply_offline_match(track, *copy);
    } else if (choice->second.source) {
      // Worked out before the reference is moved into the track. If the track already has this
      // very recording offline, its key and status stay; otherwise it goes back to pending without
      // a key.
      const std::string key = track_ref_key(*choice->second.source);
      track.preferred = std::move(choice->second.source);
      if (track.key != key || !is_offline(track.key)) {
        track.status = ImportStatus::Pending;
        track.key.reset();
      }
      track.error.reset();
    }
    if (is_new) added.push_back(track);
    job.tracks.push_back(std::move(track));
  }
  // Folders depend on how many songs an artist has in the whole job, so this must wait until the
  // list is complete.
  regroup_import_folders(job.tracks, job.min_folder_tracks);

  // Every track is settled before the first write.
  if (previous) {
    // If this fails, the stored job still lacks the new songs and a repeated confirm adds them
    // again. Were the job saved first, they would no longer count as new and would miss the
    // playlist. If only the job's save fails, the repeat finds them present and adds none twice.
    if (auto synced = sync_import_playlist(*previous, added, library); !synced)
      return base::fail(std::move(synced.error()));
  }
  if (auto saved = save_import_job(app, job, library); !saved) return base::fail(std::move(saved.error()));
  return summarize_import_job(job, false);
}

base::Result<ImportSummary> spotify_import_confirm(const AppDirs& app, ImportJobs& jobs, const std::string& path,
                                                   const std::string& version, const std::string& list_id,
                                                   std::vector<Selection> selections, const Library& library) {
  auto exported = read_spotify_export(path);
  if (!exported) return base::fail(std::move(exported.error()));
  // Selections name songs by position, so they hold only for the very bytes that were previewed.
  if (exported->version != version) return base::fail(std::string(kSpotifyFileChanged));
  // Ids are unique among the lists read from one export, so the first hit is the only one.
  auto list = std::find_if(exported->lists.begin(), exported->lists.end(),
                           [&](const SpotifyList& l) { return l.id == list_id; });
  if (list == exported->lists.end()) return base::fail(std::string(kSpotifyListNotFound));
  return confirm_spotify_import(app, jobs, std::move(*list), path, std::move(selections), library);
}

}  // namespace desktop
