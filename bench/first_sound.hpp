#pragma once
// The real engine thread on a real-time output that notes when the first
// sound reaches it: the clock of the first-sound benchmarks.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "audio_engine/backend/output.hpp"
#include "audio_engine/handle.hpp"
#include "base/uuid.hpp"

namespace first_sound {

using Clock = std::chrono::steady_clock;

// Takes 5 ms of frames every 5 ms, like a sound device. Sound is a sample
// louder than `loudness`.
class FirstSoundOutput final : public audio_engine::Output {
 public:
  struct Note {
    std::mutex mutex;
    std::condition_variable heard;
    std::optional<Clock::time_point> at;
  };
  explicit FirstSoundOutput(std::shared_ptr<Note> note, float loudness = 0.01f)
      : note_(std::move(note)), loudness_(loudness) {}

  audio_engine::OutputFormat format() const override { return {44100, 2}; }
  std::size_t wait_for_room(std::chrono::milliseconds max_wait) override {
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(max_wait, std::chrono::milliseconds(5)));
    return 44100 * 5 / 1000;
  }
  void write(std::span<const float> samples) override {
    for (float s : samples) {
      if (std::abs(s) > loudness_) {
        std::lock_guard lock(note_->mutex);
        if (!note_->at) note_->at = Clock::now();
        note_->heard.notify_all();
        return;
      }
    }
  }
  void wake() override {}

 private:
  std::shared_ptr<Note> note_;
  float loudness_;
};

// A track of its own for each play request.
inline audio_engine::Track bench_track(std::string title, std::string genre) {
  audio_engine::Track track;
  track.id = base::Uuid::new_v4();
  track.title = std::move(title);
  track.artist = "Bench";
  track.genre = std::move(genre);
  return track;
}

struct Engine {
  std::shared_ptr<FirstSoundOutput::Note> note = std::make_shared<FirstSoundOutput::Note>();
  std::shared_ptr<audio_engine::EngineHandle> handle;

  explicit Engine(audio_engine::EntryList catalog = {}, float loudness = 0.01f) {
    audio_engine::EngineOptions options;
    options.output = [note = note, loudness]() -> base::Result<std::unique_ptr<audio_engine::Output>> {
      return std::make_unique<FirstSoundOutput>(note, loudness);
    };
    handle = audio_engine::spawn_engine(std::move(catalog), std::nullopt, nullptr, std::move(options));
  }
  // The time from `start` to the first sound since the last reset; none
  // after `limit` of waiting.
  std::optional<Clock::duration> first_sound_after(Clock::time_point start,
                                                   std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(note->mutex);
    if (!note->heard.wait_for(lock, limit, [&] { return note->at.has_value(); }))
      return std::nullopt;
    return *note->at - start;
  }
  // Call while nothing sounds.
  void reset() {
    std::lock_guard lock(note->mutex);
    note->at.reset();
  }
};

}  // namespace first_sound
