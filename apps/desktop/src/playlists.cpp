/*
 * Holds the process-wide playlist store behind a mutex and walks stored JSON records to register
 * the recordings they name. The walk takes a record's source key, title and artist, passes them to
 * the database, then does the same for nested tracks.
 */
#include "desktop/playlists.hpp"

#include <fmt/format.h>

namespace desktop {

namespace json = base::json;

PlaylistSlot& playlist_slot() {
  // Allocated once and never destroyed, so it stays usable while other statics are torn down at
  // exit.
  static PlaylistSlot* slot = new PlaylistSlot();
  return *slot;
}

bool set_playlist_store(PlaylistStore store, PlaylistSlot& slot) {
  return slot.set(std::make_unique<base::Mutex<PlaylistStore>>(std::move(store)));
}

// ---- source keys of stored records ----

namespace {

// A missing or non-string member gives an empty view; otherwise the view points into `object`.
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
    if (key.starts_with("yt-") || key.starts_with("au-") || key.starts_with("loc-")) return key;
  }
  if (const json::Value* v = object.find("yt"); v && v->is_string()) return fmt::format("yt-{}", *v->as_string());
  return std::nullopt;
}

}  // namespace

// A value that is not an object is skipped as success. The first database failure ends the walk. A
// record without a key of its own still has its tracks visited.
base::Result<void> collect_source_keys(base::sqlite::Connection& db, const json::Value& value) {
  const json::Object* object = value.as_object();
  if (!object) return base::ok();
  if (auto source_key = named_source_key(*object)) {
    auto id = recording_id_for_source(db, *source_key, text_member(*object, "title"), text_member(*object, "artist"));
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

}  // namespace desktop
