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

enum class Codec { Mp3, Aac, Vorbis };

// Three seconds: MP3 in stereo at 44.1 kHz, the others in mono at 48 kHz.
std::filesystem::path three_seconds_of(Codec codec) {
  auto& fx = Fixtures::get();
  switch (codec) {
    case Codec::Mp3:
      return mp3_tone(3.0);
    case Codec::Aac:
      return fx.ffmpeg("tone.aac", Fixtures::tone(3.0, 48000, 1), {"-c:a", "aac", "-f", "adts"});
    case Codec::Vorbis:
      return fx.ffmpeg("tone.ogg", Fixtures::tone(3.0, 48000, 1), {"-c:a", "libvorbis"});
  }
  return {};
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
  Codec codec;
  bool https;
};
void PrintTo(const StationCase& c, std::ostream* os) { *os << c.name; }

class LivePlays : public ::testing::TestWithParam<StationCase> {};

// A station plays as a live decoder: no length, no seeking, the format found
// by content even when the address's hint or the answer's content type
// (always audio/mpeg here) is wrong; the request asks for no ICY metadata
// and names our user agent.
TEST_P(LivePlays, DecodesTheStationUntilItsBodyEnds) {
  const StationCase& c = GetParam();
  auto file = three_seconds_of(c.codec);
  const bool mp3 = c.codec == Codec::Mp3;
  Station station(c.https);
  station.broadcast(c.path, file);
  station.start();

  auto decoder = open_live_source(station.url(c.path));
  ASSERT_TRUE(decoder) << decoder.error();
  EXPECT_FALSE(decoder->seekable());
  EXPECT_EQ(decoder->total_duration(), std::nullopt);
  EXPECT_EQ(decoder->channels(), mp3 ? 2 : 1);
  EXPECT_EQ(decoder->sample_rate(), mp3 ? 44100u : 48000u);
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
                         ::testing::Values(StationCase{"mp3", "/live", Codec::Mp3, false},
                                           StationCase{"aac", "/live.aac", Codec::Aac, false},
                                           StationCase{"aac_under_a_capital_name", "/LIVE.AAC", Codec::Aac, false},
                                           StationCase{"ogg_at_an_mp3_address", "/live.mp3", Codec::Vorbis, false},
                                           StationCase{"mp3_over_https", "/live", Codec::Mp3, true}),
                         [](const auto& info) { return info.param.name; });

struct JoinCase {
  std::string name;
  std::string path;
  std::string content_type;
  bool aac;
  std::size_t burst;
};
void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.name; }

// Ten seconds at 128 kbit/s, with no tag or header that a station would
// not send again when the file loops.
std::filesystem::path station_stream(bool aac) {
  auto& fx = Fixtures::get();
  if (aac)
    return fx.ffmpeg("station.aac", Fixtures::tone(10.0, 44100, 2), {"-c:a", "aac", "-b:a", "128k", "-f", "adts"});
  return fx.ffmpeg("station.mp3", Fixtures::tone(10.0, 44100, 2),
                   {"-c:a", "libmp3lame", "-b:a", "128k", "-write_xing", "0", "-id3v2_version", "0"});
}

class LiveJoinedMidStream : public ::testing::TestWithParam<JoinCase> {};

// A listener joins inside a frame and gets the station's burst at once, then
// the stream at its own pace. The format that the answer's content type or
// else the address names is enough to start on the burst alone: the station
// holds after it until the decoder is open.
TEST_P(LiveJoinedMidStream, StartsOnTheBurstAlone) {
  const JoinCase& c = GetParam();
  Station station;
  station.on_air(c.path, station_stream(c.aac),
                 {.content_type = c.content_type, .join_at = 1001, .burst = c.burst, .hold_after_burst = true});
  station.start();

  auto decoder = open_live_source(station.url(c.path));
  ASSERT_TRUE(decoder) << decoder.error();
  EXPECT_EQ(decoder->channels(), 2);
  EXPECT_EQ(decoder->sample_rate(), 44100u);
  station.release();
  // It plays on, a second past the burst, at the station's pace.
  const std::size_t wanted = (c.burst * 8 / 128'000 + 1) * 44100 * 2;
  std::size_t samples = 0;
  while (samples < wanted && decoder->next_sample()) ++samples;
  EXPECT_EQ(samples, wanted);
}

INSTANTIATE_TEST_SUITE_P(
    Stations, LiveJoinedMidStream,
    ::testing::Values(JoinCase{"mp3", "/live", "audio/mpeg", false, 64 * 1024},
                      JoinCase{"mp3_without_a_content_type", "/live", "", false, 64 * 1024},
                      JoinCase{"mp3_named_by_its_content_type_at_an_aac_address", "/live.aac", "audio/mpeg", false,
                               16 * 1024},
                      JoinCase{"aacp_named_by_its_content_type", "/stream", "audio/aacp", true, 16 * 1024},
                      JoinCase{"aac_named_by_its_content_type", "/stream", "audio/aac; charset=binary", true, 16 * 1024},
                      JoinCase{"aac_named_by_its_address", "/live.aac", "", true, 16 * 1024}),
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

  auto station_body = connect_live_station(station.url("/fading"));
  ASSERT_TRUE(station_body) << station_body.error();
  EXPECT_EQ(station_body->content_type, "audio/mpeg");
  auto& reader = station_body->body;
  EXPECT_FALSE(reader->seekable());
  EXPECT_EQ(reader->size(), std::nullopt);
  auto seek = reader->seek(0, SeekFrom::Start);
  ASSERT_FALSE(seek);
  EXPECT_EQ(seek.error(), "source does not support seeking");

  std::vector<std::uint8_t> buffer(kLiveChunkSize);
  base::Result<std::size_t> read;
  while ((read = reader->read(buffer)) && *read > 0) {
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
