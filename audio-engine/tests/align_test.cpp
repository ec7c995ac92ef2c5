/*
 * Checks onset_envelope and align_buffers on synthetic percussion whose true offsets and beat are
 * known. Signals are built from a fixed seed, reduced to envelopes of one value per 256 samples,
 * and a piece cut from a signal must be found again where it was cut. Other tests cover the beat
 * period and the inputs that must give no result.
 */
#include "audio_engine/align.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <optional>
#include <random>
#include <vector>

namespace audio_engine {
namespace {

constexpr double kRate = 11025.0;
// One envelope frame lasts about 23.2 ms, the unit for the tolerances below.
constexpr double kFrameSeconds = 256.0 / kRate;

// Quiet noise with short decaying bursts at irregular times and, when
// `beat` is given, a click at every beat on top.
std::vector<float> percussive_signal(double seconds, std::optional<double> beat = std::nullopt) {
  // The fixed seed gives the same signal on every run.
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::uniform_real_distribution<double> gap(0.15, 0.9);
  std::vector<float> out(static_cast<std::size_t>(seconds * kRate));
  for (float& s : out) s = 0.01f * noise(rng);
  auto burst = [&](double at) {
    auto start = static_cast<std::size_t>(at * kRate);
    // At most 800 samples, about 73 ms, and cut short at the end of the signal.
    for (std::size_t i = 0; i < 800 && start + i < out.size(); ++i)
      out[start + i] += 0.8f * std::exp(-static_cast<float>(i) / 150.0f) * noise(rng);
  };
  if (beat) {
    for (double t = 0.05; t < seconds; t += *beat) burst(t);
  } else {
    // Irregular gaps keep the pattern from repeating, so a cut piece matches in one place only.
    for (double t = 0.1; t < seconds; t += gap(rng)) burst(t);
  }
  return out;
}

TEST(OnsetEnvelope, FrameCountAndDegenerateInput) {
  struct Case {
    std::size_t samples;
    std::size_t values;
  };
  // Only whole frames count: 1024 samples give 4 values and 1023 give 3. Below one frame, even
  // with no samples, one value remains.
  for (Case c : {Case{1024, 4}, Case{1023, 3}, Case{255, 1}, Case{0, 1}, Case{511, 1}}) {
    Envelope env = onset_envelope(std::vector<float>(c.samples, 0.3f));
    EXPECT_EQ(env.values.size(), c.values) << c.samples << " samples";
    EXPECT_FLOAT_EQ(env.frame_rate, 43.06640625f);
    for (float v : env.values) EXPECT_EQ(v, 0.0f) << "constant input has no onsets";
  }
}

TEST(AlignBuffers, FindsTheOffsetOfACutOutPiece) {
  std::vector<float> track = percussive_signal(60.0);
  Envelope long_env = onset_envelope(track);

  // Frame-aligned cut and a cut that starts inside a frame.
  for (double frames : {100.0, 431.5}) {
    // 431.5 frames is sample 110464, halfway through a frame.
    auto first = static_cast<std::size_t>(frames * 256.0);
    std::vector<float> clip(track.begin() + static_cast<std::ptrdiff_t>(first),
                            track.begin() + static_cast<std::ptrdiff_t>(first + 20 * 11025));
    auto found = align_buffers(long_env, onset_envelope(clip));
    ASSERT_TRUE(found.has_value()) << frames;
    // Half a frame is about 11.6 ms, as close as a whole-frame answer can come for the cut at
    // 431.5.
    EXPECT_NEAR(found->offset_seconds, frames * kFrameSeconds, 0.5 * kFrameSeconds) << frames;
  }
}

TEST(AlignBuffers, BeatPeriodOfAClickTrack) {
  std::vector<float> track = percussive_signal(40.0, 0.5);
  std::vector<float> clip(track.begin() + 5 * 11025, track.begin() + 25 * 11025);
  auto found = align_buffers(onset_envelope(track), onset_envelope(clip));
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(found->beat_period_seconds.has_value());
  // Half a second is about 21.5 frames, not a whole number, hence a tolerance of one frame.
  EXPECT_NEAR(*found->beat_period_seconds, 0.5, kFrameSeconds);
}

TEST(AlignBuffers, ShortClipGetsNoBeatPeriod) {
  Envelope long_env = onset_envelope(percussive_signal(30.0));
  // Values 200 to 327 of the long envelope itself, so the match is exact; 128 frames last about
  // 2.97 s.
  Envelope short_env{{long_env.values.begin() + 200, long_env.values.begin() + 328}, long_env.frame_rate};
  auto found = align_buffers(long_env, short_env);
  ASSERT_TRUE(found.has_value());
  EXPECT_NEAR(found->offset_seconds, 200 * kFrameSeconds, 0.5 * kFrameSeconds);
  EXPECT_FALSE(found->beat_period_seconds.has_value()) << "128 frames is under three seconds";
}

TEST(AlignBuffers, InputsThatDoNotQualify) {
  Envelope long_env = onset_envelope(percussive_signal(10.0));
  auto cut = [&](std::size_t from, std::size_t count, float rate) {
    auto begin = long_env.values.begin() + static_cast<std::ptrdiff_t>(from);
    return Envelope{{begin, begin + static_cast<std::ptrdiff_t>(count)}, rate};
  };
  const float rate = long_env.frame_rate;
  struct Case {
    const char* why;
    Envelope long_env;
    Envelope short_env;
  };
  // Apart from the zeros, each short envelope is a true slice of the long one, so the refusal
  // comes from the stated condition and not from a poor match.
  Case cases[] = {
      {"short envelope of 39 values", long_env, cut(50, 39, rate)},
      {"long envelope not two longer", cut(0, 101, rate), cut(0, 100, rate)},
      {"frame rates differ", long_env, cut(50, 100, rate + 0.02f)},
      {"short envelope of zeros", long_env, Envelope{std::vector<float>(100, 0.0f), rate}},
  };
  for (const Case& c : cases) EXPECT_FALSE(align_buffers(c.long_env, c.short_env).has_value()) << c.why;
}

}  // namespace
}  // namespace audio_engine
