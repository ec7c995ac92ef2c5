#pragma once
// The listening log: one record per play the engine reports, kept in the
// library database as the collection "listens.jsonl", and the process-wide map
// from engine track identifier to the library key the track was built from.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/lock.hpp"
#include "base/uuid.hpp"
#include "desktop/library/library_caches.hpp"

namespace desktop {

// One listen.
struct Record {
  std::uint32_t v = 1;
  std::string id;
  std::string device;
  std::uint64_t ts = 0;
  std::int32_t tz_min = 0;
  std::optional<std::string> key;
  std::string title;
  std::string artist;
  std::uint64_t listened_ms = 0;
  std::optional<std::uint64_t> duration_ms;
  std::string reason;
  std::optional<std::string> source;
  friend bool operator==(const Record&, const Record&) = default;
};

// The log's handle: the legacy file's path (its folder holds the database)
// and the device identifier of new records. The mutex keeps a read and a
// stored batch from interleaving inside the process.
struct ListenLogStore {
  std::filesystem::path listens_path;
  std::string device_id;
};
bool set_listen_log(ListenLogStore store, ListenLogSlot& slot = listen_log_slot());

// Every record of the log in stored order; empty when the log is not set up,
// and empty after a "[listens] " line when it cannot be read.
std::vector<Record> read_listens(ListenLogSlot& slot = listen_log_slot());

// Records the library key an engine track was built from (the later key wins).
void remember_track_key(const base::Uuid& track_id, std::string key);
// The key remembered for an engine track, or none.
std::optional<std::string> lookup_recording_source(const base::Uuid& track_id);

}  // namespace desktop

template <>
struct base::json::Record<desktop::Record> {
  static constexpr std::string_view name = "Record";
  static constexpr bool no_array_form = true;
  static constexpr auto fields = std::tuple{
      field("v", &desktop::Record::v),
      field("id", &desktop::Record::id),
      field("device", &desktop::Record::device),
      field("ts", &desktop::Record::ts),
      field("tz_min", &desktop::Record::tz_min),
      field("key", &desktop::Record::key),
      field("title", &desktop::Record::title),
      field("artist", &desktop::Record::artist),
      field("listened_ms", &desktop::Record::listened_ms),
      field("duration_ms", &desktop::Record::duration_ms),
      field("reason", &desktop::Record::reason),
      field("source", &desktop::Record::source).skip_none(),
  };
};
