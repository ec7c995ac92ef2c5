#pragma once
// Library keys into engine tracks: the one place where the key of an offline
// copy becomes something the engine plays, for library runs and offline plays
// alike.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "audio_engine/handle.hpp"
#include "audio_engine/player.hpp"
#include "base/result.hpp"
#include "base/uuid.hpp"
#include "desktop/library/library_caches.hpp"
#include "desktop/library/library_offline.hpp"
#include "desktop/library/library_records.hpp"
#include "desktop/taste/vibe_analysis.hpp"
#include "desktop/taste/vibe_store.hpp"
#include "platform/shell/app.hpp"

namespace desktop {

inline constexpr std::string_view kBadListPosition = "Неверная позиция в списке";
inline constexpr std::string_view kNotInOfflineLibrary = "трек не найден в офлайн-библиотеке";
inline constexpr std::string_view kStartFileUnavailable = "Выбранный файл недоступен";
inline constexpr std::string_view kLibraryTrackGenre = "Не указан";

// The stores the walk reads and where its vibe jobs go; the program's own by
// default.
struct LibraryKeyStores {
  BlacklistSlot* blacklist = &blacklist_slot();
  VibeStoreSlot* vibes = &vibe_store_slot();
  std::function<void(const platform::shell::AppHandle&, std::vector<VibeJob>)> analyse = spawn_vibe_analysis;
};

// One pass over an ordered list of library keys.
struct LibraryKeyWalk {
  const platform::shell::AppHandle& app;
  const AppDirs& dirs;
  VibeStoreSlot& vibes;
  const std::vector<std::string>& keys;
  // The offline copies by key, and every source key's recording.
  const std::unordered_map<std::string, SavedTrack>& offline;
  const std::unordered_map<std::string, base::Uuid>& recordings;
  std::string_view start_key;
  std::size_t next = 0;
  // What the walk leaves: the resolved keys without a stored vibe, and the id
  // of the track made for the start key's last resolved occurrence.
  std::vector<VibeJob> vibe_jobs = {};
  std::optional<base::Uuid> start_track = std::nullopt;
};

// The entry of the next key that has an offline copy and stored audio, or
// none at the end of the keys. The track: a fresh id, the copy's title,
// artist and thumbnail, genre "Не указан", the key as its source key, the
// key's recording, and the stored vibe (else the default, and a vibe job).
// Its id is remembered with the key for the listening log.
std::optional<audio_engine::LibraryEntry> library_key_to_track(LibraryKeyWalk& walk);

// Plays `keys` from position `start` as one new context. Without a
// `generation` it takes a new one and announces it with Supersede first (a
// start past the end is refused before that: nothing at all is sent). Keys
// that do not resolve are passed over silently. The vibe jobs are handed over
// before the start key is judged. Errors: "Неверная позиция в списке", the
// data folder's, database's or UUID parser's own text, the offline list's,
// "трек не найден в офлайн-библиотеке" (nothing resolved), "Выбранный файл
// недоступен" (the start key did not), or the engine request's.
base::Result<audio_engine::VoiceContext> play_library_keys(const platform::shell::AppHandle& app,
                                                           const audio_engine::EngineHandle& engine,
                                                           const std::vector<std::string>& keys, std::size_t start,
                                                           std::optional<std::uint64_t> generation,
                                                           const LibraryKeyStores& stores = {});

}  // namespace desktop
