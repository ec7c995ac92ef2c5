#include "audio_engine/backend/http_buffered.hpp"

#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net_fakes.hpp"

namespace audio_engine {
namespace {

using testing::drain;
using testing::Fixtures;
using testing::mp3_tone;
using testing::Station;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using namespace std::chrono_literals;

class HttpBufferedTest : public ::testing::Test {
 protected:
  BufferedHttpSettings settings() {
    BufferedHttpSettings s;
    s.sleep = [this](std::chrono::milliseconds d) { sleeps_.push_back(d); };
    return s;
  }
  std::string failure(const std::string& url, const BufferedHttpSettings& s) {
    auto opened = open_http_buffered_source(url, runtime_, s);
    EXPECT_FALSE(opened);
    return opened ? "" : format_backend_error(opened.error());
  }

  platform::Runtime runtime_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

DecodedBuffer decode_local(const std::filesystem::path& path) {
  return *decode_memory_to_buffer(Fixtures::read(path), "mp3");
}

// The whole body is asked for from its first byte and plays as the file
// would; over plain http and https alike.
TEST_F(HttpBufferedTest, FetchesAndDecodesTheWholeBody) {
  auto file = mp3_tone(2.0);
  for (bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "http");
    Station station(https);
    station.serve("/song.mp3", Fixtures::read(file), {});
    station.start();
    auto buffer = open_http_buffered_source(station.url("/song.mp3?sig=1#t"), runtime_, settings());
    ASSERT_TRUE(buffer) << format_backend_error(buffer.error());
    EXPECT_EQ(buffer->channels(), 2);
    EXPECT_EQ(buffer->sample_rate(), 44100u);
    ASSERT_TRUE(buffer->total_duration());
    EXPECT_NEAR(std::chrono::duration<double>(*buffer->total_duration()).count(), 2.0, 0.06);
    EXPECT_EQ(drain(*buffer), decode_local(file).samples);
    EXPECT_THAT(station.header_values("Range"), ElementsAre("bytes=0-"));
  }
  EXPECT_TRUE(sleeps_.empty());
}

// An error status is final; any other failure is tried three times in all,
// 300 ms and then 600 ms apart, and the last error's causes are joined.
TEST_F(HttpBufferedTest, RetriesAllButStatusErrors) {
  Station station;
  station.routes().Get("/missing.mp3", [&](const httplib::Request& req, httplib::Response& res) {
    station.record(req);
    res.status = 404;
    res.set_content("gone", "text/plain");
  });
  station.routes().Get("/broken.mp3", [&](const httplib::Request& req, httplib::Response& res) {
    station.record(req);
    res.status = 503;
  });
  station.start();

  struct Case {
    std::string path, message;
  };
  for (const Case& c :
       {Case{"/missing.mp3", "HTTP status client error (404 Not Found) for url ({})"},
        Case{"/broken.mp3", "HTTP status server error (503 Service Unavailable) for url ({})"}}) {
    auto url = station.url(c.path);
    auto before = station.requests().size();
    auto message = fmt::format(fmt::runtime(c.message), url);
    EXPECT_EQ(failure(url, settings()), "failed to open audio stream " + url + ": " + message);
    EXPECT_EQ(station.requests().size() - before, 1u);
  }
  EXPECT_TRUE(sleeps_.empty());

  // Nothing listens on port 1 of the loopback interface.
  auto refused = failure("http://127.0.0.1:1/song.mp3", settings());
  EXPECT_THAT(refused, StartsWith("failed to open audio stream http://127.0.0.1:1/song.mp3: error sending request for "
                                  "url (http://127.0.0.1:1/song.mp3): "));
  EXPECT_THAT(sleeps_, ElementsAre(300ms, 600ms));
}

// A body cut short twice is fetched a third time, and that one plays.
TEST_F(HttpBufferedTest, ThirdAttemptPlays) {
  auto bytes = Fixtures::read(mp3_tone(2.0));
  Station station;
  int attempts = 0;
  station.routes().Get("/flaky.mp3", [&](const httplib::Request&, httplib::Response& res) {
    if (++attempts < 3) {
      // Announces the whole length, then breaks off.
      res.set_content_provider(bytes.size(), "audio/mpeg", [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset > 0) return false;
        return sink.write(reinterpret_cast<const char*>(bytes.data()), 1000);
      });
      return;
    }
    res.set_content(std::string(bytes.begin(), bytes.end()), "audio/mpeg");
  });
  station.start();
  auto buffer = open_http_buffered_source(station.url("/flaky.mp3"), runtime_, settings());
  ASSERT_TRUE(buffer) << format_backend_error(buffer.error());
  EXPECT_EQ(attempts, 3);
  EXPECT_THAT(sleeps_, ElementsAre(300ms, 600ms));
  EXPECT_FALSE(drain(*buffer).empty());
}

// The limits of one fetch: the whole request, and the size of the body.
TEST_F(HttpBufferedTest, FetchLimits) {
  Station station;
  station.routes().Get("/silent.mp3", [&](const httplib::Request&, httplib::Response&) { station.hold(); });
  station.serve("/big.mp3", std::vector<std::uint8_t>(4096, 0), {});
  station.start();

  FetchSettings quick;
  quick.request_timeout = 300ms;
  auto timed_out = fetch_whole_body(station.url("/silent.mp3"), quick);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, http_errors::RequestError::Kind::Request);
  EXPECT_THAT(timed_out.error().message(),
              StartsWith("error sending request for url (" + station.url("/silent.mp3") + "): "));

  FetchSettings small;
  small.max_body_size = 1000;
  auto too_long = fetch_whole_body(station.url("/big.mp3"), small);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "request or response body error: response body is longer than 1000 bytes");

  auto relative = fetch_whole_body("song.mp3");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "builder error: relative URL without a base");
}

// A body played from memory seeks as the same file does: exactly for PCM,
// to the decoded frame for MP3; after the end too, and back again.
TEST_F(HttpBufferedTest, SeeksLandWhereTheyWouldInTheFile) {
  using Seconds = std::chrono::duration<double>;
  auto at = [](double s) { return std::chrono::duration_cast<Duration>(Seconds(s)); };
  auto& fx = Fixtures::get();
  auto wav = fx.tone_wav("seek-6s.wav", 6.0, 8000, 1, 97);
  // Silence, then a loud tone from 3 s on: a seek to 2.5 s must hear
  // half a second of silence first.
  auto mp3 = fx.ffmpeg("seek-onset.mp3", Fixtures::onset(5.0, 3.0, 44100, 2), {"-c:a", "libmp3lame", "-b:a", "128k"});
  Station station;
  station.serve("/a.wav", Fixtures::read(wav), {});
  station.serve("/b.mp3", Fixtures::read(mp3), {});
  station.start();

  // The same seeks on the local file, through its own decoder thread.
  auto local_after = [](const std::filesystem::path& path, double s, std::size_t n) {
    auto src = spawn_decoder_thread(path, std::nullopt);
    EXPECT_TRUE(src->seek(std::chrono::duration_cast<Duration>(Seconds(s))));
    std::vector<float> out;
    while (out.size() < n)
      if (auto x = src->next_sample()) out.push_back(*x); else break;
    return out;
  };
  auto next = [](SampleSource& src, std::size_t n) {
    std::vector<float> out;
    while (out.size() < n)
      if (auto x = src.next_sample()) out.push_back(*x); else break;
    return out;
  };

  auto a = open_http_buffered_source(station.url("/a.wav"), runtime_, settings());
  ASSERT_TRUE(a) << format_backend_error(a.error());
  auto whole = decode_memory_to_buffer(Fixtures::read(wav), "wav")->samples;  // mono, 8000 Hz
  for (double s : {4.0, 1.25, 0.0}) {
    ASSERT_TRUE(a->seek(at(s))) << s;
    auto from = static_cast<std::ptrdiff_t>(s * 8000);
    EXPECT_EQ(next(*a, 800), std::vector<float>(whole.begin() + from, whole.begin() + from + 800)) << s;
  }
  EXPECT_EQ(drain(*a).size(), whole.size() - 800);
  ASSERT_TRUE(a->seek(at(60.0)));  // past the end: nothing more to hear
  EXPECT_EQ(a->next_sample(), std::nullopt);
  ASSERT_TRUE(a->seek(at(2.0)));  // from the end, back into the body
  EXPECT_EQ(next(*a, 800), std::vector<float>(whole.begin() + 16000, whole.begin() + 16800));

  auto b = open_http_buffered_source(station.url("/b.mp3"), runtime_, settings());
  ASSERT_TRUE(b) << format_backend_error(b.error());
  ASSERT_TRUE(b->seek(at(2.5)));
  auto heard = next(*b, 44100 * 2);  // one second, stereo
  EXPECT_EQ(heard, local_after(mp3, 2.5, heard.size()));
  auto loudest = [&](double from, double to) {
    float peak = 0;
    for (auto i = std::size_t(from * 88200); i < std::size_t(to * 88200) && i < heard.size(); ++i)
      peak = std::max(peak, std::abs(heard[i]));
    return peak;
  };
  EXPECT_LT(loudest(0.0, 0.45), 0.05f);
  EXPECT_GT(loudest(0.55, 0.65), 0.4f);
}

TEST_F(HttpBufferedTest, BodyThatIsNotAudio) {
  Station station;
  station.serve("/page.mp3", std::vector<std::uint8_t>(5000, '<'), {.content_type = "text/html"});
  station.start();
  auto url = station.url("/page.mp3");
  EXPECT_THAT(failure(url, settings()),
              StartsWith("failed to open audio stream " + url + ": unrecognised audio container: "));
  EXPECT_TRUE(sleeps_.empty());
}

TEST(BufferedUrlHint, ShortTextAfterTheLastDotBeforeQueryAndFragment) {
  struct Case {
    std::string url;
    std::optional<std::string> hint;
  };
  for (const Case& c : {Case{"https://cdn.example/a/track.mp3?sig=x.y#frag.z", "mp3"},
                        Case{"https://cdn.example/a/track.FLAC", "FLAC"},
                        Case{"https://cdn.example/stream", std::nullopt},
                        Case{"https://cdn.example/a/b.webm2", std::nullopt},
                        Case{"x", "x"},
                        Case{"https://h/t.", ""}}) {
    EXPECT_EQ(buffered_url_hint(c.url), c.hint) << c.url;
  }
}

}  // namespace
}  // namespace audio_engine
