/*
 * Starts the engine on its own thread and gives callers the ways to reach it. Commands travel
 * through a channel; the request functions pack a reply sender into the message and leave the
 * exchange to request_engine. A board shared with the thread holds the last published state, which
 * readers can take without sending anything. That short cut holds only while the board's count of
 * sent commands equals the count the published state has handled.
 */
#include "audio_engine/handle.hpp"

#include "base/panic.hpp"
#include "base/thread.hpp"
#include "engine_loop.hpp"
#include "engine_state.hpp"

namespace audio_engine {

// The generation counter and the board are shared by the thread and the returned handle. Panics
// when the thread cannot start, so a caller never gets a null handle.
std::shared_ptr<EngineHandle> spawn_engine(EntryList entries, std::optional<std::filesystem::path> store_path,
                                           TrackResolver resolver, EngineOptions options) {
  auto [sender, receiver] = mpsc::channel<EngineCommand>();
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto board = std::make_shared<StateBoard>();
  // std::function wants a copyable body; the receiver moves through a box.
  auto spawn = std::make_shared<EngineSpawn>(EngineSpawn{std::move(receiver), std::move(entries), std::move(store_path),
                                                         std::move(resolver), generation, std::move(options), board});
  // The thread moves the contents out of the box, so this body can run only once. The stack is 2
  // MiB.
  auto thread = base::spawn_thread("", 2 * 1024 * 1024, [spawn] { engine_loop(std::move(*spawn)); });
  if (!thread) base::panic("starting the audio engine: " + thread.error());
  thread->detach();
  return std::make_shared<EngineHandle>(std::move(generation), std::move(sender), std::move(board));
}

// A null board is replaced by an empty one, because the functions below dereference board_ without
// a check.
EngineHandle::EngineHandle(std::shared_ptr<std::atomic<std::uint64_t>> generation, mpsc::Sender<EngineCommand> sender,
                           std::shared_ptr<StateBoard> board)
    : generation(std::move(generation)),
      sender_(std::move(sender)),
      board_(board ? std::move(board) : std::make_shared<StateBoard>()) {}

// Success means the command was queued, not that it was carried out. It fails when the sender's
// lock is poisoned or the engine's end of the channel is gone.
base::Result<void> send_engine_command(const EngineHandle& handle, EngineCommand command) {
  auto sender = handle.sender_.lock();
  if (!sender) return base::fail("poisoned lock: another task failed inside");
  // Counted before it can be carried out, so the board never looks caught
  // up while a message waits (a send that fails leaves it behind for good,
  // which only costs the readers their short cut).
  handle.board_->sent.fetch_add(1);
  if (!(*sender)->send(std::move(command))) return base::fail("sending on a closed channel");
  return base::ok();
}

base::Result<VoiceContext> request_play_entry(const EngineHandle& handle, Track track, PlaybackSource source) {
  // The lambda moves the arguments out through references, so it may be called once at most, and
  // only before this function returns.
  return request_engine<VoiceContext>(handle, [&](ReplySender<VoiceContext> reply) {
    return msg::PlayEntry{std::move(reply), std::move(track), std::move(source)};
  });
}

base::Result<VoiceContext> request_play_entries(const EngineHandle& handle, EntryList entries) {
  return request_engine<VoiceContext>(
      handle, [&](ReplySender<VoiceContext> reply) { return msg::PlayEntries{std::move(reply), std::move(entries)}; });
}

base::Result<VoiceContext> request_play_from(const EngineHandle& handle, EntryList entries, std::size_t start,
                                             std::uint64_t generation) {
  return request_engine<VoiceContext>(handle, [&](ReplySender<VoiceContext> reply) {
    return msg::PlayFrom{std::move(reply), std::move(entries), start, generation};
  });
}

base::Result<VoiceContext> request_run_command(const EngineHandle& handle, MusicCommand command) {
  return request_engine<VoiceContext>(
      handle, [&](ReplySender<VoiceContext> reply) { return msg::RunCommand{std::move(reply), std::move(command)}; });
}

base::Result<PlayerStateView> request_player_state(const EngineHandle& handle) {
  return request_engine<PlayerStateView>(handle,
                                         [](ReplySender<PlayerStateView> reply) { return msg::GetState{std::move(reply)}; });
}

// Returns null when nothing is published yet or a command is still on its way. With 5 sent and 4
// handled the answer is null; once 5 are handled it is the snapshot.
std::shared_ptr<const PublishedState> published_state(const EngineHandle& handle) {
  StateBoard& board = *handle.board_;
  const std::uint64_t sent = board.sent.load();
  std::lock_guard lock(board.mutex);
  if (!board.published || board.published->handled != sent) return nullptr;
  return board.published;
}

// The text lives inside the snapshot, so the caller must keep the snapshot for as long as the
// reference is used.
const std::string& published_state_json(const PublishedState& published) { return published.state_json; }

const PlayerStateView& published_view(const PublishedState& published) { return published.view; }

std::optional<PlaybackProgress> published_progress(const PublishedState& published) {
  return read_progress_source(published.progress);
}

float published_speed(const PublishedState& published) { return published.speed; }

std::uint64_t published_jumps(const PublishedState& published) { return published.jumps; }

std::uint64_t published_sequence(const PublishedState& published) { return published.sequence; }

Moves published_moves(const PublishedState& published) { return published.moves; }

// The watch stays registered until the last copy of the returned token is dropped.
std::shared_ptr<void> watch_published_state(const EngineHandle& handle,
                                            std::function<void(const std::shared_ptr<const PublishedState>&)> watch) {
  std::shared_ptr<StateBoard> board = handle.board_;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(board->watch_mutex);
    id = board->next_watch++;
    board->watches.emplace(id, std::move(watch));
  }
  // The token holds a null pointer and tests as false, yet its deleter still runs. The captured
  // board keeps the list of watches alive even if the handle goes first.
  return std::shared_ptr<void>(nullptr, [board, id](void*) {
    std::lock_guard lock(board->watch_mutex);
    board->watches.erase(id);
  });
}

base::Result<QueueState> request_queue_op(const EngineHandle& handle, QueueOp op) {
  return request_engine<QueueState>(
      handle, [&](ReplySender<QueueState> reply) { return msg::Queue{std::move(reply), std::move(op)}; });
}

}  // namespace audio_engine
