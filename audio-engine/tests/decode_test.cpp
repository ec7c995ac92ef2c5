/*
 * Runs the audio decoder over files made with ffmpeg and over hand-built bytes, checking rate,
 * channels, length, seeking and failure texts. Most tests take one path: make a fixture, open it
 * with open_file, pull every sample with drain, then measure loudness, onset or duration. Several
 * decode the same bytes a second time with decode_memory_to_buffer, so the streaming and
 * whole-memory routes are held to the same results. Samples are interleaved throughout, so a count
 * must be divided by channels and then by rate to give seconds. Lossy formats get a tolerance,
 * because codecs pad or drop samples at the edges.
 */
#include "audio_engine/backend/decode.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "fixtures.hpp"

namespace audio_engine {
namespace {

using testing::Fixtures;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Opens a file the way the tests need it, passing the extension as a format hint. A failure to
// open the file and a failure to recognise it both come back as the error of the result.
base::Result<PacketDecoder> open_file(const std::filesystem::path& path, bool live = false) {
  auto reader = FileReader::open(path);
  if (!reader) return base::fail(reader.error());
  std::string ext = path.extension().string();
  std::optional<std::string_view> hint;
  // extension() includes the dot, so `.mp3` becomes `mp3`. The hint only points into `ext`, which
  // must therefore stay alive until the decoder has been opened.
  if (!ext.empty()) hint = std::string_view(ext).substr(1);
  return open_packet_decoder(std::move(*reader), hint, live);
}

// Reads to the end in chunks of at most 4096 samples; an empty chunk is taken as the end. Errors
// in mid-stream do not show here, they only make the result shorter.
std::vector<float> drain(PacketDecoder& d) {
  std::vector<float> all;
  for (;;) {
    auto part = take_samples(d, 4096);
    if (part.empty()) return all;
    all.insert(all.end(), part.begin(), part.end());
  }
}

// Root mean square over all channels together. Summing in double keeps precision over long
// signals, and empty input gives 0 instead of dividing by zero.
double rms(std::span<const float> s) {
  double sum = 0;
  for (float x : s) sum += double(x) * x;
  return s.empty() ? 0 : std::sqrt(sum / s.size());
}

// Frame index of the first sample louder than a quarter of full scale.
std::size_t onset_frame(std::span<const float> s, int channels) {
  // Dividing the sample index by the channel count gives the frame: in stereo, samples 88200 and
  // 88201 both belong to frame 44100.
  for (std::size_t i = 0; i < s.size(); ++i)
    if (std::abs(s[i]) > 0.25f) return i / channels;
  // With no loud sample the result is the full length, so a missing tone shows up as a late onset
  // in the comparisons.
  return s.size() / channels;
}

// The optional is dereferenced unchecked, so callers must first make sure that a length is
// present.
double seconds(std::optional<Duration> d) { return std::chrono::duration<double>(*d).count(); }

// One file to generate and what the decoder must say about it. A false `states_length` demands
// that no length is reported at all, so an estimate would fail the test.
struct FormatCase {
  std::string name;
  std::vector<std::string> output;  // ffmpeg output options
  int rate, channels;               // what the file is made with
  int decoded_rate;                 // what the decoder reports
  bool states_length;
  double tolerance;  // seconds of samples a lossy codec may add or drop
};

// googletest finds this overload by argument lookup and prints the name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class DecodeFormats : public ::testing::TestWithParam<FormatCase> {};

// Generates two seconds of tone in the format under test, then checks the header data, the decoded
// amount and the loudness, and finally compares with the in-memory decode.
TEST_P(DecodeFormats, DecodesAtTheStreamsRateWithLengthAsStated) {
  const auto& c = GetParam();
  auto& fx = Fixtures::get();
  auto path = fx.ffmpeg(c.name, Fixtures::tone(2.0, c.rate, c.channels), c.output);

  auto d = open_file(path);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->sample_rate(), c.decoded_rate);
  EXPECT_EQ(d->channels(), c.channels);
  EXPECT_TRUE(d->seekable());
  if (c.states_length) {
    ASSERT_TRUE(d->total_duration());
    EXPECT_NEAR(seconds(d->total_duration()), 2.0, c.tolerance + 0.001);
  } else {
    EXPECT_FALSE(d->total_duration());
  }

  auto samples = drain(*d);
  // For 44100 Hz stereo, 176400 samples / 2 / 44100 gives 2.0 seconds. The extra millisecond
  // leaves slack for the formats whose tolerance is 0.
  EXPECT_NEAR(double(samples.size()) / c.channels / c.decoded_rate, 2.0, c.tolerance + 0.001);
  EXPECT_GT(rms(samples), 0.05);  // the tone, not silence or noise
  EXPECT_LT(rms(samples), 0.1);

  // The whole-memory path decodes the same samples.
  auto mem = decode_memory_to_buffer(Fixtures::read(path), std::nullopt);
  ASSERT_TRUE(mem) << mem.error();
  EXPECT_EQ(mem->sample_rate, c.decoded_rate);
  EXPECT_EQ(mem->channels, c.channels);
  // No tolerance here: both routes must give identical floats. The memory route also gets no hint,
  // so the container has to be recognised from its bytes alone.
  EXPECT_EQ(mem->samples, samples);
}

INSTANTIATE_TEST_SUITE_P(
    Containers, DecodeFormats,
    ::testing::Values(FormatCase{"s16.wav", {"-c:a", "pcm_s16le"}, 44100, 2, 44100, true, 0},
                      FormatCase{"f32.wav", {"-c:a", "pcm_f32le"}, 48000, 1, 48000, true, 0},
                      // 24-bit samples make ffmpeg write WAVE_FORMAT_EXTENSIBLE.
                      FormatCase{"extensible.wav", {"-c:a", "pcm_s24le"}, 44100, 2, 44100, true, 0},
                      FormatCase{"tone.flac", {}, 44100, 2, 44100, true, 0},
                      FormatCase{"tone.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}, 44100, 2, 44100, true, 0.05},
                      // Without the Xing header only a bit-rate estimate exists.
                      FormatCase{"noxing.mp3", {"-c:a", "libmp3lame", "-write_xing", "0"}, 44100, 1, 44100, false, 0.05},
                      FormatCase{"vorbis.ogg", {"-c:a", "libvorbis"}, 44100, 2, 44100, true, 0.03},
                      FormatCase{"opus.ogg", {"-c:a", "libopus"}, 48000, 2, 48000, true, 0.03},
                      FormatCase{"aac.m4a", {"-c:a", "aac"}, 44100, 2, 44100, true, 0.03},
                      FormatCase{"alac.m4a", {"-c:a", "alac"}, 44100, 2, 44100, true, 0},
                      FormatCase{"fragmented.m4a", {"-c:a", "aac", "-movflags", "frag_keyframe+empty_moov"}, 44100, 2,
                                 44100, true, 0.05},
                      FormatCase{"opus.webm", {"-c:a", "libopus"}, 48000, 2, 48000, true, 0.03},
                      FormatCase{"adts.aac", {"-c:a", "aac", "-f", "adts"}, 22050, 1, 22050, false, 0.1},
                      FormatCase{"tone.wma", {"-c:a", "wmav2"}, 44100, 2, 44100, true, 0.1}),
    [](const auto& info) {
      // googletest allows only letters, digits and underscores in parameter names, so `s16.wav`
      // becomes `s16_wav`. Two file names that differ only in punctuation would clash.
      std::string n = info.param.name;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// The video is mapped first, so the audio must be found at track 1, not 0. The odd rate of 32000
// Hz shows that the values come from that track.
TEST(DecodeTracks, TakesTheFirstAudioTrackAfterAVideoOne) {
  auto& fx = Fixtures::get();
  auto path = fx.ffmpeg("video-first.mp4",
                        {"-f", "lavfi", "-i", "color=c=black:s=32x32:r=10:d=1", "-f", "lavfi", "-i",
                         "sine=frequency=440:sample_rate=32000:duration=1"},
                        {"-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-c:a", "aac"});
  auto d = open_file(path);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->track_id(), 1u);
  EXPECT_EQ(d->sample_rate(), 32000u);
  // The sine source has one channel, so samples divided by the rate are already seconds.
  EXPECT_NEAR(double(drain(*d).size()) / 32000, 1.0, 0.03);

  // With a video track alone, opening must fail with a message of its own, different from the one
  // for an unknown container.
  auto video_only = fx.ffmpeg("video-only.mp4", {"-f", "lavfi", "-i", "color=c=black:s=32x32:r=10:d=1"},
                              {"-c:v", "libx264"});
  auto none = open_file(video_only);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no audio track in file");
}

// An ordinary WAV, which has a length and can seek, is opened with the live flag. Both abilities
// must vanish because of the flag alone.
TEST(DecodeTracks, LiveStreamsHaveNoLengthAndCannotSeek) {
  auto path = Fixtures::get().tone_wav("live.wav", 1.0, 44100, 2);
  auto d = open_file(path, /*live=*/true);
  ASSERT_TRUE(d) << d.error();
  EXPECT_FALSE(d->total_duration());
  EXPECT_FALSE(d->seekable());
  // The number of unread samples is noted before the refused seek, to show that the refusal does
  // not discard what was already decoded.
  auto before = d->unread().size();
  auto r = d->seek(std::chrono::milliseconds(500));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SeekError::Kind::NotSupported);
  EXPECT_EQ(r.error().text, "live stream");
  EXPECT_EQ(d->unread().size(), before);  // playback goes on where it was
}

// ADTS frames each carry their own header, so two such files joined end to end form one valid
// stream whose channel count changes halfway.
TEST(DecodeTracks, KeepsTheFirstPacketsChannelsWhenLaterOnesChange) {
  auto& fx = Fixtures::get();
  auto made = fx.ffmpeg_each(Fixtures::tone(1.0, 44100, 2), {{"mono.aac", {"-ac", "1", "-c:a", "aac", "-f", "adts"}},
                                                             {"stereo.aac", {"-c:a", "aac", "-f", "adts"}}});
  auto mono = Fixtures::read(made[0]);
  auto stereo = Fixtures::read(made[1]);
  std::vector<std::uint8_t> both = mono;
  both.insert(both.end(), stereo.begin(), stereo.end());

  auto mem = decode_memory_to_buffer(both, "aac");
  ASSERT_TRUE(mem) << mem.error();
  // The count stays at 1 although stereo follows. The samples are about 44100 of mono plus 88200
  // of stereo, which is 132300, or 3.0 when divided by 44100.
  EXPECT_EQ(mem->channels, 1);
  // One second of mono, then one second of stereo samples as they come.
  EXPECT_NEAR(double(mem->samples.size()) / 44100, 3.0, 0.2);
}

TEST(DecodeTracks, DecodedBufferPlaysFromMemoryAndSeeksClamped) {
  // Two channels at 10 Hz with 40 samples make 20 frames, or 2 seconds. Each sample is set to its
  // own index, so the value read tells the position.
  DecodedBuffer buf{2, 10, std::vector<float>(40)};
  for (std::size_t i = 0; i < buf.samples.size(); ++i) buf.samples[i] = float(i);
  DecodedBufferSource src(std::move(buf));
  EXPECT_EQ(src.total_duration(), std::chrono::seconds(2));
  ASSERT_TRUE(src.seek(std::chrono::milliseconds(1500)));
  // 1.5 s at 10 Hz is frame 15, and two channels put its first sample at index 30.
  EXPECT_EQ(src.next_sample(), 30.0f);
  // A target beyond the end is no error: the position is clamped to the end, so the next read
  // yields nothing.
  ASSERT_TRUE(src.seek(std::chrono::seconds(9)));
  EXPECT_EQ(src.next_sample(), std::nullopt);
}

// A format to seek in. Its tolerance applies to the onset as well as to the amount left, and is
// 0.5 ms for the lossless formats against 10 ms for the lossy ones.
struct SeekCase {
  std::string name;
  std::vector<std::string> output;
  int rate;
  double tolerance;  // seconds
};

void PrintTo(const SeekCase& c, std::ostream* os) { *os << c.name; }

class DecodeSeek : public ::testing::TestWithParam<SeekCase> {};

// The step from silence to tone marks a known moment, so the place where a seek landed can be
// measured from the samples that follow it.
TEST_P(DecodeSeek, LandsOnTheTargetAndCanGoBackAfterTheEnd) {
  const auto& c = GetParam();
  // Silence for 1.5 s, then a tone for 1 s.
  auto path = Fixtures::get().ffmpeg("onset-" + c.name, Fixtures::onset(2.5, 1.5, c.rate, 2), c.output);
  auto d = open_file(path);
  ASSERT_TRUE(d) << d.error();
  auto whole = drain(*d);
  // The onset is measured in a full decode first and later seeks are compared with it, so a
  // constant codec shift does not count as a seek error.
  double whole_onset = double(onset_frame(whole, 2)) / d->sample_rate();
  EXPECT_NEAR(whole_onset, 1.5, c.tolerance);

  // Seeking to 1.0 should leave the onset 0.5 s away with 1.5 s of audio; seeking to 0.25 should
  // leave 1.25 s and 2.25 s. Each pass drains the decoder, so both seeks start from the end of the
  // stream.
  for (double target : {1.0, 0.25}) {  // forwards after the end, then backwards
    ASSERT_TRUE(seek_packet_decoder(*d, std::chrono::duration_cast<Duration>(std::chrono::duration<double>(target))));
    auto rest = drain(*d);
    EXPECT_NEAR(double(onset_frame(rest, 2)) / d->sample_rate(), whole_onset - target, c.tolerance) << target;
    EXPECT_NEAR(double(rest.size()) / 2 / d->sample_rate(), double(whole.size()) / 2 / d->sample_rate() - target,
                c.tolerance)
        << target;
  }
}

INSTANTIATE_TEST_SUITE_P(Containers, DecodeSeek,
                         ::testing::Values(SeekCase{"s16.wav", {}, 44100, 0.0005},
                                           SeekCase{"flac.flac", {}, 44100, 0.0005},
                                           SeekCase{"mp3.mp3", {"-c:a", "libmp3lame"}, 44100, 0.01},
                                           SeekCase{"vorbis.ogg", {"-c:a", "libvorbis"}, 44100, 0.01},
                                           SeekCase{"opus.ogg", {"-c:a", "libopus"}, 48000, 0.01},
                                           SeekCase{"aac.m4a", {"-c:a", "aac"}, 44100, 0.01},
                                           SeekCase{"alac.m4a", {"-c:a", "alac"}, 44100, 0.0005},
                                           SeekCase{"opus.webm", {"-c:a", "libopus"}, 48000, 0.01}),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// The fixed seed makes the bytes the same on every run, as the standard defines the output of
// mt19937. Each byte is the low eight bits of one draw.
std::vector<std::uint8_t> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

std::vector<std::uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

// Every input must be turned away with the same opening words, from a file with its extension as
// hint and from memory with no hint. Empty input counts as unrecognised too.
TEST(DecodeErrors, RefusesWhatIsNotAnAllowedContainer) {
  auto& fx = Fixtures::get();
  // The playlist and the script below name this path, so following either one would mean reading a
  // second file.
  std::string secret = (fx.dir() / "s16.wav").string();
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases = {
      {"garbage.mp3", noise(8192, 1)},
      {"empty.flac", {}},
      {"words.ogg", text("just some words, nothing to hear\n")},
      // Containers FFmpeg knows but we do not read: a playlist and a concat
      // script would make it open other files.
      {"list.m3u8", text("#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + secret + "\n#EXT-X-ENDLIST\n")},
      {"list.ffconcat", text("ffconcat version 1.0\nfile '" + secret + "'\n")},
      {"tone.aiff", Fixtures::read(fx.ffmpeg("tone.aiff", Fixtures::tone(0.5, 44100, 1)))},
  };
  for (const auto& c : cases) {
    auto path = fx.bytes("refused-" + c.name, c.bytes);
    auto d = open_file(path);
    ASSERT_FALSE(d) << c.name;
    EXPECT_THAT(d.error(), StartsWith("unrecognised audio container: ")) << c.name;
    auto mem = decode_memory_to_buffer(c.bytes, std::nullopt);
    ASSERT_FALSE(mem) << c.name;
    EXPECT_THAT(mem.error(), StartsWith("unrecognised audio container: ")) << c.name;
  }
}

// A cut file should still give the audio before the cut. The m4a is the exception: its index is
// lost with the tail, so it cannot be opened at all.
TEST(DecodeErrors, TruncatedFilesDecodeWhatIsThereOrFailWithText) {
  auto& fx = Fixtures::get();
  struct Case {
    std::string name;
    std::vector<std::string> output;
    double keep;          // fraction of the bytes kept
    bool opens;           // m4a keeps its index at the end
  };
  std::vector<Case> cases = {
      {"cut.flac", {}, 0.5, true},
      {"cut.mp3", {"-c:a", "libmp3lame"}, 0.5, true},
      // Short pages, so that half a file holds whole ones.
      {"cut.ogg", {"-c:a", "libvorbis", "-page_duration", "100000"}, 0.5, true},
      {"cut.opus", {"-c:a", "libopus", "-page_duration", "100000", "-f", "ogg"}, 0.5, true},
      {"cut.wav", {}, 0.5, true},
      {"cut.webm", {"-c:a", "libopus"}, 0.5, true},
      {"cut.m4a", {"-c:a", "aac"}, 0.5, false},
      {"cut.aac", {"-c:a", "aac", "-f", "adts"}, 0.5, true},
  };
  // All formats are encoded from one source in a single call. The outputs keep the order of the
  // cases, so `made[i]` belongs to `cases[i]`.
  std::vector<Fixtures::Output> outputs;
  for (const auto& c : cases) outputs.push_back({"full-" + c.name, c.output});
  auto made = fx.ffmpeg_each(Fixtures::tone(2.0, 44100, 2), outputs);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto bytes = Fixtures::read(made[i]);
    bytes.resize(std::size_t(bytes.size() * c.keep));
    // Cut inside a packet as well as at odd offsets.
    for (std::size_t extra : {std::size_t{0}, std::size_t{37}}) {
      auto cut = bytes;
      cut.resize(cut.size() - extra);
      auto mem = decode_memory_to_buffer(cut, std::nullopt);
      // Neither cut of such a file may open, and there are no samples to measure, so the remaining
      // checks are skipped.
      if (!c.opens) {
        ASSERT_FALSE(mem) << c.name;
        EXPECT_THAT(mem.error(), StartsWith("unrecognised audio container: ")) << c.name;
        continue;
      }
      ASSERT_TRUE(mem) << c.name << ": " << mem.error();
      double secs = double(mem->samples.size()) / mem->channels / mem->sample_rate;
      // Half of the bytes of a 2 s tone is about 1 s, but bytes and time do not match exactly in
      // compressed formats, hence the wide bounds.
      EXPECT_GT(secs, 0.1) << c.name;
      EXPECT_LT(secs, 1.5) << c.name;

      // The number in front keeps the two cuts in separate files, such as `0cut.flac` and
      // `37cut.flac`.
      auto path = fx.bytes(std::to_string(extra) + c.name, cut);
      auto d = open_file(path);
      ASSERT_TRUE(d) << c.name << ": " << d.error();
      EXPECT_EQ(drain(*d).size(), mem->samples.size()) << c.name;
    }
  }
}

// The header is valid but a duration of 0 leaves no audio. The failure comes from opening, before
// any sample is asked for, and both routes give the same text.
TEST(DecodeErrors, HeaderWithoutSamplesDecodesToSilence) {
  auto& fx = Fixtures::get();
  auto empty = fx.ffmpeg("nothing.wav", {"-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo", "-t", "0"});
  auto d = open_file(empty);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "audio file decoded to silence (no samples)");
  auto mem = decode_memory_to_buffer(Fixtures::read(empty), "wav");
  ASSERT_FALSE(mem);
  EXPECT_EQ(mem.error(), "audio file decoded to silence (no samples)");
}

// Overwrites part of each file with noise and expects decoding to carry on after the damage
// instead of stopping there.
TEST(DecodeErrors, DamagedFramesInTheMiddleAreSkipped) {
  auto& fx = Fixtures::get();
  // An Ogg page holds many packets; short pages lose less.
  auto made = fx.ffmpeg_each(Fixtures::tone(3.0, 44100, 2),
                             {{"clean.mp3", {}}, {"clean.flac", {}},
                              {"clean.ogg", {"-c:a", "libvorbis", "-page_duration", "100000"}}});
  for (const auto& path : made) {
    std::string name = "damaged" + path.extension().string();
    auto bytes = Fixtures::read(path);
    auto clean = decode_memory_to_buffer(bytes, std::nullopt);
    ASSERT_TRUE(clean) << clean.error();
    auto hurt = noise(400, 7);
    // 400 bytes are replaced from the middle on. The size stays the same, so only the content is
    // damaged and later data keeps its offsets.
    std::copy(hurt.begin(), hurt.end(), bytes.begin() + bytes.size() / 2);

    auto mem = decode_memory_to_buffer(bytes, std::nullopt);
    ASSERT_TRUE(mem) << name << ": " << mem.error();
    // Stopping at the damage would give about half of the samples, so asking for more than 80
    // percent proves that decoding resumed. For 3 s of 44100 Hz stereo, 264600 samples, that means
    // more than 211680.
    EXPECT_GT(mem->samples.size(), clean->samples.size() * 8 / 10) << name;
    auto d = open_file(fx.bytes(name, bytes));
    ASSERT_TRUE(d) << d.error();
    EXPECT_GT(drain(*d).size(), clean->samples.size() * 8 / 10) << name;
  }
}

TEST(DecodeErrors, AReaderFailureEndsTheStream) {
  // A reader that fails after its first bytes, as a dropped connection would.
  class Failing final : public ByteReader {
   public:
    explicit Failing(std::vector<std::uint8_t> b) : inner_(std::move(b)) {}
    base::Result<std::size_t> read(std::span<std::uint8_t> out) override {
      // The limit is checked before reading, so the read that crosses 60000 bytes still succeeds
      // and the next one fails. The count is not reset by a seek, so bytes read twice count twice.
      if (served_ > 60000) return base::fail("connection reset");
      auto n = inner_.read(out);
      if (n) served_ += *n;
      return n;
    }
    base::Result<std::uint64_t> seek(std::int64_t o, SeekFrom f) override { return inner_.seek(o, f); }
    std::optional<std::uint64_t> size() const override { return inner_.size(); }
    bool seekable() const override { return true; }

   private:
    MemoryReader inner_;
    std::size_t served_ = 0;
  };
  auto bytes = Fixtures::read(Fixtures::get().tone_wav("long.wav", 2.0, 44100, 2));
  auto d = open_packet_decoder(std::make_unique<Failing>(bytes), "wav", false);
  ASSERT_TRUE(d) << d.error();
  auto got = drain(*d);  // ends early, without an error
  // Two seconds of stereo are 176400 samples, so fewer than 88200 must arrive: the failure ended
  // the stream in its first half.
  EXPECT_LT(got.size(), 2 * 44100 * 2 / 2);
}

}  // namespace
}  // namespace audio_engine
