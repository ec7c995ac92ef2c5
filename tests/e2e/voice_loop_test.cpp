// A spoken request through the whole program: the microphone is SDL's disk
// driver reading a generated recording, the speech and language-model
// servers are fakes on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "kelo_harness.hpp"
#include "platform/testkit/fake_server.hpp"

namespace {

using e2e::Kelo;
using ::testing::HasSubstr;

// "Velmora pause" spoken by espeak-ng, as the raw 48 kHz stereo 16-bit input
// the disk driver reads, after 3 s of silence (so the event stream is
// watched before it is heard) and followed by 3 s more.
bool write_recording(const std::filesystem::path& raw) {
  // The intermediate wav lies beside the raw file, so it goes with the same temporary folder.
  const auto wav = raw.parent_path() / "phrase.wav";
  const std::string make = "espeak-ng -w '" + wav.string() + "' 'Velmora pause' && sox '" + wav.string() +
                           "' -t raw -r 48000 -c 2 -e signed-integer -b 16 '" + raw.string() + "' pad 3 3";
  // The && makes the command fail when either program is missing or fails; the result is then
  // false and the tests skip themselves.
  return std::system(make.c_str()) == 0;
}

// Keeps the order of arrival, so that a run of statuses can be compared as a sequence.
std::vector<std::string> statuses(const std::vector<std::string>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    // With exceptions off, text that isn't JSON gives a discarded value, which is no object and so
    // is passed over.
    const auto doc = nlohmann::json::parse(e, nullptr, false);
    if (doc.is_object() && doc.value("event", "") == "voice-status") out.push_back(doc["payload"].get<std::string>());
  }
  return out;
}

// A spoken request in a normal run: the recording, a speech server that
// answers `transcript` and a language model that answers PAUSE.
struct SpokenRequest {
  explicit SpokenRequest(std::string transcript) {
    recorded = write_recording(input.path() / "in.raw");
    // The transcript is captured by value because the parameter ends with the constructor. The
    // handler also keeps `this`, so the object must stay alive and in place while the server runs.
    speech.routes().Post("/inference", [this, transcript](const httplib::Request& req, httplib::Response& res) {
      // Counted on the server's thread and read on the test's, hence the atomic.
      ++transcriptions;
      EXPECT_TRUE(req.has_file("file"));
      // dump() adds the quotes and escapes, so a transcript with a line break or quotes in it
      // still makes a valid answer.
      res.set_content(R"({"text":)" + nlohmann::json(transcript).dump() + R"(,"language":"english"})",
                      "application/json");
    });
    speech.start();
    model.routes().Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
      // The content is a string that itself holds JSON, which is why its quotes are escaped.
      res.set_content(R"({"choices":[{"message":{"content":"{\"action\":\"PAUSE\"}"}}]})", "application/json");
    });
    model.start();
  }
  e2e::KeloOptions options(std::map<std::string, std::string> env = {}) {
    // merge adds only the keys that `env` lacks, so a value given by the caller wins over the
    // default here.
    env.merge(std::map<std::string, std::string>{
        {"SDL_AUDIODRIVER", "disk"},
        {"SDL_DISKAUDIOFILEIN", (input.path() / "in.raw").string()},
        {"TAVILUNE_VAD_THRESHOLD", "0.02"},
        {"TAVILUNE_WHISPER_URL", "http://127.0.0.1:" + std::to_string(speech.port())},
        {"TAVILUNE_LLAMA_URL", "http://127.0.0.1:" + std::to_string(model.port())}});
    return {.smoke = false, .env = std::move(env)};
  }

  e2e::TempDir input;
  // Stays false when the recording couldn't be made; a test looks at it before it starts the
  // program.
  bool recorded = false;
  platform::testkit::FakeServer speech;
  platform::testkit::FakeServer model;
  std::atomic<int> transcriptions{0};
};

TEST(VoiceLoop, ASpokenPauseIsHeardCarriedOutAndReported) {
  SpokenRequest spoken(" Velmora, pause");
  if (!spoken.recorded) GTEST_SKIP() << "espeak-ng and sox make the recording";
  auto& transcriptions = spoken.transcriptions;

  // Declared after the servers' owner, so the program is gone before the servers it talks to.
  Kelo kelo(spoken.options());
  kelo.watch_events();
  ASSERT_TRUE(kelo.wait_event("voice-turn"));
  ASSERT_TRUE(kelo.wait_stderr("[latency] stt "));
  // The last status comes after the turn.
  const auto give_up = std::chrono::steady_clock::now() + e2e::kWaitLimit;
  // The emptiness check comes first because back() on an empty vector is undefined.
  while (statuses(kelo.events()).empty() || statuses(kelo.events()).back() != "idle") {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  auto seen = statuses(kelo.events());
  // Statuses from the start-up may come before the phrase, so the comparison begins at the first
  // "hearing".
  const auto hearing = std::find(seen.begin(), seen.end(), "hearing");
  ASSERT_NE(hearing, seen.end());
  EXPECT_EQ(std::vector<std::string>(hearing, seen.end()), (std::vector<std::string>{"hearing", "processing", "idle"}));
  auto turn = kelo.wait_event("voice-turn");
  // The server answers with a leading space, " Velmora, pause"; the turn reports it without.
  EXPECT_THAT(*turn, HasSubstr(R"("heard":"Velmora, pause","addressed":true,"command":{"action":"PAUSE"})"));
  const auto events = kelo.events();
  // One phrase must give one turn, one latency record and one transcription request; a phrase cut
  // in two would show in these counts.
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const std::string& e) { return e.find(R"("event":"voice-turn")") != std::string::npos; }),
            1);
  const auto recent = nlohmann::json::parse(kelo.call("voice_latency_recent").body);
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0]["heard"], "Velmora, pause");
  EXPECT_EQ(transcriptions.load(), 1);
  EXPECT_TRUE(kelo.wait_stderr("[voice] heard: \"Velmora, pause\" -> {\"action\":\"PAUSE\"}"));
  EXPECT_EQ(kelo.terminate(), 0);
}

TEST(VoiceLoop, AMissingTemporaryFolderLeavesTheAssistantHearing) {
  SpokenRequest spoken(" Velmora, pause");
  if (!spoken.recorded) GTEST_SKIP() << "espeak-ng and sox make the recording";
  // The folder "gone" is never created, so TMPDIR names a place that doesn't exist.
  Kelo kelo(spoken.options({{"TMPDIR", (spoken.input.path() / "gone").string()}}));
  kelo.watch_events();
  auto turn = kelo.wait_event("voice-turn");
  ASSERT_TRUE(turn);
  EXPECT_THAT(*turn, HasSubstr(R"("heard":"Velmora, pause","addressed":true,"command":{"action":"PAUSE"})"));
  EXPECT_EQ(kelo.terminate(), 0);
}

TEST(VoiceLoop, ALineBreakInWhatWasHeardForgesNoLogLine) {
  SpokenRequest spoken(" Velmora, pause\n[voice] heard: \"forged\" -> {\"action\":\"QUEUE_CLEAR\"}");
  if (!spoken.recorded) GTEST_SKIP() << "espeak-ng and sox make the recording";
  Kelo kelo(spoken.options());
  ASSERT_TRUE(kelo.wait_stderr("[latency] stt "));
  // In this raw string \n is a backslash and an n: the log has to write the line break as an
  // escape and stay on one line.
  EXPECT_TRUE(kelo.wait_stderr(R"([voice] heard: "Velmora, pause\n[voice] heard: "forged" -> )"));
  // The forged text does appear inside the true line, so what is checked is that no line begins
  // with it.
  for (const auto& line : kelo.stderr_lines()) EXPECT_FALSE(line.starts_with("[voice] heard: \"forged\"")) << line;
  EXPECT_EQ(kelo.terminate(), 0);
}

}  // namespace
