// The gapless change from one queued track to the next, on the real output
// path (the mixer thread, its ring and the SDL device; SDL_AUDIODRIVER=dummy
// pulls at the real rate), counting the times the output's ring ran dry:
// the mixer came back only once the device had taken everything it had
// written, so the device played silence or was about to. Counted before the
// join (the last 10 s of the first track), at it (half a second either
// side) and elsewhere, with the longest wait between two of the mixer's
// writes in each. Run it on a quiet and on a busy machine
// (bench/gapless_load.sh runs stress-ng beside it).
//
// The tracks: 20 s sines of 44.1 kHz stereo, the first at amplitude 0.25 and
// the second at 0.5, so that the first loud sample the output gets marks
// the join.
//
//   gapless_load mp3|flac [runs]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio_engine/backend/output.hpp"
#include "audio_engine/handle.hpp"
#include "first_sound.hpp"
#include "fixtures.hpp"

namespace ae = audio_engine;
using ae::testing::Fixtures;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kTrackSeconds = 20.0;

// What the mixer did, as seen from the output it writes to.
struct Watch {
  std::mutex mutex;
  std::uint32_t rate = 0;
  std::size_t capacity = 0;  // the most room ever granted: the whole ring
  std::uint64_t written = 0;  // frames
  std::optional<std::uint64_t> join;  // frame of the first loud sample
  std::optional<std::uint64_t> first_sound;
  std::vector<std::uint64_t> dry;  // frames written when the ring was found empty
  struct Gap {
    std::uint64_t at;
    double ms;
  };
  std::vector<Gap> gaps;  // the wait before each write, where it passed 30 ms
  std::optional<Clock::time_point> last_write;
};

class WatchedOutput final : public ae::Output {
 public:
  WatchedOutput(std::unique_ptr<ae::Output> inner, std::shared_ptr<Watch> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}

  ae::OutputFormat format() const override { return inner_->format(); }
  std::size_t wait_for_room(std::chrono::milliseconds max_wait) override {
    std::size_t room = inner_->wait_for_room(max_wait);
    std::lock_guard lock(watch_->mutex);
    if (room > watch_->capacity) {
      // The first turns show the empty ring's size.
      watch_->capacity = room;
    } else if (room == watch_->capacity && watch_->first_sound && room > 0) {
      watch_->dry.push_back(watch_->written);
    }
    return room;
  }
  void write(std::span<const float> samples) override {
    inner_->write(samples);
    const auto now = Clock::now();
    const std::uint16_t channels = format().channels;
    std::lock_guard lock(watch_->mutex);
    float peak = 0.0f;
    for (float s : samples) peak = std::max(peak, std::abs(s));
    if (!watch_->first_sound && peak > 0.1f) watch_->first_sound = watch_->written;
    if (!watch_->join && peak > 0.4f) watch_->join = watch_->written;
    if (watch_->first_sound && watch_->last_write) {
      const double ms = std::chrono::duration<double, std::milli>(now - *watch_->last_write).count();
      if (ms > 30.0) watch_->gaps.push_back({watch_->written, ms});
    }
    watch_->last_write = now;
    watch_->written += samples.size() / channels;
  }
  void wake() override { inner_->wake(); }
  bool suspend() override { return inner_->suspend(); }
  base::Result<void> resume() override { return inner_->resume(); }
  std::size_t drain_frames() const override { return inner_->drain_frames(); }
  void feeding_thread_started() override { inner_->feeding_thread_started(); }

 private:
  std::unique_ptr<ae::Output> inner_;
  std::shared_ptr<Watch> watch_;
};

struct Counts {
  int before = 0, at = 0, elsewhere = 0;
  double gap_before = 0, gap_at = 0, gap_elsewhere = 0;
};

Counts count(const Watch& w) {
  const std::uint32_t rate = w.rate;
  Counts c;
  const auto join = static_cast<double>(*w.join);
  // -1: after the pause that ends the run.
  auto where = [&](std::uint64_t frame) {
    const double s = (static_cast<double>(frame) - join) / rate;
    if (std::abs(s) <= 0.5) return 1;
    if (s < -0.5 && s >= -10.0) return 0;
    return s > 2.5 ? -1 : 2;
  };
  for (auto frame : w.dry) {
    int k = where(frame);
    if (k >= 0) (k == 0 ? c.before : k == 1 ? c.at : c.elsewhere)++;
  }
  for (const auto& g : w.gaps) {
    int k = where(g.at);
    if (k < 0) continue;
    double& m = k == 0 ? c.gap_before : k == 1 ? c.gap_at : c.gap_elsewhere;
    m = std::max(m, g.ms);
  }
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string format = argc > 1 ? argv[1] : "mp3";
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const Fixtures::Args codec =
      format == "flac" ? Fixtures::Args{"-c:a", "flac"} : Fixtures::Args{"-c:a", "libmp3lame", "-b:a", "192k"};
  auto& fx = Fixtures::get();
  auto sine = [](double amplitude, int frequency) {
    const std::string channel = std::to_string(amplitude) + "*sin(2*PI*" + std::to_string(frequency) + "*t)";
    return Fixtures::Args{"-f", "lavfi", "-i",
                          "aevalsrc=exprs='" + channel + "|" + channel + "':s=44100:d=" + std::to_string(kTrackSeconds)};
  };
  const auto first = fx.ffmpeg("first." + format, sine(0.25, 330), codec);
  const auto second = fx.ffmpeg("second." + format, sine(0.5, 440), codec);

  int status = 0;
  Counts total;
  for (int run = 0; run < runs; ++run) {
    auto watch = std::make_shared<Watch>();
    ae::EngineOptions options;
    options.output = [watch]() -> base::Result<std::unique_ptr<ae::Output>> {
      auto device = ae::device_output_factory()();
      if (!device) return base::fail(device.error());
      {
        std::lock_guard lock(watch->mutex);
        watch->rate = (*device)->format().sample_rate;
      }
      return std::unique_ptr<ae::Output>(std::make_unique<WatchedOutput>(std::move(*device), watch));
    };
    // The next run opens the device again only once this engine has closed it.
    auto ended = std::make_shared<std::promise<void>>();
    options.on_exit = [ended] { ended->set_value(); };
    auto engine = ae::spawn_engine({}, std::nullopt, nullptr, std::move(options));
    ae::EntryList entries = {
        {first_sound::bench_track("First", "bench"), {ae::PlaybackSource::LocalFile{first}}},
        {first_sound::bench_track("Second", "bench"), {ae::PlaybackSource::LocalFile{second}}},
    };
    if (auto played = ae::request_play_entries(*engine, std::move(entries)); !played) {
      std::fprintf(stderr, "play: %s\n", played.error().c_str());
      return 1;
    }
    // The first track, the join and a few seconds of the second.
    std::this_thread::sleep_for(std::chrono::duration<double>(kTrackSeconds + 3.0));
    (void)ae::request_run_command(*engine, ae::MusicCommand{ae::MusicCommand::Pause{}});
    engine.reset();
    ended->get_future().wait();
    std::lock_guard lock(watch->mutex);
    if (!watch->join) {
      std::printf("%s run %d: no join heard\n", format.c_str(), run + 1);
      status = 1;
      continue;
    }
    Counts c = count(*watch);
    if (std::getenv("GAPLESS_LOAD_TIMES")) {
      auto at = [&](std::uint64_t frame) {
        return (static_cast<double>(frame) - static_cast<double>(*watch->first_sound)) / watch->rate;
      };
      for (auto f : watch->dry) std::printf("  dry at %.2f s\n", at(f));
      for (auto& g : watch->gaps)
        if (g.ms > 60) std::printf("  wait of %.0f ms at %.2f s\n", g.ms, at(g.at));
      std::printf("  join at %.2f s\n", at(*watch->join));
    }
    std::printf(
        "%s run %d: ring found dry %d times in the 10 s before the join, %d at it, %d elsewhere; longest wait "
        "between writes %.0f / %.0f / %.0f ms\n",
        format.c_str(), run + 1, c.before, c.at, c.elsewhere, c.gap_before, c.gap_at, c.gap_elsewhere);
    total.before += c.before;
    total.at += c.at;
    total.elsewhere += c.elsewhere;
    total.gap_before = std::max(total.gap_before, c.gap_before);
    total.gap_at = std::max(total.gap_at, c.gap_at);
    total.gap_elsewhere = std::max(total.gap_elsewhere, c.gap_elsewhere);
  }
  std::printf("%s total of %d: dry %d before, %d at, %d elsewhere; longest wait %.0f / %.0f / %.0f ms\n",
              format.c_str(), runs, total.before, total.at, total.elsewhere, total.gap_before, total.gap_at,
              total.gap_elsewhere);
  return status;
}
