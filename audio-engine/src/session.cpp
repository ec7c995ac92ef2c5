/*
 * Keeps the playback session as one JSON document in a single row of an SQLite file.
 * build_session_snapshot picks what can be saved from the live state, and queue_session_snapshot
 * hands the result to a bounded queue shared by the SessionWriter handles and one detached thread
 * per store. That thread owns the connection and does the saving, so callers do not wait for the
 * disk. Opening a store reads the old row before the thread starts. The thread ends when the last
 * handle is gone or close_session_stores marks the queue closing, and in both cases it first
 * writes what is still queued.
 */
#include "audio_engine/session.hpp"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <unordered_set>

#include "base/log.hpp"
#include "base/sqlite.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"

namespace audio_engine {
namespace {

// The CHECK keeps the table to one row, so a save replaces the session and never adds a second
// one. In WAL mode, synchronous=FULL syncs the journal at each commit.
constexpr std::string_view kOpenBatch =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;\n"
    "        CREATE TABLE IF NOT EXISTS playback_session (\n"
    "            id INTEGER PRIMARY KEY CHECK(id=1), schema_version INTEGER NOT NULL,\n"
    "            payload TEXT NOT NULL);";
constexpr std::string_view kSelect = "SELECT schema_version, payload FROM playback_session WHERE id=1";
// The first save inserts row 1 and later ones overwrite it. The version written here has to agree
// with the one open_store accepts.
constexpr std::string_view kWrite =
    "INSERT INTO playback_session(id,schema_version,payload) VALUES(1,1,?1)\n"
    "        ON CONFLICT(id) DO UPDATE SET payload=excluded.payload, schema_version=1";
// Pins the exact length of each statement, so an edit to the text, even to its spacing, must
// change the number too.
static_assert(kOpenBatch.size() == 220 && kSelect.size() == 63 && kWrite.size() == 151);

constexpr std::string_view kInvalidPath = "path contains invalid UTF-8 characters";

// The paths a source holds; each must be text for the document.
bool source_paths_are_utf8(const PlaybackSource& source) {
  auto ok = [](const std::filesystem::path& p) { return base::text::is_valid_utf8(p.native()); };
  if (auto* f = source.get_if<PlaybackSource::LocalFile>()) return ok(f->path);
  if (auto* f = source.get_if<PlaybackSource::BufferedFile>()) return ok(f->path);
  // A deferred source without a cached file has no path to check and passes.
  if (auto* d = source.get_if<PlaybackSource::Deferred>()) return !d->cached_path || ok(*d->cached_path);
  return true;
}

// Sources of another kind are left out of the saved session, along with each queue or history
// reference to them.
bool saved_kind(const PlaybackSource& source) {
  return source.get_if<PlaybackSource::LocalFile>() || source.get_if<PlaybackSource::Deferred>() ||
         source.get_if<PlaybackSource::BufferedFile>();
}

// Replaces NaN and both infinities; finite values pass unchanged, even ones outside the usual
// range.
float finite_or(float value, float fallback) { return std::isfinite(value) ? value : fallback; }

void make_vibe_finite(VibeProfile& vibe) {
  vibe.energy = finite_or(vibe.energy, 0.5f);
  vibe.darkness = finite_or(vibe.darkness, 0.5f);
  vibe.vocal_probability = finite_or(vibe.vocal_probability, 0.5f);
}

// Drops fractions of a millisecond, so 1.9999 s becomes 1999. The duration must not be negative,
// because the unsigned cast would wrap.
std::uint64_t stored_ms(Duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void log_storage(std::string_view message) { base::log("[playback storage] ", "{}", message); }

}  // namespace

// ---- document ----

base::Result<std::string> serialize_snapshot(const Snapshot& snapshot) {
  // One bad path fails the whole document. build_session_snapshot already leaves such entries out,
  // so this catches snapshots made in another way.
  for (const LibraryEntry& entry : snapshot.entries)
    if (!source_paths_are_utf8(entry.source)) return base::fail(std::string(kInvalidPath));
  return base::json::to_string(snapshot);
}

base::Result<Snapshot> deserialize_snapshot(std::string_view payload) {
  auto snapshot = base::json::from_str<Snapshot>(payload);
  if (!snapshot) return snapshot;
  // A stored number beyond the f32 range reads as infinite; it is taken as
  // the writer takes a non-finite value, so that the state never shows one.
  for (LibraryEntry& entry : snapshot->entries) make_vibe_finite(entry.track.vibe);
  snapshot->volume = finite_or(snapshot->volume, 1.0f);
  return snapshot;
}

// Entries are chosen first, in catalog order, and their ids then filter the current track, the
// queue and the history, so that none of these names a track without an entry. context_id and
// queue_original are copied without that filter.
Snapshot build_session_snapshot(const SessionParts& parts) {
  Snapshot snap;
  std::unordered_set<base::Uuid> saved;
  for (const Track& track : parts.catalog) {
    auto found = parts.sources.find(track.id);
    if (found == parts.sources.end() || !saved_kind(found->second)) continue;
    // Skipping the one track here keeps serialize_snapshot from refusing the whole session because
    // of it.
    if (!source_paths_are_utf8(found->second)) continue;
    LibraryEntry entry{track, found->second};
    // Changes the entry's own copy; the catalog keeps its values.
    make_vibe_finite(entry.track.vibe);
    saved.insert(track.id);
    snap.entries.push_back(std::move(entry));
  }
  auto is_saved = [&](const base::Uuid& id) { return saved.contains(id); };

  snap.context_id = parts.context_id;
  snap.queue_original = parts.queue_original;
  if (parts.current && is_saved(*parts.current)) snap.current = parts.current;
  for (const base::Uuid& id : parts.queue)
    if (is_saved(id)) snap.queue.push_back(id);
  for (const base::Uuid& id : parts.history)
    if (is_saved(id)) snap.history.push_back(id);

  // A pending resume position wins over the output position: with 90 s to resume and the output at
  // 3 s, 90000 is stored. While a track is loading without a resume position, the output position
  // is ignored and the snapshot keeps its default.
  if (parts.current) {
    if (parts.resume_position) snap.position_ms = stored_ms(*parts.resume_position);
    else if (!parts.loading && parts.output_position) snap.position_ms = stored_ms(*parts.output_position);
  }
  snap.volume = finite_or(parts.volume, 1.0f);
  snap.repeat = parts.repeat;
  snap.shuffle = parts.shuffle;
  return snap;
}

// ---- writer queue ----

struct SessionWriter::Queue {
  // Guards every other field of the queue; both condition variables are waited on with it.
  std::mutex mutex;
  // Wakes the writer thread for a new job, for the last sender leaving and for closing.
  std::condition_variable ready;
  // Signalled once, when receiver_alive turns false; close_session_stores waits on it.
  std::condition_variable ended;
  std::deque<SessionWriteJob> jobs;
  // Counts the SessionWriter objects that hold this queue. Moved-from ones hold none and are not
  // counted.
  std::size_t senders = 0;
  bool receiver_alive = true;
  bool closing = false;  // the program ends: what is queued is the last
};

namespace {

// Every open store's queue, for the program's end to close them all.
struct OpenStores {
  std::mutex mutex;
  // Weak, so that the list does not keep a finished store's queue alive.
  std::vector<std::weak_ptr<SessionWriter::Queue>> queues;
};

OpenStores& open_stores() {
  static auto* stores = new OpenStores();  // writers may run to the process's end
  return *stores;
}

void register_store(const std::shared_ptr<SessionWriter::Queue>& queue) {
  OpenStores& stores = open_stores();
  std::lock_guard lock(stores.mutex);
  // Pruning at each registration keeps the list from growing as stores come and go.
  std::erase_if(stores.queues, [](const auto& weak) { return weak.expired(); });
  stores.queues.push_back(queue);
}

}  // namespace

// Lets the store build and drain a queue without widening SessionWriter.
struct SessionStoreAccess {
  static SessionWriter make(std::shared_ptr<SessionWriter::Queue> queue) { return SessionWriter(std::move(queue)); }
};

SessionWriter::SessionWriter(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {
  std::lock_guard lock(queue_->mutex);
  ++queue_->senders;
}

// Delegates so that the copy is counted as a sender. The source must not be moved-from, since the
// constructor locks through its pointer.
SessionWriter::SessionWriter(const SessionWriter& other) : SessionWriter(other.queue_) {}

// The sender count passes over with the pointer, so it is not touched; the source is left null.
SessionWriter::SessionWriter(SessionWriter&& other) noexcept : queue_(std::move(other.queue_)) {}

// The argument is already a counted copy or a moved handle. After the swap it carries the old
// queue, and its destructor gives up that sender.
SessionWriter& SessionWriter::operator=(SessionWriter other) noexcept {
  std::swap(queue_, other.queue_);
  return *this;
}

SessionWriter::~SessionWriter() {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  // The last sender wakes the thread, which drains the queue and ends. The lock is released before
  // the member pointer lets go of the queue.
  if (--queue_->senders == 0) queue_->ready.notify_all();
}

// Returns nothing when the job was taken, and hands the job back when the queue is full, closing
// or without a receiver. It does not wait for room.
std::optional<SessionWriteJob> SessionWriter::try_send(SessionWriteJob job) const {
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->receiver_alive && !queue_->closing && queue_->jobs.size() < kSessionQueueCapacity) {
      queue_->jobs.push_back(std::move(job));
      queue_->ready.notify_one();
      return std::nullopt;
    }
  }
  return job;
}

// A refused job is dropped here together with its callback, so callers cannot count on `written`
// being called.
void queue_session_snapshot(const SessionWriter& writer, Snapshot snapshot,
                            std::move_only_function<void(SessionWriteOutcome)> written) {
  (void)writer.try_send(SessionWriteJob{std::move(snapshot), std::move(written)});
}

namespace {

// The next job, or none once every sender is gone, or the store is closing,
// and nothing is left.
std::optional<SessionWriteJob> receive(SessionWriter::Queue& queue) {
  std::unique_lock lock(queue.mutex);
  queue.ready.wait(lock, [&] { return !queue.jobs.empty() || queue.senders == 0 || queue.closing; });
  // Reached with no jobs only when the senders are gone or the store is closing, so queued jobs
  // always go out first.
  if (queue.jobs.empty()) return std::nullopt;
  SessionWriteJob job = std::move(queue.jobs.front());
  queue.jobs.pop_front();
  return job;
}

SessionWriteOutcome write_job(base::sqlite::Connection& db, const Snapshot& snapshot) {
  auto payload = serialize_snapshot(snapshot);
  // Nothing has touched the database yet, so the row keeps the previous session.
  if (!payload) return base::fail(std::move(payload.error()));
  if (auto written = db.execute(kWrite, *payload); !written) return base::fail(std::move(written.error()));
  return base::ok();
}

void run_session_writer(std::shared_ptr<SessionWriter::Queue> queue, base::sqlite::Connection connection) {
  // However this thread ends, later sends must fail at once instead of
  // queueing jobs nobody will write; the connection is closed first, so that
  // one waiting for the end finds the file whole.
  std::optional<base::sqlite::Connection> open(std::move(connection));
  // Declared after `open`, so its destructor runs while the connection object still exists.
  struct Closed {
    SessionWriter::Queue& queue;
    std::optional<base::sqlite::Connection>& open;
    ~Closed() {
      open.reset();
      // Declared before the lock and so destroyed after it: the leftover jobs and their callbacks
      // are released without the mutex held.
      std::deque<SessionWriteJob> unwritten;
      std::lock_guard lock(queue.mutex);
      queue.receiver_alive = false;
      unwritten.swap(queue.jobs);
      queue.ended.notify_all();
    }
  } closed{*queue, open};
  base::sqlite::Connection& db = *open;

  // A disk without room fails every save until room comes back: one line
  // when that starts and one when a save goes through again.
  bool out_of_room = false;
  while (auto job = receive(*queue)) {
    SessionWriteOutcome outcome = write_job(db, job->snapshot);
    if (!outcome && base::sqlite::is_no_space_error(outcome.error())) {
      if (!out_of_room) log_storage(fmt::format("{}; the session is kept in memory and saved once there is room",
                                                outcome.error()));
      out_of_room = true;
    } else if (!outcome) {
      // Other errors are logged each time and leave the out_of_room state as it was.
      log_storage(outcome.error());
    } else if (out_of_room) {
      out_of_room = false;
      log_storage("there is room on the disk again; the session is saved");
    }
    // Runs on the writer thread, before the next job is taken, so a slow callback delays later
    // saves.
    if (job->completion) job->completion(std::move(outcome));
  }
  // The journal is folded into the file, which then holds the whole session
  // by itself (a backup of the file alone, after the end, restores it).
  if (auto folded = db.checkpoint(); !folded) {
    log_storage(fmt::format("the session's journal stays beside its file: {}", folded.error()));
  }
}

base::Result<OpenedSessionStore> open_store(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    // With an error code this does not throw, and a folder that already exists is no error.
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return base::fail(ec.message());
  }
  if (!base::text::is_valid_utf8(path.native())) return base::fail(std::string(kInvalidPath));
  auto db = base::sqlite::Connection::open(path, base::sqlite::OpenMode::ReadWriteCreate);
  if (!db) return base::fail(std::move(db.error()));
  // Set before the batch below, so that its statements already wait up to two seconds for another
  // connection's lock.
  if (auto st = db->set_busy_timeout(std::chrono::milliseconds(2000)); !st) return base::fail(std::move(st.error()));
  if (auto st = db->exec(kOpenBatch); !st) return base::fail(std::move(st.error()));

  struct Row {
    std::uint32_t schema_version;
    std::string payload;
  };
  auto row = db->query_one(kSelect, [](const base::sqlite::Row& r) -> base::Result<Row> {
    auto version = r.get<std::uint32_t>(0);
    if (!version) return base::fail(std::move(version.error()));
    auto payload = r.get<std::string>(1);
    if (!payload) return base::fail(std::move(payload.error()));
    return Row{*version, std::move(*payload)};
  });
  if (!row) return base::fail(std::move(row.error()));

  std::optional<Snapshot> restored;
  // No row means a new store, and `restored` stays empty.
  if (*row) {
    // Every refusal from here on comes before a writer exists, so the stored row stays as it is.
    if ((*row)->schema_version != 1) return base::fail("unsupported playback schema; database preserved");
    auto snapshot = deserialize_snapshot((*row)->payload);
    if (!snapshot) return base::fail(std::move(snapshot.error()));
    restored = std::move(*snapshot);
  }

  auto queue = std::make_shared<SessionWriter::Queue>();
  register_store(queue);
  // Made before the thread starts: with no sender counted, receive would see zero and end the
  // thread at once.
  SessionWriter writer = SessionStoreAccess::make(queue);
  // std::function must be copyable; the connection is not.
  auto connection = std::make_shared<base::sqlite::Connection>(std::move(*db));
  auto thread = base::spawn_thread("", base::kDefaultStack,
                                   [queue, connection] { run_session_writer(queue, std::move(*connection)); });
  if (!thread) return base::fail(std::move(thread.error()));
  // Nobody joins the thread; its end is seen through receiver_alive and `ended`.
  thread->detach();
  return OpenedSessionStore{std::move(restored), std::move(writer)};
}

}  // namespace

base::Result<OpenedSessionStore> open_session_store(const std::filesystem::path& path) {
  auto opened = open_store(path);
  if (!opened) log_storage(opened.error());
  return opened;
}

void close_session_stores(std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<SessionWriter::Queue>> queues;
  {
    OpenStores& stores = open_stores();
    std::lock_guard lock(stores.mutex);
    for (const auto& weak : stores.queues)
      if (auto queue = weak.lock()) queues.push_back(std::move(queue));
  }
  // All stores are told to close before any is waited for, so they drain side by side.
  for (const auto& queue : queues) {
    std::lock_guard lock(queue->mutex);
    queue->closing = true;
    queue->ready.notify_all();
  }
  // One deadline for all stores: with a limit of 500 ms, if the first takes 300 ms, the second has
  // 200 ms left.
  const auto until = std::chrono::steady_clock::now() + limit;
  for (const auto& queue : queues) {
    std::unique_lock lock(queue->mutex);
    // The condition is checked before waiting, so a store that has already ended passes even after
    // the deadline.
    if (!queue->ended.wait_until(lock, until, [&] { return !queue->receiver_alive; })) {
      // Frees the mutex before logging, since the writer thread needs it to finish.
      lock.unlock();
      log_storage(fmt::format("the session store did not close within {} ms", limit.count()));
    }
  }
}

}  // namespace audio_engine
