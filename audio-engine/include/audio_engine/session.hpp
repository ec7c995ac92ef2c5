#pragma once
// The playback session that survives a restart: its document (`Snapshot`),
// how the engine's state becomes one, and the one-row SQLite store with the
// writer thread that owns the database after the open.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "audio_engine/source.hpp"
#include "audio_engine/track.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "base/uuid.hpp"

namespace audio_engine {

// ---- the document ----

struct Snapshot {
  std::optional<base::Uuid> context_id;
  std::optional<std::vector<base::Uuid>> queue_original;  // order before shuffling
  std::vector<LibraryEntry> entries;
  std::optional<base::Uuid> current;
  std::vector<base::Uuid> queue;
  std::vector<base::Uuid> history;
  std::uint64_t position_ms = 0;
  float volume = 1.0f;
  RepeatMode repeat = RepeatMode::Off;
  bool shuffle = false;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Compact JSON. Fails only with "path contains invalid UTF-8 characters".
base::Result<std::string> serialize_snapshot(const Snapshot& snapshot);
// Strict: the error is the JSON reader's text with its line and column. A
// number too large for an f32 is read as the writer saves a non-finite one:
// a vibe value as 0.5, the volume as 1.0.
base::Result<Snapshot> deserialize_snapshot(std::string_view payload);

// The engine state a snapshot is made of, borrowed from the engine thread.
struct SessionParts {
  std::span<const Track> catalog;
  const std::unordered_map<base::Uuid, PlaybackSource>& sources;
  const std::deque<base::Uuid>& queue;
  std::span<const base::Uuid> history;  // oldest first
  const std::optional<std::vector<base::Uuid>>& queue_original;
  std::optional<base::Uuid> current;
  base::Uuid context_id;
  bool loading = false;  // a deferred track is being fetched
  std::optional<Duration> resume_position;
  std::optional<Duration> output_position;  // what the output reports, if anything
  float volume = 1.0f;
  RepeatMode repeat = RepeatMode::Off;
  bool shuffle = false;
};

// Saves the catalog tracks with a local or deferred source, and the ids of
// current, queue and history among them. Always gives a document that reads
// back: a non-finite vibe value is saved as 0.5, a non-finite volume as 1.0,
// and a track whose path is not UTF-8 is left out.
Snapshot build_session_snapshot(const SessionParts& parts);

// ---- the store ----

// Success, or the text of the error that stopped the write.
using SessionWriteOutcome = base::Result<void>;

struct SessionWriteJob {
  Snapshot snapshot;
  // Called exactly once: on the writer thread after the write, or at once by
  // the sender when the job cannot be queued. Absent for periodic saves.
  std::move_only_function<void(SessionWriteOutcome)> completion;
};

inline constexpr std::size_t kSessionQueueCapacity = 64;

// A sending end of the writer's queue; copies are further senders. The writer
// ends once every sender is gone and the queue is written out.
class SessionWriter {
 public:
  SessionWriter(const SessionWriter& other);
  SessionWriter(SessionWriter&& other) noexcept;
  SessionWriter& operator=(SessionWriter other) noexcept;
  ~SessionWriter();

  // Never waits: queues the job, or gives it back when 64 jobs are already
  // waiting or the writer thread has ended.
  std::optional<SessionWriteJob> try_send(SessionWriteJob job) const;

  struct Queue;

 private:
  friend struct SessionStoreAccess;
  explicit SessionWriter(std::shared_ptr<Queue> queue);
  std::shared_ptr<Queue> queue_;
};

struct OpenedSessionStore {
  std::optional<Snapshot> restored;  // none for a new or empty table
  SessionWriter writer;
};

// Opens (creating folders, file and table as needed) and reads the saved
// session, then starts the writer thread that owns the connection from here
// on. A failure is logged as "[playback storage] {}" and leaves the file as it
// was; the engine then runs without a store.
base::Result<OpenedSessionStore> open_session_store(const std::filesystem::path& path);

// For the program's end: every open store writes what is queued, folds its
// journal into the database file and closes it, so that the file alone holds
// the session; later saves are refused as by an ended writer. Waits at most
// `limit` (a write may hang on a stalled disk).
void close_session_stores(std::chrono::milliseconds limit);

// A periodic save: dropped silently when the writer cannot take it.
// `written`, if any, hears the outcome of a save the writer took.
void queue_session_snapshot(const SessionWriter& writer, Snapshot snapshot,
                            std::move_only_function<void(SessionWriteOutcome)> written = nullptr);

inline constexpr std::string_view kStorageNotCommitted = "Playback storage unavailable; changes were not committed";
inline constexpr std::string_view kStorageBusy = "Playback storage unavailable or busy";

// Holds a state-changing command's successful reply until the session after
// it is on disk; `send_reply` (the requester's reply channel, callable with a
// Result<T> once) is called exactly once, now or from the writer thread.
template <class T, class Reply>
void commit_command_result(const std::optional<SessionWriter>& session_writer, bool store_configured,
                           Snapshot snapshot, Reply send_reply, base::Result<T> reply) {
  if (!session_writer) {
    if (store_configured) send_reply(base::Result<T>(base::fail(std::string(kStorageNotCommitted))));
    else send_reply(std::move(reply));
    return;
  }
  if (!reply) {
    send_reply(std::move(reply));
    return;
  }
  SessionWriteJob job{std::move(snapshot),
                      [send = std::move(send_reply), held = std::move(reply)](SessionWriteOutcome outcome) mutable {
                        // Playing needs no room on the disk: without it the
                        // change stands in memory, and the periodic save
                        // writes it once there is room again.
                        if (outcome || base::sqlite::is_no_space_error(outcome.error())) send(std::move(held));
                        else send(base::Result<T>(base::fail(std::move(outcome.error()))));
                      }};
  if (auto refused = session_writer->try_send(std::move(job)))
    refused->completion(base::fail(std::string(kStorageBusy)));
}

}  // namespace audio_engine

template <>
struct base::json::Record<audio_engine::Snapshot> {
  using T = audio_engine::Snapshot;
  static constexpr std::string_view name = "Snapshot";
  static constexpr bool no_array_form = true;
  static constexpr auto fields = std::tuple{
      field("context_id", &T::context_id), field("queue_original", &T::queue_original),
      field("entries", &T::entries),       field("current", &T::current),
      field("queue", &T::queue),           field("history", &T::history),
      field("position_ms", &T::position_ms), field("volume", &T::volume),
      field("repeat", &T::repeat),         field("shuffle", &T::shuffle)};
};
