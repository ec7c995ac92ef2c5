#pragma once
// The real engine thread on a test output that takes only the frames a test
// lets it take, and audio files made at test time. The destructor drops the
// handle and waits until the engine thread has ended (workers that still hold
// the handle end first).
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "audio_engine/backend/output.hpp"
#include "audio_engine/handle.hpp"
#include "base/random.hpp"
#include "fixtures.hpp"
#include "platform/testkit/eventually.hpp"

namespace desktop::testing {

inline constexpr audio_engine::OutputFormat kTestOutput{8000, 1};

class TestEngine {
 public:
  audio_engine::ManualClock output{kTestOutput};
  std::shared_ptr<audio_engine::EngineHandle> engine;

  // `store`: where the engine keeps its session (none: it keeps none).
  explicit TestEngine(audio_engine::EntryList entries = {}, std::optional<std::filesystem::path> store = std::nullopt) {
    audio_engine::EngineOptions options;
    options.output = output.factory();
    options.random = std::make_shared<base::SeededRandom>(5);
    options.message_wait = std::chrono::milliseconds(20);
    options.output_retry = std::chrono::milliseconds(50);
    options.on_exit = [done = done_] { done->set_value(); };
    engine = audio_engine::spawn_engine(std::move(entries), std::move(store), nullptr, std::move(options));
  }
  ~TestEngine() {
    engine.reset();
    done_->get_future().wait();
  }
  TestEngine(const TestEngine&) = delete;
  TestEngine& operator=(const TestEngine&) = delete;

  audio_engine::PlayerStateView state() const { return *audio_engine::request_player_state(*engine); }
  std::vector<audio_engine::Track> queue() const {
    return audio_engine::request_queue_op(*engine, audio_engine::QueueOp{audio_engine::QueueOp::Get{}})->queue;
  }
  // Nobody but the rig holds the handle: every worker given it has ended,
  // and whatever it sent has reached the engine's channel.
  bool workers_ended() const { return engine.use_count() == 1; }
  // Lets the output take `seconds` of sound.
  void play_for(double seconds) { output.advance(static_cast<std::size_t>(seconds * kTestOutput.sample_rate)); }

 private:
  std::shared_ptr<std::promise<void>> done_ = std::make_shared<std::promise<void>>();
};

// A mono tone file at the test output's rate; the same name gives the same file.
inline std::filesystem::path tone_mp3(const std::string& name, double seconds = 2.0, int frequency = 440) {
  using audio_engine::testing::Fixtures;
  return Fixtures::get().ffmpeg(name, Fixtures::tone(seconds, 8000, 1, frequency));
}

using platform::testkit::eventually;

}  // namespace desktop::testing
