#include <gtest/gtest.h>

#include <regex>

#include "../../base/tests/log_capture.hpp"
#include "base/file.hpp"
#include "voice_core/voice_server.hpp"
#include "voice_fakes.hpp"

namespace {

using namespace voice_core;
using namespace voice_core::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Rig {
  FakeVoiceServer server;
  TempDir dir;
  base::ManualClock clock;
  VoiceServerClient client = make_client();

  VoiceServerClient make_client() { return server.client(dir.path(), &clock); }
};

TEST(CheckVoiceServer, AnswersAreKeptAMinuteWhenReadyAndThreeSecondsWhenNot) {
  Rig r;
  r.server.set_health(200, R"({"ready":false})");
  EXPECT_FALSE(check_voice_server(r.client));
  r.server.set_health(200, R"({"ready":true})");
  r.clock.advance(2999ms);
  EXPECT_FALSE(check_voice_server(r.client));
  EXPECT_EQ(r.server.count("/health"), 1);
  r.clock.advance(1ms);
  EXPECT_TRUE(check_voice_server(r.client));
  EXPECT_EQ(r.server.count("/health"), 2);

  // Copies share the answer.
  r.server.set_health(200, R"({"ready":false})");
  const auto copy = r.client;
  r.clock.advance(59s);
  EXPECT_TRUE(check_voice_server(copy));
  EXPECT_EQ(r.server.count("/health"), 2);
  r.clock.advance(1s);
  EXPECT_FALSE(check_voice_server(r.client));
  EXPECT_EQ(r.server.count("/health"), 3);
}

TEST(CheckVoiceServer, OnlyAnObjectWithReadyTrueIsReadyWhateverTheStatus) {
  const std::pair<int, std::string> ready[] = {{500, R"({"ready": true})"}, {200, R"({"ready":true,"x":[1]})"}};
  const std::pair<int, std::string> not_ready[] = {
      {200, R"({"ready":"true"})"}, {200, R"({"ready":1})"}, {200, R"([true])"}, {200, "ready"},
      {200, R"({"ready":false})"},  {200, R"({})"},          {200, ""},
      {200, R"({"ready":true,"voice":")" + std::string(70 << 10, 'v') + "\"}"},  // past the 64 KiB bound
  };
  for (const auto& [status, body] : ready) {
    Rig r;
    r.server.set_health(status, body);
    EXPECT_TRUE(check_voice_server(r.client)) << body;
  }
  for (const auto& [status, body] : not_ready) {
    Rig r;
    r.server.set_health(status, body);
    EXPECT_FALSE(check_voice_server(r.client)) << body.substr(0, 40);
  }
  // Nobody listening.
  VoiceServerClient closed{.base_url = "http://127.0.0.1:1", .cache_dir = "/nonexistent"};
  EXPECT_FALSE(check_voice_server(closed));
}

TEST(VoiceCachePath, KeyedByVoiceLanguageAndText) {
  Rig r;
  EXPECT_EQ(voice_cache_path(r.client, "Включаю.", "ru"), r.dir.path() / "03a8cc1dfb7e3f8c.wav");
  const auto en = voice_cache_path(r.client, "Включаю.", "en");
  EXPECT_NE(en, voice_cache_path(r.client, "Включаю.", "ru"));
  EXPECT_TRUE(std::regex_match(en.filename().string(), std::regex("[0-9a-f]{16}\\.wav")));

  // A ready answer naming a voice moves every key; one without a string
  // voice leaves it.
  r.server.set_health(200, R"({"ready":true,"voice":"warm"})");
  ASSERT_TRUE(check_voice_server(r.client));
  const auto warm = voice_cache_path(r.client, "Включаю.", "ru");
  EXPECT_NE(warm, r.dir.path() / "03a8cc1dfb7e3f8c.wav");
  for (const char* body : {R"({"ready":true})", R"({"ready":true,"voice":7})", R"({"ready":false,"voice":"x"})"}) {
    r.server.set_health(200, body);
    r.clock.advance(61s);
    (void)check_voice_server(r.client);
    EXPECT_EQ(voice_cache_path(r.client, "Включаю.", "ru"), warm) << body;
  }
  r.server.set_health(200, R"({"ready":true,"voice":""})");
  r.clock.advance(61s);
  ASSERT_TRUE(check_voice_server(r.client));
  EXPECT_EQ(voice_cache_path(r.client, "Включаю.", "ru"), r.dir.path() / "03a8cc1dfb7e3f8c.wav");
}

TEST(SynthesizeLine, AsksOnceThenServesTheCacheWithoutTheServer) {
  Rig r;
  const std::string wav = make_wav({}, pcm16({1, 2, 3}));
  r.server.set_speak(200, wav);
  auto line = synthesize_line(r.client, "Привет", "ru", false);
  ASSERT_TRUE(line) << line.error();
  EXPECT_EQ(*line, wav);
  EXPECT_EQ(r.server.speak_bodies(), std::vector<std::string>{R"({"language":"ru","priority":"now","text":"Привет"})"});
  EXPECT_EQ(base::read_file(voice_cache_path(r.client, "Привет", "ru")).value_or(""), wav);

  // The server gone: the cached line still comes back, with no readiness check.
  VoiceServerClient offline{.base_url = "http://127.0.0.1:1", .cache_dir = r.dir.path()};
  EXPECT_EQ(synthesize_line(offline, "Привет", "ru", true).value_or(""), wav);
  (void)synthesize_line(r.client, "Привет", "ru", true);
  EXPECT_EQ(r.server.count("/speak"), 1);
  EXPECT_EQ(r.server.count("/health"), 0);

  ASSERT_TRUE(synthesize_line(r.client, "Hi", "en", true));
  EXPECT_EQ(r.server.speak_bodies().back(), R"({"language":"en","priority":"background","text":"Hi"})");
}

TEST(SynthesizeLine, FailuresAndUnreadableRepliesLeaveNoFile) {
  Rig r;
  r.server.set_speak(404, "gone");
  auto failed = synthesize_line(r.client, "a", "en", false);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("voice server: ")) << failed.error();
  EXPECT_NE(failed.error().find("404"), std::string::npos) << failed.error();

  // A body that is no WAV file is handed back but not kept, so the next
  // request asks again instead of finding it for ever.
  r.server.set_speak(200, "");
  EXPECT_EQ(synthesize_line(r.client, "a", "en", false).value_or("x"), "");
  r.server.set_speak(200, "not a wav");
  EXPECT_EQ(synthesize_line(r.client, "a", "en", false).value_or(""), "not a wav");
  EXPECT_TRUE(fs::is_empty(r.dir.path()));
  EXPECT_EQ(r.server.count("/speak"), 3);

  // No cache folder: asked every time, nothing created.
  r.server.set_speak(200, make_wav({}, pcm16({1})));
  r.client.cache_dir = r.dir.path() / "missing";
  ASSERT_TRUE(synthesize_line(r.client, "b", "en", false));
  ASSERT_TRUE(synthesize_line(r.client, "b", "en", false));
  EXPECT_EQ(r.server.count("/speak"), 5);
  EXPECT_FALSE(fs::exists(r.client.cache_dir));

  VoiceServerClient closed{.base_url = "http://127.0.0.1:1", .cache_dir = r.dir.path()};
  auto refused = synthesize_line(closed, "c", "en", false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("voice server: ")) << refused.error();
}

TEST(PhrasePrewarm, SynthesisesTheListOnceAndNothingOnTheNextStart) {
  Rig r;
  base::testing::LogCapture log;
  const auto phrases = build_prewarm_phrases();
  run_phrase_prewarm(r.client, phrases, [](auto) { FAIL() << "no wait for a ready server"; });
  EXPECT_EQ(r.server.count("/speak"), 141);
  EXPECT_EQ(std::distance(fs::directory_iterator(r.dir.path()), fs::directory_iterator()), 141);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[voice] her usual phrases are ready"});

  auto next_start = r.make_client();
  run_phrase_prewarm(next_start, phrases);
  EXPECT_EQ(r.server.count("/speak"), 141);
  EXPECT_EQ(log.lines().size(), 2u);

  // Nothing to do: ready at once.
  run_phrase_prewarm(r.make_client(), {});
  EXPECT_EQ(log.lines().back(), "[voice] her usual phrases are ready");
}

TEST(PhrasePrewarm, AFailingPhraseStopsItWithTheEarlierOnesKept) {
  Rig r;
  base::testing::LogCapture log;
  r.server.fail_speak_at(3);
  run_phrase_prewarm(r.client, build_prewarm_phrases());
  EXPECT_EQ(r.server.count("/speak"), 3);
  EXPECT_EQ(std::distance(fs::directory_iterator(r.dir.path()), fs::directory_iterator()), 2);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("[voice] prewarm stopped: voice server: ")) << log.lines()[0];
}

TEST(PhrasePrewarm, GivesUpSilentlyOnceMoreThan1200SecondsHavePassed) {
  Rig r;
  base::testing::LogCapture log;
  r.server.set_health(200, R"({"ready":false})");
  int sleeps = 0;
  run_phrase_prewarm(r.client, build_prewarm_phrases(), [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, 5s);
    ++sleeps;
    r.clock.advance(d);
  });
  // Asked at 0, 5, …, 1200 and 1205 s: exactly 1200 s still waits.
  EXPECT_EQ(r.server.count("/health"), 242);
  EXPECT_EQ(sleeps, 241);
  EXPECT_EQ(r.server.count("/speak"), 0);
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
