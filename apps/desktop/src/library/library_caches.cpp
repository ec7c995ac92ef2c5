// The process-wide likes and blacklist caches: the truth for the life of the
// process, written through to the database before each write lock is released.
#include "desktop/library/library_caches.hpp"
#include "desktop/library/library_store.hpp"
#include "desktop/core/track_keys.hpp"

namespace desktop {

LikesSlot& likes_slot() {
  static LikesSlot* slot = new LikesSlot();  // never destroyed: readers may run at exit
  return *slot;
}

BlacklistSlot& blacklist_slot() {
  static BlacklistSlot* slot = new BlacklistSlot();
  return *slot;
}

// The cache moves into a heap-allocated lock, which the slot then owns; the result is whatever the
// slot's set reports.
bool set_likes_cache(LikesCache cache, LikesSlot& slot) {
  return slot.set(std::make_unique<base::RwLock<LikesCache>>(std::move(cache)));
}

bool set_blacklist_store(BlacklistStore store, BlacklistSlot& slot) {
  return slot.set(std::make_unique<base::RwLock<BlacklistStore>>(std::move(store)));
}

// Fails with one text when the slot holds no store and another when the lock cannot be taken. On
// success the caller owns the guard, and must save before letting it go.
base::Result<base::RwLock<LikesCache>::WriteGuard> lock_likes_for_writing(LikesSlot& slot) {
  auto* lock = store_of(slot);
  if (!lock) return base::fail(std::string(kLikesUnavailable));
  auto guard = lock->write();
  if (!guard) return base::fail(std::string(kLikesPoisoned));
  return std::move(*guard);
}

base::Result<base::RwLock<BlacklistStore>::WriteGuard> lock_blacklist_for_writing(BlacklistSlot& slot) {
  auto* lock = store_of(slot);
  if (!lock) return base::fail(std::string(kBlacklistUnavailable));
  auto guard = lock->write();
  if (!guard) return base::fail(std::string(kBlacklistPoisoned));
  return std::move(*guard);
}

// Compares only the key made from title and artist, so a like matches whatever source it came
// from. An unset slot or a failed lock reads as not liked.
bool is_liked(std::string_view title, std::string_view artist, LikesSlot& slot) {
  auto* lock = store_of(slot);
  if (!lock) return false;
  auto guard = lock->read();
  if (!guard) return false;
  const std::string key = make_track_key(title, artist);
  for (const Liked& liked : (*guard)->likes) {
    if (liked.key == key) return true;
  }
  return false;
}

std::vector<Liked> snapshot_likes(LikesSlot& slot) {
  auto* lock = store_of(slot);
  if (!lock) return {};
  auto guard = lock->read();
  if (!guard) return {};
  // The copy is made before the guard is released, so the caller may keep it without a lock.
  return (*guard)->likes;
}

// Unlike is_liked, this also passes the source key to the match. The read lock is taken anew for
// each call.
bool is_blacklisted(const std::optional<std::string>& key, std::string_view title, std::string_view artist,
                    BlacklistSlot& slot) {
  auto* lock = store_of(slot);
  if (!lock) return false;
  auto guard = lock->read();
  if (!guard) return false;
  return find_same_track((*guard)->entries, key, title, artist) != nullptr;
}

// An empty result can also mean that the store is unset or its lock failed.
std::vector<Blocked> blacklist_snapshot(BlacklistSlot& slot) {
  auto* lock = store_of(slot);
  if (!lock) return {};
  auto guard = lock->read();
  if (!guard) return {};
  return (*guard)->entries;
}

// Takes no lock itself: callers pass the store they hold for writing. The whole list is saved, not
// just the change.
base::Result<void> save_blacklist(const BlacklistStore& store) {
  // The folder comes from the store's path: "/data/x.json" gives "/data", while a bare "x.json"
  // has no parent and is refused.
  if (!store.path.has_parent_path()) return base::fail("Invalid library path");
  return save_collection<Blocked>(store.path.parent_path(), kBlacklistCollection, store.entries);
}

}  // namespace desktop

namespace desktop {

// A clock before 1970 counts as 0; cast directly, -1 would become 18446744073709551615.
std::uint64_t Library::now_secs() const {
  std::int64_t secs = clock.now_unix_secs();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace desktop
