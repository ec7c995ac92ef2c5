/*
 * Exercises the store that remembers a voice conversation: the turns spoken, the facts drawn from
 * the user's words and the user's standing wishes, kept together in one JSON file. The functions
 * under test share one process-wide state, so a test first calls load_memory to point that state
 * at a file in its own fresh folder. After that record_exchange updates state and file, while
 * snapshot_memory and collect_memory_notes read the state back. Many checks compare the file byte
 * for byte, so key order and spacing of the JSON are part of the contract.
 */
#include "voice_core/memory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file.hpp"
#include "base/json.hpp"

namespace {

using ::testing::ElementsAre;
using voice_core::clear_memory;
using voice_core::collect_memory_notes;
using voice_core::load_memory;
using voice_core::Preference;
using voice_core::record_exchange;
using voice_core::recent_turns;
using voice_core::snapshot_memory;

// The clock counts milliseconds but the file stores whole seconds: 1'760'000'000'000 here shows up
// there as "at":1760000000.
constexpr std::int64_t kNowMs = 1'760'000'000'000;
constexpr std::uint64_t kNow = 1'760'000'000;

// The process-wide memory, pointed at a file of the test's own.
class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name together keep test processes that run side by side out of
    // each other's folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("memory-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = dir_ / "conversation.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void seed(const std::string& bytes) {
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before a following load_memory reads it. Binary mode keeps them unchanged.
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  // A file that cannot be read gives a marker unlike any JSON, which lets a test expect the
  // absence and tell it from an empty file.
  std::string file() {
    auto bytes = base::read_file(path_);
    return bytes ? *bytes : "<missing>";
  }
  // Success is required even when blank text leaves no turn behind. The test that expects a
  // failure calls record_exchange directly.
  void say(std::string_view user, std::string_view reply = "Хорошо.") {
    EXPECT_TRUE(record_exchange(user, reply, clock_));
  }
  std::vector<std::string> facts() { return snapshot_memory().facts; }
  std::vector<std::string> preference_texts() { return snapshot_memory().preferences; }

  std::filesystem::path dir_;
  std::filesystem::path path_;
  base::ManualClock clock_{kNowMs};
};

// Outer blanks are trimmed, inner quotes are escaped, and the form of address stays in the stored
// turn although the fact drawn from it leaves it out. The second turn is stamped five seconds
// after the first, hence 1760000005.
TEST_F(MemoryTest, ExchangesAreWrittenCompactlyAndRestoredAfterARestart) {
  load_memory(path_);
  say("  Velmora, как дела?  ", " Нормально. \"Тихо\" тут. ");
  clock_.advance(std::chrono::seconds(5));
  say("Вельмора, меня зовут Анна.", "Приятно.");
  EXPECT_EQ(file(),
            R"({"turns":[{"user":"Velmora, как дела?","reply":"Нормально. \"Тихо\" тут.","at":1760000000},)"
            R"({"user":"Вельмора, меня зовут Анна.","reply":"Приятно.","at":1760000005}],)"
            R"("facts":["зовут Анна"],"preferences":[]})");

  // Loading again replaces the state in memory with what the file holds, which stands for a
  // restart of the process.
  load_memory(path_);
  EXPECT_EQ(snapshot_memory().turns, 2u);
  EXPECT_EQ(base::json::to_string(snapshot_memory()), R"({"facts":["зовут Анна"],"preferences":[],"turns":2})");
}

// One blank side is enough to drop the whole exchange, and a reply of spaces counts as blank. No
// file appears, because loading a missing file does not create it either.
TEST_F(MemoryTest, AnEmptyTextRecordsNothingAndWritesNothing) {
  load_memory(path_);
  say("", "Да.");
  say("Velmora, ты тут?", "   ");
  EXPECT_EQ(snapshot_memory().turns, 0u);
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(MemoryTest, FactsFromTheListenersOwnWords) {
  struct Case {
    std::vector<std::string_view> said;
    std::vector<std::string> facts;
  };
  // A new name replaces the old one, and a dislike replaces a liking for the same thing. The
  // comparison is by exact case, so "jazz" and "Jazz" stand side by side. A repeated fact moves to
  // the end: рок, джаз, рок leaves джаз, рок. A question yields no fact, nor does a phrase with
  // nothing after it.
  const Case cases[] = {
      {{"Меня зовут Анна."}, {"зовут Анна"}},
      {{"Меня зовут Анна.", "My name is Maria"}, {"зовут Maria"}},
      {{"Меня зовут Анна?"}, {}},
      {{"Call me the king of all the north"}, {}},
      {{"I liked it"}, {"любит liked it"}},
      {{"Я люблю джаз", "я ненавижу джаз"}, {"не любит джаз"}},
      {{"я ненавижу jazz", "I love Jazz"}, {"не любит jazz", "любит Jazz"}},
      {{"я люблю рок", "я люблю джаз", "я люблю рок"}, {"любит джаз", "любит рок"}},
      {{"Вельмора, меня зовут Анна"}, {"зовут Анна"}},
      {{"Вельмора, вельмора, мне нравится Кино!"}, {"любит Кино"}},
      {{"меня зовут"}, {}},
  };
  for (const Case& c : cases) {
    // The path still holds the previous case's file, so loading brings that back and only the
    // clearing gives an empty start.
    load_memory(path_);
    ASSERT_TRUE(clear_memory());
    for (auto s : c.said) say(s);
    EXPECT_EQ(facts(), c.facts) << c.said.front();
    // Each exchange counts as a turn, whether or not a fact came out of it.
    EXPECT_EQ(snapshot_memory().turns, c.said.size());
  }
}

// The list holds twelve facts with the oldest in front, so жанр1 goes when жанр13 arrives. The
// objects all differ, since a repeat would move an entry instead of adding one.
TEST_F(MemoryTest, TheThirteenthFactDropsTheOldest) {
  load_memory(path_);
  for (int i = 1; i <= 13; ++i) say("я люблю жанр" + std::to_string(i));
  const auto kept = facts();
  ASSERT_EQ(kept.size(), 12u);
  EXPECT_EQ(kept.front(), "любит жанр2");
  EXPECT_EQ(kept.back(), "любит жанр13");
}

TEST_F(MemoryTest, StandingWishes) {
  struct Case {
    std::vector<std::string_view> said;
    std::vector<Preference> preferences;
  };
  // The opening has 18 characters and 223 more make 241, a length at which the wish is not kept.
  const std::string long_wish = "keep replies short" + std::string(223, 'x');
  ASSERT_EQ(long_wish.size(), 241u);
  // A wish is stored under a key, and a later wish with the same key replaces it, in either
  // language: "stop asking to play" takes the place of the Russian line under "music_offers".
  // Notes carry their own text in the key, so different notes add up while a repeated one moves to
  // the end. Closing punctuation is dropped before the comparison, which makes "Remember to buy
  // milk." the same note.
  const Case cases[] = {
      {{"Не предлагай музыку, пожалуйста!"}, {{"music_offers", "Не предлагай музыку, пожалуйста"}}},
      {{"Не предлагай музыку, пожалуйста!", "stop asking to play"}, {{"music_offers", "stop asking to play"}}},
      {{"Отвечай коротко", "give detailed replies"}, {{"reply_length", "give detailed replies"}}},
      {{"Remember milk"}, {}},
      {{"Remember to buy milk"}, {{"note:to buy milk", "Remember to buy milk"}}},
      {{"Remember to buy milk", "запомни что я сова", "Remember to buy milk."},
       {{"note:что я сова", "запомни что я сова"}, {"note:to buy milk", "Remember to buy milk"}}},
      {{"Называй меня Капитан"}, {{"address", "Называй меня Капитан"}}},
      {{"Отвечай коротко?"}, {}},
      {{long_wish}, {}},
  };
  for (const Case& c : cases) {
    load_memory(path_);
    ASSERT_TRUE(clear_memory());
    for (auto s : c.said) say(s);
    // The snapshot gives wishes as plain texts, so their keys can be checked only in the file. It
    // exists even for rows without a wish, because clearing has already written it.
    auto bytes = base::read_file(path_);
    ASSERT_TRUE(bytes.has_value());
    auto memory = base::json::from_str<voice_core::Memory>(*bytes);
    ASSERT_TRUE(memory.has_value()) << memory.error();
    EXPECT_EQ(memory->preferences, c.preferences) << c.said.front();
  }
}

TEST_F(MemoryTest, NotesAreFactsThenWishes) {
  load_memory(path_);
  EXPECT_EQ(collect_memory_notes(), "");
  say("Меня зовут Анна");
  say("я люблю джаз");
  say("Отвечай коротко");
  EXPECT_EQ(collect_memory_notes(), "зовут Анна; любит джаз; Отвечай коротко");
}

// An accepted file may order its keys freely and carry unknown ones. A repeated or missing
// required key, a time that is negative or fractional, a value of the wrong type, text after the
// closing brace or an empty file makes the whole file count as faulty, and no turn is salvaged
// from it.
TEST_F(MemoryTest, TheFileIsReadStrictlyAndAFaultyOneIsEmptyAndKeptAside) {
  struct Case {
    std::string bytes;
    std::uint64_t turns;
  };
  const std::string turn = R"({"user":"u","reply":"r","at":5})";
  const Case cases[] = {
      {R"({"turns":[)" + turn + R"(],"facts":["f"]})", 1},  // "preferences" may be missing
      {R"({"facts":[],"turns":[)" + turn + R"(],"other":{"x":[1]},"preferences":[]})", 1},
      {R"({"turns":[)" + turn + R"(]})", 0},  // "facts" missing
      {R"({"turns":[],"turns":[],"facts":[]})", 0},
      {R"({"turns":[{"user":"u","reply":"r","at":-1}],"facts":[]})", 0},
      {R"({"turns":[{"user":"u","reply":"r","at":1.5}],"facts":[]})", 0},
      {R"({"turns":[{"user":"u","reply":"r"}],"facts":[]})", 0},
      {R"({"turns":[],"facts":[1]})", 0},
      {R"({"turns":[],"facts":[],"preferences":[{"key":"k"}]})", 0},
      {R"({"turns":[)" + turn + R"(],"facts":[]} x)", 0},
      {"not json", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    // The folder must start empty in each round, because the check below expects the moved file to
    // be the only entry.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    seed(c.bytes);
    load_memory(path_);
    EXPECT_EQ(snapshot_memory().turns, c.turns) << c.bytes;
    if (c.turns > 0) {
      // Loading does not rewrite the file in the writer's own layout: the unknown key and the
      // unusual order are still there afterwards.
      EXPECT_EQ(file(), c.bytes) << "a file that reads is left as it is";
      continue;
    }
    // One that does not is moved whole out of the next exchange's way.
    EXPECT_EQ(file(), "<missing>") << c.bytes;
    std::vector<std::filesystem::path> aside(std::filesystem::directory_iterator(dir_), {});
    ASSERT_EQ(aside.size(), 1u) << c.bytes;
    EXPECT_THAT(aside[0].filename().string(), ::testing::StartsWith("conversation.json.bad-"));
    EXPECT_EQ(base::read_file(aside[0]).value_or("<unreadable>"), c.bytes);
  }
}

// The seed lacks "facts", so its turn is not carried over and the new file begins with the new
// exchange alone.
TEST_F(MemoryTest, AFaultyFileIsOverwrittenAtTheNextExchange) {
  seed(R"({"turns":[{"user":"u","reply":"r","at":5}]})");
  load_memory(path_);
  say("привет", "Привет.");
  EXPECT_EQ(file(), R"({"turns":[{"user":"привет","reply":"Привет.","at":1760000000}],"facts":[],"preferences":[]})");
}

// The limit of forty applies when an exchange is recorded, not on loading. Fifty loaded turns and
// a new one make 51, so the oldest eleven, u0 to u10, are dropped and u11 comes first.
TEST_F(MemoryTest, FiftyTurnsLoadWholeAndTheNextExchangeKeepsTheNewestForty) {
  std::string bytes = R"({"turns":[)";
  for (int i = 0; i < 50; ++i) {
    if (i) bytes += ',';
    bytes += R"({"user":"u)" + std::to_string(i) + R"(","reply":"r","at":)" + std::to_string(i) + "}";
  }
  bytes += R"(],"facts":[],"preferences":[]})";
  seed(bytes);
  load_memory(path_);
  EXPECT_EQ(snapshot_memory().turns, 50u);

  say("new", "reply");
  auto memory = base::json::from_str<voice_core::Memory>(file());
  ASSERT_TRUE(memory.has_value()) << memory.error();
  ASSERT_EQ(memory->turns.size(), 40u);
  EXPECT_EQ(memory->turns.front().user, "u11");
  EXPECT_EQ(memory->turns.back().user, "new");
}

TEST_F(MemoryTest, RecentTurnsAreTheNewestFourOfTheLastSixHours) {
  load_memory(path_);
  for (int i = 0; i < 6; ++i) {
    say("u" + std::to_string(i), "r");
    // Seven hours pass after u0 alone, then a minute after each turn. At the reading u0 is over
    // seven hours old, while u1 is five minutes old and left out only because four newer turns
    // exist.
    clock_.advance(std::chrono::hours(i < 1 ? 7 : 0) + std::chrono::minutes(1));
  }
  std::vector<std::string> users;
  for (const auto& t : recent_turns(clock_)) users.push_back(t.user);
  EXPECT_THAT(users, ElementsAre("u2", "u3", "u4", "u5"));

  // Now even the newest turn is past six hours, so age alone empties the result.
  clock_.advance(std::chrono::hours(7));
  EXPECT_TRUE(recent_turns(clock_).empty());
}

TEST_F(MemoryTest, ClearLeavesTheEmptyMemoryInTheFile) {
  load_memory(path_);
  say("Меня зовут Анна", "Хорошо.");
  say("Отвечай коротко", "Ладно.");
  ASSERT_TRUE(clear_memory());
  EXPECT_EQ(file(), R"({"turns":[],"facts":[],"preferences":[]})");
  EXPECT_EQ(base::json::to_string(snapshot_memory()), R"({"facts":[],"preferences":[],"turns":0})");
}

TEST_F(MemoryTest, AFailedWriteIsTheErrorAndTheMemoryStaysWhatTheFileHolds) {
  // The file's folder goes away after the start: every write fails.
  const auto folder = dir_ / "data";
  const auto moved = dir_ / "data-away";
  std::filesystem::create_directories(folder);
  const std::string seeded = R"({"turns":[{"user":"u","reply":"r","at":5}],"facts":["зовут Анна"],"preferences":[]})";
  std::ofstream(folder / "conversation.json", std::ios::binary) << seeded;
  load_memory(folder / "conversation.json");
  // Renaming the folder keeps the seeded file intact for later while the path in use stops
  // existing.
  std::filesystem::rename(folder, moved);

  const auto recorded = record_exchange("Меня зовут Мария", "Хорошо.", clock_);
  ASSERT_FALSE(recorded);
  EXPECT_NE(recorded.error().find("No such file or directory"), std::string::npos) << recorded.error();
  const auto cleared = clear_memory();
  ASSERT_FALSE(cleared);
  EXPECT_NE(cleared.error().find("No such file or directory"), std::string::npos) << cleared.error();
  // Neither failed call may leave a trace in memory: the name is still Анна, not Мария, and the
  // one seeded turn survives the failed clearing.
  EXPECT_EQ(base::json::to_string(snapshot_memory()), R"({"facts":["зовут Анна"],"preferences":[],"turns":1})");
  EXPECT_EQ(collect_memory_notes(), "зовут Анна");

  // Once the file can be written again, the next exchange adds to what it held.
  std::filesystem::rename(moved, folder);
  ASSERT_TRUE(record_exchange("я люблю джаз", "Да.", clock_));
  EXPECT_EQ(base::read_file(folder / "conversation.json"),
            R"({"turns":[{"user":"u","reply":"r","at":5},{"user":"я люблю джаз","reply":"Да.","at":1760000000}],)"
            R"("facts":["зовут Анна","любит джаз"],"preferences":[]})");
  ASSERT_TRUE(clear_memory());
  EXPECT_EQ(base::read_file(folder / "conversation.json"), R"({"turns":[],"facts":[],"preferences":[]})");
}

TEST_F(MemoryTest, ListeningNotesAreTheirOwnCell) {
  load_memory(path_);
  voice_core::set_listening_notes("любит тихий джаз по вечерам");
  ASSERT_TRUE(clear_memory());
  EXPECT_EQ(voice_core::get_listening_notes(), "любит тихий джаз по вечерам");
  // This cell outlives the test along with the process, so it is emptied again at the end.
  voice_core::set_listening_notes("");
  EXPECT_EQ(voice_core::get_listening_notes(), "");
}

TEST_F(MemoryTest, ThreadsRecordAndReadAtOnce) {
  load_memory(path_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 20; ++i) {
        // The numbers 0 to 19, 100 to 119 and so on give 80 different facts, so the final sizes of
        // 40 and 12 come from the limits and not from repeats.
        EXPECT_TRUE(record_exchange("я люблю жанр" + std::to_string(t * 100 + i), "Да."));
        (void)collect_memory_notes();
        voice_core::set_listening_notes("заметка " + std::to_string(i));
        (void)voice_core::get_listening_notes();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(snapshot_memory().turns, 40u);
  EXPECT_EQ(snapshot_memory().facts.size(), 12u);
  // The file is parsed as well, because writes that got mixed up between threads would show there
  // and not in the snapshot.
  auto memory = base::json::from_str<voice_core::Memory>(file());
  ASSERT_TRUE(memory.has_value()) << memory.error();
  EXPECT_EQ(memory->turns.size(), 40u);
}

}  // namespace
