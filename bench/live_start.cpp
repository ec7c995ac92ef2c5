// From the engine's play request of an internet-radio station (what
// play_station sends) and of a track at an already resolved address (what
// play_online sends) to the engine's reply and to the first sound on a
// real-time output, beside ffprobe reading the same stream.
//
// The stations, on a loopback server, are met as a listener meets them: the
// body starts inside a frame, its first 64 KiB come at once (a server's
// burst) and the rest at the stream's own 128 kbit/s. MP3 as audio/mpeg at
// an address without an extension, AAC as audio/aacp at an address that
// names no format, and Ogg Vorbis as application/ogg from its headers (a
// server sends them to every new listener). The track: a 200 s MP3 of
// 320 kbit/s (as the streaming service sends) with its tag and Xing frame,
// from nginx at 48 KiB/s and unpaced. ffprobe reads each with `-show_entries stream`, once left to
// find the format, once told it with -f.
//
//   live_start [runs]   prints every run and the medians, in ms
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "audio_engine/handle.hpp"
#include "first_sound.hpp"
#include "net_fakes.hpp"
#include "platform/process.hpp"
#include "platform/testkit/nginx.hpp"

namespace fs = std::filesystem;
namespace ae = audio_engine;
using ae::testing::Fixtures;
using ae::testing::Station;
using first_sound::Clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Start {
  double reply_ms = -1;
  double sound_ms = -1;
  std::string error;
};

Start play_once(const ae::PlaybackSource& source) {
  first_sound::Engine engine;
  const ae::Track track = first_sound::bench_track("Bench", "Радио");
  Start run;
  const auto start = Clock::now();
  auto played = ae::request_play_entry(*engine.handle, track, source);
  run.reply_ms = ms(Clock::now() - start);
  if (!played) {
    run.error = played.error();
    return run;
  }
  if (auto heard = engine.first_sound_after(start, std::chrono::seconds(30))) run.sound_ms = ms(*heard);
  return run;
}

// The whole ffprobe run, or -1 when it failed.
double ffprobe_once(const std::string& url, const std::optional<std::string>& format) {
  std::vector<std::string> args = {"-v", "error"};
  if (format) args.insert(args.end(), {"-f", *format});
  args.insert(args.end(), {"-show_entries", "stream=codec_name", "-of", "csv=p=0", url});
  const auto start = Clock::now();
  auto child = platform::process::spawn({.program = "ffprobe", .args = args});
  if (!child || !child->wait().success()) return -1;
  return ms(Clock::now() - start);
}

struct Case {
  std::string name;
  std::string url;
  ae::PlaybackSource source;
  std::string format;  // for ffprobe -f
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  auto& fx = Fixtures::get();
  const auto mp3 = fx.ffmpeg("live.mp3", Fixtures::tone(60.0, 44100, 2),
                             {"-c:a", "libmp3lame", "-b:a", "128k", "-write_xing", "0", "-id3v2_version", "0"});
  const auto aac = fx.ffmpeg("live.aac", Fixtures::tone(60.0, 44100, 2), {"-c:a", "aac", "-b:a", "128k", "-f", "adts"});
  const auto ogg = fx.ffmpeg("live.ogg", Fixtures::tone(60.0, 44100, 2), {"-c:a", "libvorbis", "-b:a", "128k"});
  const auto track = fx.ffmpeg("track.mp3", Fixtures::tone(200.0, 44100, 2),
                               {"-c:a", "libmp3lame", "-b:a", "320k", "-metadata", "title=Bench"});

  Station station;
  station.on_air("/mp3", mp3, {.content_type = "audio/mpeg", .join_at = 1001});
  station.on_air("/stream", aac, {.content_type = "audio/aacp", .join_at = 1001});
  station.on_air("/ogg", ogg, {.content_type = "application/ogg"});
  station.start();
  platform::testkit::Nginx nginx({.locations = "    location /slow/ { alias " + fx.dir().string() +
                                               "/; limit_rate 48k; }\n    location /fast/ { alias " +
                                               fx.dir().string() + "/; }\n"});
  const std::string web = "http://127.0.0.1:" + std::to_string(nginx.port());

  auto live = [](std::string url) { return ae::PlaybackSource{ae::PlaybackSource::Live{std::move(url)}}; };
  auto streamed = [](std::string url) { return ae::PlaybackSource{ae::PlaybackSource::HttpUrl{std::move(url)}}; };
  const std::vector<Case> cases = {
      {"live MP3", station.url("/mp3"), live(station.url("/mp3")), "mp3"},
      {"live AAC", station.url("/stream"), live(station.url("/stream")), "aac"},
      {"live Ogg", station.url("/ogg"), live(station.url("/ogg")), "ogg"},
      {"MP3 at 48 KiB/s", web + "/slow/track.mp3", streamed(web + "/slow/track.mp3"), "mp3"},
      {"MP3 unpaced", web + "/fast/track.mp3", streamed(web + "/fast/track.mp3"), "mp3"},
  };
  int status = 0;
  for (const Case& c : cases) {
    std::vector<double> replies, sounds, probes, told;
    for (int i = 0; i < runs; ++i) {
      Start s = play_once(c.source);
      const double probe = ffprobe_once(c.url, std::nullopt);
      const double forced = ffprobe_once(c.url, c.format);
      std::printf("%-16s reply %7.0f ms  first sound %7.0f ms  ffprobe %7.0f ms  ffprobe -f %s %7.0f ms%s%s\n",
                  c.name.c_str(), s.reply_ms, s.sound_ms, probe, c.format.c_str(), forced,
                  s.error.empty() ? "" : "  ", s.error.c_str());
      if (!s.error.empty() || s.sound_ms < 0) status = 1;
      replies.push_back(s.reply_ms);
      sounds.push_back(s.sound_ms);
      probes.push_back(probe);
      told.push_back(forced);
    }
    std::printf("%-16s median: reply %.0f ms, first sound %.0f ms, ffprobe %.0f ms, ffprobe -f %s %.0f ms\n",
                c.name.c_str(), median(replies), median(sounds), median(probes), c.format.c_str(), median(told));
  }
  return status;
}
