// The engine handle's round trip with a large catalog, and the cost of one
// committed session save.
#include <benchmark/benchmark.h>

#include <future>

#include "../base/tests/temp_dir.hpp"
#include "audio_engine/backend/output.hpp"
#include "audio_engine/handle.hpp"

namespace ae = audio_engine;

namespace {

// Artist names repeat every 97 entries: track 97 is again "Artist 0", so each name occurs 103 or
// 104 times among 10 000. No audio files are made.
ae::EntryList catalog(std::size_t n) {
  ae::EntryList entries;
  for (std::size_t i = 0; i < n; ++i) {
    ae::Track t;
    t.id = base::Uuid::new_v4();
    t.title = "Track " + std::to_string(i);
    t.artist = "Artist " + std::to_string(i % 97);
    t.genre = "genre";
    t.vibe = {0.5f, 0.5f, 0.5f};
    entries.push_back({t, {ae::PlaybackSource::Deferred{"ref-" + std::to_string(i), std::nullopt}}});
  }
  return entries;
}

// An engine over 10 000 entries that is torn down in order: the destructor waits for on_exit
// before the members the engine was given, audio and dir, are destroyed.
struct Engine {
  ae::ManualClock audio{{48000, 2}};
  base::testing::TempDir dir;
  std::shared_ptr<ae::EngineHandle> handle;
  // Shared with on_exit, so the promise outlives the Engine if the callback is still returning
  // from set_value when the destructor's wait ends.
  std::shared_ptr<std::promise<void>> done = std::make_shared<std::promise<void>>();

  explicit Engine(bool store) {
    ae::EngineOptions options;
    options.output = audio.factory();
    options.on_exit = [d = done] { d->set_value(); };
    std::optional<std::filesystem::path> path;
    if (store) path = dir / "playback.sqlite3";
    handle = ae::spawn_engine(catalog(10'000), path, nullptr, std::move(options));
  }
  ~Engine() {
    // The handle must go before the wait: while this reference is held, the engine has no reason
    // to exit and the wait could block forever.
    handle.reset();
    done->get_future().wait();
  }
};

void BM_RequestPlayerState(benchmark::State& state) {
  // Built outside the loop, so making the catalog and starting the engine are not timed.
  Engine engine(false);
  for (auto _ : state) benchmark::DoNotOptimize(ae::request_player_state(*engine.handle));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestPlayerState)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_RunCommand(benchmark::State& state) {
  Engine engine(false);
  for (auto _ : state)
    benchmark::DoNotOptimize(ae::request_run_command(*engine.handle, ae::MusicCommand{ae::MusicCommand::SetVolume{0.5f}}));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunCommand)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// The reply of a committed command leaves once the session with all 10 000
// entries is on disk (WAL, synchronous=FULL).
void BM_CommittedSessionSave(benchmark::State& state) {
  Engine engine(true);
  // The same command as in BM_RunCommand, on an engine that differs only in having a store path,
  // so the gap between the two results is the cost of saving.
  for (auto _ : state)
    benchmark::DoNotOptimize(ae::request_run_command(*engine.handle, ae::MusicCommand{ae::MusicCommand::SetVolume{0.5f}}));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CommittedSessionSave)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
