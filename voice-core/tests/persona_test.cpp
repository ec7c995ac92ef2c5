/*
 * Checks how spoken replies get their wording: which table of lines answers a music command, which
 * line of it is picked, and how a mood value shifts the choice. A command, the playback state and
 * a hesitant flag select a keyed table, and pick_line_variant then takes a line by the clock while
 * remembering the last one for that key. Failures and successes move the mood, whose confidence
 * supplies the hesitant flag. The picks and one mood persist across calls in the process, so tests
 * use keys of their own or move the clock far ahead.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "voice_core/persona.hpp"

namespace {

using audio_engine::MusicCommand;
using audio_engine::PlaybackState;
using namespace std::chrono_literals;
using namespace voice_core;
using C = MusicCommand;

TEST(ChooseAckLines, EachRowGivesItsTable) {
  struct Case {
    C command;
    PlaybackState prior;
    bool hesitant;
    std::string_view key;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Bare Play while playing gives "already-playing" even when hesitant, so that check comes before
  // the mood. Hesitancy changes the table for Play alone; Pause, Resume and PlaySimilar keep
  // theirs. Pause is "already-quiet" only from Paused, not from Idle. A volume change is "louder"
  // only for a delta above zero, so zero and NaN, which fails each comparison, both land on
  // "quieter".
  const Case cases[] = {
      {C{C::Play{}}, PlaybackState::Playing, false, "already-playing"},
      {C{C::Play{}}, PlaybackState::Playing, true, "already-playing"},
      {C{C::Play{.query = "numb"}}, PlaybackState::Playing, false, "play"},  // a query is never "already"
      {C{C::Play{}}, PlaybackState::Paused, false, "play"},
      {C{C::Play{}}, PlaybackState::Idle, true, "play-h"},
      {C{C::Play{.query = "numb"}}, PlaybackState::Playing, true, "play-h"},
      {C{C::Pause{}}, PlaybackState::Paused, false, "already-quiet"},
      {C{C::Pause{}}, PlaybackState::Playing, false, "pause"},
      {C{C::Pause{}}, PlaybackState::Idle, true, "pause"},
      {C{C::Resume{}}, PlaybackState::Playing, false, "already-playing"},
      {C{C::Resume{}}, PlaybackState::Paused, true, "resume"},
      {C{C::Next{}}, PlaybackState::Idle, false, "next"},
      {C{C::Previous{}}, PlaybackState::Idle, false, "prev"},
      {C{C::SetVolume{.volume = 0.2f}}, PlaybackState::Idle, false, "volume"},
      {C{C::ChangeVolume{.delta = 0.1f}}, PlaybackState::Idle, false, "louder"},
      {C{C::ChangeVolume{.delta = 0.0f}}, PlaybackState::Idle, false, "quieter"},
      {C{C::ChangeVolume{.delta = -0.1f}}, PlaybackState::Idle, false, "quieter"},
      {C{C::ChangeVolume{.delta = nan}}, PlaybackState::Idle, false, "quieter"},
      {C{C::Like{}}, PlaybackState::Idle, false, "like"},
      {C{C::Unlike{}}, PlaybackState::Idle, false, "unlike"},
      {C{C::QueueAdd{}}, PlaybackState::Idle, false, "queue"},
      {C{C::PlaySimilar{}}, PlaybackState::Idle, true, "similar"},
      {C{C::ChangeVibe{}}, PlaybackState::Idle, false, "similar"},
      {C{C::StartRadio{}}, PlaybackState::Idle, false, "radio"},
      {C{C::Seek{.position_ms = 1}}, PlaybackState::Idle, false, "other"},
      {C{C::QueueClear{}}, PlaybackState::Idle, false, "other"},
      {C{C::Shuffle{.enabled = true}}, PlaybackState::Idle, false, "other"},
      {C{C::Repeat{}}, PlaybackState::Idle, false, "other"},
      {C{C::GetTrackInfo{}}, PlaybackState::Idle, false, "other"},
      {C{C::IdentifySong{}}, PlaybackState::Idle, false, "other"},
  };
  for (const auto& c : cases) {
    for (const bool russian : {true, false}) {
      const std::string kind(c.key);
      // The hesitant table carries the language in the middle of its key, the others at the end,
      // so the expected key cannot be built by one rule.
      const std::string want = kind == "play-h" ? (russian ? "play-ru-h" : "play-en-h")
                                                : kind + (russian ? "-ru" : "-en");
      const auto table = choose_ack_lines(c.command, c.prior, c.hesitant, russian);
      EXPECT_EQ(table.key, want) << serialize_music_command(c.command) << " russian=" << russian;
      // A table needs at least two lines, or a pick could not avoid repeating the last one.
      EXPECT_GE(table.lines.size(), 2u);
    }
  }
  EXPECT_EQ(choose_ack_lines(C{C::Play{}}, PlaybackState::Idle, false, true).lines.front(), "Включаю.");
  EXPECT_EQ(choose_ack_lines(C{C::Pause{}}, PlaybackState::Paused, false, false).lines.back(), "Nothing's playing.");
}

TEST(PickLineVariant, NeverGivesTheLastLineOfItsKeyAgain) {
  base::ManualClock clock;
  const auto table = choose_ack_lines(C{C::Play{}}, PlaybackState::Idle, false, true);  // five lines
  std::string last;
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    // Readings that often land on the last index: the retry must move off it.
    clock.set_unix_ns(1'700'000'000'000'000'000LL + std::int64_t(i / 3) * 5);
    auto line = pick_line_variant("test-five", table.lines, clock);
    EXPECT_NE(line, last) << "pick " << i;
    seen.insert(line);
    last = std::move(line);
  }
  // Avoiding repeats must not shut out any line: over the thousand picks all of them appear.
  EXPECT_EQ(seen.size(), table.lines.size());

  // Two lines alternate, whatever the clock says.
  const auto two = choose_ack_lines(C{C::Pause{}}, PlaybackState::Paused, false, false);
  // With the clock held at 0 the index is 0 each time. A repeat can move only to the other line,
  // and the pick after that is free to return to 0.
  clock.set_unix_ns(0);
  auto previous = pick_line_variant("test-two", two.lines, clock);
  for (int i = 1; i < 20; ++i) {
    auto next = pick_line_variant("test-two", two.lines, clock);
    EXPECT_NE(next, previous);
    previous = std::move(next);
  }
}

TEST(PickLineVariant, KeysAreIndependentAndStreakListsHaveTheirOwnMemory) {
  base::ManualClock clock;
  clock.set_unix_ns(2);  // index 2 of any table of three or more
  const auto ru = choose_ack_lines(C{C::Pause{}}, PlaybackState::Idle, false, true);
  const auto en = choose_ack_lines(C{C::Pause{}}, PlaybackState::Idle, false, false);
  // Both keys give their line at index 2 with the same reading, so the first pick does not push
  // the second one aside.
  EXPECT_EQ(pick_line_variant("indep-ru", ru.lines, clock), "Остановила.");
  EXPECT_EQ(pick_line_variant("indep-en", en.lines, clock), "Stopped.");
  // The same key again must move off index 2: (2 + 2 % 3 + 1) % 4 = 1.
  EXPECT_EQ(pick_line_variant("indep-ru", ru.lines, clock), "Пауза.");

  // A streak list picked under a fixed-table key does not see that key's memory.
  EXPECT_EQ(pick_streak_line("indep-ru", skipping_named_lines("A", "B"), clock),
            "A мимо, B мимо. Давай сменим направление?");
  // The title and artist are filled in when the list is built, so the picker receives finished
  // sentences.
  EXPECT_EQ(replay_named_lines("Numb", "Linkin Park").front(), "«Numb» в который раз. Linkin Park мог бы гордиться.");
  EXPECT_EQ(skipping_named_lines("A", "B").back(), "Даже A не спас. Что-то с настроением?");
}

TEST(PersonaMood, FallsWithFailuresRecoversWithSuccessAndResetsAfterSilence) {
  PersonaMood mood;
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  EXPECT_FLOAT_EQ(advance_mood(mood, false, now).confidence, 0.65f);
  EXPECT_FLOAT_EQ(advance_mood(mood, false, now += 1s).confidence, 0.5f);
  EXPECT_NEAR(advance_mood(mood, true, now += 1s).confidence, 0.53f, 1e-6);
  EXPECT_NEAR(advance_mood(mood, true, now += 1s).confidence, 0.56f, 1e-6);

  // Exactly 600 s later nothing resets; just past it the mood starts over.
  EXPECT_NEAR(advance_mood(mood, false, now += 600s).confidence, 0.41f, 1e-6);
  EXPECT_FLOAT_EQ(advance_mood(mood, false, now += 600s + 1ms).confidence, 0.65f);

  // The bounds, and the values that only tint the prosody.
  PersonaMood low;
  // Four failures already reach the floor of 0.3, and 22 successes climb from there to the ceiling
  // of 0.95, so the longer runs show that both limits hold. The time stays the same throughout, so
  // no reset interferes.
  for (int i = 0; i < 10; ++i) advance_mood(low, false, now);
  EXPECT_FLOAT_EQ(low.confidence, 0.3f);
  EXPECT_FLOAT_EQ(low.m5, 0.4f);
  for (int i = 0; i < 100; ++i) advance_mood(low, true, now);
  EXPECT_FLOAT_EQ(low.confidence, 0.95f);
  EXPECT_FLOAT_EQ(low.m4, 0.9f);
  EXPECT_FLOAT_EQ(low.m5, 0.05f);
  EXPECT_FLOAT_EQ(low.m2, 0.35f);
  EXPECT_FLOAT_EQ(low.m3, 0.65f);
}

TEST(PersonaMood, TwoFailureLinesMakeTheNextPlayHesitantAndTheOneAfterConfident) {
  base::ManualClock clock;
  clock.advance(std::chrono::hours(24 * 365));  // past any turn an earlier test left
  (void)update_persona_mood(true, clock);        // the mood starts over
  // The pause exceeds 600 s, so the failure below starts from the initial confidence and not from
  // what the success above left.
  clock.advance(601s);
  // Picking a failure line lowers the shared mood by itself: this one brings it to 0.65 and the
  // next to 0.5.
  EXPECT_EQ(pick_misheard_line(true, clock).delay_ms, 0u);
  (void)pick_failed_line(false, clock);
  const auto ack = [&] {
    // The success is recorded before the table is chosen, so the first call compares 0.53 with the
    // limit of 0.55 and is hesitant, while the second compares 0.56 and is not.
    const auto mood = update_persona_mood(true, clock);
    return choose_ack_lines(C{C::Play{}}, PlaybackState::Paused, mood.confidence < 0.55f, true).key;
  };
  EXPECT_EQ(ack(), "play-ru-h");
  EXPECT_EQ(ack(), "play-ru");
}

TEST(FailureLines, NotFoundFillsTheQueryIntoTheTemplateTheClockPicks) {
  base::ManualClock clock;
  const std::pair<bool, std::string_view> cases[] = {
      {false, "I can't find \"Numb\". Maybe say it another way?"},
      {false, "Hm... no \"Numb\" anywhere."},
      {false, "No. \"Numb\" isn't turning up."},
      {true, "Не нашла «Numb». Может, назвать по-другому?"},
      {true, "Хм... «Numb» не нахожу."},
      {true, "Нет. «Numb» мне не попадается."},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The large part is divisible by three, so the remainder i % 3 alone selects the template, and
    // the Russian rows start over at index 0.
    clock.set_unix_ns(1'000'000'000LL * 42 + std::int64_t(i % 3));
    EXPECT_EQ(pick_not_found_line("Numb", cases[i].first, clock).text, cases[i].second);
  }
  // Before 1970 the index is 0.
  clock.set_unix_ns(-5);
  // The query is inserted once and not scanned again, so a query that is itself the placeholder
  // comes out unchanged.
  EXPECT_EQ(pick_not_found_line("{}", false, clock).text, "I can't find \"{}\". Maybe say it another way?");
}

TEST(PrewarmPhrases, UsualPhrasesOnceEachInTheirFixedOrder) {
  const auto phrases = build_prewarm_phrases();
  // The total splits into 73 Russian and 68 English phrases. Adding, removing or sharing a line in
  // the tables changes these counts.
  ASSERT_EQ(phrases.size(), 141u);
  std::size_t ru = 0;
  std::set<std::pair<std::string, std::string>> unique;
  for (const auto& p : phrases) {
    ru += p.language == "ru";
    // The language belongs to the identity of a phrase, so the same words in two languages would
    // count as two.
    unique.emplace(p.language, p.text);
    EXPECT_EQ(p.text.find("{}"), std::string::npos);
    EXPECT_EQ(p.text.find("«"), std::string::npos) << p.text;  // no not-found template
  }
  EXPECT_EQ(ru, 73u);
  EXPECT_EQ(unique.size(), phrases.size());
  const PrewarmPhrase first[] = {{"ru", "Включаю."}, {"ru", "Уже."},     {"ru", "Секунду."},
                                 {"ru", "Поехали."}, {"ru", "Сейчас."}, {"ru", "Хм... попробую это включить."}};
  // The five lines of play-ru come first and the sixth phrase opens play-ru-h, which fixes the
  // order of tables as well as that of lines.
  for (std::size_t i = 0; i < std::size(first); ++i) EXPECT_EQ(phrases[i], first[i]);
  // play-ru, play-ru-h and already-playing-ru come before English.
  EXPECT_EQ(phrases[10], (PrewarmPhrase{"en", "On it."}));
  EXPECT_EQ(phrases.back(), (PrewarmPhrase{"en", "If this is about someone, I won't ask."}));
  // "Так лучше?" stands once, with the volume lines.
  const auto so_better = std::find(phrases.begin(), phrases.end(), PrewarmPhrase{"ru", "Так лучше?"});
  EXPECT_EQ(*(so_better - 1), (PrewarmPhrase{"ru", "Поправила."}));
}

}  // namespace
