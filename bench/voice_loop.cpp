// The voice loop: one 12 s utterance through transcribe_wav beside curl
// posting the same eight fields to the same loopback server, and a spoken
// PAUSE through handle_utterance (speech server and intent answering at
// once, a real engine playing a track) beside the engine's own PAUSE request.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <future>
#include <string>

#include "temp_dir.hpp"
#include "audio_engine/backend/output.hpp"
#include "audio_engine/handle.hpp"
#include "desktop/voice/voice_events.hpp"
#include "desktop/voice/voice_thread.hpp"
#include "platform/testkit/fake_server.hpp"
#include "run_tool.hpp"
#include "voice_core/stt.hpp"

namespace {

namespace ae = audio_engine;

struct Speech {
  explicit Speech(std::string text) {
    server.routes().Post("/inference", [text](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"text":")" + text + R"(","language":"english"})", "application/json");
    });
    server.start();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
  platform::testkit::FakeServer server;
};

std::vector<float> tone(std::size_t samples) {
  std::vector<float> out(samples);
  for (std::size_t i = 0; i < samples; ++i) out[i] = 0.3f * static_cast<float>((i % 64) < 32 ? 1 : -1);
  return out;
}

void transcribe_12s(benchmark::State& state) {
  Speech speech("hello");
  base::testing::TempDir dir;
  const auto wav = dir / "utterance.wav";
  (void)voice_core::write_voice_wav(wav, tone(12 * 16000));
  const auto client = voice_core::build_whisper_client(speech.base_url());
  for (auto _ : state) {
    auto answer = voice_core::transcribe_wav(client, wav, "auto");
    if (!answer) state.SkipWithError(answer.error().message.c_str());
  }
}
BENCHMARK(transcribe_12s)->Unit(benchmark::kMillisecond)->UseRealTime();

void curl_form_12s(benchmark::State& state) {
  Speech speech("hello");
  base::testing::TempDir dir;
  const auto wav = dir / "utterance.wav";
  (void)voice_core::write_voice_wav(wav, tone(12 * 16000));
  const std::string url = speech.base_url() + "/inference";
  const std::string file = "file=@" + wav.string();
  const char* argv[] = {"curl", "-s", "-o", "/dev/null", "-F", file.c_str(), "-F", "response_format=verbose_json",
                        "-F", "language=auto", "-F", "temperature=0.0", "-F", "no_speech_thold=0.4",
                        "-F", "logprob_thold=-0.7", "-F", "suppress_nst=true", "-F", "entropy_thold=2.0",
                        url.c_str(), nullptr};
  bench::run_tool_each_iteration(state, argv);
}
BENCHMARK(curl_form_12s)->Unit(benchmark::kMillisecond)->UseRealTime();

// The real engine thread on an output that takes no frames: a loaded track
// stays where it is, so PAUSE and RESUME find it every time.
struct Engine {
  ae::ManualClock audio{{48000, 2}};
  std::shared_ptr<ae::EngineHandle> handle;
  std::shared_ptr<std::promise<void>> done = std::make_shared<std::promise<void>>();
  base::testing::TempDir dir;
  Engine() {
    ae::EngineOptions options;
    options.output = audio.factory();
    options.on_exit = [d = done] { d->set_value(); };
    handle = ae::spawn_engine({}, std::nullopt, nullptr, std::move(options));
  }
  ~Engine() {
    handle.reset();
    done->get_future().wait();
  }
  // A ten-second tone, playing.
  base::Result<ae::VoiceContext> play() {
    const auto wav = dir / "track.wav";
    if (auto written = voice_core::write_voice_wav(wav, tone(10 * 16000)); !written) return base::fail(written.error());
    ae::Track track;
    track.id = base::Uuid::new_v4();
    track.title = "Bench";
    track.artist = "Band";
    return ae::request_play_entry(*handle, track, ae::PlaybackSource{ae::PlaybackSource::LocalFile{wav}});
  }
  void resume() { (void)ae::request_run_command(*handle, ae::MusicCommand{ae::MusicCommand::Resume{}}); }
};

// A spoken PAUSE through handle_utterance with the speech server and the
// intent answering at once. action_ms is what the turn report records (whole
// milliseconds); after_intent_us times the same stretch past the intent
// finer: from the intent's answer to the latency report.
void spoken_pause_action(benchmark::State& state) {
  Speech speech("Velmora, pause");
  Engine engine;
  if (auto played = engine.play(); !played) {
    state.SkipWithError(("play: " + played.error()).c_str());
    return;
  }
  base::testing::TempDir dir;
  auto [sender, receiver] = ae::mpsc::channel<voice_core::SpeechRequest>();
  desktop::VoiceLoop loop{
      .speech = voice_core::SpeechHandle{.sender = std::move(sender)},
      .whisper = std::make_shared<const voice_core::WhisperClient>(voice_core::build_whisper_client(speech.base_url())),
      .intent = std::make_shared<const voice_core::IntentClient>(voice_core::build_intent_client("http://127.0.0.1:9")),
      .parts = {}};
  using Clock = std::chrono::steady_clock;
  Clock::time_point intent_done, reported;
  bool failed = false;
  auto handle = engine.handle;
  loop.parts.player_state = [handle] { return ae::request_player_state(*handle); };
  loop.parts.run_command = [handle](const ae::MusicCommand& c) { return ae::request_run_command(*handle, c); };
  loop.parts.parse_intent = [&intent_done](voice_core::IntentTiming& t, const ae::VoiceContext& r) {
    auto outcome = voice_core::parse_voice_intent(t, r);
    intent_done = Clock::now();
    return outcome;
  };
  loop.parts.emit = [&](std::string_view event, std::string payload) {
    if (event == desktop::kVoiceLatencyEvent) reported = Clock::now();
    if (event == desktop::kVoiceTurnEvent && payload.find(R"("error":null)") == std::string::npos) failed = true;
  };
  loop.parts.sleep = [](std::chrono::milliseconds) {};
  loop.parts.temp_root = dir.path();
  const auto utterance = tone(16000);
  std::uint64_t action_ms = 0, turns = 0;
  std::chrono::nanoseconds after_intent{0};
  for (auto _ : state) {
    state.PauseTiming();
    engine.resume();
    // Each one as if 6 s after the last, so none is a suppressed repeat.
    loop.last_voice_command.reset();
    state.ResumeTiming();
    desktop::handle_utterance(utterance, loop, false);
    action_ms += desktop::voice_latency_recent().back().action_ms;
    after_intent += reported - intent_done;
    ++turns;
    while (receiver.try_recv()) {
    }
  }
  if (failed) state.SkipWithError("the spoken PAUSE failed");
  const double n = turns ? static_cast<double>(turns) : 1.0;
  state.counters["action_ms"] = static_cast<double>(action_ms) / n;
  state.counters["after_intent_us"] = std::chrono::duration<double, std::micro>(after_intent).count() / n;
}
BENCHMARK(spoken_pause_action)->Unit(benchmark::kMillisecond)->UseRealTime();

// The engine's own PAUSE request on the same playing track.
void engine_pause(benchmark::State& state) {
  Engine engine;
  if (auto played = engine.play(); !played) {
    state.SkipWithError(("play: " + played.error()).c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    engine.resume();
    state.ResumeTiming();
    auto paused = ae::request_run_command(*engine.handle, ae::MusicCommand{ae::MusicCommand::Pause{}});
    if (!paused) state.SkipWithError(paused.error().c_str());
  }
}
BENCHMARK(engine_pause)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
