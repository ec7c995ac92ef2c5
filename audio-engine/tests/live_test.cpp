#include "audio_engine/live.hpp"

#include <gmock/gmock.h>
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

std::filesystem::path aac_tone(double seconds) {
  return Fixtures::get().ffmpeg("tone.aac", Fixtures::tone(seconds, 48000, 1), {"-c:a", "aac", "-f", "adts"});
}

std::string failure(base::Result<PacketDecoder> opened) {
  EXPECT_FALSE(opened);
  return opened ? "" : opened.error();
}

TEST(LiveCodecHint, PlainCaseSensitiveSubstrings) {
  EXPECT_EQ(live_codec_hint("http://radio.example/live.aac"), "aac");
  EXPECT_EQ(live_codec_hint("http://radio.example/live?format=aacp"), "aac");
  EXPECT_EQ(live_codec_hint("http://radio.example/live.aac.m3u"), "aac");
  EXPECT_EQ(live_codec_hint("http://radio.example/LIVE.AAC"), "mp3");
  EXPECT_EQ(live_codec_hint("http://radio.example/live"), "mp3");
}

struct StationCase {
  std::string name;
  std::string path;
  bool aac;
  bool https;
};
void PrintTo(const StationCase& c, std::ostream* os) { *os << c.name; }

class LivePlays : public ::testing::TestWithParam<StationCase> {};

// A station plays as a live decoder: no length, no seeking, the format found
// by content even when the address's hint is wrong; the request asks for no
// ICY metadata and names our user agent.
TEST_P(LivePlays, DecodesTheStationUntilItsBodyEnds) {
  const StationCase& c = GetParam();
  auto file = c.aac ? aac_tone(3.0) : mp3_tone(3.0);
  Station station(c.https);
  station.broadcast(c.path, file);
  station.start();

  auto decoder = open_live_source(station.url(c.path));
  ASSERT_TRUE(decoder) << decoder.error();
  EXPECT_FALSE(decoder->seekable());
  EXPECT_EQ(decoder->total_duration(), std::nullopt);
  EXPECT_EQ(decoder->channels(), c.aac ? 1 : 2);
  EXPECT_EQ(decoder->sample_rate(), c.aac ? 48000u : 44100u);
  auto seek = decoder->seek(1s);
  ASSERT_FALSE(seek);
  EXPECT_EQ(seek.error().kind, SeekError::Kind::NotSupported);
  EXPECT_EQ(seek.error().text, "live stream");

  // About three seconds of samples, give or take the codec's padding.
  double seconds = double(drain(*decoder).size()) / decoder->channels() / decoder->sample_rate();
  EXPECT_NEAR(seconds, 3.0, 0.1);
  EXPECT_THAT(station.header_values("Icy-MetaData"), ElementsAre("0"));
  EXPECT_THAT(station.header_values("User-Agent"), ElementsAre("Tavilune/0.1"));
}

INSTANTIATE_TEST_SUITE_P(Stations, LivePlays,
                         ::testing::Values(StationCase{"mp3", "/live", false, false},
                                           StationCase{"aac", "/live.aac", true, false},
                                           StationCase{"aac_under_a_capital_name", "/LIVE.AAC", true, false},
                                           StationCase{"mp3_over_https", "/live", false, true}),
                         [](const auto& info) { return info.param.name; });

TEST(LiveOpen, StationsThatCannotBePlayed) {
  Station station;
  station.routes().Get("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  station.routes().Get("/empty", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("", "audio/mpeg");
  });
  station.routes().Get("/talk", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(20000, 't'), "text/plain");
  });
  station.start();

  EXPECT_EQ(failure(open_live_source(station.url("/gone"))),
            "не удалось подключиться к радио: HTTP status client error (404 Not Found) for url (" +
                station.url("/gone") + ")");
  EXPECT_EQ(failure(open_live_source(station.url("/empty"))), "радио не отвечает");
  EXPECT_THAT(failure(open_live_source(station.url("/talk"))), StartsWith("unrecognised audio container: "));
  EXPECT_THAT(failure(open_live_source("http://127.0.0.1:1/live")),
              StartsWith("не удалось подключиться к радио: error sending request for url (http://127.0.0.1:1/live): "));
}

// Headers, then nothing: the open gives up after its 10 s.
TEST(LiveOpen, StationThatNeverSendsItsFirstChunk) {
  Station station;
  station.routes().Get("/mute", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("audio/mpeg", [&](std::size_t, httplib::DataSink&) {
      station.hold();
      return false;
    });
  });
  station.start();
  EXPECT_EQ(failure(open_live_source(station.url("/mute"))), "радио не отвечает");
}

// A station that goes quiet after a while: the read waiting for it fails
// after 15 s with its own text, and the byte source refuses every seek.
TEST(LiveOpen, StationThatStopsSending) {
  Station station;
  station.broadcast("/fading", mp3_tone(1.0), true);
  station.start();

  auto reader = connect_live_station(station.url("/fading"));
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_FALSE((*reader)->seekable());
  EXPECT_EQ((*reader)->size(), std::nullopt);
  auto seek = (*reader)->seek(0, SeekFrom::Start);
  ASSERT_FALSE(seek);
  EXPECT_EQ(seek.error(), "source does not support seeking");

  std::vector<std::uint8_t> buffer(kLiveChunkSize);
  base::Result<std::size_t> read;
  while ((read = (*reader)->read(buffer)) && *read > 0) {
    EXPECT_LE(*read, kLiveChunkSize);
  }
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "радио давно не присылает данные");
}

// The same quiet station through the decoder: the track ends once the
// samples it sent are played.
TEST(LiveOpen, QuietStationEndsTheTrack) {
  Station station;
  station.broadcast("/fading", mp3_tone(1.0), true);
  station.start();
  LiveSettings quick;
  quick.read_stall = 300ms;
  auto decoder = open_live_source(station.url("/fading"), quick);
  ASSERT_TRUE(decoder) << decoder.error();
  double seconds = double(drain(*decoder).size()) / decoder->channels() / decoder->sample_rate();
  EXPECT_NEAR(seconds, 1.0, 0.1);
}

}  // namespace
}  // namespace audio_engine
