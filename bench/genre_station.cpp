// Time from a genre request to the first sample of an internet-radio station
// reaching the output, over loopback: the directory's two mirrors answer ten
// healthy stations, of which nine never answer (each would cost a whole probe
// time-out if the stations were tried one after another) and one answers
// after 50 ms, as every request to it does. Beside it, the fastest station
// played directly. The probes run at once, so the request should cost about
// the fastest station's own start plus the directory, not the sum.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "audio_engine/handle.hpp"
#include "desktop/radio/genre_station.hpp"
#include "first_sound.hpp"
#include "fixtures.hpp"
#include "platform/testkit/fake_server.hpp"

namespace {

namespace ae = audio_engine;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using first_sound::Engine;

constexpr auto kFastDelay = 50ms;
constexpr int kSilentStations = 9;

std::string station_tone() {
  using ae::testing::Fixtures;
  auto file = Fixtures::get().ffmpeg("bench-station.mp3", Fixtures::tone(10.0, 44100, 2),
                                     {"-c:a", "libmp3lame", "-b:a", "128k", "-write_xing", "0", "-id3v2_version", "0"});
  auto bytes = Fixtures::read(file);
  return std::string(bytes.begin(), bytes.end());
}

// One station per server, so that silent ones hold no thread of the fast one.
class StationServer {
 public:
  StationServer(std::shared_ptr<const std::string> mp3, bool silent) {
    server_.routes().Get("/live", [this, mp3, silent](const httplib::Request&, httplib::Response& res) {
      if (silent) {
        server_.wait_for_shutdown(5s);
        res.status = 503;
        return;
      }
      server_.wait_for_shutdown(kFastDelay);
      res.set_chunked_content_provider("audio/mpeg", [this, mp3](std::size_t offset, httplib::DataSink& sink) {
        if (server_.shutting_down()) return false;
        if (offset > 64 * 1024) std::this_thread::sleep_for(100ms);
        const std::size_t at = offset % mp3->size();
        return sink.write(mp3->data() + at, std::min<std::size_t>(4096, mp3->size() - at));
      });
    });
    server_.start();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/live"; }

 private:
  platform::testkit::FakeServer server_;
};

struct Loopback {
  std::shared_ptr<const std::string> mp3 = std::make_shared<const std::string>(station_tone());
  std::vector<std::unique_ptr<StationServer>> stations;
  platform::testkit::TestAuthority pki{{std::string(desktop::kRadioTagMirrors[0]).substr(8),
                                        std::string(desktop::kRadioTagMirrors[1]).substr(8)}};
  platform::testkit::FakeServer directory{pki};
  std::unique_ptr<platform::testkit::ScopedRedirect> redirect;
  std::string fast_url;

  Loopback() {
    std::vector<desktop::RadioStation> listed;
    for (int i = 0; i <= kSilentStations; ++i) {
      const bool silent = i != kSilentStations / 2;
      stations.push_back(std::make_unique<StationServer>(mp3, silent));
      listed.push_back({"u" + std::to_string(i), "Station " + std::to_string(i), stations.back()->url(), "MP3", 128, 1});
      if (!silent) fast_url = stations.back()->url();
    }
    const std::string body = base::json::to_string(listed);
    directory.routes().Get("/json/stations/search", [body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/json");
    });
    directory.start();
    std::vector<platform::testkit::ScopedRedirect::Route> routes;
    for (std::string_view mirror : desktop::kRadioTagMirrors)
      routes.push_back({std::string(mirror.substr(8)), directory.port()});
    redirect = std::make_unique<platform::testkit::ScopedRedirect>(pki, routes);
  }
};

Loopback& loopback() {
  static Loopback fakes;
  return fakes;
}

// Each iteration on a fresh engine: the time from `play` to the first sound.
void time_to_first_sound(benchmark::State& state,
                         const std::function<base::Result<ae::VoiceContext>(const ae::EngineHandle&)>& play) {
  for (auto _ : state) {
    Engine engine;
    const auto start = Clock::now();
    auto reply = play(*engine.handle);
    if (!reply) {
      state.SkipWithError(reply.error().c_str());
      return;
    }
    auto heard = engine.first_sound_after(start);
    if (!heard) {
      state.SkipWithError("no sound");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(*heard).count());
  }
}

void BM_GenreRequestToFirstSound(benchmark::State& state) {
  loopback();
  auto client = std::make_shared<desktop::AudiusClient>();
  time_to_first_sound(state, [&](const ae::EngineHandle& engine) {
    return desktop::stream_genre_request(client, engine, "jazz");
  });
}
BENCHMARK(BM_GenreRequestToFirstSound)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

void BM_FastestStationAlone(benchmark::State& state) {
  const std::string url = loopback().fast_url;
  time_to_first_sound(state, [&](const ae::EngineHandle& engine) {
    ae::Track track;
    track.id = base::Uuid::new_v4();
    track.title = "Station";
    return ae::request_play_entry(engine, track, ae::PlaybackSource{ae::PlaybackSource::HttpUrl{url}});
  });
}
BENCHMARK(BM_FastestStationAlone)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
