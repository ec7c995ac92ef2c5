#include "desktop/library/listen_log.hpp"

#include <unordered_map>

#include "base/log.hpp"
#include "desktop/library/library_store.hpp"

namespace desktop {

ListenLogSlot& listen_log_slot() {
  static ListenLogSlot* slot = new ListenLogSlot();
  return *slot;
}

bool set_listen_log(ListenLogStore store, ListenLogSlot& slot) {
  return slot.set(std::make_unique<base::Mutex<ListenLogStore>>(std::move(store)));
}

std::vector<Record> read_listens(ListenLogSlot& slot) {
  auto* log = store_of(slot);
  if (!log) return {};
  // A holder that failed left nothing half-written in memory: read on.
  auto guard = log->lock_ignoring_poison();
  auto records = load_collection<Record>(guard->listens_path.parent_path(), kListensCollection);
  if (!records) {
    base::log("[listens] ", "{}", records.error());
    return {};
  }
  return std::move(*records);
}

namespace {

base::Mutex<std::unordered_map<base::Uuid, std::string>>& track_key_map() {
  static auto* map = new base::Mutex<std::unordered_map<base::Uuid, std::string>>();
  return *map;
}

}  // namespace

void remember_track_key(const base::Uuid& track_id, std::string key) {
  auto guard = track_key_map().lock();
  if (!guard) return;
  (**guard).insert_or_assign(track_id, std::move(key));
}

std::optional<std::string> lookup_recording_source(const base::Uuid& track_id) {
  auto guard = track_key_map().lock();
  if (!guard) return std::nullopt;
  auto it = (**guard).find(track_id);
  if (it == (**guard).end()) return std::nullopt;
  return it->second;
}

}  // namespace desktop
