// A seek to 70 s of a 90 s track that plays while it downloads, over nginx
// sending at 48 KiB/s with ranges: the time from the SEEK to its reply and to
// the first sound from the target, for a CBR and a VBR MP3 and a FLAC. The
// tracks are a quiet tone up to 70 s and a loud one from there, so the first
// loud sample the output gets is the target's. The real engine thread on a
// real-time output; a few seconds of the track are stored when the seek comes.
//
//   stream_seek [runs]   prints each run and the median per file, in ms
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio_engine/handle.hpp"
#include "first_sound.hpp"
#include "platform/process.hpp"
#include "platform/testkit/nginx.hpp"

namespace fs = std::filesystem;
namespace ae = audio_engine;
using first_sound::Clock;

namespace {

bool make_track(const fs::path& file, const std::vector<std::string>& codec) {
  const std::string channel = "if(lt(t,70),0.02*sin(2*PI*220*t),0.5*sin(2*PI*440*t))";
  std::vector<std::string> args = {"-v", "error", "-y", "-f", "lavfi", "-i",
                                   "aevalsrc=exprs='" + channel + "|" + channel + "':s=44100:d=90"};
  args.insert(args.end(), codec.begin(), codec.end());
  args.push_back(file.string());
  auto child = platform::process::spawn({.program = "ffmpeg", .args = args});
  return child && child->wait().success();
}

struct Run {
  double reply_ms = 0;
  std::string reply;
  std::optional<double> sound_ms;
};

Run seek_once(const std::string& url) {
  // Only the tone from 70 s on is this loud.
  first_sound::Engine engine({}, 0.25f);
  const ae::Track track = first_sound::bench_track("Far", "noise");
  Run run;
  auto played = ae::request_play_entry(*engine.handle, track, ae::PlaybackSource{ae::PlaybackSource::HttpUrl{url}});
  if (!played) {
    run.reply = "play: " + played.error();
    return run;
  }
  // A few seconds of the track are stored by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto start = Clock::now();
  auto sought = ae::request_run_command(*engine.handle, ae::MusicCommand{ae::MusicCommand::Seek{70'000}});
  run.reply_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  run.reply = sought ? sought->message : sought.error();
  if (auto heard = engine.first_sound_after(start, std::chrono::seconds(60)))
    run.sound_ms = std::chrono::duration<double, std::milli>(*heard).count();
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  std::string dir = (fs::temp_directory_path() / "stream-seek-XXXXXX").string();
  if (!::mkdtemp(dir.data())) return 1;
  struct File {
    std::string name;
    std::vector<std::string> codec;
  };
  const std::vector<File> files = {{"cbr.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}},
                                   {"vbr.mp3", {"-c:a", "libmp3lame", "-q:a", "2"}},
                                   {"track.flac", {"-c:a", "flac"}}};
  for (const auto& f : files) {
    if (!make_track(fs::path(dir) / f.name, f.codec)) {
      std::fprintf(stderr, "ffmpeg could not make %s\n", f.name.c_str());
      return 1;
    }
  }
  int status = 0;
  {
    platform::testkit::Nginx nginx({.locations = "    location /t/ { alias " + dir + "/; limit_rate 48k; }\n"});
    for (const auto& f : files) {
      const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/t/" + f.name;
      std::vector<double> sounds;
      for (int i = 0; i < runs; ++i) {
        Run r = seek_once(url);
        std::printf("%-10s %5.2f MB  reply %7.0f ms (%s)  first sound from the target %s\n", f.name.c_str(),
                    double(fs::file_size(fs::path(dir) / f.name)) / 1e6, r.reply_ms, r.reply.c_str(),
                    r.sound_ms ? (std::to_string(static_cast<long>(*r.sound_ms)) + " ms").c_str() : "none in 60 s");
        if (r.sound_ms) sounds.push_back(*r.sound_ms);
      }
      if (sounds.empty()) {
        status = 1;
        continue;
      }
      std::sort(sounds.begin(), sounds.end());
      std::printf("%-10s median %.0f ms of %zu\n", f.name.c_str(), sounds[sounds.size() / 2], sounds.size());
    }
  }
  fs::remove_all(dir);
  return status;
}
