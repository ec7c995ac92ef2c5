#include "audio_engine/buffered.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "fixtures.hpp"
#include "threads.hpp"

namespace audio_engine {
namespace {

using testing::Fixtures;
using ::testing::StartsWith;

using Seconds = std::chrono::duration<double>;
Duration at(double s) { return std::chrono::duration_cast<Duration>(Seconds(s)); }

std::vector<float> read_all(SampleSource& s) {
  std::vector<float> out;
  while (auto x = s.next_sample()) out.push_back(*x);
  return out;
}

// The samples of the whole file, decoded directly.
std::vector<float> reference(const std::filesystem::path& path) {
  auto d = open_audio_file(path, file_extension_hint(path));
  EXPECT_TRUE(d) << d.error();
  return read_all(*d);
}

int decoder_threads() { return static_cast<int>(testing::threads_named("audio-decode").size()); }

std::filesystem::path wav(const std::string& name, double seconds, int rate = 44100, int channels = 2) {
  return Fixtures::get().tone_wav(name, seconds, rate, channels);
}

TEST(DecoderThread, PlaysWhatTheFileHolds) {
  // Shorter than one chunk, exactly two chunks (4410 frames each), several.
  for (auto [name, secs] : {std::pair{"short.wav", 0.05}, std::pair{"two-chunks.wav", 0.2}, std::pair{"two-s.wav", 2.0}}) {
    auto path = wav(name, secs);
    auto src = spawn_decoder_thread(path, "wav");
    ASSERT_TRUE(src) << src.error();
    EXPECT_EQ(src->sample_rate(), 44100u);
    EXPECT_EQ(src->channels(), 2);
    ASSERT_TRUE(src->total_duration());
    EXPECT_NEAR(Seconds(*src->total_duration()).count(), secs, 1e-4);
    EXPECT_EQ(read_all(*src), reference(path)) << name;
    EXPECT_EQ(src->next_sample(), std::nullopt);  // stays at the end
  }
}

TEST(DecoderThread, SeeksLandOnTheTargetWhateverIsQueued) {
  auto path = wav("three-s.wav", 3.0);
  auto ref = reference(path);
  auto src = spawn_decoder_thread(path, "wav");
  ASSERT_TRUE(src) << src.error();

  // Let the thread fill its whole queue with chunks of generation 0.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(src->seek(at(2.0)));
  EXPECT_EQ(src->next_sample(), ref[2 * 44100 * 2]);

  // Two seeks in a row: only the second one's chunks play.
  ASSERT_TRUE(src->seek(at(0.5)));
  ASSERT_TRUE(src->seek(at(2.5)));
  auto rest = read_all(*src);
  EXPECT_EQ(rest, std::vector<float>(ref.begin() + std::ptrdiff_t(2.5 * 44100) * 2, ref.end()));

  // After the end, a seek brings playback back into the file.
  EXPECT_EQ(src->next_sample(), std::nullopt);
  ASSERT_TRUE(src->seek(at(1.0)));
  rest = read_all(*src);
  EXPECT_EQ(rest, std::vector<float>(ref.begin() + 44100 * 2, ref.end()));
}

TEST(DecoderThread, EndsWithItsSource) {
  int before = decoder_threads();
  {
    auto waiting_at_end = spawn_decoder_thread(wav("end.wav", 0.1), "wav");
    auto waiting_for_room = spawn_decoder_thread(wav("room.wav", 3.0), "wav");
    ASSERT_TRUE(waiting_at_end && waiting_for_room);
    EXPECT_TRUE(testing::eventually([&] { return decoder_threads() == before + 2; })) << decoder_threads();
  }
  EXPECT_TRUE(testing::eventually([&] { return decoder_threads() == before; })) << decoder_threads();
}

// A source nobody reads (a paused track) costs nothing: once its queue is
// full the thread sleeps until a chunk is taken or a seek comes.
TEST(DecoderThread, SleepsWhileItsQueueIsFull) {
  auto path = wav("full.wav", 5.0);
  auto ref = reference(path);
  auto src = spawn_decoder_thread(path, "wav");
  ASSERT_TRUE(src) << src.error();
  // Once its two seconds of chunks are decoded (however long a loaded
  // machine takes), half a second passes with hardly a wake; a thread that
  // polled would never get there.
  std::uint64_t woken = 0;
  EXPECT_TRUE(testing::eventually([&] {
    const auto before = testing::wakes_of("audio-decode");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    woken = testing::wakes_of("audio-decode") - before;
    return woken < 5;
  })) << woken << " wakes in the last half second";

  // The sleeping thread still serves a seek and goes on decoding.
  ASSERT_TRUE(src->seek(at(4.0)));
  EXPECT_EQ(read_all(*src), std::vector<float>(ref.begin() + 4 * 44100 * 2, ref.end()));
}

TEST(DecoderThread, OpenErrorsCarryTheirTexts) {
  auto& fx = Fixtures::get();
  auto missing = spawn_decoder_thread(fx.dir() / "missing.wav", "wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "opening file: No such file or directory (os error 2)");

  auto folder = spawn_decoder_thread(fx.dir(), std::nullopt);
  ASSERT_FALSE(folder);
  EXPECT_THAT(folder.error(), StartsWith("opening file: "));

  std::vector<std::uint8_t> words = {'h', 'e', 'l', 'l', 'o'};
  auto text = spawn_decoder_thread(fx.bytes("hello.flac", words), "flac");
  ASSERT_FALSE(text);
  EXPECT_THAT(text.error(), StartsWith("unrecognised audio container: "));
}

TEST(DecoderThread, ExtensionHints) {
  struct Case {
    std::string path;
    std::optional<std::string> hint;
  };
  for (const auto& c : std::vector<Case>{{"/music/a.MP3", "MP3"},
                                         {"/music/a.tar.flac", "flac"},
                                         {"/music/.mp3", std::nullopt},
                                         {"/music/noext", std::nullopt},
                                         {"/music/..", std::nullopt},
                                         {"/music/", std::nullopt},
                                         {"/music/a.\xff\xfe", std::nullopt}}) {
    EXPECT_EQ(file_extension_hint(c.path), c.hint) << c.path;
  }
}

}  // namespace
}  // namespace audio_engine
