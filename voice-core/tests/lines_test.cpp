#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "voice_core/lines.hpp"
#include "voice_core/persona.hpp"
#include "voice_fakes.hpp"

namespace {

using namespace voice_core;
using namespace std::chrono_literals;

TEST(RemarkPrompt, SystemPromptIsTheFixedText) {
  const auto prompt = remark_system_prompt();
  EXPECT_EQ(prompt.size(), 1459u);
  EXPECT_TRUE(base::hex_lower(base::sha256(prompt)).starts_with("68ec63fd"));
}

TEST(RemarkRequest, BodyKeysSortedAndEarlierLinesListed) {
  const std::deque<std::string> earlier = {"Первая.", "Вторая."};
  const std::string body = remark_request_body(RemarkKind::ReplayStreak, "Сейчас ночь.", earlier);
  const std::string system = base::json::to_string(std::string(remark_system_prompt()));
  EXPECT_EQ(body,
            R"({"max_tokens":80,"messages":[{"content":)" + system +
                R"(,"role":"system"},{"content":"The listener keeps replaying the same track. React to that, with the specifics.\nFacts: Сейчас ночь.\nEarlier lines (do not repeat or paraphrase):\n- Первая.\n- Вторая.\n\nThe line:","role":"user"}],"model":"local","repeat_penalty":1.15,"temperature":0.95,"top_p":0.92})");
  const std::string first = remark_request_body(RemarkKind::SkipStreak, "F.", {});
  EXPECT_NE(first.find(R"("content":"The listener has skipped several tracks in a row. React to that, with the specifics.\nFacts: F.\n\nThe line:")"),
            std::string::npos);
}

TEST(CleanRemark, OneSpokenLineOutOfTheModelsText) {
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"— Опять этот трек! Ну ладно, слушай дальше!", "Опять этот трек. Ну ладно, слушай дальше."},
      {"\n  \n* «Первая строка.»\r\nВторая строка.", "Первая строка."},
      {"Хм... ничего не цепляет? Скажи.", "Хм.."},
      {"• \"Раз. Два. Три.\"", "Раз. Два."},
      {"Так… и что? Нет.", "Так… и что?"},
      {"  \n\t ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_remark(in), out) << in;
}

TEST(RemarkAcceptable, TheChecksInTheirOrder) {
  const std::string twelve = "Абвгд ежзий.";  // 12 characters
  const std::pair<std::string, bool> cases[] = {
      {twelve, true},
      {twelve.substr(0, twelve.size() - 1 - 2) + ".", false},  // 11 characters
      {"Опять этот трек. Ну ладно, слушай дальше.", true},
      {"Конечно, это хороший трек.", false},
      {"ПОХОЖЕ, тебе не нравится.", false},
      {"Отличный выбор, правда.", false},
      {"Я рада, что ты здесь.", false},
      {"Вот что скажу: хватит.", false},
      {"This is an English line.", false},
      {"Трек Numb от Linkin Park снова.", false},  // 11 of 25 letters Cyrillic
      {"Опять Numb, слушаешь снова.", true},       // 18 of 22
  };
  for (const auto& [line, ok] : cases) EXPECT_EQ(remark_acceptable(line, {}), ok) << line;

  std::string long_line;
  for (int i = 0; i < 170; ++i) long_line += "ж";
  EXPECT_TRUE(remark_acceptable(long_line, {}));
  EXPECT_FALSE(remark_acceptable(long_line + "ж", {}));
  const auto words = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += " да";
    return out;
  };
  EXPECT_TRUE(remark_acceptable(words(28), {}));
  EXPECT_FALSE(remark_acceptable(words(29), {}));

  // Likeness: 3 of 5 words shared rejects, 2 of 3 does not; the same line
  // in another ASCII case is the same line.
  const std::deque<std::string> earlier = {"Опять этот трек играет снова.", "Мне это нравится."};
  EXPECT_FALSE(remark_acceptable("Опять этот трек, ну слушай.", earlier));
  EXPECT_TRUE(remark_acceptable("Мне это подходит.", earlier));
  EXPECT_TRUE(remark_acceptable("Опять этот вечер.", earlier));
  EXPECT_FALSE(remark_acceptable("Мне это нравится.", earlier));
}

// A stand-in for the language model, counting what it is asked.
struct FakeModel {
  std::mutex mutex;
  std::vector<std::string> bodies;
  std::string answer;
  platform::testkit::FakeServer server;

  FakeModel() {
    server.routes().Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      bodies.push_back(req.body);
      res.set_content(answer, "application/json");
    });
    server.start();
  }
  void say(std::string_view content) {
    std::lock_guard lock(mutex);
    answer = base::json::to_string(base::json::Value(base::json::Object{
        {"choices", base::json::Array{base::json::Value(base::json::Object{
                        {"message", base::json::Object{{"content", std::string(content)}}}})}}}));
  }
  void raw(std::string body) {
    std::lock_guard lock(mutex);
    answer = std::move(body);
  }
  std::size_t asked() {
    std::lock_guard lock(mutex);
    return bodies.size();
  }
};

TEST(GenerateUnpromptedLine, AcceptedLinesAreRememberedTwelveAtMost) {
  FakeModel model;
  const RemarkEndpoint endpoint{.base_url = "http://127.0.0.1:" + std::to_string(model.server.port()) + "//",
                                .client = platform::http::Client(platform::http::ClientOptions{
                                    .timeouts = {.connect = 3s, .total = 25s}})};
  RemarkMemory memory;
  const char* numbers[] = {"Один", "Два", "Три", "Четыре", "Пять", "Шесть", "Семь",
                           "Восемь", "Девять", "Десять", "Одиннадцать", "Двенадцать", "Тринадцать"};
  const char* colours[] = {"красный", "синий", "зелёный", "жёлтый", "белый", "чёрный", "серый",
                           "розовый", "рыжий", "бурый", "алый", "лиловый", "голубой"};
  const char* animals[] = {"кот", "пёс", "волк", "лиса", "заяц", "медведь", "олень",
                           "барсук", "енот", "бобр", "сова", "гусь", "утка"};
  const auto line = [&](int i) { return fmt::format("{} {} {}.", numbers[i], colours[i], animals[i]); };
  for (int i = 0; i < 13; ++i) {
    model.say("  " + line(i) + "  ");
    EXPECT_EQ(generate_unprompted_line(RemarkKind::SkipStreak, "F.", &endpoint, memory), line(i));
  }
  EXPECT_EQ(memory.lock_ignoring_poison()->size(), 12u);
  EXPECT_EQ(memory.lock_ignoring_poison()->front(), line(1));
  // The prompt of the last request listed the twelve lines before it.
  EXPECT_NE(model.bodies.back().find("- " + line(0)), std::string::npos);

  // The first one was pushed out, so it can come again; a remembered one not.
  model.say(line(0));
  EXPECT_EQ(generate_unprompted_line(RemarkKind::SkipStreak, "F.", &endpoint, memory), line(0));
  model.say(line(4));
  EXPECT_FALSE(generate_unprompted_line(RemarkKind::SkipStreak, "F.", &endpoint, memory));
}

TEST(GenerateUnpromptedLine, EveryFailureGivesNothing) {
  FakeModel model;
  const RemarkEndpoint endpoint{.base_url = "http://127.0.0.1:" + std::to_string(model.server.port())};
  RemarkMemory memory;
  for (std::string body : {std::string("not json"), std::string(R"({"choices":[]})"), std::string(R"([1])"),
                           std::string(R"({"choices":[{"message":{"content":null}}]})"),
                           std::string(R"({"choices":[{"message":"x"}]})"),
                           R"({"choices":[{"message":{"content":")" + std::string(std::size_t{1} << 20, 'a') + "\"}}]}"}) {
    model.raw(body);
    EXPECT_FALSE(generate_unprompted_line(RemarkKind::ReplayStreak, "F.", &endpoint, memory)) << body.substr(0, 40);
  }
  EXPECT_TRUE(memory.lock_ignoring_poison()->empty());

  // No endpoint yet: no request at all.
  const auto asked = model.asked();
  EXPECT_FALSE(generate_unprompted_line(RemarkKind::SkipStreak, "F.", nullptr, memory));
  EXPECT_FALSE(generate_unprompted_line(RemarkKind::SkipStreak, "F."));
  EXPECT_EQ(model.asked(), asked);

  const RemarkEndpoint closed{.base_url = "http://127.0.0.1:1"};
  EXPECT_FALSE(generate_unprompted_line(RemarkKind::SkipStreak, "F.", &closed, memory));
}

TEST(ComposeStreakRemark, WithoutTheModelTheCannedLinesAnswer) {
  // This binary never fills the endpoint, so no line is generated.
  const auto one_of = [](const std::string& line, const std::vector<std::string>& lines) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  const auto table = [](const LineTable& t) { return std::vector<std::string>(t.lines.begin(), t.lines.end()); };
  const std::vector<StreakTrack> three = {{"C", "Artist C"}, {"B", "Artist B"}, {"A", "Artist A"}};
  const std::vector<StreakTrack> one_artist = {{"C", "Same"}, {"B", "Same"}, {"A", "Same"}};
  EXPECT_TRUE(one_of(compose_streak_remark(RemarkKind::SkipStreak, three, true, "Сейчас вечер."),
                     skipping_named_lines("Artist C", "Artist B")));
  EXPECT_TRUE(one_of(compose_streak_remark(RemarkKind::SkipStreak, one_artist, true, "Сейчас вечер."),
                     table(skipping_lines(true))));
  EXPECT_TRUE(one_of(compose_streak_remark(RemarkKind::SkipStreak, three, false, ""), table(skipping_lines(false))));
  EXPECT_TRUE(one_of(compose_streak_remark(RemarkKind::ReplayStreak, {{"Numb", "Linkin Park"}}, true, ""),
                     replay_named_lines("Numb", "Linkin Park")));
  EXPECT_TRUE(one_of(compose_streak_remark(RemarkKind::ReplayStreak, {{"", "Linkin Park"}}, true, ""),
                     table(replay_lines(true))));
  EXPECT_TRUE(one_of(compose_streak_remark(RemarkKind::ReplayStreak, {{"Numb", "X"}}, false, ""),
                     table(replay_lines(false))));
}

}  // namespace
