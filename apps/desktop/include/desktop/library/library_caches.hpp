#pragma once
// The process-wide stores of the library: the likes and play statistics, the
// blacklist, and the slots of the playlists and the listening log, each behind
// its own lock; and `Library`, what the library's operations work on.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/lock.hpp"
#include "base/random.hpp"
#include "base/result.hpp"
#include "desktop/library/library_records.hpp"

namespace desktop {

struct LikesCache {
  std::filesystem::path likes_path;  // <data>/likes.json: collection name and data directory
  std::filesystem::path plays_path;  // <data>/plays.json
  std::vector<Liked> likes;
  std::vector<PlayStat> plays;
};

struct BlacklistStore {
  std::filesystem::path path;  // <data>/blacklist.json: only its folder is used
  std::vector<Blocked> entries;
};

// A set-once process-wide slot holding a store behind its lock; empty until
// start-up fills it, never replaced. Tests make slots of their own.
template <class T>
using StoreSlot = base::SetOnce<std::unique_ptr<T>>;
using LikesSlot = StoreSlot<base::RwLock<LikesCache>>;
using BlacklistSlot = StoreSlot<base::RwLock<BlacklistStore>>;

LikesSlot& likes_slot();
BlacklistSlot& blacklist_slot();

// The store's lock, or null while the slot is empty.
template <class T>
T* store_of(StoreSlot<T>& slot) {
  auto* held = slot.get();
  return held ? held->get() : nullptr;
}

// Fills a slot once; false when it was filled already (the first value stays).
bool set_likes_cache(LikesCache cache, LikesSlot& slot = likes_slot());
bool set_blacklist_store(BlacklistStore store, BlacklistSlot& slot = blacklist_slot());

// The stores of the playlists and of the listening log (their modules own them).
struct PlaylistStore;
struct ListenLogStore;
using PlaylistSlot = StoreSlot<base::Mutex<PlaylistStore>>;
using ListenLogSlot = StoreSlot<base::Mutex<ListenLogStore>>;
PlaylistSlot& playlist_slot();
ListenLogSlot& listen_log_slot();

// What the library's operations work on: by default the process-wide stores,
// the system clock and the system's randomness; tests build their own.
struct Library {
  LikesSlot& likes = likes_slot();
  BlacklistSlot& blacklist = blacklist_slot();
  PlaylistSlot& playlists = playlist_slot();
  ListenLogSlot& listens = listen_log_slot();
  const base::Clock& clock = base::system_clock();
  base::Random& random = base::system_random();

  // The current time in whole unix seconds; 0 before 1970.
  std::uint64_t now_secs() const;
};

inline constexpr std::string_view kLikesUnavailable = "лайки недоступны";
inline constexpr std::string_view kLikesPoisoned = "лайки заняты";
inline constexpr std::string_view kBlacklistUnavailable = "чёрный список недоступен";
inline constexpr std::string_view kBlacklistPoisoned = "чёрный список занят";

// Readers never fail: a store not set up or poisoned reads as empty.
bool is_liked(std::string_view title, std::string_view artist, LikesSlot& slot = likes_slot());
std::vector<Liked> snapshot_likes(LikesSlot& slot = likes_slot());
bool is_blacklisted(const std::optional<std::string>& key, std::string_view title, std::string_view artist,
                    BlacklistSlot& slot = blacklist_slot());
std::vector<Blocked> blacklist_snapshot(BlacklistSlot& slot = blacklist_slot());

// Rewrites "blacklist.json" from the store; the caller holds its write lock
// and restores its copy of the list when this fails.
base::Result<void> save_blacklist(const BlacklistStore& store);

// The write lock of a store, or its not-set-up / poisoned text.
base::Result<base::RwLock<LikesCache>::WriteGuard> lock_likes_for_writing(LikesSlot& slot = likes_slot());
base::Result<base::RwLock<BlacklistStore>::WriteGuard> lock_blacklist_for_writing(
    BlacklistSlot& slot = blacklist_slot());

}  // namespace desktop
