#pragma once
// A whole engine thread started in-process: manual-clock output, manual wall
// clock, seeded random source, and an optional session store in a temporary
// folder. Publications and listen batches are recorded; the destructor drops
// the handle and waits until the engine thread has ended.
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "../../base/tests/temp_dir.hpp"
#include "audio_engine/handle.hpp"
#include "engine_support.hpp"
#include "threads.hpp"

namespace audio_engine::testing {

template <class T>
class Recorder {
 public:
  void add(T value) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(value));
    changed_.notify_all();
  }
  std::vector<T> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  // Waits (generously) until `ready` holds for the items; false if never.
  bool wait_until(const std::function<bool(const std::vector<T>&)>& ready) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return ready(items_); });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<T> items_;
};

struct EngineSetup {
  EntryList entries;
  bool store = true;
  TrackResolver resolver;
  OutputFactory output;  // empty: the rig's manual clock
  std::optional<std::filesystem::path> store_path;  // empty: a fresh file in the rig's folder
};

class EngineRig {
 public:
  ManualClock audio{kTestFormat};
  base::ManualClock wall{1'700'000'000'000};
  base::testing::TempDir dir;
  Recorder<PlayerStateView> published;
  Recorder<std::vector<ListenEvent>> listens;
  std::shared_ptr<EngineHandle> engine;

  explicit EngineRig(EngineSetup setup = {}) {
    EngineOptions options;
    options.output = setup.output ? setup.output : audio.factory();
    options.random = std::make_shared<base::SeededRandom>(11);
    options.clock = &wall;
    options.message_wait = std::chrono::milliseconds(20);
    options.output_retry = std::chrono::milliseconds(50);
    options.on_exit = [done = done_] { done->set_value(); };
    std::optional<std::filesystem::path> store;
    if (setup.store) store = setup.store_path ? *setup.store_path : dir / "playback.sqlite3";
    engine = spawn_engine(std::move(setup.entries), store, std::move(setup.resolver), std::move(options));
    (void)send_engine_command(*engine, msg::SetStateListener{[this](const PlayerStateView& v) { published.add(v); }});
    (void)send_engine_command(*engine,
                              msg::SetListenListener{[this](std::vector<ListenEvent> batch) { listens.add(batch); }});
  }
  ~EngineRig() { stop(); }

  // Drops the handle and waits for the engine thread to end.
  void stop() {
    if (!engine) return;
    engine.reset();
    done_->get_future().wait();
  }

  base::Result<VoiceContext> run(MusicCommand::Action action) {
    return request_run_command(*engine, MusicCommand{std::move(action)});
  }
  // The reply text, or the error text.
  std::string say(MusicCommand::Action action) {
    auto r = run(std::move(action));
    return r ? r->message : r.error();
  }
  PlayerStateView state() { return *request_player_state(*engine); }
  std::optional<PlaybackProgress> progress() {
    return *request_engine<std::optional<PlaybackProgress>>(
        *engine, [](auto reply) { return msg::GetProgress{std::move(reply)}; });
  }
  void play_for(double seconds) { audio.advance(static_cast<std::size_t>(seconds * kTestFormat.sample_rate)); }

 private:
  std::shared_ptr<std::promise<void>> done_ = std::make_shared<std::promise<void>>();
};

inline LibraryEntry entry(std::string title, std::filesystem::path file, std::string artist = "Artist",
                          std::string genre = "pop", VibeProfile vibe = {0.5f, 0.5f, 0.5f}) {
  return LibraryEntry{make_track(std::move(title), std::move(artist), std::move(genre), vibe), local(std::move(file))};
}

}  // namespace audio_engine::testing
