#include "audio_engine/backend/output.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/log.hpp"
#include "base/thread.hpp"

namespace audio_engine {
namespace {

// The mixer writes at most this many frames per turn.
constexpr std::size_t kMixBlockFrames = 1024;
// How long the mixer waits for room before it looks at seek orders again.
// Only a safety net: a seek, a new source, a resume and a stop wake it, and
// the device wakes it when it takes samples, so a shorter wait only adds
// wake-ups while playing.
constexpr std::chrono::milliseconds kMixerPoll{50};
// How long a suspended mixer waits before it tries again to resume an
// output that could not start.
constexpr std::chrono::milliseconds kResumeRetry{1000};

Duration seconds_to_duration(double s) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)); }

// Reads one source frame by frame and turns it into output frames: linear
// interpolation for the rate and speed, a simple channel map for the count.
class Cursor {
 public:
  explicit Cursor(std::unique_ptr<SampleSource> source)
      : source_(std::move(source)), channels_(source_->channels()), rate_(source_->sample_rate()) {
    prev_.resize(channels_);
    next_.resize(channels_);
    value_.resize(channels_);
  }

  SampleSource& source() { return *source_; }

  // One output frame into `out` (added, scaled by `volume`); false at the
  // end of the source.
  bool mix_frame(double step, float volume, float* out, std::uint16_t out_channels) {
    if (channels_ == 0 || rate_ == 0) return false;
    if (!primed_) {
      primed_ = true;
      if (!read_frame(prev_)) return false;
      have_next_ = read_frame(next_);
    }
    while (phase_ >= 1.0) {
      if (!have_next_) return false;
      prev_.swap(next_);
      have_next_ = read_frame(next_);
      phase_ -= 1.0;
      ++frames_;
    }
    auto f = static_cast<float>(phase_);
    for (std::size_t c = 0; c < channels_; ++c) value_[c] = have_next_ ? prev_[c] + (next_[c] - prev_[c]) * f : prev_[c];
    if (channels_ == out_channels) {
      for (std::size_t c = 0; c < out_channels; ++c) out[c] += value_[c] * volume;
    } else if (out_channels == 1) {
      float sum = 0.0f;
      for (float v : value_) sum += v;
      out[0] += sum / static_cast<float>(channels_) * volume;
    } else {
      for (std::size_t c = 0; c < out_channels; ++c) out[c] += value_[c % channels_] * volume;
    }
    phase_ += step;
    return true;
  }

  double rate_step(std::uint32_t out_rate, float speed) const {
    return static_cast<double>(rate_) * static_cast<double>(speed) / static_cast<double>(out_rate);
  }

  Duration position() const {
    if (rate_ == 0) return origin_;
    return origin_ + seconds_to_duration((static_cast<double>(frames_) + phase_) / rate_);
  }

  // After a successful seek the source reads from `target`.
  void restart_at(Duration target) {
    origin_ = target;
    frames_ = 0;
    phase_ = 0.0;
    primed_ = false;
  }

 private:
  // A source that ends inside a frame ends before it.
  bool read_frame(std::vector<float>& frame) {
    for (auto& s : frame) {
      auto x = source_->next_sample();
      if (!x) return false;
      s = *x;
    }
    return true;
  }

  std::unique_ptr<SampleSource> source_;
  std::size_t channels_;
  std::uint32_t rate_;
  std::vector<float> prev_, next_, value_;
  bool primed_ = false;
  bool have_next_ = false;
  double phase_ = 0.0;
  std::uint64_t frames_ = 0;  // source frames passed since `origin_`
  Duration origin_{0};
};

// One seek between the engine thread, which waits for the answer until the
// deadline, and the audio output thread, which carries it out.
struct SeekOrder {
  Duration target;
  std::chrono::steady_clock::time_point deadline;
  std::mutex mutex;
  std::condition_variable done;
  std::optional<SeekResult> result;
  bool withdrawn = false;  // the engine stopped waiting and answered that the seek failed

  // False when the answer comes too late for the engine. `taken` runs
  // before the engine wakes, so that what it reads next (the position)
  // already shows the answer.
  template <class F>
  bool complete(SeekResult r, F&& taken) {
    std::lock_guard lock(mutex);
    if (withdrawn) return false;
    taken(r);
    result = std::move(r);
    done.notify_all();
    return true;
  }
  bool complete(SeekResult r) {
    return complete(std::move(r), [](const SeekResult&) {});
  }

  // The answer, or none once the deadline has passed (the order is then
  // withdrawn: whatever the output thread finds later is not taken up).
  std::optional<SeekResult> await() {
    std::unique_lock lock(mutex);
    if (!done.wait_until(lock, deadline, [&] { return result.has_value(); })) {
      withdrawn = true;
      return std::nullopt;
    }
    return result;
  }
};

}  // namespace

struct SinkState {
  std::atomic<bool> paused{false};
  std::atomic<bool> stopped{false};
  std::atomic<float> volume{1.0f};
  std::atomic<float> speed{1.0f};
  std::atomic<std::int64_t> position_ns{0};
  std::atomic<std::size_t> count{0};

  std::mutex mutex;  // guards `appended` and `seek_order`
  std::deque<std::unique_ptr<SampleSource>> appended;
  std::shared_ptr<SeekOrder> seek_order;

  // Only the audio output thread touches the source being played.
  std::optional<Cursor> current;

  bool start_next() {
    std::lock_guard lock(mutex);
    if (appended.empty()) return false;
    current.emplace(std::move(appended.front()));
    appended.pop_front();
    return true;
  }

  void finish_current() {
    current.reset();
    count.fetch_sub(1);
  }

  // Something of this sink would be heard now.
  bool sounding() const { return !paused.load() && !stopped.load() && count.load() > 0; }

  void report_position() {
    if (current) position_ns.store(current->position().count());
  }

  void serve_seek() {
    std::shared_ptr<SeekOrder> order;
    {
      std::lock_guard lock(mutex);
      order = std::move(seek_order);
    }
    if (!order) return;
    if (!current) start_next();
    if (!current) {
      order->complete({});
      return;
    }
    const Duration before = current->position();
    auto result = current->source().seek_until(order->target, order->deadline);
    const bool gave_up = !result && result.error().kind == SeekError::Kind::TimedOut;
    const bool answered = order->complete(result, [&](const SeekResult& taken) {
      if (!taken) return;
      current->restart_at(order->target);
      position_ns.store(order->target.count());
    });
    if ((result && !answered) || gave_up) {
      // The engine has answered that the seek failed, or the source gave up
      // part-way: playback goes on from where it stood, never at the target.
      if (current->source().seek(before)) current->restart_at(before);
    }
  }

  // Adds `frames` output frames of this sink into `mix`.
  void render(float* mix, std::size_t frames, OutputFormat format) {
    float vol = volume.load();
    float spd = speed.load();
    for (std::size_t f = 0; f < frames;) {
      if (!current && !start_next()) break;
      double step = current->rate_step(format.sample_rate, spd);
      if (current->mix_frame(step, vol, mix + f * format.channels, format.channels)) {
        ++f;
        continue;
      }
      // The next source takes over within the same frame: no gap.
      finish_current();
      if (start_next()) position_ns.store(0);
    }
    report_position();
  }
};

class Mixer {
 public:
  explicit Mixer(std::unique_ptr<Output> output) : output_(std::move(output)), format_(output_->format()) {}

  base::Result<void> start() {
    auto thread = base::spawn_thread("audio-output", base::kDefaultStack, [this] { run(); });
    if (!thread) return base::fail(thread.error());
    thread_ = std::move(*thread);
    return base::ok();
  }

  void shutdown() {
    if (stop_.exchange(true)) return;
    wake();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(sinks_mutex_);
    sinks_.clear();
  }

  ~Mixer() { shutdown(); }

  OutputFormat format() const { return format_; }

  void attach(std::shared_ptr<SinkState> sink) {
    std::lock_guard lock(sinks_mutex_);
    sinks_.push_back(std::move(sink));
  }

  // Ends a wait for room or a suspended mixer's sleep: a sink may now play,
  // seek or be released.
  void wake() {
    {
      std::lock_guard lock(idle_mutex_);
      woken_ = true;
    }
    idle_.notify_all();
    output_->wake();
  }

 private:
  void run() {
    output_->feeding_thread_started();
    std::vector<float> mix;
    bool suspended = false;
    bool resume_failed = false;
    std::size_t silent = 0;  // frames written since the last sound
    while (!stop_.load()) {
      {
        // A wake from here on ends the sleep below at once.
        std::lock_guard lock(idle_mutex_);
        woken_ = false;
      }
      // Seek orders are served whether or not the output wants samples, so
      // that a paused sink seeks too.
      bool sounding = false;
      for (auto& s : attached()) {
        s->serve_seek();
        sounding = sounding || s->sounding();
      }
      if (suspended) {
        if (!sounding) {
          sleep(std::nullopt);
          continue;
        }
        if (auto resumed = output_->resume(); !resumed) {
          // Said once, however long the device stays away.
          if (!std::exchange(resume_failed, true)) base::log("[audio] ", "restarting the output: {}", resumed.error());
          sleep(kResumeRetry);
          continue;
        }
        suspended = resume_failed = false;
        silent = 0;
      } else if (!sounding && silent >= output_->drain_frames() && output_->suspend()) {
        suspended = true;
        continue;
      }
      std::size_t frames = std::min(output_->wait_for_room(kMixerPoll), kMixBlockFrames);
      if (frames == 0 || stop_.load()) continue;
      // Taken after the wait, so that a sink attached meanwhile plays now.
      auto sinks = attached();
      mix.assign(frames * format_.channels, 0.0f);
      bool heard = false;
      for (auto& s : sinks) {
        if (!s->paused.load() && !s->stopped.load()) {
          heard = heard || s->count.load() > 0;
          s->render(mix.data(), frames, format_);
        }
      }
      output_->write(mix);
      silent = heard ? 0 : silent + frames;
    }
  }

  // Until woken, or for at most `limit`.
  void sleep(std::optional<std::chrono::milliseconds> limit) {
    std::unique_lock lock(idle_mutex_);
    auto woken = [&] { return woken_ || stop_.load(); };
    if (limit) {
      idle_.wait_for(lock, *limit, woken);
    } else {
      idle_.wait(lock, woken);
    }
  }

  std::vector<std::shared_ptr<SinkState>> attached() {
    std::lock_guard lock(sinks_mutex_);
    // A dropped sink's sources are released on this thread.
    std::erase_if(sinks_, [](const auto& s) { return s->stopped.load(); });
    return sinks_;
  }

  std::unique_ptr<Output> output_;
  OutputFormat format_;
  std::atomic<bool> stop_{false};
  base::Thread thread_;
  std::mutex sinks_mutex_;
  std::vector<std::shared_ptr<SinkState>> sinks_;
  std::mutex idle_mutex_;
  std::condition_variable idle_;
  bool woken_ = false;
};

base::Result<OutputStream> OutputStream::open(const OutputFactory& factory) {
  auto output = factory();
  if (!output) return base::fail(output.error());
  auto mixer = std::make_shared<Mixer>(std::move(*output));
  if (auto started = mixer->start(); !started) return base::fail("starting audio output: " + started.error());
  return OutputStream(std::move(mixer));
}

OutputStream::OutputStream(std::shared_ptr<Mixer> mixer) : mixer_(std::move(mixer)) {}
OutputStream::OutputStream(OutputStream&&) noexcept = default;
OutputStream& OutputStream::operator=(OutputStream&& o) noexcept {
  if (this != &o) {
    if (mixer_) mixer_->shutdown();
    mixer_ = std::move(o.mixer_);
  }
  return *this;
}
OutputStream::~OutputStream() {
  if (mixer_) mixer_->shutdown();
}
MixerHandle OutputStream::mixer_handle() const { return MixerHandle(mixer_); }
OutputFormat OutputStream::format() const { return mixer_->format(); }

Sink::Sink(std::shared_ptr<SinkState> state, MixerHandle mixer) : state_(std::move(state)), mixer_(std::move(mixer)) {}
Sink::Sink(Sink&&) noexcept = default;
Sink& Sink::operator=(Sink&& o) noexcept {
  if (this != &o) {
    stop();
    state_ = std::move(o.state_);
    mixer_ = std::move(o.mixer_);
  }
  return *this;
}
Sink::~Sink() { stop(); }
void Sink::stop() {
  if (!state_) return;
  state_->stopped.store(true);
  // A sleeping mixer releases the sources now, not at the next sound.
  if (auto mixer = mixer_.lock()) mixer->wake();
}

namespace {
void wake_mixer(const MixerHandle& handle) {
  if (auto mixer = handle.lock()) mixer->wake();
}
}  // namespace

base::Result<Sink> new_sink(const MixerHandle& handle) {
  auto mixer = handle.lock();
  if (!mixer) return base::fail("NoDevice");
  auto state = std::make_shared<SinkState>();
  mixer->attach(state);
  return Sink(std::move(state), handle);
}

void sink_append(Sink& sink, std::unique_ptr<SampleSource> source) {
  {
    std::lock_guard lock(sink.state_->mutex);
    sink.state_->appended.push_back(std::move(source));
    sink.state_->count.fetch_add(1);
  }
  wake_mixer(sink.mixer_);
}

void sink_pause(Sink& sink) { sink.state_->paused.store(true); }
void sink_play(Sink& sink) {
  sink.state_->paused.store(false);
  wake_mixer(sink.mixer_);
}

void sink_set_volume(Sink& sink, float factor) { sink.state_->volume.store(std::fmax(0.0f, std::fmin(factor, 1.0f))); }

void sink_set_speed(Sink& sink, float factor) {
  sink.state_->speed.store(std::fmax(kMinSpeed, std::fmin(factor, kMaxSpeed)));
}

SeekResult sink_seek(Sink& sink, Duration position, std::chrono::milliseconds limit) {
  SinkState& s = *sink.state_;
  if (s.count.load() == 0) return {};
  auto order = std::make_shared<SeekOrder>();
  order->target = position;
  order->deadline = std::chrono::steady_clock::now() + limit;
  {
    std::lock_guard lock(s.mutex);
    s.seek_order = order;
  }
  if (auto mixer = sink.mixer_.lock()) mixer->wake();
  if (auto answer = order->await()) return *answer;
  // Not taken yet: it never will be. Taken: the output thread puts the
  // source back where it stood.
  std::lock_guard lock(s.mutex);
  if (s.seek_order == order) s.seek_order.reset();
  return seek_not_supported("seek timed out");
}

Duration sink_position(const Sink& sink) { return SinkClock(sink).position(); }

Duration SinkClock::position() const { return Duration(state_->position_ns.load()); }

std::size_t sink_count(const Sink& sink) { return sink.state_->count.load(); }

}  // namespace audio_engine
