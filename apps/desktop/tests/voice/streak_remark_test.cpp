// The unprompted streak remark: the line chosen, spoken and shown as a turn.
#include <gtest/gtest.h>

#include <atomic>

#include "desktop/voice/streak_remark.hpp"
#include "platform/testkit/fake_server.hpp"
#include "voice_core/lines.hpp"

namespace desktop {
namespace {

// A language model that is down: every remark request fails.
struct DownModel {
  platform::testkit::FakeServer server;
  // Atomic because the server's thread raises it while the test reads it.
  std::atomic<int> asked{0};
  DownModel() {
    // The pattern matches every path, so a request is counted wherever the code under test posts
    // it.
    server.routes().Post(".*", [this](const httplib::Request&, httplib::Response& res) {
      ++asked;
      res.status = 500;
    });
    server.start();
    // Has to follow start(), since the address contains the port.
    voice_core::set_remark_endpoint("http://127.0.0.1:" + std::to_string(server.port()));
  }
};

struct Spoken {
  std::vector<std::string> lines;
  std::vector<VoiceTurn> turns;
};

// Runs one remark with a channel in place of the speech worker and collects both what was queued
// and what was shown. try_recv does not wait, so only lines queued by the time speak_streak_remark
// returns are gathered. std::get throws if a request is anything but a Say.
Spoken remark_on(const StreakRemark& remark) {
  auto [sender, receiver] = audio_engine::mpsc::channel<voice_core::SpeechRequest>();
  voice_core::SpeechHandle speech{.sender = std::move(sender)};
  Spoken out;
  speak_streak_remark(speech, remark, [&](const VoiceTurn& turn) { out.turns.push_back(turn); });
  while (auto r = receiver.try_recv()) out.lines.push_back(std::get<voice_core::SpeechRequest::Say>(r->value).text);
  return out;
}

bool in(const std::string& line, const std::vector<std::string>& lines) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}
// Copies a table into a vector, so canned and named lines can both be checked with in().
std::vector<std::string> texts(const voice_core::LineTable& table) { return {table.lines.begin(), table.lines.end()}; }

TEST(StreakRemark, EnglishNeverAsksTheModelAndRussianFallsBackToNamedLines) {
  DownModel model;
  // Three skips by two different artists; the named lines expected below are built from A and B.
  const SkipStreak aba{{{"A", "one"}, {"B", "two"}, {"A", "three"}}};
  auto english = remark_on({aba, "Сейчас вечер.", RemarkLanguage::English});
  ASSERT_EQ(english.lines.size(), 1u);
  EXPECT_TRUE(in(english.lines[0], texts(voice_core::skipping_lines(false)))) << english.lines[0];
  // The model would have failed anyway, so only the count shows that it was not asked.
  EXPECT_EQ(model.asked.load(), 0);

  // Several picks: the named lists are drawn from, never a canned line.
  const auto named = voice_core::skipping_named_lines("A", "B");
  for (int i = 0; i < 3; ++i) {
    auto russian = remark_on({aba, "Сейчас вечер.", RemarkLanguage::Russian});
    ASSERT_EQ(russian.lines.size(), 1u);
    EXPECT_TRUE(in(russian.lines[0], named)) << russian.lines[0];
  }
  // With a single artist there is no second name for a named line, so the fallback is the canned
  // Russian table.
  const SkipStreak one_artist{{{"A", "x"}, {"A", "y"}, {"A", "z"}}};
  auto canned = remark_on({one_artist, "", RemarkLanguage::Russian});
  EXPECT_TRUE(in(canned.lines.at(0), texts(voice_core::skipping_lines(true)))) << canned.lines[0];
  auto replay = remark_on({ReplayStreak{{"Linkin Park", ""}}, "", RemarkLanguage::Russian});
  EXPECT_TRUE(in(replay.lines.at(0), texts(voice_core::replay_lines(true)))) << replay.lines[0];
}

TEST(StreakRemark, TheTurnShowsTheLineWithNothingHeard) {
  auto spoken = remark_on({ReplayStreak{{"Linkin Park", "Numb"}}, "", RemarkLanguage::English});
  ASSERT_EQ(spoken.turns.size(), 1u);
  // Comparing the whole JSON text also fixes the order of the fields and the nulls. The reply goes
  // through the same JSON writer, so a quote inside the chosen line is escaped alike on both
  // sides.
  EXPECT_EQ(base::json::to_string(spoken.turns[0]),
            R"({"heard":"","addressed":true,"command":null,"message":null,"reply":)" +
                base::json::to_string(spoken.lines.at(0)) + R"(,"error":null,"context":null})");
}

}  // namespace
}  // namespace desktop
