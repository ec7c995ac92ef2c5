// The time from a play_search_results request for one cached track to the
// first sound the engine hands its output, for bench/first_sample.sh. The
// command's own body runs in-process (run counter, request generation, the
// entry with its recording and stored audio, PlayFrom) against the real
// engine thread; the output is paced like a sound device (10 ms periods) and
// notes when the first non-silent sample reaches it.
//
//   first_sample <audio file> [runs]   prints the median and best in ms
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "audio_engine/backend/output.hpp"
#include "audio_engine/handle.hpp"
#include "desktop/app/online_commands.hpp"
#include "desktop/library/library_migrate.hpp"
#include "platform/shell.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
namespace ae = audio_engine;
using Clock = std::chrono::steady_clock;

namespace {

struct FirstSound {
  std::mutex mutex;
  std::condition_variable heard;
  std::optional<Clock::time_point> at;
  bool armed = false;
};

class PacedOutput final : public ae::Output {
 public:
  explicit PacedOutput(std::shared_ptr<FirstSound> first) : first_(std::move(first)) {}
  ae::OutputFormat format() const override { return {44100, 2}; }
  std::size_t wait_for_room(std::chrono::milliseconds max_wait) override {
    const auto now = Clock::now();
    if (next_ > now) std::this_thread::sleep_until(std::min(next_, now + max_wait));
    if (Clock::now() < next_) return 0;
    next_ = std::max(next_, Clock::now() - kPeriod) + kPeriod;
    return kFrames;
  }
  void write(std::span<const float> samples) override {
    const bool sound = std::any_of(samples.begin(), samples.end(), [](float s) { return std::fabs(s) > 1e-4f; });
    if (!sound) return;
    std::lock_guard lock(first_->mutex);
    if (first_->armed && !first_->at) {
      first_->at = Clock::now();
      first_->heard.notify_all();
    }
  }
  void wake() override {}

 private:
  static constexpr auto kPeriod = std::chrono::milliseconds(10);
  static constexpr std::size_t kFrames = 441;
  std::shared_ptr<FirstSound> first_;
  Clock::time_point next_ = Clock::now();
};

platform::shell::ShellConfig smoke_in(const fs::path& dir) {
  platform::shell::ShellConfig config;
  config.env = [dir = dir.string()](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == platform::shell::kSmokeDirVariable) return dir;
    return std::nullopt;
  };
  return config;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: first_sample <audio file> [runs]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 15;
  base::testing::TempDir data;
  if (auto migrated = desktop::migrate_library(data.path()); !migrated) {
    std::fprintf(stderr, "library: %s\n", migrated.error().c_str());
    return 1;
  }
  const fs::path cache = data.path() / "caches" / "audio-hq-v2";
  fs::create_directories(cache);
  fs::copy_file(argv[1], cache / ("yt-bench_1" + fs::path(argv[1]).extension().string()));

  platform::shell::Shell shell(smoke_in(data.path()));
  auto first = std::make_shared<FirstSound>();
  ae::EngineOptions options;
  options.output = [first]() -> base::Result<std::unique_ptr<ae::Output>> {
    return std::unique_ptr<ae::Output>(std::make_unique<PacedOutput>(first));
  };
  desktop::AppState state;
  state.engine = ae::spawn_engine({}, std::nullopt, nullptr, std::move(options));
  const desktop::TrackRef ref{"youtube", "bench_1", "Bench", "Band", std::nullopt, 0, {}, {}, {}};

  std::vector<double> took;
  for (int i = 0; i < runs; ++i) {
    {
      std::lock_guard lock(first->mutex);
      first->at.reset();
      first->armed = true;
    }
    const auto start = Clock::now();
    auto reply = desktop::play_search_results(shell.handle(), state, {ref}, 0).wait();
    if (!reply || !*reply) {
      std::fprintf(stderr, "play_search_results: %s\n", reply ? reply->error().c_str() : reply.error().c_str());
      return 1;
    }
    std::unique_lock lock(first->mutex);
    if (!first->heard.wait_for(lock, std::chrono::seconds(10), [&] { return first->at.has_value(); })) {
      std::fprintf(stderr, "no sound within 10 s\n");
      return 1;
    }
    took.push_back(std::chrono::duration<double, std::milli>(*first->at - start).count());
    first->armed = false;
    lock.unlock();
    (void)ae::request_run_command(*state.engine, ae::MusicCommand{ae::MusicCommand::Pause{}});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::sort(took.begin(), took.end());
  std::printf("%.1f %.1f\n", took[took.size() / 2], took.front());
  return 0;
}
