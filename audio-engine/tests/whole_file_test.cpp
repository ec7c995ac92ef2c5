/*
 * Checks decode_file_to_samples, which turns the start of an audio file into mono samples at a
 * requested rate. Inputs are mostly made by ffmpeg or the tone generator in the shared Fixtures
 * directory, each under its own name so that tests don't overwrite one another. Expected results
 * are either counts worked out by hand or the same job done in separate steps: decode everything
 * with open_audio_file, cut, average the channels, then call resample_linear. Samples are mostly
 * compared exactly, so the order of floating-point operations matters.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio_engine/buffered.hpp"
#include "fixtures.hpp"

namespace audio_engine {
namespace {

using testing::Fixtures;
using ::testing::HasSubstr;

// Returns the samples interleaved, at the file's own rate and with no limit. The check is an
// EXPECT because the fatal ASSERT macros can only be used in functions returning void.
std::vector<float> decode_all(const std::filesystem::path& path) {
  auto d = open_audio_file(path, file_extension_hint(path));
  EXPECT_TRUE(d) << d.error();
  std::vector<float> out;
  while (auto x = d->next_sample()) out.push_back(*x);
  return out;
}

// Expected counts are seconds times source rate, scaled by target over source. For 11025 Hz, 2 s
// give 88200 mono samples and a quarter of them, 22050, remain. A zero or negative limit is a
// success with no samples, not an error.
TEST(DecodeFileToSamples, CountsFollowTheLimitAndTheTargetRate) {
  auto& fx = Fixtures::get();
  auto stereo = fx.tone_wav("stereo-3s.wav", 3.0, 44100, 2);
  auto mono8k = fx.tone_wav("mono-8k.wav", 2.0, 8000, 1);
  struct Case {
    std::filesystem::path path;
    float max_seconds;
    std::uint32_t target;
    std::size_t expected;
  };
  for (const auto& c : std::vector<Case>{
           // 2 s of stereo, 88200 mono samples, resampled by 44100/48000.
           {stereo, 2.0f, 48000, std::size_t(88200 / (44100.0 / 48000.0))},
           {stereo, 2.0f, 11025, 22050},
           // Shorter than the limit: all of it, no silence added.
           {stereo, 420.0f, 44100, 3 * 44100},
           {mono8k, 1.5f, 8000, 12000},
           {stereo, 0.0f, 48000, 0},
           {stereo, -1.0f, 48000, 0},
       }) {
    auto got = decode_file_to_samples(c.path, c.max_seconds, c.target);
    ASSERT_TRUE(got) << format_backend_error(got.error());
    EXPECT_EQ(got->size(), c.expected) << c.path << " " << c.max_seconds << " " << c.target;
  }
  // The cast truncates, so a quotient a hair under 96000 would become 95999. This pins the
  // expected value used in the first case to the whole number.
  EXPECT_EQ(std::size_t(88200 / (44100.0 / 48000.0)), 96000u);
}

TEST(DecodeFileToSamples, MonoAtTheTargetRateIsCopiedAndStereoIsAveraged) {
  auto& fx = Fixtures::get();
  auto mono = fx.tone_wav("mono-16k.wav", 1.0, 16000, 1);
  auto got = decode_file_to_samples(mono, 0.5f, 16000);
  ASSERT_TRUE(got);
  auto all = decode_all(mono);
  // Half a second at 16000 Hz is 8000 samples. With one channel and equal rates nothing is
  // computed, so they must match the decoder's output bit for bit.
  EXPECT_EQ(*got, std::vector<float>(all.begin(), all.begin() + 8000));

  // Left and right in opposite phase cancel out.
  auto opposite = fx.ffmpeg("opposite.wav",
                            {"-f", "lavfi", "-i", "aevalsrc=exprs='0.5*sin(2*PI*440*t)|-0.5*sin(2*PI*440*t)':s=16000:d=1"},
                            {"-c:a", "pcm_f32le"});
  got = decode_file_to_samples(opposite, 1.0f, 16000);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 16000u);
  for (float x : *got) ASSERT_EQ(x, 0.0f);
}

TEST(DecodeFileToSamples, LongDecodesGiveTheSamplesOfMixingAndResamplingTheWholeFile) {
  // Long enough for the decoding to run on a thread of its own; three
  // channels so that groups straddle the pieces handed over.
  auto& fx = Fixtures::get();
  // Each channel is a separate noise input with its own seed, c + 1, merged afterwards. The
  // channels therefore differ, and a group that starts at the wrong channel changes the average
  // instead of going unnoticed.
  auto noise = [&](const std::string& name, int channels, double seconds, const Fixtures::Args& codec) {
    Fixtures::Args input;
    for (int c = 0; c < channels; ++c) {
      for (const char* arg : {"-f", "lavfi", "-i"}) input.push_back(arg);
      input.push_back(fmt::format("anoisesrc=d={}:c=pink:r=44100:a=0.3:s={}", seconds, c + 1));
    }
    Fixtures::Args output = {"-filter_complex", fmt::format("amerge=inputs={}", channels)};
    output.insert(output.end(), codec.begin(), codec.end());
    return fx.ffmpeg(name, input, output);
  };
  struct Case {
    std::filesystem::path path;
    float max_seconds;
  };
  // The first file ends before its limit, the second is cut at 25.5 of 30 seconds, and the third
  // is a short three-channel file that also ends before its limit.
  for (const auto& c : std::vector<Case>{
           {noise("long-stereo.mp3", 2, 40.0, {"-c:a", "libmp3lame", "-b:a", "128k"}), 60.0f},
           {noise("long-three.flac", 3, 30.0, {"-c:a", "flac"}), 25.5f},
           {noise("short-three.flac", 3, 2.0, {"-c:a", "flac"}), 8.0f},
       }) {
    auto d = open_audio_file(c.path, file_extension_hint(c.path));
    ASSERT_TRUE(d) << d.error();
    const std::size_t channels = d->channels();
    // Whole groups are counted before multiplying by the channels, so the cut never splits a
    // group: 25.5 s at 44100 Hz is 1124550 groups, or 3373650 samples for three channels.
    const std::size_t limit = static_cast<std::size_t>(c.max_seconds * d->sample_rate()) * channels;
    auto all = decode_all(c.path);
    // Without the min, resize would pad a file shorter than the limit with zeros.
    all.resize(std::min(all.size(), limit));
    std::vector<float> mono;
    for (std::size_t i = 0; i < all.size(); i += channels) {
      // Summing in channel order and dividing once is part of the expectation: another order could
      // round differently and break the exact comparison below.
      float sum = 0.0f;
      for (std::size_t k = 0; k < channels; ++k) sum += all[i + k];
      mono.push_back(sum / static_cast<float>(channels));
    }
    auto got = decode_file_to_samples(c.path, c.max_seconds, 48000);
    ASSERT_TRUE(got) << format_backend_error(got.error());
    EXPECT_EQ(*got, resample_linear(mono, d->sample_rate(), 48000)) << c.path;
  }
}

TEST(DecodeFileToSamples, FailuresAreOpenFailedWithThePath) {
  auto& fx = Fixtures::get();
  std::vector<std::uint8_t> garbage(4096, 0x5a);
  auto not_audio = fx.bytes("not-audio.mp3", garbage);
  // Nothing may create a file of this name in the fixture directory, since the test relies on the
  // open failing.
  auto missing = fx.dir() / "missing.flac";
  for (const auto& [path, error] : {std::pair{not_audio, std::string("unrecognised audio container: ")},
                                    std::pair{missing, std::string("No such file or directory (os error 2)")}}) {
    auto got = decode_file_to_samples(path, 8.0f, 48000);
    ASSERT_FALSE(got);
    // Has to be fatal, because std::get on the next line throws if the error holds another
    // alternative.
    ASSERT_TRUE(std::holds_alternative<BackendError::OpenFailed>(got.error().value));
    EXPECT_EQ(std::get<BackendError::OpenFailed>(got.error().value).path, path.string());
    EXPECT_THAT(format_backend_error(got.error()), HasSubstr("failed to open/decode " + path.string() + ": " + error));
  }
}

TEST(DecodeFileToSamples, FallsBackToTheGeneralDecoder) {
  // The packet decoder refuses a file without samples; the general one
  // opens it and yields nothing, which is a success.
  auto empty = Fixtures::get().ffmpeg("no-samples.wav", {"-f", "lavfi", "-i", "anullsrc=r=22050:cl=mono", "-t", "0"});
  // Makes sure the fallback is what gets tested: if this decoder opened the file, the checks below
  // could pass without it.
  ASSERT_FALSE(open_audio_file(empty, "wav"));
  auto got = decode_file_to_samples(empty, 8.0f, 48000);
  ASSERT_TRUE(got) << format_backend_error(got.error());
  EXPECT_TRUE(got->empty());
}

// Walks both decoders over the same file in step. The general one must stay within one 16-bit
// step, 1/32768, of the packet decoder and yield equally many samples.
TEST(DecodeFileToSamples, GeneralDecoderGivesSixteenBitSamples) {
  auto path = Fixtures::get().ffmpeg("general.ogg", Fixtures::tone(1.0, 44100, 2), {"-c:a", "libvorbis"});
  auto general = StreamDecoder::open(*FileReader::open(path), 8192);
  ASSERT_TRUE(general) << general.error();
  EXPECT_EQ(general->sample_rate(), 44100u);
  EXPECT_EQ(general->channels(), 2);
  auto packet = decode_all(path);
  std::size_t n = 0;
  while (auto x = general->next_sample()) {
    // Keeps the index below in range if the general decoder yields more samples; the count after
    // the loop catches fewer.
    ASSERT_LT(n, packet.size());
    // Scaling by a power of two is exact, so only multiples of 1/32768 pass: 0.25 gives 8192,
    // while half a step more gives 8192.5 and fails.
    EXPECT_EQ(*x * 32768.0f, std::round(*x * 32768.0f));
    EXPECT_NEAR(*x, packet[n], 1.0f / 32768);
    ++n;
  }
  EXPECT_EQ(n, packet.size());
}

// Output i is read at input position i times source rate over target rate. Going up, the step is
// 0.5: output 5 sits at 2.5, halfway between 2 and 4, giving 3, and output 7 at 3.5 has no right
// neighbour. Going down, the step is 2 and four inputs leave two outputs.
TEST(DecodeFileToSamples, LinearResampling) {
  std::vector<float> x = {0.0f, 1.0f, 2.0f, 4.0f};
  // Up by two: every second output lies between two inputs, the last one
  // repeats the last input.
  EXPECT_EQ(resample_linear(x, 8000, 16000), (std::vector<float>{0, 0.5f, 1, 1.5f, 2, 3, 4, 4}));
  // Down by two keeps every second input exactly.
  EXPECT_EQ(resample_linear(x, 16000, 8000), (std::vector<float>{0, 2}));
  EXPECT_EQ(resample_linear(x, 8000, 8000), x);
  // Empty input has no last sample to repeat, so it must give an empty result.
  EXPECT_TRUE(resample_linear({}, 8000, 16000).empty());
}

}  // namespace
}  // namespace audio_engine
