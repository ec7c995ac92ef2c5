// The log-mel front end against its rules and against reference values made
// independently with numpy at build time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>

#include "clap_embed/mel.hpp"
#include "test_paths.hpp"

namespace clap_embed {
namespace {

TEST(LogMel, RefusesEmptyAndOverlongInputWithTheirTexts) {
  EXPECT_EQ(compute_log_mel({}).error(), ClapError::audio_empty());
  EXPECT_EQ(compute_log_mel({}).error().text(), "audio is empty");

  std::vector<float> too_long(kWindowSamples + 1, 0.1f);
  const auto e = compute_log_mel(too_long).error();
  EXPECT_EQ(e, ClapError::audio_too_long(480001));
  EXPECT_EQ(e.text(),
            "audio is 480001 samples, longer than the 480000-sample (10s) window this module accepts — trim it first");

  std::vector<float> exact(kWindowSamples, 0.1f);
  auto ok = compute_log_mel(exact);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), kFrames * kMelBands);
}

TEST(LogMel, WindowRepeatsTheWholeInputThenPadsWithZeros) {
  struct Case {
    std::size_t n;
    std::size_t copies;
  };
  const Case cases[] = {{480000, 1}, {1, 480000}, {240001, 1}, {144000, 3}, {336000, 1}, {7, 68571}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    std::vector<float> x(c.n);
    for (std::size_t i = 0; i < c.n; ++i) x[i] = static_cast<float>(i % 97) + 1.0f;  // never zero
    const auto w = fill_window(x);
    ASSERT_EQ(w.size(), kWindowSamples);
    const std::size_t filled = c.copies * c.n;
    for (std::size_t i = 0; i < filled; i += 997) ASSERT_EQ(w[i], x[i % c.n]) << i;
    EXPECT_EQ(w[filled - 1], x[c.n - 1]);
    for (std::size_t i = filled; i < kWindowSamples; ++i) ASSERT_EQ(w[i], 0.0) << i;
  }
}

TEST(LogMel, PaddingMirrorsWithoutRepeatingTheEdge) {
  std::vector<double> ramp(kWindowSamples);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<double>(i);
  const auto p = reflect_pad(ramp);
  ASSERT_EQ(p.size(), 481024u);
  const std::vector<double> head(p.begin(), p.begin() + 515);
  std::vector<double> expected;
  for (int v = 512; v >= 0; --v) expected.push_back(v);
  expected.push_back(1);
  expected.push_back(2);
  EXPECT_EQ(head, expected);
  // After the window: x[479998], x[479997], …, x[479487].
  EXPECT_EQ(p[kPad + kWindowSamples - 1], 479999.0);
  EXPECT_EQ(p[kPad + kWindowSamples], 479998.0);
  EXPECT_EQ(p.back(), 479487.0);
}

TEST(LogMel, SilenceAndATiledConstantAreAtTheFloor) {
  // A constant's energy lies in bins 0 and 1, which no band weighs.
  const std::vector<std::vector<float>> inputs = {std::vector<float>(48000, 0.0f), std::vector<float>{0.37f},
                                                  std::vector<float>(kWindowSamples, -0.8f)};
  for (const auto& x : inputs) {
    SCOPED_TRACE(x.size());
    auto mel = compute_log_mel(x);
    ASSERT_TRUE(mel.has_value());
    ASSERT_EQ(mel->size(), kFrames * kMelBands);
    for (float v : *mel) ASSERT_EQ(v, -100.0f);
  }
}

TEST(LogMel, FilterBankEdgesAndWeights) {
  EXPECT_DOUBLE_EQ(hz_to_mel(50.0), 0.75);
  EXPECT_DOUBLE_EQ(hz_to_mel(14000.0), 53.38529604052273);
  EXPECT_DOUBLE_EQ(mel_to_hz(hz_to_mel(14000.0)), 14000.0);
  EXPECT_DOUBLE_EQ(mel_to_hz(15.0), 1000.0);

  const auto p = mel_edges_hz();
  ASSERT_EQ(p.size(), 66u);
  EXPECT_DOUBLE_EQ(p[0], 50.0);
  EXPECT_NEAR(p[1], 103.985, 1e-3);
  EXPECT_NEAR(p[2], 157.97, 1e-2);
  EXPECT_DOUBLE_EQ(p[65], 14000.0);

  const auto w = mel_filter_bank();
  ASSERT_EQ(w.size(), kBins * kMelBands);
  auto weight = [&](std::size_t k, std::size_t m) { return w[k * kMelBands + m]; };
  for (std::size_t m = 0; m < kMelBands; ++m) {
    EXPECT_EQ(weight(0, m), 0.0) << m;
    EXPECT_EQ(weight(1, m), 0.0) << m;
  }
  // Bin 2 (93.75 Hz) on band 0's rising slope, scaled for equal area.
  EXPECT_NEAR(weight(2, 0), (93.75 - 50.0) / (p[1] - 50.0) * 2.0 / (p[2] - 50.0), 1e-15);
  EXPECT_GT(weight(2, 0), 0.0);
  EXPECT_EQ(weight(4, 0), 0.0);  // 187.5 Hz, past p[2]
  // The last band ends at 14 kHz: nothing above it (bin 299 is 14015.6 Hz).
  EXPECT_GT(weight(298, 63), 0.0);
  for (std::size_t k = 299; k < kBins; ++k) EXPECT_EQ(weight(k, 63), 0.0) << k;
}

// The numpy reference of the same two-sine signal: three copies of 3 s and
// 1 s of zeros. Each line: frame band value.
TEST(LogMel, AgreesWithTheNumpyReference) {
  std::vector<float> x(3 * 48000);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    x[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440.0 * t) +
                              0.25 * std::sin(2 * std::numbers::pi * 3000.0 * t));
  }
  auto mel = compute_log_mel(x);
  ASSERT_TRUE(mel.has_value());

  std::ifstream golden(CORVASH_CLAP_FIXTURES "/mel_golden.txt");
  ASSERT_TRUE(golden) << "reference values missing";
  std::size_t frame = 0, band = 0, compared = 0;
  double value = 0;
  while (golden >> frame >> band >> value) {
    ASSERT_LT(frame, kFrames);
    ASSERT_LT(band, kMelBands);
    const double got = (*mel)[frame * kMelBands + band];
    EXPECT_NEAR(got, value, 1e-3) << "frame " << frame << " band " << band;
    ++compared;
  }
  EXPECT_GT(compared, 0u);
  // The zero stretch at the end is at the floor in both.
  EXPECT_EQ((*mel)[1000 * kMelBands + 10], -100.0f);
}

}  // namespace
}  // namespace clap_embed
