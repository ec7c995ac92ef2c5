// The engine thread: opens the output (retrying while there is none), opens
// and restores the session, then takes in fetch results, saves, hands plays
// to the listening log, waits for a message, and runs the playback tick when
// none came.
#include "engine_loop.hpp"

#include <cmath>
#include <filesystem>
#include <system_error>
#include <unordered_set>

#include "audio_engine/session.hpp"
#include "base/log.hpp"
#include "engine_state.hpp"

namespace audio_engine {
namespace {

constexpr std::string_view kStoreUnavailableNotice = "Хранилище сессии недоступно; файл сохранён для восстановления";
// The shortest time between two periodic saves. Changes made through commit do not wait for it.
constexpr std::chrono::seconds kSaveEvery{2};

// Outlives the wait for an output, so listeners installed before the engine state exists are not
// lost. The state listener later moves into the engine state, while the listen listener stays
// here, where Engine reads it by reference.
struct Listeners {
  std::optional<StateListener> state;
  std::optional<ListenListener> listen;
};

// While there is no output: requests that need one hear why, the listeners
// are installed, everything else is dropped unanswered.
void answer_without_output(EngineCommand command, const std::string& why, Listeners& listeners) {
  // Generic because the messages carry reply senders of different result types; all of them accept
  // the same failure.
  auto refuse = [&](auto& reply) { reply.send(base::fail(why)); };
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, msg::Queue> || std::is_same_v<M, msg::RunCommandOnce> ||
                      std::is_same_v<M, msg::RunCommand> || std::is_same_v<M, msg::PlayEntry> ||
                      std::is_same_v<M, msg::PlayEntries> || std::is_same_v<M, msg::SetSpeed>)
          refuse(m.reply);
        else if constexpr (std::is_same_v<M, msg::SetStateListener>)
          listeners.state = std::move(m.listener);
        else if constexpr (std::is_same_v<M, msg::SetListenListener>)
          listeners.listen = std::move(m.listener);
      },
      command.message);
}

// Looks at the path itself without following links, so a symbolic link to a regular file does not
// count. The error code form keeps a missing or unreadable path from throwing; it simply yields
// false.
bool kept_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec));
}

// A deferred source needs no file yet and is kept untested. Sources of a kind not named here are
// dropped from the restored session.
bool kept_on_restore(const PlaybackSource& source) {
  if (source.get_if<PlaybackSource::Deferred>()) return true;
  if (const auto* f = source.get_if<PlaybackSource::LocalFile>()) return kept_file(f->path);
  if (const auto* f = source.get_if<PlaybackSource::BufferedFile>()) return kept_file(f->path);
  return false;
}

void restore_session(EngineState& s, Snapshot saved) {
  EntryList kept;
  std::unordered_set<base::Uuid> kept_ids;
  // The kept ids are collected first because the queue, the history, the shuffle original and the
  // current track are all filtered by them. If the file of b is missing, a saved queue of a, b, c
  // comes back as a, c, and no list names a track without an entry.
  for (LibraryEntry& e : saved.entries) {
    if (!kept_on_restore(e.source)) continue;
    kept_ids.insert(e.track.id);
    kept.push_back(std::move(e));
  }
  auto is_kept = [&](const base::Uuid& id) { return kept_ids.contains(id); };
  // The argument of value_or is evaluated even when a saved id exists, so one id is always drawn
  // from the random source.
  s.context_id = saved.context_id.value_or(base::Uuid::new_v4(s.random));
  merge_entries(s, kept);
  for (const base::Uuid& id : saved.queue)
    if (is_kept(id)) s.queue.push_back(id);
  for (const base::Uuid& id : saved.history)
    if (is_kept(id)) s.history.push_back(id);
  if (saved.queue_original) {
    // The list may end up empty but stays present, so the state still differs from one saved
    // without it.
    std::erase_if(*saved.queue_original, [&](const base::Uuid& id) { return !is_kept(id); });
    s.queue_original = std::move(saved.queue_original);
  }
  if (saved.current && is_kept(*saved.current)) s.current = saved.current;
  // Clamping would let NaN through, so values that are not finite become full volume first.
  // Otherwise 1.7 becomes 1.0 and -0.2 becomes 0.
  float volume = std::isfinite(saved.volume) ? std::clamp(saved.volume, 0.0f, 1.0f) : 1.0f;
  apply_volume(s, volume);
  s.volume = volume;
  s.repeat = saved.repeat;
  s.shuffle = saved.shuffle;
  s.bounded = true;
  s.filling = false;
  // Nothing is opened until a command starts or resumes playback.
  if (s.current) {
    // Without a kept current track the state stays Idle and the saved position is ignored.
    s.playback_state = PlaybackState::Paused;
    s.resume_position = std::chrono::milliseconds(saved.position_ms);
  }
}

// Carries out messages on the engine state and sends their replies. Handlers that change the
// session reply through commit, which ties the reply to the disk write, while plain reads reply
// directly. It holds the state and the listeners by reference, so both must outlive it.
class Engine {
 public:
  Engine(EngineState& state, std::optional<SessionWriter> writer, bool store_configured, Listeners& listeners,
         std::shared_ptr<std::atomic<std::uint64_t>> generation)
      : s_(state),
        writer_(std::move(writer)),
        store_configured_(store_configured),
        listeners_(listeners),
        generation_(std::move(generation)) {}

  // Picks the `on` overload by message type, so a message type without one does not compile.
  // Guarded messages come back through here with their inner command.
  void handle(EngineCommand command) {
    std::visit([&](auto& m) { on(m); }, command.message);
  }

  void deliver_listens() {
    auto batch = take_pending_listens(s_);
    // Both the optional and the function inside it are tested, since an engaged listener may still
    // be an empty function. With no listener the batch is discarded.
    if (!batch.empty() && listeners_.listen && *listeners_.listen) (*listeners_.listen)(std::move(batch));
  }

  // A periodic save; one that would write what the last periodic save has
  // already written is left out.
  void save() {
    if (!writer_) return;
    Snapshot snapshot = session_snapshot(s_);
    if (on_disk(snapshot)) return;
    last_saved_ = snapshot;
    // Each save gets its own number, and the callback records it only on success. After a failed
    // write the numbers differ, so the next periodic save tries again. The callback shares
    // ownership of the counter and does not touch the Engine.
    std::uint64_t job = ++saves_;
    queue_session_snapshot(*writer_, std::move(snapshot), [written = written_, job](SessionWriteOutcome outcome) {
      if (outcome) written->store(job);
    });
  }

  // The session as it stands is on disk, or there is no disk to write to.
  bool saved() { return !writer_ || on_disk(session_snapshot(s_)); }

 private:
  // Equal content is not enough; the newest save must also be confirmed. With save 3 queued and 2
  // confirmed this is false, even for an identical snapshot, and it turns true once 3 is stored.
  bool on_disk(const Snapshot& snapshot) const {
    return last_saved_ && written_->load() == saves_ && *last_saved_ == snapshot;
  }

  // The reply leaves once the session after the change is on disk; an
  // error reply leaves at once and nothing is written.
  template <class T>
  void commit(ReplySender<T>& reply, base::Result<T> result) {
    // The periodic save no longer knows what the file holds.
    last_saved_.reset();
    // Must read `result` before it is moved below. A failure or a missing writer gets an empty
    // snapshot, as there is nothing to store.
    Snapshot snapshot = result && writer_ ? session_snapshot(s_) : Snapshot{};
    commit_command_result<T>(
        writer_, store_configured_, std::move(snapshot),
        [reply = std::move(reply)](base::Result<T> r) mutable { reply.send(std::move(r)); }, std::move(result));
  }

  // The view is built when this is called, so the command has to be carried out first, as it is
  // when passed as the argument.
  base::Result<VoiceContext> voice(const EngineResult<std::string>& outcome) {
    if (!outcome) return base::fail(format_engine_error(outcome.error()));
    return VoiceContext{*outcome, build_player_state_view(s_)};
  }

  VoiceContext empty_voice() { return VoiceContext{"", build_player_state_view(s_)}; }

  // Compared when the message is handled, not when it was sent, so a request can go stale while it
  // waits in the channel.
  bool is_current(std::uint64_t generation) const { return generation == generation_->load(); }

  // The guard is asked here on the engine thread, right before the command would run; a missing
  // guard counts as a refusal. Refused queue and play requests still get a successful reply
  // showing the unchanged state, so their callers are not left waiting.
  void on(msg::Guarded& m) {
    bool wanted = m.guard && m.guard();
    if (!m.command) return;
    if (wanted) return handle(std::move(*m.command));
    std::visit(
        [&](auto& inner) {
          using M = std::decay_t<decltype(inner)>;
          if constexpr (std::is_same_v<M, msg::Queue>)
            inner.reply.send(build_queue_state(s_));
          else if constexpr (std::is_same_v<M, msg::PlayEntry> || std::is_same_v<M, msg::PlayEntries>)
            inner.reply.send(empty_voice());
        },
        m.command->message);
  }

  void on(msg::Queue& m) {
    auto done = apply_queue_op(s_, std::move(m.op));
    if (!done) return commit<QueueState>(m.reply, base::fail(format_engine_error(done.error())));
    commit<QueueState>(m.reply, build_queue_state(s_));
  }

  // Reads change nothing, so they reply at once without a save.
  void on(msg::GetLibrary& m) { m.reply.send(s_.catalog); }
  void on(msg::GetState& m) { m.reply.send(build_player_state_view(s_)); }

  void on(msg::RunCommandOnce& m) {
    std::string payload = serialize_music_command(m.command);
    // Makes a repeated id harmless: sending the same "Next" twice under one id moves once. The
    // repeat gets the stored message or failure, but with the state as it is now. The payloads are
    // compared as serialized text.
    for (const CommandRecord& r : s_.command_log) {
      if (r.id != m.command_id) continue;
      if (r.payload != payload) return commit<VoiceContext>(m.reply, base::fail("Command ID reused with different payload"));
      if (r.failed) return commit<VoiceContext>(m.reply, base::fail(r.message));
      return commit<VoiceContext>(m.reply, VoiceContext{r.message, build_player_state_view(s_)});
    }
    auto outcome = execute_music_command(s_, m.command);
    CommandRecord record{std::move(payload), m.command_id, !outcome,
                         outcome ? *outcome : format_engine_error(outcome.error())};
    s_.command_log.push_back(std::move(record));
    // Drops the oldest record once there are more than 256. An id repeated after that is no longer
    // recognised and runs again.
    if (s_.command_log.size() > kCommandLogCapacity) s_.command_log.pop_front();
    commit<VoiceContext>(m.reply, voice(outcome));
  }

  void on(msg::RunCommand& m) { commit<VoiceContext>(m.reply, voice(execute_music_command(s_, m.command))); }

  void on(msg::PlayEntry& m) {
    s_.context_id = base::Uuid::new_v4(s_.random);
    // A load takes the revision as its ticket, so raising it before the start keeps a late result
    // of an older load from matching this one.
    ++s_.revision;
    s_.bounded = s_.filling = s_.endless = s_.ran_dry = s_.awaiting_more = false;
    s_.queue.clear();
    s_.queue_original.reset();
    drop_lined_up(s_);
    // The entry must be registered before the start, which is given only the id.
    take_entry(s_, m.track, m.source);
    auto outcome = start_track(s_, m.track.id);
    // The history survives a failed start, though the queue has been cleared by then.
    if (outcome) s_.history.clear();
    commit<VoiceContext>(m.reply, voice(outcome));
  }

  void on(msg::AddEntries& m) { commit<std::vector<Track>>(m.reply, merge_entries(s_, m.entries)); }

  void on(msg::PlayEntries& m) { commit<VoiceContext>(m.reply, voice(start_play_context(s_, m.entries))); }

  void on(msg::SetStateListener& m) { s_.state_listener = std::move(m.listener); }
  // Stored with the listeners, not in the state, because deliver_listens reads it there.
  void on(msg::SetListenListener& m) { listeners_.listen = std::move(m.listener); }

  void on(msg::GetProgress& m) { m.reply.send(progress_reply(s_)); }

  void on(msg::SetSpeed& m) {
    set_speed(s_, m.speed);
    m.reply.send(base::ok());
  }

  void on(msg::PlayFrom& m) {
    // A newer play request has begun: this one's entries are dropped.
    if (!is_current(m.generation)) return (void)m.reply.send(empty_voice());
    // Also catches an empty list, where a start of 0 is already out of range. Nothing has been
    // changed at this point.
    if (m.start >= m.entries.size())
      return commit<VoiceContext>(m.reply, base::fail(format_engine_error(EngineError{EngineError::NoTrackMatched{}})));
    std::unordered_set<base::Uuid> seen;
    // Repeated tracks get fresh ids so that each place in the list is a track of its own: a, b, a
    // becomes a, b and a new id. This has to come before the ids are copied into `head` and the
    // entries are merged.
    for (LibraryEntry& e : m.entries)
      if (!seen.insert(e.track.id).second) e.track.id = base::Uuid::new_v4(s_.random);
    std::vector<base::Uuid> head;
    // With start 2 in a, b, c, d, the head a, b becomes the history and playback starts with c, d,
    // so going back reaches the skipped tracks.
    for (std::size_t i = 0; i < m.start; ++i) head.push_back(m.entries[i].track.id);
    // Merges the whole list while it is intact, so the ids in the head have catalog entries too;
    // the next step moves the tail out of it.
    merge_entries(s_, m.entries);
    EntryList rest(std::make_move_iterator(m.entries.begin() + static_cast<std::ptrdiff_t>(m.start)),
                   std::make_move_iterator(m.entries.end()));
    auto outcome = start_play_context(s_, rest);
    // Only a successful start takes the new history and flags; they overwrite whatever
    // start_play_context left.
    if (outcome) {
      s_.history = std::move(head);
      ++s_.revision;
      s_.bounded = true;
      s_.filling = s_.endless = s_.ran_dry = s_.awaiting_more = false;
    }
    commit<VoiceContext>(m.reply, voice(outcome));
  }

  void on(msg::Supersede& m) {
    if (!is_current(m.generation)) return;
    // Gives up a track still being fetched and leaves it paused at the beginning. The state is
    // published even when no load was pending.
    if (s_.pending_load) {
      s_.pending_load.reset();
      ++s_.revision;
      s_.playback_state = PlaybackState::Paused;
      s_.resume_position = Duration::zero();
    }
    publish_state(s_);
  }

  void on(msg::SetBoundedContext& m) {
    ++s_.revision;
    s_.bounded = m.bounded;
    // Filling is kept only together with a bounded context, so `filling` alone in the message has
    // no effect.
    s_.filling = m.bounded && m.filling;
    s_.endless = s_.ran_dry = s_.awaiting_more = false;
  }

  void on(msg::SetEndless& m) {
    // Endless and bounded exclude each other: this clears bounded even when endless is being
    // turned off, and SetBoundedContext clears endless.
    s_.bounded = s_.filling = false;
    s_.endless = m.endless;
    s_.ran_dry = s_.awaiting_more = false;
  }

  EngineState& s_;
  std::optional<SessionWriter> writer_;
  bool store_configured_;
  Listeners& listeners_;
  std::shared_ptr<std::atomic<std::uint64_t>> generation_;
  // The last periodic save, its number, and the number of the last one the
  // writer has stored.
  std::optional<Snapshot> last_saved_;
  // Both counters start at 0 and so agree before the first save; it is the empty `last_saved_`
  // that keeps on_disk false until then.
  std::uint64_t saves_ = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> written_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// Nothing can change until a message comes: no playback moves, no fetch is
// out, and nothing waits for the tick to publish it.
bool quiet(const EngineState& s, const Fetcher& fetcher) {
  return !s.changed && s.playback_state != PlaybackState::Playing && !s.pending_load && fetcher.quiet();
}

}  // namespace

void engine_loop(EngineSpawn spawn) {
  // Called last, once everything below is gone.
  struct OnExit {
    // Locals are destroyed in reverse order, so being declared first makes this run last on every
    // way out, including the early return while there is no output.
    std::function<void()> call;
    ~OnExit() {
      if (call) call();
    }
  } on_exit{std::move(spawn.options.on_exit)};

  mpsc::Receiver<EngineCommand> commands = std::move(spawn.commands);
  EngineOptions options = std::move(spawn.options);
  std::shared_ptr<base::Random> random_owner = options.random;
  base::Random& random = random_owner ? *random_owner : base::system_random();
  const base::Clock& clock = options.clock ? *options.clock : base::system_clock();
  OutputFactory factory = options.output ? options.output : device_output_factory();
  Listeners listeners;

  std::optional<AudioBackend> output;
  std::uint64_t handled_early = 0;
  // Leaves only when both the stream and the streaming runtime are up. If the runtime fails, the
  // stream is closed before the wait, and the next attempt opens a new one.
  while (!output) {
    std::string why;
    if (auto stream = OutputStream::open(factory)) {
      if (auto runtime = start_streaming_runtime()) {
        output.emplace(std::move(*stream), std::move(*runtime));
        break;
      } else {
        why = "no audio output device: starting streaming runtime: " + runtime.error();
      }
    } else {
      why = "no audio output device: " + format_backend_error(BackendError{BackendError::NoOutputDevice{stream.error()}});
    }
    base::log("[audio] ", "{}", why);
    std::optional<EngineCommand> command;
    // The wait is also the retry delay. A message cuts it short, is answered with the latest
    // reason, and leads straight to another attempt.
    auto got = commands.recv_for(options.output_retry, command);
    if (got == mpsc::RecvStatus::Closed) return;
    if (command) answer_without_output(std::move(*command), why, listeners);
    if (command) ++handled_early;
  }

  // Kept apart from the writer so that a store that failed to open can be told from one that was
  // never asked for; only the former sets the notice.
  const bool store_configured = spawn.store_path.has_value();
  std::optional<SessionWriter> writer;
  std::optional<Snapshot> restored;
  if (store_configured) {
    if (auto opened = open_session_store(*spawn.store_path)) {
      writer = std::move(opened->writer);
      restored = std::move(opened->restored);
    }
  }

  EngineState s(std::move(*output), random, clock);
  merge_entries(s, spawn.entries);
  if (store_configured && !writer) s.error = std::string(kStoreUnavailableNotice);
  else if (restored) restore_session(s, std::move(*restored));
  s.state_listener = std::move(listeners.state);
  s.board = spawn.board;
  // Messages answered before there was an output count too. The board counts each message sent, so
  // leaving them out would keep this number behind for good.
  s.handled = handled_early;

  Fetcher fetcher(std::move(spawn.resolver));
  Engine engine(s, writer, store_configured, listeners, spawn.generation);
  // Saves are timed by the engine's clock, which the options may replace, while the tick below
  // uses the steady clock.
  auto last_save = clock.monotonic();
  // The playback tick runs when no message came within the wait, and at the
  // latest one wait after it last ran: requests that keep coming more often
  // than that (progress polls, a list run's worker) must not hold back the
  // end of a track and the start of the next.
  using TickClock = std::chrono::steady_clock;
  auto next_tick = TickClock::now() + options.message_wait;

  for (;;) {
    fetcher.take_results(s);
    fetcher.manage_workers(s);
    if (writer && clock.monotonic() - last_save >= kSaveEvery) {
      engine.save();
      last_save = clock.monotonic();
    }
    engine.deliver_listens();
    // Posted before the wait, so the effect of the last message is on the board before the thread
    // can sleep.
    post_state(s);

    std::optional<EngineCommand> command;
    mpsc::RecvStatus got;
    // An unsaved change keeps the thread on timed waits, so that the periodic save comes due and
    // is confirmed. Sleeping here regardless would leave it unsaved until the next message.
    if (quiet(s, fetcher) && engine.saved()) {
      // Idle or paused with everything on disk: the tick would find nothing
      // to do, so the thread sleeps until a message comes.
      command = commands.recv();
      got = command ? mpsc::RecvStatus::Value : mpsc::RecvStatus::Closed;
    } else {
      const auto now = TickClock::now();
      // An overdue tick makes the wait zero instead of negative.
      got = commands.recv_for(next_tick > now ? next_tick - now : TickClock::duration::zero(), command);
    }
    if (got == mpsc::RecvStatus::Closed) break;
    if (got == mpsc::RecvStatus::Value) {
      engine.handle(std::move(*command));
      ++s.handled;
    }
    // If the wait were 100 ms and messages came at 30, 60 and 90, the last wait would shrink to 10
    // ms and the tick would run at 100. The second test covers a message whose handling ran past
    // the due time.
    if (got != mpsc::RecvStatus::Value || TickClock::now() >= next_tick) {
      playback_tick(s);
      next_tick = TickClock::now() + options.message_wait;
    }
  }
  // Stores what changed since the last periodic save; it does nothing if that is already on disk.
  engine.save();
  if (s.board) {
    std::lock_guard lock(s.board->mutex);
    // Readers of the board then find no state instead of the last one of an engine that has
    // stopped.
    s.board->published.reset();
  }
}

}  // namespace audio_engine
