/*
 * Keeps the user's playlists in one mutex-guarded store and carries out the commands on them:
 * listing, editing, covers and share codes. A changing command runs through change_playlists,
 * which takes the lock, copies the list, lets the command edit and save it, and puts the copy back
 * on failure. Covers lie outside the list as one text file per playlist, so commands that touch
 * them must keep file and `has_cover` in step. Play and listening figures are not stored with a
 * playlist but worked out from the play stats and the listen log for each reply.
 */
#include "desktop/library/playlists.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "base/text.hpp"
#include "desktop/library/library_store.hpp"
#include "desktop/library/listen_log.hpp"
#include "desktop/library/play_stats.hpp"
#include "desktop/library/written_rows.hpp"
#include "desktop/core/track_keys.hpp"

namespace desktop {

namespace fs = std::filesystem;
namespace json = base::json;

// Allocated once and never freed, so it stays usable while other statics are destroyed at exit.
PlaylistSlot& playlist_slot() {
  static PlaylistSlot* slot = new PlaylistSlot();
  return *slot;
}

bool set_playlist_store(PlaylistStore store, PlaylistSlot& slot) {
  return slot.set(std::make_unique<base::Mutex<PlaylistStore>>(std::move(store)));
}

// ---- source keys of stored records ----

namespace {

// Gives an empty view when the member is missing or is not a string. The view points into
// `object`, so it must not outlive it.
std::string_view text_member(const json::Object& object, std::string_view key) {
  const json::Value* v = object.find(key);
  const std::string* s = v ? v->as_string() : nullptr;
  return s ? std::string_view(*s) : std::string_view();
}

// The source key a stored record names: its `source_key`, else a `key` of
// one of the kinds the library keeps recordings for, else its video id.
std::optional<std::string> named_source_key(const json::Object& object) {
  if (const json::Value* v = object.find("source_key"); v && v->is_string()) return *v->as_string();
  if (const json::Value* v = object.find("key"); v && v->is_string()) {
    const std::string& key = *v->as_string();
    // A `key` with another prefix is passed over, not returned: a record with key "x-1" and yt
    // "abc" gives "yt-abc".
    if (key.starts_with("yt-") || key.starts_with("au-") || key.starts_with("loc-")) return key;
  }
  if (const json::Value* v = object.find("yt"); v && v->is_string()) return fmt::format("yt-{}", *v->as_string());
  return std::nullopt;
}

}  // namespace

// Visits the record itself first, then recurses into its `tracks`, so a playlist and a single
// track go through the same code. A value that is not an object is skipped without an error, while
// the first failed lookup ends the walk.
base::Result<void> collect_source_keys(base::sqlite::Connection& db, const json::Value& value) {
  const json::Object* object = value.as_object();
  if (!object) return base::ok();
  if (auto source_key = named_source_key(*object)) {
    auto id = recording_id_for_source(db, *source_key, text_member(*object, "title"), text_member(*object, "artist"));
    // The id itself is dropped; the call matters here only for its work on `db` and its failure.
    if (!id) return base::fail(std::move(id.error()));
  }
  if (const json::Value* tracks = object->find("tracks")) {
    if (const json::Array* list = tracks->as_array()) {
      for (const json::Value& track : *list) {
        if (auto r = collect_source_keys(db, track); !r) return r;
      }
    }
  }
  return base::ok();
}

// ---- the store ----

base::Result<base::Mutex<PlaylistStore>::Guard> lock_playlists(PlaylistSlot& slot) {
  auto* lock = store_of(slot);
  if (!lock) return base::fail(std::string(kPlaylistsUnavailable));
  auto guard = lock->lock();
  if (!guard) return base::fail(std::string(kPlaylistsPoisoned));
  // The caller owns the lock from here on: it is held until the returned guard is destroyed.
  return std::move(*guard);
}

// Takes no lock itself, so the caller must hold the playlists guard while the list is read.
base::Result<void> save_playlists(const PlaylistStore& store) {
  return save_changed_collection<Playlist>(store.data_dir, kPlaylistsCollection, store.playlists);
}

// Derives a number from 0 to 359 from the id, the same one each time. For "ab" the hash is 97 * 31
// + 98 = 3105, and 3105 % 360 gives 225. Long ids wrap around at 32 bits, which is well defined
// for unsigned values.
std::uint32_t playlist_accent(std::string_view id) {
  std::uint32_t h = 0;
  for (unsigned char b : id) h = h * 31u + b;
  return h % 360u;
}

// Builds a private, empty playlist without adding it to a store. A kind other than "album" becomes
// "playlist". The name can come out empty after cleaning, so the callers put in a default of their
// own.
Playlist new_playlist(std::string_view name, std::string_view kind, const Library& library) {
  Playlist p;
  p.id = base::Uuid::new_v4(library.random).to_string();
  p.name = clean_text(name, 80);
  p.kind = kind == "album" ? "album" : "playlist";
  p.visibility = "private";
  // Reads the id, so it has to come after the id is set.
  p.accent = playlist_accent(p.id);
  p.created_at = library.now_secs();
  p.updated_at = library.now_secs();
  return p;
}

// Removes control characters, trims, and then cuts to `max_chars`. Trimming first keeps leading
// blanks from using up the limit, but the cut can leave a blank at the end: "  ab cd" with a limit
// of 3 gives "ab ".
std::string clean_text(std::string_view text, std::size_t max_chars) {
  std::string kept;
  kept.reserve(text.size());
  const auto chars = base::text::code_points(text);
  for (auto it = chars.begin(); it != chars.end(); ++it) {
    char32_t c = *it;
    // Covers the ranges below the space and from 0x7F to 0x9F. Tabs and carriage returns fall in
    // the first, so "a\tb" becomes "ab"; the newline alone is let through below.
    bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    if (control && c != U'\n') continue;
    kept.append(text.substr(it.offset(), it.length()));
  }
  return std::string(base::text::first_chars(base::text::trim(kept), max_chars));
}

// ---- covers ----

namespace {

constexpr std::size_t kMaxDataUrlBytes = 2'097'152;
constexpr std::size_t kMaxLinkBytes = 500;
// A stored cover is one of the two above; a larger file is none.
constexpr std::uint64_t kMaxCoverFileBytes = kMaxDataUrlBytes;

bool is_cover_text(std::string_view text) { return text.starts_with("data:image/") || text.starts_with("https://"); }

bool has_whitespace(std::string_view text) {
  for (char32_t c : base::text::code_points(text)) {
    if (base::text::is_whitespace(c)) return true;
  }
  return false;
}

// The limits count the bytes of the text, not of the picture: base64 turns 3 bytes into 4
// characters, so an encoded image has to stay just under 1.5 MiB. Links get a much shorter limit
// and may hold no whitespace.
bool is_acceptable_cover(std::string_view text) {
  if (text.starts_with("data:image/")) return text.size() <= kMaxDataUrlBytes;
  return text.starts_with("https://") && text.size() <= kMaxLinkBytes && !has_whitespace(text);
}

// Puts a cover file back as it was: the earlier bytes, or no file.
void restore_cover(const fs::path& file, const std::optional<std::string>& previous) {
  // Best effort: the caller is already returning the failure that led here, so a second one is not
  // reported.
  if (previous) {
    (void)base::write_file_atomic(file, *previous);
  } else {
    std::error_code ignored;
    fs::remove(file, ignored);
  }
}

}  // namespace

bool is_safe_cover_id(std::string_view id) {
  // The id rule less "_", and at most 64 characters: what may name a cover file.
  return id.size() <= 64 && is_valid_id(id) && id.find('_') == std::string_view::npos;
}

// Puts the id into the path as it stands, so callers check it with is_safe_cover_id first.
fs::path playlist_cover_file(const fs::path& data_dir, std::string_view id) {
  return data_dir / kCoversFolder / fmt::format("{}.txt", id);
}

std::optional<std::string> read_playlist_cover(const fs::path& data_dir, std::string_view id) {
  // An id that could name another path (an older or imported record) has no
  // cover file.
  if (!is_safe_cover_id(id)) return std::nullopt;
  // The content is checked again on reading: a file that is not UTF-8, or does not start like a
  // cover, counts as no cover instead of failing the whole reply.
  auto text = base::read_own_file(playlist_cover_file(data_dir, id), kMaxCoverFileBytes, "[library] ");
  if (!text || !base::text::is_valid_utf8(*text) || !is_cover_text(*text)) return std::nullopt;
  return std::move(*text);
}

// ---- listening figures ----

namespace {

// Compares with the room left before adding, because the sum itself could wrap. With `sum` 5 below
// the maximum and `value` 10, 10 > 5 holds and the result is the maximum.
void add_saturating(std::uint64_t& sum, std::uint64_t value) {
  sum = value > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max()
                                                                 : sum + value;
}

// Uses find instead of operator[], so asking for an unknown track gives 0 without adding an entry.
std::uint64_t lookup(const std::unordered_map<std::string, std::uint64_t>& table, const std::string& key) {
  auto it = table.find(key);
  return it == table.end() ? 0 : it->second;
}

}  // namespace

// Reads the stats and the log once into hash tables, so that figures for many playlists need only
// lookups.
ListenTotals collect_listen_totals(const Library& library) {
  ListenTotals totals;
  for (const PlayStat& stat : play_stats_snapshot(library.likes)) totals.plays_by_identity[stat.key] = stat.plays;
  for (const Record& listen : read_listens(library.listens)) {
    // A listen goes into exactly one of the two tables: by its key when it has one, else by title
    // and artist. That is what lets playlist_totals add both without counting a listen twice for a
    // track.
    if (listen.key) add_saturating(totals.listened_by_key[*listen.key], listen.listened_ms);
    else add_saturating(totals.listened_by_identity[make_track_key(listen.title, listen.artist)], listen.listened_ms);
  }
  return totals;
}

// Adds up the figures track by track. A track with 60000 ms under its key and 30000 ms under its
// identity contributes 90000 ms. Two tracks with the same identity both receive that identity's
// full figures.
PlaylistFigures playlist_totals(const ListenTotals& totals, const std::vector<PlaylistTrack>& tracks) {
  PlaylistFigures figures;
  for (const PlaylistTrack& track : tracks) {
    const std::string identity = make_track_key(track.title, track.artist);
    add_saturating(figures.plays, lookup(totals.plays_by_identity, identity));
    if (track.key) add_saturating(figures.listened_ms, lookup(totals.listened_by_key, *track.key));
    add_saturating(figures.listened_ms, lookup(totals.listened_by_identity, identity));
  }
  return figures;
}

// ---- replies ----

namespace {

// The pointer goes into the vector, so it is valid only until the list grows, shrinks or is put
// back, and only under the lock.
const Playlist* find_playlist(const std::vector<Playlist>& playlists, std::string_view id) {
  auto it = std::find_if(playlists.begin(), playlists.end(), [&](const Playlist& p) { return p.id == id; });
  return it == playlists.end() ? nullptr : &*it;
}

Playlist* find_playlist(std::vector<Playlist>& playlists, std::string_view id) {
  // The const overload does the search; the list passed in is itself mutable, so removing const
  // from the result is allowed.
  return const_cast<Playlist*>(find_playlist(std::as_const(playlists), id));
}

// The flag is asked first, so a playlist without a cover costs no file access.
std::optional<std::string> cover_of(const PlaylistStore& store, const Playlist& p) {
  return p.has_cover ? read_playlist_cover(store.data_dir, p.id) : std::nullopt;
}

PlaylistSummary summarize(const PlaylistStore& store, const Playlist& p, const ListenTotals& totals) {
  // Fills the first seven members in the order of their declaration; the remaining ones are set by
  // name below.
  PlaylistSummary s{p.id, p.name, p.description, p.kind, p.visibility, p.accent, p.tracks.size()};
  for (const PlaylistTrack& t : p.tracks) s.duration_secs += t.duration_secs;
  auto figures = playlist_totals(totals, p.tracks);
  s.plays = figures.plays;
  s.listened_ms = figures.listened_ms;
  s.updated_at = p.updated_at;
  s.cover = cover_of(store, p);
  for (const PlaylistTrack& t : p.tracks) {
    // Stops at four thumbnails, not at four tracks: if the first two tracks have none, the third
    // to the sixth can supply them.
    if (s.thumbs.size() == 4) break;
    if (t.thumbnail) s.thumbs.push_back(*t.thumbnail);
  }
  return s;
}

}  // namespace

// Makes the full reply for one playlist, which the editing commands return after saving. Its
// callers hold the playlists lock, and the playlist is copied, so the reply stays valid once the
// lock is gone.
base::Result<PlaylistDetail> playlist_detail(const PlaylistStore& store, std::string_view id, const Library& library) {
  const Playlist* p = find_playlist(store.playlists, id);
  if (!p) return base::fail(std::string(kPlaylistNotFound));
  PlaylistDetail detail{*p, cover_of(store, *p)};
  // Reaches the play stats and the listen log while the playlists lock is held. Code that holds
  // one of those stores must therefore not wait for the playlists lock, or the two could block
  // each other.
  auto figures = playlist_totals(collect_listen_totals(library), p->tracks);
  detail.plays = figures.plays;
  detail.listened_ms = figures.listened_ms;
  return detail;
}

// ---- commands ----

namespace {

// Runs `change` on the locked store; when it (or the save after it) fails,
// the list is put back as it was before the command.
template <class Change>
auto change_playlists(const Library& library, Change change) -> decltype(change(std::declval<PlaylistStore&>())) {
  auto guard = lock_playlists(library.playlists);
  if (!guard) return base::fail(std::move(guard.error()));
  PlaylistStore& store = **guard;
  // The whole list is copied, so a command may edit several fields or add rows without an undo of
  // its own.
  std::vector<Playlist> before = store.playlists;
  auto result = change(store);
  // Only the list in memory goes back. `change` has to save by itself and return the failure, and
  // any file it touched is its own to restore.
  if (!result) store.playlists = std::move(before);
  return result;
}

}  // namespace

base::Result<std::vector<PlaylistSummary>> PlaylistCommands::playlists_list() const {
  // Built before the lock: the playlists mutex is always taken first.
  const ListenTotals totals = collect_listen_totals(library_);
  auto guard = lock_playlists(library_.playlists);
  if (!guard) return base::fail(std::move(guard.error()));
  std::vector<PlaylistSummary> rows;
  // Covers are read from disk here with the lock held, so other playlist commands wait until all
  // rows are built.
  for (const Playlist& p : (*guard)->playlists) rows.push_back(summarize(**guard, p, totals));
  // Newest change first; being stable, the sort leaves playlists with the same `updated_at` in the
  // order of the store.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const PlaylistSummary& a, const PlaylistSummary& b) { return a.updated_at > b.updated_at; });
  return rows;
}

base::Result<PlaylistDetail> PlaylistCommands::playlist_get(std::string_view id) const {
  auto guard = lock_playlists(library_.playlists);
  if (!guard) return base::fail(std::move(guard.error()));
  return playlist_detail(**guard, id, library_);
}

base::Result<PlaylistDetail> PlaylistCommands::playlist_create(std::string_view name, std::string_view kind) const {
  return change_playlists(library_, [&](PlaylistStore& store) -> base::Result<PlaylistDetail> {
    Playlist p = new_playlist(name, kind, library_);
    if (p.name.empty()) p.name = "Новый плейлист";
    // Copied before the move below, which leaves `p` without a usable id for the reply.
    std::string id = p.id;
    store.playlists.push_back(std::move(p));
    if (auto r = save_playlists(store); !r) return base::fail(std::move(r.error()));
    return playlist_detail(store, id, library_);
  });
}

// An absent argument leaves its field as it is. `updated_at` moves on and the list is saved even
// when no value was taken over.
base::Result<PlaylistDetail> PlaylistCommands::playlist_update(std::string_view id,
                                                               const std::optional<std::string>& name,
                                                               const std::optional<std::string>& description,
                                                               const std::optional<std::string>& kind,
                                                               const std::optional<std::string>& visibility,
                                                               std::optional<std::uint32_t> accent) const {
  return change_playlists(library_, [&](PlaylistStore& store) -> base::Result<PlaylistDetail> {
    Playlist* p = find_playlist(store.playlists, id);
    if (!p) return base::fail(std::string(kPlaylistNotFound));
    if (name) {
      // A name that is empty after cleaning keeps the old one, whereas an empty description is
      // accepted and clears the text.
      if (std::string cleaned = clean_text(*name, 80); !cleaned.empty()) p->name = std::move(cleaned);
    }
    if (description) p->description = clean_text(*description, 600);
    // Words outside the known ones are ignored without an error.
    if (kind && (*kind == "album" || *kind == "playlist")) p->kind = *kind;
    if (visibility && (*visibility == "private" || *visibility == "link" || *visibility == "public")) {
      p->visibility = *visibility;
    }
    // Wraps into the range playlist_accent uses: 725 becomes 5.
    if (accent) p->accent = *accent % 360u;
    p->updated_at = library_.now_secs();
    if (auto r = save_playlists(store); !r) return base::fail(std::move(r.error()));
    return playlist_detail(store, id, library_);
  });
}

base::Result<void> PlaylistCommands::playlist_delete(std::string_view id) const {
  return change_playlists(library_, [&](PlaylistStore& store) -> base::Result<void> {
    // An unknown id removes nothing and is no error, so deleting the same playlist twice succeeds
    // both times.
    std::erase_if(store.playlists, [&](const Playlist& p) { return p.id == id; });
    if (auto r = save_playlists(store); !r) return r;
    // The cover goes only after the list is saved; the other way round, a failed save would bring
    // the playlist back without its picture. A cover that cannot be removed does not fail the
    // command.
    if (is_safe_cover_id(id)) {
      std::error_code ignored;
      fs::remove(playlist_cover_file(store.data_dir, id), ignored);
    }
    return base::ok();
  });
}

base::Result<PlaylistDetail> PlaylistCommands::playlist_add(std::string_view id,
                                                            const std::vector<PlaylistTrack>& tracks) const {
  static constexpr std::size_t kMaxTracks = 2000;
  return change_playlists(library_, [&](PlaylistStore& store) -> base::Result<PlaylistDetail> {
    Playlist* p = find_playlist(store.playlists, id);
    if (!p) return base::fail(std::string(kPlaylistNotFound));
    // These hold what the playlist already contains and grow with each accepted track, so
    // duplicates within `tracks` are caught as well as repeats of older ones.
    std::unordered_set<std::string> keys;
    std::unordered_set<std::string> identities;
    for (const PlaylistTrack& t : p->tracks) {
      if (t.key) keys.insert(*t.key);
      identities.insert(make_track_key(t.title, t.artist));
    }
    for (const PlaylistTrack& incoming : tracks) {
      // Tracks beyond the limit are left out without an error: a list of 1999 takes one more, and
      // the command still succeeds.
      if (p->tracks.size() >= kMaxTracks) break;
      PlaylistTrack track = incoming;
      track.title = clean_text(incoming.title, 200);
      track.artist = clean_text(incoming.artist, 200);
      if (track.title.empty()) continue;
      // Built from the cleaned texts, because those are what gets stored and compared next time.
      std::string identity = make_track_key(track.title, track.artist);
      // Either match is enough. The same key under another title is skipped, and so is the same
      // title and artist under another key.
      if ((track.key && keys.contains(*track.key)) || identities.contains(identity)) continue;
      track.added_at = library_.now_secs();
      // Both sets are updated before the track is moved into the list, since its key cannot be
      // read from `track` afterwards.
      if (track.key) keys.insert(*track.key);
      identities.insert(std::move(identity));
      p->tracks.push_back(std::move(track));
    }
    p->updated_at = library_.now_secs();
    if (auto r = save_playlists(store); !r) return base::fail(std::move(r.error()));
    return playlist_detail(store, id, library_);
  });
}

base::Result<PlaylistDetail> PlaylistCommands::playlist_remove(std::string_view id, std::uint64_t index) const {
  return change_playlists(library_, [&](PlaylistStore& store) -> base::Result<PlaylistDetail> {
    Playlist* p = find_playlist(store.playlists, id);
    if (!p) return base::fail(std::string(kPlaylistNotFound));
    // An index past the end changes nothing, not even `updated_at`, and the current playlist is
    // returned as a success.
    if (index < p->tracks.size()) {
      p->tracks.erase(p->tracks.begin() + static_cast<std::ptrdiff_t>(index));
      p->updated_at = library_.now_secs();
    }
    if (auto r = save_playlists(store); !r) return base::fail(std::move(r.error()));
    return playlist_detail(store, id, library_);
  });
}

base::Result<PlaylistDetail> PlaylistCommands::playlist_move(std::string_view id, std::uint64_t from,
                                                             std::uint64_t to) const {
  return change_playlists(library_, [&](PlaylistStore& store) -> base::Result<PlaylistDetail> {
    Playlist* p = find_playlist(store.playlists, id);
    if (!p) return base::fail(std::string(kPlaylistNotFound));
    const std::uint64_t n = p->tracks.size();
    // Positions outside the list, or two equal ones, leave the order and `updated_at` alone and
    // still succeed.
    if (from < n && to < n && from != to) {
      PlaylistTrack moved = std::move(p->tracks[from]);
      p->tracks.erase(p->tracks.begin() + static_cast<std::ptrdiff_t>(from));
      // `to` is the place in the finished list, since the track has already been taken out. Moving
      // 0 to 2 in A B C D leaves B C D, and inserting at 2 gives B C A D. With `to` at n - 1 the
      // iterator is the end, which insert accepts.
      p->tracks.insert(p->tracks.begin() + static_cast<std::ptrdiff_t>(to), std::move(moved));
      p->updated_at = library_.now_secs();
    }
    if (auto r = save_playlists(store); !r) return base::fail(std::move(r.error()));
    return playlist_detail(store, id, library_);
  });
}

base::Result<PlaylistDetail> PlaylistCommands::playlist_set_cover(std::string_view id,
                                                                  const std::optional<std::string>& data_url) const {
  return change_playlists(library_, [&](PlaylistStore& store) -> base::Result<PlaylistDetail> {
    // Comes before the path is built, because the id becomes part of a file name.
    if (!is_safe_cover_id(id)) return base::fail("некорректный id");
    const fs::path file = playlist_cover_file(store.data_dir, id);
    std::optional<std::string> previous;
    // Read before the file is touched, as this is the only copy to go back to. When nothing could
    // be read it stays empty, and restore_cover then removes the file.
    previous = base::read_own_file(file, kMaxCoverFileBytes, "[library] ");

    if (!data_url) {
      std::error_code ignored;
      fs::remove(file, ignored);
    } else {
      // A refused cover returns before anything is written, so neither the file nor the flag needs
      // putting back.
      if (!is_acceptable_cover(*data_url)) return base::fail("обложка должна быть картинкой до 2 МБ");
      if (auto r = base::write_file_atomic(file, *data_url); !r) return base::fail(std::move(r.error()));
    }
    // From here on the cover file has changed: every failure puts it back.
    auto outcome = [&]() -> base::Result<PlaylistDetail> {
      Playlist* p = find_playlist(store.playlists, id);
      if (!p) return base::fail(std::string(kPlaylistNotFound));
      p->has_cover = data_url.has_value();
      p->updated_at = library_.now_secs();
      if (auto r = save_playlists(store); !r) return base::fail(std::move(r.error()));
      return playlist_detail(store, id, library_);
    }();
    // Puts back the file only; change_playlists sees the same failed outcome and puts back the
    // list with its `has_cover`.
    if (!outcome) restore_cover(file, previous);
    return outcome;
  });
}

// ---- share codes ----

namespace {

constexpr std::string_view kVideoImageHost = "https://i.ytimg.com";

bool is_shareable_video_id(std::string_view id) {
  return id.size() <= 20 && std::all_of(id.begin(), id.end(), is_id_char);
}

// An explicit `yt` wins over the key. Otherwise key "yt-abc" gives "abc", and a key of another
// kind gives nothing, so the code then carries just title, artist and duration.
std::optional<std::string> shared_video_id(const PlaylistTrack& t) {
  if (t.yt) return t.yt;
  if (t.key && t.key->starts_with("yt-")) return t.key->substr(3);
  return std::nullopt;
}

}  // namespace

// Checks from cheap to costly: prefix, length, decoding, UTF-8, JSON, version. Surrounding
// whitespace is trimmed first, so a code pasted with a line break still works.
base::Result<Shared> parse_share_code(std::string_view code) {
  std::string_view text = base::text::trim(code);
  if (!text.starts_with(kShareCodePrefix)) return base::fail("это не код плейлиста Corvash");
  std::string_view rest = text.substr(kShareCodePrefix.size());
  // Tested before decoding, so an oversized text costs no decoding; the length excludes the
  // prefix.
  if (rest.size() > kShareCodeMaxBytes) return base::fail("код слишком большой");
  auto bytes = base::base64url_decode(rest, base::Base64Tail::DropLeftover);
  if (!bytes || !base::text::is_valid_utf8(*bytes)) return base::fail("код повреждён");
  auto shared = json::from_str<Shared>(*bytes);
  if (!shared) return base::fail("код повреждён");
  // Reached only by codes whose content fits Shared; one with a different shape has already been
  // reported as damaged.
  if (shared->v != 1) return base::fail("этот код сделан более новой версией Corvash");
  return shared;
}

base::Result<std::string> PlaylistCommands::playlist_share_code(std::string_view id) const {
  auto guard = lock_playlists(library_.playlists);
  if (!guard) return base::fail(std::move(guard.error()));
  const Playlist* p = find_playlist((*guard)->playlists, id);
  if (!p) return base::fail(std::string(kPlaylistNotFound));
  // Only "private" is refused, so both "link" and "public" playlists can be shared.
  if (p->visibility == "private") return base::fail("приватным плейлистом нельзя делиться: сначала откройте доступ");
  Shared shared{1, p->name, p->description, p->kind, {}};
  for (const PlaylistTrack& t : p->tracks) {
    // A longer playlist is cut here without an error, and the code holds its first
    // kShareCodeTracks tracks.
    if (shared.t.size() == kShareCodeTracks) break;
    shared.t.push_back(SharedTrack{t.title, t.artist, shared_video_id(t), t.duration_secs});
  }
  return fmt::format("{}{}", kShareCodePrefix, base::base64url_encode(json::to_string(shared)));
}

base::Result<PlaylistDetail> PlaylistCommands::playlist_import_code(std::string_view code) const {
  // Parsed before the lock is taken, so a bad code fails without making other commands wait or
  // copying the list.
  auto shared = parse_share_code(code);
  if (!shared) return base::fail(std::move(shared.error()));
  return change_playlists(library_, [&](PlaylistStore& store) -> base::Result<PlaylistDetail> {
    // The playlist gets a fresh id and is private whatever the sender had set; importing a code
    // twice gives two playlists.
    Playlist p = new_playlist(shared->n, shared->k, library_);
    if (p.name.empty()) p.name = "Плейлист друга";
    p.description = clean_text(shared->d, 600);
    // The limit is applied again because the code is outside text and need not come from
    // playlist_share_code. Entries skipped for an empty title still count towards it.
    const std::size_t n = std::min(shared->t.size(), kShareCodeTracks);
    for (std::size_t i = 0; i < n; ++i) {
      const SharedTrack& entry = shared->t[i];
      PlaylistTrack track;
      track.title = clean_text(entry.title, 200);
      if (track.title.empty()) continue;
      // An id that is too long or has other characters loses its video id and thumbnail, but the
      // track stays under its title and artist. No `key` is set for either kind, so the figures
      // find imported tracks by identity.
      if (entry.yt && is_shareable_video_id(*entry.yt)) {
        track.yt = entry.yt;
        track.thumbnail = fmt::format("{}/vi/{}/hqdefault.jpg", kVideoImageHost, *entry.yt);
      }
      track.artist = clean_text(entry.artist, 200);
      track.duration_secs = entry.duration_secs;
      track.added_at = library_.now_secs();
      p.tracks.push_back(std::move(track));
    }
    std::string id = p.id;
    store.playlists.push_back(std::move(p));
    if (auto r = save_playlists(store); !r) return base::fail(std::move(r.error()));
    return playlist_detail(store, id, library_);
  });
}

// ---- the commands on the process-wide stores ----

base::Result<std::vector<PlaylistSummary>> playlists_list() { return PlaylistCommands().playlists_list(); }
// Like its neighbours, builds a PlaylistCommands for the one call, which leaves the lasting state
// in the stores.
base::Result<PlaylistDetail> playlist_get(const std::string& id) { return PlaylistCommands().playlist_get(id); }
base::Result<PlaylistDetail> playlist_create(const std::string& name, const std::string& kind) {
  return PlaylistCommands().playlist_create(name, kind);
}
base::Result<PlaylistDetail> playlist_update(const std::string& id, const std::optional<std::string>& name,
                                             const std::optional<std::string>& description,
                                             const std::optional<std::string>& kind,
                                             const std::optional<std::string>& visibility,
                                             const std::optional<std::uint32_t>& accent) {
  return PlaylistCommands().playlist_update(id, name, description, kind, visibility, accent);
}
base::Result<void> playlist_delete(const std::string& id) { return PlaylistCommands().playlist_delete(id); }
base::Result<PlaylistDetail> playlist_add(const std::string& id, const std::vector<PlaylistTrack>& tracks) {
  return PlaylistCommands().playlist_add(id, tracks);
}
base::Result<PlaylistDetail> playlist_remove(const std::string& id, std::uint64_t index) {
  return PlaylistCommands().playlist_remove(id, index);
}
base::Result<PlaylistDetail> playlist_move(const std::string& id, std::uint64_t from, std::uint64_t to) {
  return PlaylistCommands().playlist_move(id, from, to);
}
base::Result<PlaylistDetail> playlist_set_cover(const std::string& id, const std::optional<std::string>& data_url) {
  return PlaylistCommands().playlist_set_cover(id, data_url);
}
base::Result<std::string> playlist_share_code(const std::string& id) {
  return PlaylistCommands().playlist_share_code(id);
}
base::Result<PlaylistDetail> playlist_import_code(const std::string& code) {
  return PlaylistCommands().playlist_import_code(code);
}

}  // namespace desktop

// ---- hand-written JSON forms ----

namespace base::json {

Status Codec<desktop::PlaylistDetail>::decode(Decoder& d, desktop::PlaylistDetail& out) {
  // Read as a whole value first, because the playlist and the three extra members share one flat
  // object and it has to be looked at twice.
  Value value;
  if (auto st = Codec<Value>::decode(d, value); !st) return st;
  auto playlist = read_value<desktop::Playlist>(value);
  if (!playlist) return d.fail(std::move(playlist.error()));
  out.playlist = std::move(*playlist);
  auto cover = read_value<std::optional<std::string>>(value["cover"]);
  auto plays = read_value<std::uint64_t>(value["plays"]);
  auto listened = read_value<std::uint64_t>(value["listened_ms"]);
  // `out.playlist` is already filled at this point, so after a failure `out` must not be used.
  if (!cover || !plays || !listened) return d.fail("invalid playlist detail");
  out.cover = std::move(*cover);
  out.plays = *plays;
  out.listened_ms = *listened;
  return {};
}

void Codec<desktop::PlaylistDetail>::encode(Encoder& e, const desktop::PlaylistDetail& v) {
  e.begin_object();
  // Writes the playlist's members straight into the open object instead of nesting them; the keys
  // added below must therefore differ from its own.
  encode_fields(e, v.playlist);
  e.key("cover");
  Codec<std::optional<std::string>>::encode(e, v.cover);
  e.key("plays");
  e.u64(v.plays);
  e.key("listened_ms");
  e.u64(v.listened_ms);
  e.end_object();
}

Status Codec<desktop::SharedTrack>::decode(Decoder& d, desktop::SharedTrack& out) {
  static constexpr std::string_view kExpected = "a tuple of size 4";
  auto tok = d.next();
  if (!tok) return std::unexpected(std::move(tok.error()));
  if (tok->kind != Kind::Array) return d.fail_type(*tok, kExpected);
  if (auto st = d.enter_array(); !st) return st;
  // Reads the element at `index` into `field`. An array that ends early fails with the count it
  // reached: two elements give an invalid length of 2.
  auto member = [&](std::size_t index, auto& field) -> Status {
    auto more = d.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return std::unexpected(errors::invalid_length(index, kExpected));
    return Codec<std::remove_cvref_t<decltype(field)>>::decode(d, field);
  };
  Status st = member(0, out.title);
  // Each step runs only if the one before succeeded, so the first error is the one kept in `st`.
  if (st) st = member(1, out.artist);
  if (st) st = member(2, out.yt);
  if (st) st = member(3, out.duration_secs);
  if (st) {
    // A fifth element is an error too. Reading stops there, so the length reported is 5 even for a
    // longer array.
    auto more = d.next_element();
    if (!more) st = std::unexpected(std::move(more.error()));
    else if (*more) st = std::unexpected(errors::invalid_length(5, kExpected));
  }
  // Once enter_array has succeeded, a failure leaves through abandon_array and a success through
  // leave_array.
  if (!st) return std::unexpected(d.abandon_array(std::move(st.error())));
  return d.leave_array();
}

// The position gives each element its meaning, so the order must match the decoder, and `yt` takes
// its place even when it is absent.
void Codec<desktop::SharedTrack>::encode(Encoder& e, const desktop::SharedTrack& v) {
  e.begin_array();
  e.string(v.title);
  e.string(v.artist);
  Codec<std::optional<std::string>>::encode(e, v.yt);
  e.i64(v.duration_secs);
  e.end_array();
}

}  // namespace base::json
