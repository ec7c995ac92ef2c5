#include "audio_engine/backend/output.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "audio_engine/backend/decode.hpp"
#include "audio_engine/buffered.hpp"
#include "fixtures.hpp"
#include "log_capture.hpp"
#include "threads.hpp"

namespace audio_engine {
namespace {

using testing::Fixtures;
using Seconds = std::chrono::duration<double>;

constexpr OutputFormat kFormat{1000, 2};  // small numbers keep the arithmetic visible

double seconds(Duration d) { return Seconds(d).count(); }
Duration at(double s) { return std::chrono::duration_cast<Duration>(Seconds(s)); }

// Stereo samples at `rate` counting up from `first`, one step per frame.
std::unique_ptr<SampleSource> ramp(std::size_t frames, float first = 1.0f, std::uint32_t rate = 1000,
                                   std::uint16_t channels = 2) {
  DecodedBuffer b{channels, rate, {}};
  for (std::size_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c) b.samples.push_back(first + float(i));
  return std::make_unique<DecodedBufferSource>(std::move(b));
}

// Left-channel values of the frames written from frame `from` on.
std::vector<float> left(const ManualClock& clock, std::size_t from = 0) {
  auto all = clock.written();
  std::vector<float> out;
  for (std::size_t i = from * 2; i < all.size(); i += 2) out.push_back(all[i]);
  return out;
}

std::vector<float> counting(float first, std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = first + float(i);
  return v;
}

struct Rig {
  ManualClock clock{kFormat};
  OutputStream stream = *OutputStream::open(clock.factory());
  Sink sink = *new_sink(stream.mixer_handle());
};

TEST(SinkManualClock, PlaysAppendedSourcesBackToBack) {
  Rig r;
  sink_append(r.sink, ramp(300, 1.0f));
  sink_append(r.sink, ramp(200, 1001.0f));
  EXPECT_EQ(sink_count(r.sink), 2u);

  r.clock.advance(250);
  EXPECT_NEAR(seconds(sink_position(r.sink)), 0.25, 1e-6);
  EXPECT_EQ(sink_count(r.sink), 2u);

  // Across the hand-over: no gap, the count falls when the first one ends,
  // the position restarts in the second.
  r.clock.advance(100);
  EXPECT_EQ(sink_count(r.sink), 1u);
  EXPECT_NEAR(seconds(sink_position(r.sink)), 0.05, 1e-6);
  r.clock.advance(200);
  EXPECT_EQ(sink_count(r.sink), 0u);

  auto expected = counting(1.0f, 300);
  auto second = counting(1001.0f, 200);
  expected.insert(expected.end(), second.begin(), second.end());
  expected.resize(550, 0.0f);  // then silence
  EXPECT_EQ(left(r.clock), expected);
}

TEST(SinkManualClock, PauseFreezesThePosition) {
  Rig r;
  sink_append(r.sink, ramp(1000));
  r.clock.advance(100);
  sink_pause(r.sink);
  r.clock.advance(300);
  EXPECT_NEAR(seconds(sink_position(r.sink)), 0.1, 1e-6);
  sink_play(r.sink);
  r.clock.advance(100);
  EXPECT_NEAR(seconds(sink_position(r.sink)), 0.2, 1e-6);

  auto heard = left(r.clock);
  EXPECT_EQ(std::vector<float>(heard.begin(), heard.begin() + 100), counting(1.0f, 100));
  EXPECT_EQ(std::vector<float>(heard.begin() + 100, heard.begin() + 400), std::vector<float>(300, 0.0f));
  EXPECT_EQ(std::vector<float>(heard.begin() + 400, heard.end()), counting(101.0f, 100));
}

TEST(SinkManualClock, SeeksAlsoWhilePausedAndAfterTheEnd) {
  Rig r;
  // A real file through its decoder thread.
  auto path = Fixtures::get().tone_wav("sink-seek.wav", 2.0, 1000, 2, 100);
  auto ref = *decode_file_to_samples(path, 10.0f, 1000);  // mono mix of identical channels
  auto src = spawn_decoder_thread(path, "wav");
  ASSERT_TRUE(src) << src.error();
  sink_append(r.sink, std::make_unique<BufferedSource>(std::move(*src)));

  sink_pause(r.sink);
  // No frame is pulled while the test holds the clock: the order is served
  // all the same.
  ASSERT_TRUE(sink_seek(r.sink, at(1.5)));
  EXPECT_NEAR(seconds(sink_position(r.sink)), 1.5, 1e-6);
  sink_play(r.sink);
  r.clock.advance(100);
  EXPECT_EQ(left(r.clock), std::vector<float>(ref.begin() + 1500, ref.begin() + 1600));

  r.clock.advance(500);
  EXPECT_EQ(sink_count(r.sink), 0u);
  // With everything played a seek succeeds without effect.
  EXPECT_TRUE(sink_seek(r.sink, at(0.5)));
  EXPECT_EQ(sink_count(r.sink), 0u);
}

// A seek has taken effect when it returns: a reader on any thread finds the
// position at its target from then on.
TEST(SinkManualClock, TheSeekReturnsWithThePositionAtItsTarget) {
  Rig r;
  sink_append(r.sink, ramp(5000));
  sink_pause(r.sink);
  for (int i = 1; i <= 2000; ++i) {
    const double target = (i % 40) * 0.1;
    ASSERT_TRUE(sink_seek(r.sink, at(target)));
    ASSERT_NEAR(seconds(sink_position(r.sink)), target, 1e-6) << "seek " << i;
  }
}

TEST(SinkManualClock, VolumeAndSpeedAreClamped) {
  struct Case {
    float volume, speed;
    float heard_factor;   // of the source's samples
    double position;      // after 100 output frames
  };
  for (const auto& c : std::vector<Case>{{0.5f, 1.0f, 0.5f, 0.1},
                                         {2.0f, 2.0f, 1.0f, 0.2},
                                         {-0.5f, 5.0f, 0.0f, 0.3},
                                         {1.0f, 0.1f, 1.0f, 0.05}}) {
    Rig r;
    sink_set_volume(r.sink, c.volume);
    sink_set_speed(r.sink, c.speed);
    sink_append(r.sink, ramp(1000));
    r.clock.advance(100);
    EXPECT_NEAR(seconds(sink_position(r.sink)), c.position, 1e-9) << c.speed;
    auto heard = left(r.clock);
    EXPECT_EQ(heard[0], c.heard_factor * 1.0f) << c.volume;
    EXPECT_FLOAT_EQ(heard[2], c.heard_factor * (1.0f + 2.0f * std::clamp(c.speed, 0.5f, 3.0f)));
  }
}

TEST(SinkManualClock, ConvertsRateAndChannels) {
  Rig r;
  // Mono at half the output rate: every source frame spans two output
  // frames, interpolated, on both channels.
  sink_append(r.sink, ramp(100, 1.0f, 500, 1));
  r.clock.advance(6);
  auto all = r.clock.written();
  EXPECT_EQ(all, (std::vector<float>{1, 1, 1.5f, 1.5f, 2, 2, 2.5f, 2.5f, 3, 3, 3.5f, 3.5f}));
  EXPECT_NEAR(seconds(sink_position(r.sink)), 0.006, 1e-6);
}

TEST(SinkManualClock, TheOldSinkPlaysUntilTheSwap) {
  Rig r;
  sink_append(r.sink, ramp(1000));
  r.clock.advance(10);
  {
    auto failed = new_sink(r.stream.mixer_handle());
    ASSERT_TRUE(failed);
    sink_pause(*failed);
    std::vector<std::uint8_t> junk(512, 0x11);
    ASSERT_FALSE(spawn_decoder_thread(Fixtures::get().bytes("junk.mp3", junk), "mp3"));
  }  // a failed open drops its new sink; the old one never stopped
  r.clock.advance(10);

  auto next = new_sink(r.stream.mixer_handle());
  ASSERT_TRUE(next);
  sink_pause(*next);
  sink_append(*next, ramp(1000, 5001.0f));
  r.clock.advance(10);  // two sinks alive: only the playing one is heard
  r.sink = std::move(*next);  // dropping the old one stops it at once
  sink_play(r.sink);
  r.clock.advance(10);

  auto expected = counting(1.0f, 30);
  auto second = counting(5001.0f, 10);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(left(r.clock), expected);
  EXPECT_NEAR(seconds(sink_position(r.sink)), 0.01, 1e-6);
}

// Opens once; waiters pass from then on.
class Gate {
 public:
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A source that stalls inside its next sample until released, as one whose
// data source hangs.
class Stalling final : public SampleSource {
 public:
  Gate entered, release;
  std::optional<float> next_sample() override {
    if (!stalled_) {
      stalled_ = true;
      entered.open();
      release.wait();
    }
    return 0.0f;
  }
  std::uint16_t channels() const override { return 2; }
  std::uint32_t sample_rate() const override { return 1000; }
  std::optional<Duration> total_duration() const override { return std::nullopt; }
  SeekResult seek(Duration) override { return {}; }

 private:
  bool stalled_ = false;
};

TEST(SinkManualClock, ASeekTheOutputThreadCannotServeIsRefused) {
  ManualClock clock(kFormat);
  auto stream = OutputStream::open(clock.factory());
  auto sink = new_sink(stream->mixer_handle());
  auto owned = std::make_unique<Stalling>();
  Stalling* stalling = owned.get();
  sink_append(*sink, std::move(owned));
  std::thread pull([&] { clock.advance(10); });
  stalling->entered.wait();

  auto r = sink_seek(*sink, at(1.0), std::chrono::milliseconds(100));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SeekError::Kind::NotSupported);

  stalling->release.open();
  pull.join();
  EXPECT_TRUE(sink_seek(*sink, at(0.0), std::chrono::milliseconds(5000)));
}

// A ramp whose first seek holds the output thread until released (as a
// stream's seek waits for its download) and then either lands or gives up.
class SlowSeek final : public SampleSource {
 public:
  explicit SlowSeek(bool gives_up) : inner_(ramp(10'000, 1.0f)), gives_up_(gives_up) {}
  Gate entered, release;
  std::vector<Duration> seeks;  // read after the output thread is done with them

  std::optional<float> next_sample() override { return inner_->next_sample(); }
  std::uint16_t channels() const override { return 2; }
  std::uint32_t sample_rate() const override { return 1000; }
  std::optional<Duration> total_duration() const override { return std::nullopt; }
  SeekResult seek(Duration position) override {
    seeks.push_back(position);
    auto moved = inner_->seek(position);
    if (seeks.size() > 1) return moved;
    entered.open();
    release.wait();
    // Part-way there either way: the source has moved.
    if (gives_up_) return std::unexpected(SeekError{SeekError::Kind::TimedOut, "seek timed out"});
    return moved;
  }

 private:
  std::unique_ptr<SampleSource> inner_;
  bool gives_up_;
};

// A seek refused because the output thread did not serve it in time never
// takes effect: when the source's seek returns after all, it is put back where
// playback stood and plays on from there.
TEST(SinkManualClock, ARefusedSeekNeverTakesEffectLater) {
  for (bool gives_up : {false, true}) {
    SCOPED_TRACE(gives_up ? "the source gives up" : "the source lands late");
    Rig r;
    auto owned = std::make_unique<SlowSeek>(gives_up);
    SlowSeek* slow = owned.get();
    sink_append(r.sink, std::move(owned));
    r.clock.advance(100);
    ASSERT_EQ(left(r.clock), counting(1.0f, 100));

    std::thread refuse([&] {
      auto refused = sink_seek(r.sink, at(5.0), std::chrono::milliseconds(100));
      EXPECT_FALSE(refused);
    });
    slow->entered.wait();
    refuse.join();
    slow->release.open();
    // The mixer serves the order and then plays: these frames come after it.
    r.clock.advance(100);

    ASSERT_EQ(slow->seeks.size(), 2u);
    EXPECT_EQ(slow->seeks[0], at(5.0));
    EXPECT_NEAR(seconds(slow->seeks[1]), 0.1, 1e-6);
    EXPECT_EQ(left(r.clock, 100), counting(101.0f, 100));
    EXPECT_NEAR(seconds(sink_position(r.sink)), 0.2, 1e-6);
  }
}

TEST(SinkManualClock, NoSinkWithoutAMixer) {
  MixerHandle handle;
  {
    ManualClock clock(kFormat);
    auto stream = OutputStream::open(clock.factory());
    handle = stream->mixer_handle();
    EXPECT_TRUE(new_sink(handle));
  }
  auto sink = new_sink(handle);
  ASSERT_FALSE(sink);
  EXPECT_EQ(sink.error(), "NoDevice");
}

// SDL's dummy device takes a buffer and then sleeps for as long as the
// buffer sounds, so two seconds of sound cannot be over much sooner: only
// what the ring and the device's buffer take ahead, and the driver's rounding
// of its sleep down to whole milliseconds. A loaded machine can only make it
// later, so the bound on that side is only the wait's limit. An output that
// pulled as fast as it could would be done in a few milliseconds.
TEST(AudioOutputDummy, PlaysAtTheRealRate) {
  ASSERT_STREQ(std::getenv("SDL_AUDIODRIVER"), "dummy");
  auto stream = OutputStream::open(device_output_factory());
  ASSERT_TRUE(stream) << stream.error();
  auto sink = new_sink(stream->mixer_handle());
  auto src = spawn_decoder_thread(Fixtures::get().tone_wav("dummy-2s.wav", 2.0, 44100, 2), "wav");
  ASSERT_TRUE(src) << src.error();
  sink_append(*sink, std::make_unique<BufferedSource>(std::move(*src)));

  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::eventually([&] { return sink_count(*sink) == 0; })) << "the source never ended";
  EXPECT_GT(Seconds(std::chrono::steady_clock::now() - start).count(), 1.5);
  // Played to its end: the last position reported is within one mixer turn
  // (1024 frames) of the source's length.
  EXPECT_NEAR(seconds(sink_position(*sink)), 2.0, 0.05);
}

// The mixer fills the ring that the device's callback empties, so it runs at
// the priority the driver gives that callback's thread (where the system
// allows it any): on a busy machine a mixer of ordinary priority came back
// up to 0.6 s late, and the device played the gap.
TEST(AudioOutputDummy, TheMixerRunsAtTheDevicesPriority) {
  auto stream = OutputStream::open(device_output_factory());
  ASSERT_TRUE(stream) << stream.error();
  auto sink = new_sink(stream->mixer_handle());
  auto src = spawn_decoder_thread(Fixtures::get().tone_wav("priority-1s.wav", 1.0, 44100, 2), "wav");
  ASSERT_TRUE(src) << src.error();
  sink_append(*sink, std::make_unique<BufferedSource>(std::move(*src)));
  ASSERT_TRUE(testing::eventually([&] { return seconds(sink_position(*sink)) > 0.1; })) << "the source never played";

  auto device = testing::threads_named("SDLAudioP");
  auto mixer = testing::threads_named("audio-output");
  ASSERT_EQ(device.size(), 1u);
  ASSERT_EQ(mixer.size(), 1u);
  EXPECT_EQ(testing::nice_of(mixer[0]), testing::nice_of(device[0]));
}

// Endless silence; tells when it is released.
class Watched final : public SampleSource {
 public:
  explicit Watched(std::shared_ptr<std::atomic<bool>> released) : released_(std::move(released)) {}
  ~Watched() override { released_->store(true); }
  std::optional<float> next_sample() override { return 0.0f; }
  std::uint16_t channels() const override { return 2; }
  std::uint32_t sample_rate() const override { return 48000; }
  std::optional<Duration> total_duration() const override { return std::nullopt; }
  SeekResult seek(Duration) override { return {}; }

 private:
  std::shared_ptr<std::atomic<bool>> released_;
};

// With nothing to play the device is closed (SDL runs a thread for a paused
// device too) and the mixer sleeps; it wakes for everything a sink can ask
// of it: a source to play, an unpause, a seek, being dropped.
TEST(AudioOutputDummy, AnIdleOutputClosesItsDeviceAndSleeps) {
  using testing::eventually;
  auto device_open = [] { return !testing::threads_named("SDLAudioP").empty(); };
  // The mixer first writes out what the device still plays, then sleeps.
  auto mixer_asleep = [] {
    auto before = testing::wakes_of("audio-output");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return testing::wakes_of("audio-output") - before < 3;
  };
  auto stream = OutputStream::open(device_output_factory());
  ASSERT_TRUE(stream) << stream.error();
  auto sink = new_sink(stream->mixer_handle());
  ASSERT_TRUE(sink);

  ASSERT_TRUE(eventually(mixer_asleep)) << "an empty sink keeps the mixer awake";
  EXPECT_FALSE(device_open());

  auto src = spawn_decoder_thread(Fixtures::get().tone_wav("idle-1s.wav", 1.0, 44100, 2), "wav");
  ASSERT_TRUE(src) << src.error();
  sink_append(*sink, std::make_unique<BufferedSource>(std::move(*src)));
  ASSERT_TRUE(eventually([&] { return seconds(sink_position(*sink)) > 0.1; })) << "the source never played";
  EXPECT_TRUE(device_open());

  sink_pause(*sink);
  ASSERT_TRUE(eventually(mixer_asleep)) << "a paused sink keeps the mixer awake";
  EXPECT_FALSE(device_open());
  ASSERT_TRUE(sink_seek(*sink, at(0.7)));
  EXPECT_NEAR(seconds(sink_position(*sink)), 0.7, 1e-6);
  sink_play(*sink);
  ASSERT_TRUE(eventually([&] { return seconds(sink_position(*sink)) > 0.75; })) << "no sound after the pause";
  ASSERT_TRUE(eventually([&] { return sink_count(*sink) == 0; }));
  ASSERT_TRUE(eventually(mixer_asleep)) << "a sink played to its end keeps the mixer awake";
  EXPECT_FALSE(device_open());

  auto released = std::make_shared<std::atomic<bool>>(false);
  {
    auto dropped = new_sink(stream->mixer_handle());
    ASSERT_TRUE(dropped);
    sink_pause(*dropped);
    sink_append(*dropped, std::make_unique<Watched>(released));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(eventually([&] { return released->load(); })) << "a dropped sink's source is held by a sleeping mixer";
}

// A device that takes whatever it is given, can be stopped, and refuses to
// start again the first time.
class ReluctantDevice final : public Output {
 public:
  OutputFormat format() const override { return kFormat; }
  std::size_t wait_for_room(std::chrono::milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 10;
  }
  void write(std::span<const float>) override {}
  void wake() override {}
  bool suspend() override {
    stopped_->store(true);
    return true;
  }
  base::Result<void> resume() override {
    if (refusals_.fetch_add(1) == 0) return base::fail("device busy");
    return base::ok();
  }
  // Set once the mixer has stopped it.
  std::shared_ptr<std::atomic<bool>> stopped() const { return stopped_; }

 private:
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> refusals_{0};
};

// A device that will not start again is tried once a second, said once, and
// played on as soon as it starts.
TEST(SinkOutput, ADeviceThatWillNotRestartIsTriedAgain) {
  testing::LogCapture log;
  auto device = std::make_unique<ReluctantDevice>();
  auto stopped = device->stopped();
  auto stream = OutputStream::open([&]() -> base::Result<std::unique_ptr<Output>> { return std::move(device); });
  ASSERT_TRUE(stream) << stream.error();
  auto sink = new_sink(stream->mixer_handle());
  ASSERT_TRUE(sink);
  ASSERT_TRUE(testing::eventually([&] { return stopped->load(); })) << "nothing plays, yet the device runs";
  sink_append(*sink, ramp(1000));
  ASSERT_TRUE(testing::eventually([&] { return seconds(sink_position(*sink)) > 0.05; }));
  EXPECT_EQ(std::ranges::count(log.lines(), "[audio] restarting the output: device busy"), 1);
}

TEST(AudioOutputDummy, NoDeviceFailsWithText) {
  ASSERT_EQ(setenv("SDL_AUDIODRIVER", "no-such-driver", 1), 0);
  auto stream = OutputStream::open(device_output_factory());
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  ASSERT_FALSE(stream);
  EXPECT_FALSE(stream.error().empty());
}

}  // namespace
}  // namespace audio_engine
