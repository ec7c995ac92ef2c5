#include "audio_engine/backend/http_stream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>

#include "../../base/tests/temp_dir.hpp"
#include "net_fakes.hpp"
#include "platform/process.hpp"
#include "threads.hpp"

namespace audio_engine {
namespace {

using testing::drain;
using testing::Fixtures;
using testing::mp3_tone;
using testing::Station;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<float> decode_local(const std::filesystem::path& path, std::optional<Duration> seek_to = {}) {
  auto decoder = StreamDecoder::open(std::move(*FileReader::open(path)), kMediaBufferSize);
  if (seek_to) {
    EXPECT_TRUE(decoder->seek(*seek_to));
  }
  return drain(*decoder);
}

// The same file read without telling its size, as a body without a length
// is read while it downloads: the decoder then cannot trim the encoder's
// padding at the end.
class Unsized final : public ByteReader {
 public:
  explicit Unsized(std::unique_ptr<ByteReader> inner) : inner_(std::move(inner)) {}
  base::Result<std::size_t> read(std::span<std::uint8_t> out) override { return inner_->read(out); }
  base::Result<std::uint64_t> seek(std::int64_t offset, SeekFrom from) override {
    if (from == SeekFrom::End) return base::fail("cannot seek from end when content length is unknown");
    return inner_->seek(offset, from);
  }
  std::optional<std::uint64_t> size() const override { return std::nullopt; }
  bool seekable() const override { return true; }

 private:
  std::unique_ptr<ByteReader> inner_;
};

std::vector<float> decode_unsized(const std::filesystem::path& path) {
  auto decoder = StreamDecoder::open(std::make_unique<Unsized>(std::move(*FileReader::open(path))), kMediaBufferSize);
  return drain(*decoder);
}

// Descriptors of this process open on files of `dir` that have no name
// there (as /proc/self/fd/N).
std::vector<std::filesystem::path> nameless_files_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with(dir.string() + "/") && target.ends_with(" (deleted)")) out.push_back(fd.path());
  }
  return out;
}

std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

class HttpStreamTest : public ::testing::Test {
 protected:
  DownloadSettings settings() {
    DownloadSettings s;
    s.temp_dir = temp_.path();
    return s;
  }
  std::string failure(std::expected<StreamDecoder, BackendError> opened) {
    EXPECT_FALSE(opened);
    return opened ? "" : format_backend_error(opened.error());
  }

  platform::Runtime runtime_;
  base::testing::TempDir temp_;
};

struct PlayCase {
  std::string name;
  bool https;
  double seconds;
  Station::Body body;
};
void PrintTo(const PlayCase& c, std::ostream* os) { *os << c.name; }

class HttpStreamPlays : public HttpStreamTest, public ::testing::WithParamInterface<PlayCase> {};

// The stream decodes to exactly the samples of the same file read locally
// (read without its size when the server does not tell it); its temporary file
// is private, has no name in the folder, and is closed once the source is
// dropped.
TEST_P(HttpStreamPlays, DecodesLikeTheLocalFileAndRemovesItsFile) {
  const PlayCase& c = GetParam();
  auto file = mp3_tone(c.seconds);
  Station station(c.https);
  station.serve("/track.mp3", Fixtures::read(file), c.body);
  station.start();

  auto source = open_http_stream_source(station.url("/track.mp3"), runtime_, settings());
  ASSERT_TRUE(source) << format_backend_error(source.error());
  EXPECT_TRUE(files_in(temp_.path()).empty());
  auto temp = nameless_files_in(temp_.path());
  ASSERT_EQ(temp.size(), 1u);
  EXPECT_EQ(std::filesystem::status(temp[0]).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  EXPECT_EQ(drain(*source), c.body.length ? decode_local(file) : decode_unsized(file));
  source = std::unexpected(BackendError{});
  for (int i = 0; i < 200 && !nameless_files_in(temp_.path()).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(nameless_files_in(temp_.path()).empty());
}

// Without a length, and slow enough that the open never sees the end.
const Station::Body kPacedChunks{.length = false, .piece = 8 * 1024, .pause = std::chrono::milliseconds(50)};

INSTANTIATE_TEST_SUITE_P(
    Servers, HttpStreamPlays,
    ::testing::Values(PlayCase{"with_length", false, 3.0, {}},
                      PlayCase{"chunked_without_length", false, 3.0, kPacedChunks},
                      PlayCase{"without_ranges", false, 3.0, {.ranges = false}},
                      PlayCase{"shorter_than_read_ahead", false, 0.5, {}},
                      PlayCase{"https", true, 3.0, {}},
                      PlayCase{"https_chunked", true, 3.0, kPacedChunks}),
    [](const auto& info) { return info.param.name; });

// A seek far ahead of the download asks the server for the rest from there
// (unless it refused ranges, when the seek waits for the download), and the
// samples after it are those of the same seek in the local file. WAV seeks
// straight to the byte; an MP3 seek reads its way forward.
TEST_F(HttpStreamTest, SeekAheadOfTheDownload) {
  auto file = Fixtures::get().ffmpeg("long.wav", Fixtures::tone(60.0, 8000, 1));
  auto expected = decode_local(file, std::chrono::seconds(50));
  expected.resize(8000);
  for (bool ranges : {true, false}) {
    SCOPED_TRACE(ranges ? "ranges" : "no ranges");
    Station station;
    // With ranges the first answer holds still after 256 KiB (16 s of the
    // 60), so the download is far from 50 s when the seek comes however slow
    // the machine, and no stall gives up on it first; without ranges the seek
    // waits for the download, at about 0.8 MB/s.
    station.serve("/long.wav", Fixtures::read(file),
                  {.ranges = ranges,
                   .piece = 4096,
                   .pause = std::chrono::milliseconds(5),
                   .stall_after = ranges ? std::optional<std::size_t>(256 * 1024) : std::nullopt});
    station.start();

    auto held = settings();
    held.stall_timeout = std::chrono::seconds(60);
    auto source = open_http_stream_source(station.url("/long.wav"), runtime_, held);
    ASSERT_TRUE(source) << format_backend_error(source.error());
    ASSERT_TRUE(source->seek(std::chrono::seconds(50)));
    std::vector<float> got;
    while (got.size() < expected.size()) got.push_back(*source->next_sample());
    EXPECT_EQ(got, expected);

    auto ranges_asked = station.header_values("Range");
    ASSERT_FALSE(ranges_asked.empty());
    EXPECT_EQ(ranges_asked[0], "");
    if (ranges) {
      ASSERT_GE(ranges_asked.size(), 2u);
      EXPECT_THAT(ranges_asked[1], StartsWith("bytes="));
      EXPECT_GT(std::stoull(ranges_asked[1].substr(6)), 500'000u);
    } else {
      EXPECT_EQ(ranges_asked.size(), 1u);
    }
  }
}

// The range request of a seek keeps to the redirect rule of the first
// request: a server that sends it to this machine ends the track instead.
TEST_F(HttpStreamTest, ASeeksRangeRequestKeepsToTheRedirectRule) {
  auto file = Fixtures::get().ffmpeg("long.wav", Fixtures::tone(60.0, 8000, 1));
  Station local;
  local.serve("/long.wav", Fixtures::read(file), {});
  local.start();
  Station web(/*https=*/true);
  // Holds still after 256 KiB (16 s of the 60), so the seek to 50 s needs a range.
  web.serve("/long.wav", Fixtures::read(file), {.piece = 4096, .stall_after = 256 * 1024});
  web.routes().set_pre_routing_handler([elsewhere = local.url("/long.wav")](const httplib::Request& req,
                                                                              httplib::Response& res) {
    if (!req.has_header("Range")) return httplib::Server::HandlerResponse::Unhandled;
    res.set_redirect(elsewhere);
    return httplib::Server::HandlerResponse::Handled;
  });
  web.start();

  auto s = settings();
  // Once the seek's range is refused the download goes on with the first
  // answer, whose stall then ends it.
  s.stall_timeout = std::chrono::seconds(2);
  s.redirect_allowed = platform::http::is_public_https;
  auto source = open_http_stream_source(web.url("/long.wav"), runtime_, s);
  ASSERT_TRUE(source) << format_backend_error(source.error());
  (void)source->seek(std::chrono::seconds(50));
  // The track ends with what the first answer brought; nothing comes from elsewhere.
  drain(*source);
  EXPECT_TRUE(local.requests().empty());
}

// 90 s of a 440 Hz tone (mono), quiet for a minute and then swelling by 0.03 a
// second: the level heard tells the time to within a fraction of a second.
std::filesystem::path swelling_mp3(const std::string& name, const Fixtures::Args& rate) {
  Fixtures::Args output = {"-c:a", "libmp3lame"};
  output.insert(output.end(), rate.begin(), rate.end());
  return Fixtures::get().ffmpeg(
      name, {"-f", "lavfi", "-i", "aevalsrc=exprs='if(lt(t,60),0.02,0.03*(t-60))*sin(2*PI*440*t)':s=44100:d=90"},
      output);
}

// The time of a swelling file that `samples` (from its second minute) hold.
double swelling_time(std::span<const float> samples) {
  float peak = 0.0f;
  for (float s : samples) peak = std::max(peak, std::abs(s));
  return 60.0 + peak / 0.03;
}

// An MP3 seek far ahead of the download jumps: the reader asks at once for
// the bytes near the target and playback lands within a frame or so of it,
// for a constant bit rate and for a variable one with its table of contents.
// The first answer holds still after 64 KiB, so reading there would wait for
// ever.
TEST_F(HttpStreamTest, AnMp3SeekFarAheadJumpsToTheTarget) {
  for (const auto& [name, rate] : std::vector<std::pair<std::string, Fixtures::Args>>{
           {"swell-cbr.mp3", {"-b:a", "128k"}}, {"swell-vbr.mp3", {"-q:a", "4"}}}) {
    SCOPED_TRACE(name);
    auto file = swelling_mp3(name, rate);
    Station station;
    station.serve("/" + name, Fixtures::read(file), {.piece = 4096, .stall_after = 64 * 1024});
    station.start();
    auto held = settings();
    held.stall_timeout = std::chrono::seconds(60);
    auto source = open_http_stream_source(station.url("/" + name), runtime_, held);
    ASSERT_TRUE(source) << format_backend_error(source.error());

    auto sought = source->seek_until(std::chrono::seconds(70), std::chrono::steady_clock::now() + std::chrono::seconds(30));
    ASSERT_TRUE(sought) << sought.error().text;
    std::vector<float> heard;
    while (heard.size() < 4410 * 2) heard.push_back(*source->next_sample());
    EXPECT_NEAR(swelling_time(heard), 70.0, 1.0);

    auto ranges_asked = station.header_values("Range");
    ASSERT_GE(ranges_asked.size(), 2u);
    ASSERT_THAT(ranges_asked[1], StartsWith("bytes="));
    EXPECT_GT(std::stoull(ranges_asked[1].substr(6)), std::filesystem::file_size(file) / 2);
  }
}

// Local files keep their sample-accurate seeks, in both decoders that read
// them: a click every second starts exactly half a second after a seek to
// 69.5 s of the same variable-rate file.
TEST(LocalSeek, AVariableRateMp3SeeksExactly) {
  auto file = Fixtures::get().ffmpeg(
      "clicks-vbr.mp3",
      {"-f", "lavfi", "-i", "aevalsrc=exprs='lt(mod(t,1),0.02)*0.8*sin(2*PI*1000*t)':s=44100:d=90"},
      {"-c:a", "libmp3lame", "-q:a", "4"});
  // The file is mono.
  auto onset = [](std::span<const float> s) {
    std::size_t i = 0;
    while (i < s.size() && std::abs(s[i]) < 0.1f) ++i;
    return double(i) / 44100.0;
  };
  const Duration target = std::chrono::milliseconds(69'500);

  auto stream = StreamDecoder::open(std::move(*FileReader::open(file)), kMediaBufferSize);
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE(stream->seek(target));
  std::vector<float> heard;
  while (heard.size() < 44100) heard.push_back(*stream->next_sample());
  EXPECT_NEAR(onset(heard), 0.5, 0.002);

  auto packets = open_packet_decoder(std::move(*FileReader::open(file)), "mp3", false);
  ASSERT_TRUE(packets) << packets.error();
  ASSERT_TRUE(seek_packet_decoder(*packets, target));
  EXPECT_NEAR(onset(take_samples(*packets, 44100)), 0.5, 0.002);
}

// Seeking from the end needs the length, which only a Content-Length gives.
TEST_F(HttpStreamTest, SeekFromTheEndNeedsTheLength) {
  auto bytes = Fixtures::read(mp3_tone(3.0));
  Station station;
  station.serve("/sized.mp3", bytes, {});
  // Held still part-way, so that the end of the body cannot tell the length
  // before the seek is tried.
  station.serve("/chunked.mp3", bytes, {.length = false, .stall_after = 32 * 1024});
  station.start();
  platform::http::Client client;
  for (bool sized : {true, false}) {
    auto url = station.url(sized ? "/sized.mp3" : "/chunked.mp3");
    auto stream = connect_http_stream(client, url);
    ASSERT_TRUE(stream) << stream.error();
    auto reader = start_stream_download(runtime_, client, url, std::move(*stream), settings());
    ASSERT_TRUE(reader) << reader.error();
    auto pos = (*reader)->seek(-128, SeekFrom::End);
    if (sized) {
      ASSERT_TRUE(pos) << pos.error();
      EXPECT_EQ(*pos, bytes.size() - 128);
      std::vector<std::uint8_t> tail(128);
      ASSERT_EQ((*reader)->read(tail), 128u);
      EXPECT_TRUE(std::equal(tail.begin(), tail.end(), bytes.end() - 128));
    } else {
      ASSERT_FALSE(pos);
      EXPECT_EQ(pos.error(), "cannot seek from end when content length is unknown");
    }
  }
}

// A server that takes the request and never answers holds the open for the
// 5 s of the head deadline, no longer.
TEST_F(HttpStreamTest, SilentServerTimesOut) {
  Station station;
  station.routes().Get("/silent.mp3", [&](const httplib::Request&, httplib::Response&) { station.hold(); });
  station.start();
  auto url = station.url("/silent.mp3");
  EXPECT_EQ(failure(open_http_stream_source(url, runtime_, settings())),
            "failed to open audio stream " + url + ": connection timed out after 5 seconds");
  EXPECT_TRUE(files_in(temp_.path()).empty());
}

// An error answer's status and body make the message; the body is read
// within the head deadline and at most 64 KiB of it is kept.
TEST_F(HttpStreamTest, ErrorStatusCarriesItsBody) {
  Station station;
  station.routes().Get("/missing.mp3", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no such track", "text/plain");
  });
  station.routes().Get("/huge-error.mp3", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content(std::string(1 << 20, 'e'), "text/plain");
  });
  station.routes().Get("/endless-error.mp3", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_chunked_content_provider("text/plain", [&](std::size_t offset, httplib::DataSink& sink) {
      if (offset > 0) {
        station.hold();
        return false;
      }
      return sink.write("partial", 7);
    });
  });
  station.start();

  struct Case {
    std::string path, message;
  };
  for (const Case& c : {Case{"/missing.mp3", "404 Not Found: no such track"},
                        Case{"/huge-error.mp3", "500 Internal Server Error: " + std::string(64 * 1024, 'e')},
                        Case{"/endless-error.mp3", "503 Service Unavailable: partial"}}) {
    auto url = station.url(c.path);
    EXPECT_EQ(failure(open_http_stream_source(url, runtime_, settings())),
              "failed to open audio stream " + url + ": " + c.message);
  }
}

// A body that stops arriving: the download asks for the rest with a range
// request and the track plays whole; a server that refuses ranges, or stalls
// again at once, ends the track early instead of holding it.
TEST_F(HttpStreamTest, StallMidDownload) {
  auto file = mp3_tone(10.0);
  auto whole = decode_local(file);
  Station station;
  station.serve("/resumes.mp3", Fixtures::read(file), {.stall_after = 60'000});
  station.serve("/no-ranges.mp3", Fixtures::read(file), {.ranges = false, .stall_after = 60'000});
  station.serve("/stalls-again.mp3", Fixtures::read(file), {.piece = 60'000, .stall_always = true});
  station.start();
  auto s = settings();
  s.stall_timeout = std::chrono::milliseconds(500);

  auto resumed = open_http_stream_source(station.url("/resumes.mp3"), runtime_, s);
  ASSERT_TRUE(resumed) << format_backend_error(resumed.error());
  EXPECT_EQ(drain(*resumed), whole);
  EXPECT_THAT(station.header_values("Range"), ::testing::ElementsAre("", "bytes=60000-"));

  for (const char* path : {"/no-ranges.mp3", "/stalls-again.mp3"}) {
    SCOPED_TRACE(path);
    auto cut = open_http_stream_source(station.url(path), runtime_, s);
    ASSERT_TRUE(cut) << format_backend_error(cut.error());
    auto got = drain(*cut);
    EXPECT_GT(got.size(), 0u);
    EXPECT_LT(got.size(), whole.size() / 2);
  }
}

// A server that holds after the first 48 KiB of a 320 kbit/s MP3 (its tag,
// its Xing frame and a second of audio), and a download that never resumes:
// that is all the container and the codec need, so the open waits for no
// more.
TEST_F(HttpStreamTest, OpensOnWhatTheFormatNeeds) {
  auto file = Fixtures::get().ffmpeg("tone-320k.mp3", Fixtures::tone(30.0, 44100, 2),
                                     {"-c:a", "libmp3lame", "-b:a", "320k"});
  std::optional<Station> station(std::in_place);
  station->serve("/track.mp3", Fixtures::read(file), {.stall_after = 48 * 1024});
  station->start();
  auto s = settings();
  s.stall_timeout = std::chrono::minutes(10);

  auto opening = std::async(std::launch::async, [&, url = station->url("/track.mp3")] {
    return open_http_stream_source(url, runtime_, s);
  });
  const bool opened = testing::eventually([&] {
    return opening.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  EXPECT_TRUE(opened) << "the open waits for more than the first 48 KiB";
  if (!opened) station.reset();  // ends the held answer, and with it the open
  auto source = opening.get();
  if (opened) {
    ASSERT_TRUE(source) << format_backend_error(source.error());
    EXPECT_EQ(source->channels(), 2);
    EXPECT_EQ(source->sample_rate(), 44100u);
  }
}

TEST_F(HttpStreamTest, FailuresBeforeAndAfterTheRequest) {
  Station station;
  station.serve("/notes.mp3", std::vector<std::uint8_t>(40'000, 'x'), {.content_type = "text/plain"});
  station.start();

  EXPECT_EQ(failure(open_http_stream_source("track.mp3", runtime_, settings())),
            "failed to open audio stream track.mp3: invalid URL: relative URL without a base");
  // Nothing listens on port 1 of the loopback interface; only http and https
  // are ever fetched.
  for (std::string url : {"http://127.0.0.1:1/track.mp3", "ftp://127.0.0.1/track.mp3"}) {
    EXPECT_THAT(failure(open_http_stream_source(url, runtime_, settings())),
                StartsWith("failed to open audio stream " + url + ": Failed to fetch: "));
  }
  auto url = station.url("/notes.mp3");
  EXPECT_THAT(failure(open_http_stream_source(url, runtime_, settings())),
              StartsWith("failed to open audio stream " + url +
                         ": audio decoder rejected the stream: unrecognised audio container: "));
  EXPECT_TRUE(files_in(temp_.path()).empty());
}

// The test program doubles as a program that streams a track and waits to
// be killed: started with this variable set to an address, it opens the
// stream in the system's temporary folder, says so, and waits.
constexpr const char* kStreamingHelper = "CORVASH_STREAM_TEST_HELPER";

[[noreturn]] void stream_and_wait(const char* url) {
  platform::Runtime runtime;
  auto source = open_http_stream_source(url, runtime);
  if (!source) _exit(2);
  std::printf("streaming\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

const bool kRunsAsHelper = [] {
  if (const char* url = std::getenv(kStreamingHelper)) stream_and_wait(url);
  return false;
}();

// A program killed mid-download leaves nothing behind in the temporary
// folder: no destructor runs, so the file must not have had a name.
TEST_F(HttpStreamTest, AKilledProgramLeavesNoFile) {
  Station station;
  station.serve("/track.mp3", Fixtures::read(mp3_tone(3.0)), {.stall_after = 32 * 1024});
  station.start();

  std::mutex mutex;
  std::condition_variable said;
  bool streaming = false;
  namespace proc = platform::process;
  proc::Command c;
  c.program = std::filesystem::read_symlink("/proc/self/exe").string();
  c.env = {{kStreamingHelper, station.url("/track.mp3")}, {"TMPDIR", temp_.path().string()}};
  c.stdout_mode = proc::Output::lines([&](std::string_view line) {
    std::lock_guard lock(mutex);
    streaming = streaming || line == "streaming";
    said.notify_all();
  });
  auto child = proc::spawn(c);
  ASSERT_TRUE(child) << child.error().text;
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(said.wait_for(lock, std::chrono::seconds(20), [&] { return streaming; })) << "the stream never opened";
  }
  ASSERT_TRUE(child->kill());
  EXPECT_EQ(child->wait().signal, SIGKILL);
  EXPECT_TRUE(files_in(temp_.path()).empty());
}

}  // namespace
}  // namespace audio_engine
