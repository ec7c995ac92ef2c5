// The voice intent: a command the quick keyword rules answer beside the same
// pipeline through a loopback model that answers at once, and the model
// request's send beside curl posting the same body to the same server.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/testkit/fake_server.hpp"
#include "run_tool.hpp"
#include "voice_core/intent_model.hpp"

namespace {

// The content field is itself JSON held in a string, so its inner quotes need their backslashes;
// the raw literal passes them on unchanged.
const std::string kAnswer =
    R"({"choices":[{"message":{"role":"assistant","content":"{\"action\":\"CHAT\",\"reply\":\"Нормально.\",\"language\":\"ru\"}"}}]})";

// The route is registered before the server starts, and base_url reads the port from the running
// server, so clients are built after the constructor returns.
struct Model {
  Model() {
    // The request is not looked at, so each post gets the same answer whatever its body holds.
    server.routes().Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kAnswer, "application/json");
    });
    server.start();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
  platform::testkit::FakeServer server;
};

audio_engine::VoiceContext utterance(std::string message) {
  audio_engine::PlayerStateView view;
  view.volume = 0.5f;
  return {std::move(message), view};
}

void quick_rule(benchmark::State& state) {
  Model model;
  const auto client = voice_core::build_intent_client(model.base_url());
  // "Volume seven", a phrase the keyword rules answer.
  const auto request = utterance("громкость семь");
  for (auto _ : state) {
    // A new timing object for each turn, so nothing recorded in one iteration carries into the
    // next.
    voice_core::IntentTiming timing{client};
    benchmark::DoNotOptimize(voice_core::parse_voice_intent(timing, request));
  }
}
BENCHMARK(quick_rule)->Unit(benchmark::kMicrosecond);

void through_the_model(benchmark::State& state) {
  Model model;
  const auto client = voice_core::build_intent_client(model.base_url());
  // "How are you?" holds no player command, so the keyword rules leave it to the model.
  const auto request = utterance("как дела?");
  for (auto _ : state) {
    voice_core::IntentTiming timing{client};
    benchmark::DoNotOptimize(voice_core::parse_voice_intent(timing, request));
  }
}
BENCHMARK(through_the_model)->Unit(benchmark::kMicrosecond);

void request_send(benchmark::State& state) {
  Model model;
  const auto client = voice_core::build_intent_client(model.base_url());
  const auto request = utterance("как дела?");
  // Calls the send directly, without parse_voice_intent around it, so the difference from
  // through_the_model is the rest of the pipeline.
  for (auto _ : state) benchmark::DoNotOptimize(voice_core::request_intent_completion(client, request));
}
BENCHMARK(request_send)->Unit(benchmark::kMicrosecond);

// The same body, posted by the curl command once an iteration.
void curl_post(benchmark::State& state) {
  Model model;
  // The process id in the name keeps two runs at the same time from overwriting each other's body.
  const auto body_file = std::filesystem::temp_directory_path() / ("intent-body-" + std::to_string(::getpid()));
  // The temporary stream closes at the end of this statement, so the whole body is on file before
  // curl first reads it.
  std::ofstream(body_file, std::ios::binary) << voice_core::build_intent_request_body(utterance("как дела?"));
  const std::string url = model.base_url() + "/v1/chat/completions";
  // The leading @ makes curl read the body from the file, and --data-binary sends its bytes
  // unaltered.
  const std::string data = "@" + body_file.string();
  // The array only borrows the characters of data and url, so both strings must outlive the run;
  // the null pointer ends the list.
  const char* argv[] = {"curl", "-s", "-o", "/dev/null", "-H", "Content-Type: application/json", "--data-binary",
                        data.c_str(), url.c_str(), nullptr};
  bench::run_tool_each_iteration(state, argv);
  // Removed only after the run, since each curl process opens the file anew.
  std::filesystem::remove(body_file);
}
BENCHMARK(curl_post)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
