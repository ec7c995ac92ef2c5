#include "voice_core/intent_model.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "platform/testkit/fake_server.hpp"
#include "voice_core/memory.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using audio_engine::MusicCommand;
using audio_engine::PlaybackState;
using audio_engine::PlayerStateView;
using audio_engine::VoiceContext;
using platform::testkit::FakeServer;
using voice_core::IntentOutcome;

std::string sha256_hex(std::string_view bytes) { return base::hex_lower(base::sha256(bytes)); }

// ---- the schema ----

TEST(IntentSchema, IsBuiltOnceWithTwentyFormsInByteOrder) {
  const std::string written = base::json::to_string(voice_core::intent_schema());
  EXPECT_EQ(written.size(), 4269u);
  EXPECT_THAT(sha256_hex(written), StartsWith("841b281e"));
  EXPECT_EQ(&voice_core::intent_schema(), &voice_core::intent_schema());
  EXPECT_EQ(base::json::to_string(voice_core::intent_schema()), written);

  const auto& forms = *voice_core::intent_schema()["oneOf"].as_array();
  ASSERT_EQ(forms.size(), 20u);
  EXPECT_EQ(base::json::to_string(forms[12]),
            R"({"properties":{"action":{"const":"SET_VOLUME"},"language":{"type":"string"},"reply":{"type":"string"},)"
            R"("volume":{"maximum":1.0,"minimum":0.0,"type":"number"}},"required":["action","volume","reply","language"],)"
            R"("type":"object"})");
  EXPECT_EQ(*forms.front()["properties"]["action"]["const"].as_string(), "PLAY");
  EXPECT_EQ(*forms.back()["properties"]["action"]["const"].as_string(), "CHAT");
  EXPECT_EQ(forms[1]["properties"]["filters"], forms[14]["properties"]["filters"]);
  EXPECT_EQ(forms[1]["properties"]["reference"], forms[18]["properties"]["reference"]);
  EXPECT_THAT(written, HasSubstr(R"("count":{"minimum":1,"type":"integer"})"));
  EXPECT_THAT(written, HasSubstr(R"("delta":{"maximum":1.0,"minimum":-1.0,"type":"number"})"));
}

// Exits 0 when two threads that ask first see one whole schema.
[[noreturn]] void ask_from_two_threads() {
  std::atomic<const base::json::Value*> seen[2] = {nullptr, nullptr};
  std::thread a([&] { seen[0] = &voice_core::intent_schema(); });
  std::thread b([&] { seen[1] = &voice_core::intent_schema(); });
  a.join();
  b.join();
  const bool same = seen[0].load() == seen[1].load() && base::json::to_string(*seen[0].load()).size() == 4269;
  std::_Exit(same ? 0 : 1);
}

TEST(IntentSchema, TwoFirstCallsAtOnceSeeOneValue) {
  // A process of its own, started afresh, so that this is the first use.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ask_from_two_threads(), ::testing::ExitedWithCode(0), "");
}

// ---- a loopback model ----

// Answers each chat-completions request with the next canned reply (the
// last one again once they run out) and keeps the bodies it was sent.
struct FakeModel {
  struct Reply {
    int status = 200;
    std::string body;
  };

  explicit FakeModel(std::vector<Reply> replies) : replies(std::move(replies)) {
    server.routes().Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      bodies.push_back(req.body);
      user_agents.push_back(req.get_header_value("User-Agent"));
      content_types.push_back(req.get_header_value("Content-Type"));
      const Reply& r = this->replies[std::min(served++, this->replies.size() - 1)];
      res.status = r.status;
      res.set_content(r.body, "application/json");
    });
    server.start();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
  std::string last_body() {
    std::lock_guard lock(mutex);
    return bodies.empty() ? "" : bodies.back();
  }
  std::string last_user_agent() {
    std::lock_guard lock(mutex);
    return user_agents.empty() ? "<none>" : user_agents.back();
  }
  std::string last_content_type() {
    std::lock_guard lock(mutex);
    return content_types.empty() ? "<none>" : content_types.back();
  }

  std::vector<Reply> replies;
  std::mutex mutex;
  std::vector<std::string> bodies, user_agents, content_types;
  std::size_t served = 0;
  FakeServer server;  // last: it stops before what its handler touches goes
};

std::string completion(std::string_view content) {
  base::json::Object message{{"role", "assistant"}, {"content", std::string(content)}};
  base::json::Object choice{{"index", 0}, {"message", std::move(message)}, {"finish_reason", "stop"}};
  return base::json::to_string(base::json::Value(base::json::Object{
      {"id", "x"}, {"choices", base::json::Array{base::json::Value(std::move(choice))}}}));
}

// A loopback port that nothing listens on: bound for a moment, never
// listened on, then closed.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  EXPECT_TRUE(bound);
  return ntohs(addr.sin_port);
}

class Memory : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("intent-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    voice_core::load_memory(dir_ / "conversation.json");
    voice_core::set_listening_notes("");
  }
  void TearDown() override {
    voice_core::set_listening_notes("");
    std::filesystem::remove_all(dir_);
  }
  // Turns recorded `ages` seconds ago, oldest first.
  void seed_turns(const std::vector<std::pair<std::string, std::int64_t>>& ages) {
    const std::int64_t now = base::system_clock().now_unix_secs();
    voice_core::Memory memory;
    int i = 0;
    for (const auto& [user, age] : ages)
      memory.turns.push_back({user, "ответ " + std::to_string(i++), static_cast<std::uint64_t>(now - age)});
    std::ofstream(dir_ / "conversation.json") << base::json::to_string(memory);
    voice_core::load_memory(dir_ / "conversation.json");
  }

  std::filesystem::path dir_;
};

VoiceContext idle(std::string message) {
  PlayerStateView view;
  view.volume = 0.5f;
  return {std::move(message), view};
}

VoiceContext playing(std::string message) {
  PlayerStateView view;
  view.current_track = audio_engine::Track{};
  view.current_track->title = "Song";
  view.current_track->artist = "Artist";
  view.current_track->genre = "rock";
  view.current_track->vibe = {0.8f, 0.25f, 0.1f};
  view.queue_len = 3;
  view.volume = 0.7f;
  view.playback_state = PlaybackState::Playing;
  return {std::move(message), view};
}

base::json::Value sent(FakeModel& model) {
  auto v = base::json::parse(model.last_body());
  EXPECT_TRUE(v.has_value());
  return v ? *v : base::json::Value();
}

// ---- the request ----

using IntentRequest = Memory;

TEST_F(IntentRequest, TheBodyAsSentWithAnIdlePlayer) {
  FakeModel model({{200, completion(R"({"action":"CHAT","reply":"Да.","language":"ru"})")}});
  const auto client = voice_core::build_intent_client(model.base_url() + "//");
  auto text = voice_core::request_intent_completion(client, idle("как дела?"));
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_EQ(*text, R"({"action":"CHAT","reply":"Да.","language":"ru"})");

  const std::string body = model.last_body();
  EXPECT_THAT(body, StartsWith(R"({"model":"local","messages":[{"role":"system","content":"Convert one)"));
  const std::string tail = R"(],"temperature":0.2,"max_tokens":220,"response_format":{"schema":)" +
                           base::json::to_string(voice_core::intent_schema()) +
                           R"(,"type":"json_object"},"repeat_penalty":1.1})";
  EXPECT_TRUE(body.ends_with(tail));
  const auto v = sent(model);
  const auto& messages = *v["messages"].as_array();
  ASSERT_EQ(messages.size(), 2u);
  const std::string& prompt = *messages[0]["content"].as_string();
  EXPECT_EQ(prompt.size(), 3459u);
  EXPECT_THAT(sha256_hex(prompt), StartsWith("b7551424"));
  EXPECT_EQ(*messages[1]["content"].as_string(),
            "Context: current_track=none; queue_len=0; volume=0.50; state=Idle\nUser said: \"как дела?\"");
  EXPECT_EQ(model.last_user_agent(), "");
  EXPECT_EQ(model.last_content_type(), "application/json");
}

TEST_F(IntentRequest, APlayingTrackTheNotesAndTheRecentTurns) {
  seed_turns({{"давно", 7 * 3600},
              {"one", 3000},
              {"two", 2500},
              {"Как ты? x", 2000},
              {"hello Ω", 1500},
              {"Latin with one д", 1000},
              {"你好", 500}});
  voice_core::record_exchange("Меня зовут Анна", "Хорошо.");  // the 7th recent turn, with a fact
  FakeModel model({{200, completion("{}")}});
  const auto client = voice_core::build_intent_client(model.base_url() + "/");
  ASSERT_TRUE(voice_core::request_intent_completion(client, playing("play \"it\"")).has_value());

  const auto v = sent(model);
  const auto& messages = *v["messages"].as_array();
  ASSERT_EQ(messages.size(), 10u);
  const std::pair<std::string, std::string> expected[] = {
      {"user", "User said: \"hello Ω\""},
      {"assistant", R"({"action":"CHAT","language":"en","reply":"ответ 4"})"},
      {"user", "User said: \"Latin with one д\""},
      {"assistant", R"({"action":"CHAT","language":"ru","reply":"ответ 5"})"},
      {"user", "User said: \"你好\""},
      {"assistant", R"({"action":"CHAT","language":"en","reply":"ответ 6"})"},
      {"user", "User said: \"Меня зовут Анна\""},
      {"assistant", R"({"action":"CHAT","language":"ru","reply":"Хорошо."})"},
  };
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(*messages[i + 1]["role"].as_string(), expected[i].first) << i;
    EXPECT_EQ(*messages[i + 1]["content"].as_string(), expected[i].second) << i;
  }
  EXPECT_EQ(*messages[9]["content"].as_string(),
            "Context: current_track=\"Song\" by Artist (genre rock, energy 0.80, darkness 0.25); queue_len=3; "
            "volume=0.70; state=Playing\nWhat they told you: зовут Анна\nUser said: \"play \"it\"\"");

  voice_core::set_listening_notes("слушает джаз по вечерам");
  ASSERT_TRUE(voice_core::request_intent_completion(client, idle("x")).has_value());
  EXPECT_THAT(*sent(model)["messages"][9]["content"].as_string(),
              HasSubstr("\nWhat they told you: зовут Анна\nWhat you have noticed in their listening: слушает джаз по "
                        "вечерам\nUser said: \"x\""));
}

TEST_F(IntentRequest, AReplyWithTextAroundItAndSeveralChoicesGivesTheFirstContent) {
  const std::string two = R"({"choices":[{"message":{"content":"Sure: {\"action\":\"PAUSE\"} ok"}},)"
                          R"({"message":{"content":"second"}}],"usage":{"total_tokens":5}})";
  FakeModel model({{200, two}});
  const auto client = voice_core::build_intent_client(model.base_url());
  auto text = voice_core::request_intent_completion(client, idle("x"));
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_EQ(*text, R"(Sure: {"action":"PAUSE"} ok)");
}

TEST_F(IntentRequest, ErrorTexts) {
  struct Case {
    std::string name;
    FakeModel::Reply reply;
    std::string message;
  };
  const Case cases[] = {
      {"error status", {500, completion("{}")}, "llama.cpp server returned an error status"},
      {"no choices", {200, R"({"choices":[]})"}, "llama.cpp server returned no completion choices"},
      {"null content", {200, R"({"choices":[{"message":{"content":null}}]})"},
       "parsing llama.cpp server response as JSON"},
      {"no JSON", {200, "<html>"}, "parsing llama.cpp server response as JSON"},
      {"over the cap", {200, completion(std::string(std::size_t{1} << 20, 'x'))},
       "parsing llama.cpp server response as JSON"},
  };
  for (const Case& c : cases) {
    FakeModel model({c.reply});
    const auto client = voice_core::build_intent_client(model.base_url());
    auto text = voice_core::request_intent_completion(client, idle("x"));
    ASSERT_FALSE(text.has_value()) << c.name;
    EXPECT_EQ(text.error().message, c.message) << c.name;
  }
}

TEST_F(IntentRequest, AClosedPortNamesTheAddressWithoutItsPassword) {
  const std::string port = std::to_string(closed_port());
  const auto client = voice_core::build_intent_client("http://user:secret@127.0.0.1:" + port + "/");
  auto text = voice_core::request_intent_completion(client, idle("x"));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message, "calling local llama.cpp server at http://127.0.0.1:" + port + "/v1/chat/completions");
  EXPECT_FALSE(text.error().causes.empty());
}

TEST(AddressForDisplay, DropsOnlyTheUserInformation) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://127.0.0.1:8080/v1", "http://127.0.0.1:8080/v1"},
      {"http://u:p@host:1/v1/chat", "http://host:1/v1/chat"},
      {"https://a@b@host/x?q=a@b", "https://host/x?q=a@b"},
      {"http://host/path@x", "http://host/path@x"},
      {"not a url", "not a url"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(voice_core::address_for_display(url), shown) << url;
}

// A server that sends its head (or part of its body) and then says nothing
// until the test ends.
struct StallingModel {
  explicit StallingModel(bool send_head) {
    server.routes().Post("/v1/chat/completions", [this, send_head](const httplib::Request&, httplib::Response& res) {
      if (!send_head) {
        server.wait_for_shutdown(60s);
        return;
      }
      res.set_chunked_content_provider("application/json", [this](std::size_t, httplib::DataSink& sink) {
        sink.write(R"({"choices":[)", 12);
        server.wait_for_shutdown(60s);
        return false;
      });
    });
    server.start();
  }
  FakeServer server;
};

TEST_F(IntentRequest, AStalledHeadOrBodyRunsOutOfItsTime) {
  {
    StallingModel model(false);
    const auto client = voice_core::build_intent_client("http://127.0.0.1:" + std::to_string(model.server.port()),
                                                        {.connect = 3s, .head = 300ms, .body = 300ms});
    auto text = voice_core::request_intent_completion(client, idle("x"));
    ASSERT_FALSE(text.has_value());
    EXPECT_THAT(text.error().message, StartsWith("calling local llama.cpp server at http://127.0.0.1:"));
  }
  {
    // The head must come in first, however loaded the machine.
    StallingModel model(true);
    const auto client = voice_core::build_intent_client("http://127.0.0.1:" + std::to_string(model.server.port()),
                                                        {.connect = 3s, .head = 60s, .body = 300ms});
    auto text = voice_core::request_intent_completion(client, idle("x"));
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message, "parsing llama.cpp server response as JSON");
  }
}

// ---- the pipeline ----

using Pipeline = Memory;

std::string shown(const IntentOutcome& outcome) {
  return std::visit(
      [](const auto& o) -> std::string {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, IntentOutcome::Command>) {
          return "command " + audio_engine::serialize_music_command(o.command) + " reply=" + o.reply.value_or("-") +
                 " language=" + o.language.value_or("-");
        } else if constexpr (std::is_same_v<O, IntentOutcome::Chat>) {
          return "chat " + o.reply + " language=" + o.language.value_or("-");
        } else {
          return "failed " + o.error.message;
        }
      },
      outcome.value);
}

TEST_F(Pipeline, CannedAnswers) {
  struct Case {
    std::string message;
    std::string answer;  // the model's content
    std::string outcome;
  };
  const Case cases[] = {
      {"как дела?", R"(Вот: {"action":"CHAT","reply":"  Нормально.  ","language":" ru "} — всё.)",
       "chat Нормально. language=ru"},
      {"what now", R"({"action":"SHUFFLE","enabled":true,"reply":"Shuffling","language":"en"})",
       R"(command {"action":"SHUFFLE","enabled":true} reply=Shuffling language=en)"},
      {"what now", R"({"action":"PAUSE"} {"action":"NEXT"})", "failed parsing intent JSON"},
      {"please pause it right now thanks", R"({"action":"PAUSE"} {"action":"NEXT"})",
       R"(command {"action":"PAUSE"} reply=- language=-)"},
      {"как дела?", R"({"reply": "Не знаю, правда", "langu)", "chat Не знаю, правда language=-"},
      {"what now", R"({"action":"PLAY","reply": "Playing", "langu)",
       R"(failed no JSON object found in model output: {"action":"PLAY","reply": "Playing", "langu)"},
      {"как дела?", R"({"action":"CHAT","reply":"  ","language":"ru"})",
       R"(failed CHAT action missing a "reply": {"action":"CHAT","reply":"  ","language":"ru"})"},
      {"как дела?", R"({"action":"chat","reply":"Hi"})",
       R"(failed model output was not a valid MusicCommand: {"action":"chat","reply":"Hi"})"},
      {"как дела?", R"(} nothing {)", "failed malformed JSON braces in model output: } nothing {"},
      {"как дела?", R"({"action":)", R"(failed no JSON object found in model output: {"action":)"},
      {"как дела?", R"({"action":"CHAT","reply":"a",})", "failed parsing intent JSON"},
      {"Velmora, play me some random music please", R"({"action":"PLAY","query":"random music","reply":"Playing","language":"en"})",
       R"(command {"action":"PLAY"} reply=Playing language=en)"},
      {"Velmora, включи джаз", R"({"action":"PLAY","reply":"Включаю","language":"ru"})",
       R"(command {"action":"PLAY","query":"джаз"} reply=Включаю language=ru)"},
      {"what do you think", R"({"action":"PLAY","query":"Cool Jazz","reply":"Playing","language":"en"})",
       R"(command {"action":"PLAY","query":"Cool Jazz"} reply=Playing language=en)"},
      {"stop", R"({"action":"CHAT","reply":"never asked"})", R"(command {"action":"PAUSE"} reply=- language=-)"},
  };
  for (const Case& c : cases) {
    FakeModel model({{200, completion(c.answer)}});
    const auto client = voice_core::build_intent_client(model.base_url());
    voice_core::IntentTiming timing{client};
    const auto outcome = voice_core::parse_voice_intent(timing, idle(c.message));
    EXPECT_EQ(shown(outcome), c.outcome) << c.message << " / " << c.answer;
    EXPECT_GT(timing.spent.count(), 0);
  }
}

TEST_F(Pipeline, WithoutAServerTheKeywordsDecideOrTheCallFails) {
  const std::string port = std::to_string(closed_port());
  const auto client = voice_core::build_intent_client("http://127.0.0.1:" + port);
  voice_core::IntentTiming timing{client};

  EXPECT_EQ(shown(voice_core::parse_voice_intent(timing, idle("лайкни этот трек"))),
            R"(command {"action":"LIKE"} reply=- language=-)");
  const auto first = timing.spent;
  EXPECT_GT(first.count(), 0);

  EXPECT_EQ(shown(voice_core::parse_voice_intent(timing, idle("как дела?"))),
            "failed calling local llama.cpp server at http://127.0.0.1:" + port + "/v1/chat/completions");
  EXPECT_GT(timing.spent, first);
}

}  // namespace
