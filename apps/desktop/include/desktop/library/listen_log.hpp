#pragma once
// The listening log: one record per play the engine reports, kept in the
// library database as the collection "listens.jsonl", and its summary.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "desktop/library/library_caches.hpp"
#include "desktop/library/library_records.hpp"

namespace audio_engine {
class EngineHandle;
}  // namespace audio_engine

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
// and the device identifier of new records. The mutex keeps stored batches
// (and the writer's tail) from interleaving inside the process; readers take
// it only to copy the path, since the engine thread stores under it.
struct ListenLogStore {
  std::filesystem::path listens_path;
  std::string device_id;
};
bool set_listen_log(ListenLogStore store, ListenLogSlot& slot = listen_log_slot());

// Every record of the log in stored order; empty when the log is not set up,
// and empty after one "[listens] " line when the database cannot be read. A
// row that is no record is left out with a "[listens] " line of its own.
std::vector<Record> read_listens(ListenLogSlot& slot = listen_log_slot());
// The same, with the database's failure as the error.
base::Result<std::vector<Record>> read_listen_log(ListenLogSlot& slot = listen_log_slot());

// The records as one read saw them, with the collection's revision in that
// same read (0 when it has none or the read failed).
struct ListensSnapshot {
  std::uint64_t revision = 0;
  std::vector<Record> records;
};
ListensSnapshot snapshot_listens(ListenLogSlot& slot = listen_log_slot());

// The collection's revision now, moved by every stored batch; 0 whenever it
// cannot be had (no log yet, no database, no row).
std::uint64_t listens_revision(ListenLogSlot& slot = listen_log_slot());

// Where a writer's last stored batch left the collection. While the
// collection's revision is still the one that batch committed, nobody has
// added rows since and the next place is known without looking for it.
struct ListenLogTail {
  std::int64_t revision = 0;
  std::int64_t next_ordinal = 0;
};

// Stores records in order, each row keyed by its id and placed after the
// collection's last row; a record whose id has a row already leaves that row
// as it is. One transaction with the collection's revision bump. The caller
// holds the store's lock, and may keep `tail` from one batch to the next.
base::Result<void> store_listen_records(const ListenLogStore& store, std::span<const Record> records,
                                        std::chrono::milliseconds busy_timeout,
                                        std::optional<ListenLogTail>* tail = nullptr);

// ---- commands ----

struct ListensSummary {
  std::uint64_t sessions = 0;
  std::uint64_t finished = 0;
  std::uint64_t skipped = 0;
  std::uint64_t switched = 0;
  double listened_hours = 0.0;
  friend bool operator==(const ListensSummary&, const ListensSummary&) = default;
};

ListensSummary summarize_listens(const std::vector<Record>& records);

// `listens_summary`: zeros while the log is not set up; a log that cannot be
// read is the error, never an empty history.
base::Result<ListensSummary> listens_summary(ListenLogSlot& slot = listen_log_slot());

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

template <>
struct base::json::Record<desktop::ListensSummary> {
  using T = desktop::ListensSummary;
  static constexpr std::string_view name = "ListensSummary";
  static constexpr auto fields = std::tuple{
      field("sessions", &T::sessions), field("finished", &T::finished),
      field("skipped", &T::skipped),   field("switched", &T::switched),
      field("listened_hours", &T::listened_hours),
  };
};
