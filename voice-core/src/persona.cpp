/*
 * Chooses the short spoken replies to music commands, failures and streaks, in Russian or English,
 * and keeps the state that varies them. A command and the playback state before it select a
 * LineTable, which pairs a key with fixed lines. A line is then drawn from it by the clock, while
 * VariantMemory remembers the last index per key so that the same line does not come twice
 * running. Failure replies first lower a mood shared by the whole process. build_prewarm_phrases
 * runs the same selectors over many inputs to list fixed lines, so a table they return needs no
 * second list of its texts.
 */
#include "voice_core/persona.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <type_traits>

namespace voice_core {

namespace {

using Lines = std::span<const std::string_view>;

constexpr std::array<std::string_view, 5> kPlayRu = {"Включаю.", "Уже.", "Секунду.", "Поехали.", "Сейчас."};
constexpr std::array<std::string_view, 4> kPlayEn = {"On it.", "Already.", "One second.", "Here we go."};
constexpr std::array<std::string_view, 2> kPlayRuH = {"Хм... попробую это включить.", "Ладно. Пробую."};
constexpr std::array<std::string_view, 2> kPlayEnH = {"Hm... let me try that.", "Okay. Trying it."};
constexpr std::array<std::string_view, 3> kAlreadyPlayingRu = {"Она и так играет.", "Так она уже играет.",
                                                               "Мм... музыка уже идёт."};
constexpr std::array<std::string_view, 3> kAlreadyPlayingEn = {"It's already playing.", "Mm. It's on.",
                                                               "That's already going."};
constexpr std::array<std::string_view, 4> kPauseRu = {"Тихо.", "Пауза.", "Остановила.", "Ладно, помолчим."};
constexpr std::array<std::string_view, 4> kPauseEn = {"Quiet.", "Paused.", "Stopped.", "Okay. Silence."};
constexpr std::array<std::string_view, 2> kAlreadyQuietRu = {"Тут и так тихо.", "Она и так не играет."};
constexpr std::array<std::string_view, 2> kAlreadyQuietEn = {"It's already quiet.", "Nothing's playing."};
constexpr std::array<std::string_view, 3> kResumeRu = {"Продолжаю.", "Снова играет.", "Ладно, играем дальше."};
constexpr std::array<std::string_view, 3> kResumeEn = {"Picking it back up.", "Back on.", "Okay, going on."};
constexpr std::array<std::string_view, 4> kNextRu = {"Дальше.", "Пропускаю.", "Ладно, дальше.", "Другой."};
constexpr std::array<std::string_view, 4> kNextEn = {"Next.", "Skipping.", "Okay, moving on.", "Another one."};
constexpr std::array<std::string_view, 3> kPrevRu = {"Возвращаюсь.", "Назад.", "Вернула."};
constexpr std::array<std::string_view, 3> kPrevEn = {"Going back.", "Back.", "Taking it back."};
constexpr std::array<std::string_view, 3> kVolumeRu = {"Сделала.", "Поправила.", "Так лучше?"};
constexpr std::array<std::string_view, 3> kVolumeEn = {"Done.", "Adjusted.", "Better?"};
constexpr std::array<std::string_view, 3> kLouderRu = {"Громче.", "Добавила.", "Так лучше?"};
constexpr std::array<std::string_view, 3> kLouderEn = {"Louder.", "Turned it up.", "Better?"};
constexpr std::array<std::string_view, 3> kQuieterRu = {"Тише.", "Убавила.", "Так лучше?"};
constexpr std::array<std::string_view, 3> kQuieterEn = {"Quieter.", "Turned it down.", "Better?"};
constexpr std::array<std::string_view, 4> kLikeRu = {"Запомню.", "Мне тоже нравится.", "Хороший выбор.",
                                                     "Записала."};
constexpr std::array<std::string_view, 4> kLikeEn = {"I'll remember that.", "I like it too.", "Good taste.",
                                                     "Noted."};
constexpr std::array<std::string_view, 3> kUnlikeRu = {"Хорошо, уберу.", "Ладно. Не нравится.", "Убрала."};
constexpr std::array<std::string_view, 3> kUnlikeEn = {"Okay, taking it out.", "Fine. Not a fan.", "Removed."};
constexpr std::array<std::string_view, 3> kQueueRu = {"Поставила следом.", "Добавила.", "Будет дальше."};
constexpr std::array<std::string_view, 3> kQueueEn = {"Queued it.", "It's next.", "Added."};
constexpr std::array<std::string_view, 3> kSimilarRu = {"Что-нибудь в таком духе.", "Подберу похожее.",
                                                        "Хм... сейчас найду."};
constexpr std::array<std::string_view, 3> kSimilarEn = {"Something in that spirit.", "Looking for a match.",
                                                        "Hm. Let me find it."};
constexpr std::array<std::string_view, 3> kRadioRu = {"Радио.", "Включаю радио.", "Посмотрим, что поймаем."};
constexpr std::array<std::string_view, 3> kRadioEn = {"Radio.", "Tuning in.", "Let's see what we catch."};
constexpr std::array<std::string_view, 3> kOtherRu = {"Готово.", "Сделала.", "Хорошо."};
constexpr std::array<std::string_view, 3> kOtherEn = {"Done.", "Okay.", "Got it."};

// The keys differ by language, so the Russian and English tables keep separate last indexes in
// VariantMemory. The spans given to it here view constexpr arrays that live as long as the
// program, so a returned table does not dangle.
LineTable table(bool russian, std::string_view ru_key, Lines ru, std::string_view en_key, Lines en) {
  return russian ? LineTable{ru_key, ru} : LineTable{en_key, en};
}

}  // namespace

// The result depends on the arguments alone: no clock, mood or memory is touched, which lets
// build_prewarm_phrases call it for made-up situations. Drawing one line from the table is left to
// the caller. The hesitant flag matters for Play and nothing else.
LineTable choose_ack_lines(const audio_engine::MusicCommand& command, audio_engine::PlaybackState prior,
                           bool hesitant, bool russian) {
  using C = audio_engine::MusicCommand;
  using audio_engine::PlaybackState;
  const auto already_playing = [&] {
    return table(russian, "already-playing-ru", kAlreadyPlayingRu, "already-playing-en", kAlreadyPlayingEn);
  };
  // The branch is picked at compile time for each kind of command. A kind without a branch, such
  // as Shuffle, ends in the "other" table, so a newly added command compiles silently and gets
  // those general replies.
  return std::visit(
      [&](const auto& action) -> LineTable {
        using A = std::decay_t<decltype(action)>;
        if constexpr (std::is_same_v<A, C::Play>) {
          // A Play with a query asks for something particular, so it counts as a new request even
          // while music plays. This test comes before the hesitant one, so a hesitant Play without
          // a query still gets an already-playing line.
          if (!action.query && prior == PlaybackState::Playing) return already_playing();
          if (hesitant) return table(russian, "play-ru-h", kPlayRuH, "play-en-h", kPlayEnH);
          return table(russian, "play-ru", kPlayRu, "play-en", kPlayEn);
        } else if constexpr (std::is_same_v<A, C::Pause>) {
          // Paused alone counts as already quiet. A Pause that arrives in the Idle state is
          // answered from the ordinary pause table.
          if (prior == PlaybackState::Paused) {
            return table(russian, "already-quiet-ru", kAlreadyQuietRu, "already-quiet-en", kAlreadyQuietEn);
          }
          return table(russian, "pause-ru", kPauseRu, "pause-en", kPauseEn);
        } else if constexpr (std::is_same_v<A, C::Resume>) {
          // This uses the same key as Play without a query, so both commands share one last index
          // and do not repeat each other's line.
          if (prior == PlaybackState::Playing) return already_playing();
          return table(russian, "resume-ru", kResumeRu, "resume-en", kResumeEn);
        } else if constexpr (std::is_same_v<A, C::Next>) {
          return table(russian, "next-ru", kNextRu, "next-en", kNextEn);
        } else if constexpr (std::is_same_v<A, C::Previous>) {
          return table(russian, "prev-ru", kPrevRu, "prev-en", kPrevEn);
        } else if constexpr (std::is_same_v<A, C::SetVolume>) {
          return table(russian, "volume-ru", kVolumeRu, "volume-en", kVolumeEn);
        } else if constexpr (std::is_same_v<A, C::ChangeVolume>) {
          // NaN compares false, so it turns the volume down like 0 does.
          if (action.delta > 0.0f) return table(russian, "louder-ru", kLouderRu, "louder-en", kLouderEn);
          return table(russian, "quieter-ru", kQuieterRu, "quieter-en", kQuieterEn);
        } else if constexpr (std::is_same_v<A, C::Like>) {
          return table(russian, "like-ru", kLikeRu, "like-en", kLikeEn);
        } else if constexpr (std::is_same_v<A, C::Unlike>) {
          return table(russian, "unlike-ru", kUnlikeRu, "unlike-en", kUnlikeEn);
        } else if constexpr (std::is_same_v<A, C::QueueAdd>) {
          return table(russian, "queue-ru", kQueueRu, "queue-en", kQueueEn);
        } else if constexpr (std::is_same_v<A, C::PlaySimilar> || std::is_same_v<A, C::ChangeVibe>) {
          // Both commands share one table and key, which is why build_prewarm_phrases covers
          // ChangeVibe by listing PlaySimilar.
          return table(russian, "similar-ru", kSimilarRu, "similar-en", kSimilarEn);
        } else if constexpr (std::is_same_v<A, C::StartRadio>) {
          return table(russian, "radio-ru", kRadioRu, "radio-en", kRadioEn);
        } else {
          return table(russian, "other-ru", kOtherRu, "other-en", kOtherEn);
        }
      },
      command.action);
}

// ---- mood ----

namespace {

constexpr auto kMoodReset = std::chrono::seconds(600);

// The static is built on the first call, and the language makes that first call thread-safe. Every
// user of the mood must go through this one mutex.
base::Mutex<PersonaMood>& mood_cell() {
  static base::Mutex<PersonaMood> mood;
  return mood;
}

// Kept apart from named_list_memory, because a key used for both a fixed table and a list with
// names would otherwise share one index between lists of different lengths, such as 10 fixed
// skipping lines and 4 named ones.
VariantMemory& fixed_table_memory() {
  static VariantMemory memory;
  return memory;
}

VariantMemory& named_list_memory() {
  static VariantMemory memory;
  return memory;
}

}  // namespace

// Takes no lock, so the caller must hold the one that guards the mood. A failure costs confidence
// five times what a success gives: from 0.80 one failure leads to 0.65, and five successes bring
// it back to about 0.80.
PersonaMood advance_mood(PersonaMood& mood, bool success, std::chrono::steady_clock::time_point now) {
  // The reset happens before the turn is applied, so after a long silence the result is a default
  // mood plus this one step. A gap of exactly 600 seconds still keeps the old mood, and an empty
  // last_turn skips the test.
  if (mood.last_turn && now - *mood.last_turn > kMoodReset) mood = PersonaMood{};
  mood.last_turn = now;
  if (success) {
    mood.m4 = std::min(mood.m4 + 0.02f, 0.9f);
    mood.confidence = std::min(mood.confidence + 0.03f, 0.95f);
    // This value shrinks by a factor instead of a fixed step: 0.4 goes to 0.28, then to 0.196, and
    // so on until it rests at 0.05.
    mood.m5 = std::max(mood.m5 * 0.7f, 0.05f);
  } else {
    // Each bound guards only the direction of travel. At 0.4 the subtraction would give 0.25, so
    // the floor holds confidence at 0.3. m4 is left unchanged by a failure.
    mood.confidence = std::max(mood.confidence - 0.15f, 0.3f);
    mood.m5 = std::min(mood.m5 + 0.05f, 0.4f);
  }
  return mood;
}

PersonaMood update_persona_mood(bool success, const base::Clock& clock) {
  // A poisoned mood goes on with the values found in it.
  auto mood = mood_cell().lock_ignoring_poison();
  // The clock is read while the lock is held, so turns are stamped in the order in which they are
  // applied. The caller gets a copy and can read it without the lock.
  return advance_mood(*mood, success, clock.monotonic());
}

// ---- variants ----

std::size_t clock_index(std::size_t n, const base::Clock& clock) {
  // n must be at least 1, because it is the divisor below. If the time ends in 000000007
  // nanoseconds and n is 3, the index is 7 % 3 = 1. A clock that stands still gives the same index
  // each time.
  const std::int64_t ns = clock.now_unix_ns();
  // A time before 1970 counts as 0, since % would keep the minus sign and the cast would turn it
  // into a huge unsigned number.
  const std::int64_t within_second = ns < 0 ? 0 : ns % 1'000'000'000;
  return static_cast<std::size_t>(within_second) % n;
}

// Returns an index below n, which must not be 0, and stores it under the key. One lock spans the
// lookup, the choice and the store, so two threads with the same key cannot both work from the
// same last index.
std::size_t VariantMemory::pick(std::string_view key, std::size_t n, const base::Clock& clock) {
  auto last = last_.lock_ignoring_poison();
  std::size_t i = clock_index(n, clock);
  auto found = last->find(key);
  // With n equal to 1 a repeat cannot be avoided, and clock_index(n - 1) would divide by zero. A
  // key seen for the first time keeps the clock's index.
  if (found != last->end() && n != 1 && i == found->second) {
    // Any other index can come out, never the last one.
    const std::size_t j = clock_index(n - 1, clock);
    // With n = 4 and last index 3, j is 0, 1 or 2 and the result is 0, 1 or 2. The last index is
    // below n here even if the key was used before with a longer list, because it has just
    // compared equal to i.
    i = (found->second + j + 1) % n;
  }
  if (found != last->end()) {
    found->second = i;
  } else {
    // The key is copied only on its first use, so the caller's view need not outlive the call.
    last->emplace(std::string(key), i);
  }
  return i;
}

// The lines must not be empty. A key should stay with one table, because the memory holds a
// position and not the text: index 1 under the same key in another table is a different line.
std::string pick_line_variant(std::string_view key, std::span<const std::string_view> lines,
                              const base::Clock& clock) {
  return std::string(lines[fixed_table_memory().pick(key, lines.size(), clock)]);
}

// The list is taken by value so that the chosen string can be moved out of it, and the rest is
// discarded. As with the fixed tables, an empty list is not allowed.
std::string pick_streak_line(std::string_view key, std::vector<std::string> lines, const base::Clock& clock) {
  return std::move(lines[named_list_memory().pick(key, lines.size(), clock)]);
}

// ---- failure lines ----

namespace {

constexpr std::array<std::string_view, 4> kMisheardRu = {"Не расслышала. Повтори.", "Что-что? Ещё раз.",
                                                         "Мм... не поняла. Скажи иначе.", "Подожди, не уловила."};
constexpr std::array<std::string_view, 4> kMisheardEn = {"Didn't catch that. Again?", "Sorry, what?",
                                                         "Hm. Say it differently?", "Wait, I lost you."};
constexpr std::array<std::string_view, 3> kFailedRu = {"Не получилось.", "Хм... не вышло.",
                                                       "Что-то пошло не так. Попробуем ещё раз?"};
constexpr std::array<std::string_view, 3> kFailedEn = {"That didn't work.", "Hm... it didn't go through.",
                                                       "Something went wrong. Again?"};

// Each template takes one argument, the query. These strings are parsed at run time, so a second
// placeholder added here would still compile and then throw when that template is drawn.
constexpr std::array<std::string_view, 3> kNotFoundRu = {"Не нашла «{}». Может, назвать по-другому?",
                                                         "Хм... «{}» не нахожу.", "Нет. «{}» мне не попадается."};
constexpr std::array<std::string_view, 3> kNotFoundEn = {"I can't find \"{}\". Maybe say it another way?",
                                                         "Hm... no \"{}\" anywhere.", "No. \"{}\" isn't turning up."};

// Some of these lines speak of three tracks in a row, so they suit a streak of that length.
// Nothing here counts skips; that is up to whoever asks for the table.
constexpr std::array<std::string_view, 10> kSkippingRu = {
    "Третий подряд пропускаешь. Что-то не так со вкусом?",
    "Хм... ничего не цепляет? Скажи, чего хочется.",
    "Так, всё мимо. Давай я подберу сама?",
    "Три трека и ни одного до конца. Это не музыка, это настроение?",
    "Я начинаю подозревать, что дело не в плейлисте.",
    "Может, сменим жанр? Я не обижусь.",
    "Ты ищешь что-то конкретное или просто листаешь?",
    "Пока угадываю плохо. Подскажи хоть слово: быстрее, тише, грустнее?",
    "Тишина тоже вариант. Просто скажи.",
    "Ладно, это явно не твой вечер для этих треков.",
};
constexpr std::array<std::string_view, 7> kSkippingEn = {
    "Third one in a row you skip. Is it the taste or the mood?",
    "Hm... nothing catches? Tell me what you want.",
    "Okay, everything's a miss. Want me to pick?",
    "Three tracks and none to the end. Is it the music, or the mood?",
    "I'm starting to suspect it isn't the playlist.",
    "Want a different genre? I won't be offended.",
    "Looking for something specific, or just flipping through?",
};
constexpr std::array<std::string_view, 6> kReplayRu = {
    "Опять этот трек. Мне даже нравится твоя настойчивость.",
    "Третий раз подряд. Ладно, я не осуждаю.",
    "Он что, застрял в голове? У меня уже тоже.",
    "Если это про кого-то, я не спрашиваю.",
    "Могу поставить его на вечный повтор, чтобы ты не нажимал.",
    "Хороший выбор, но я начинаю знать его наизусть.",
};
constexpr std::array<std::string_view, 4> kReplayEn = {
    "This one again. I kind of like your persistence.",
    "Third time in a row. Fine, I'm not judging.",
    "Is it stuck in your head? It's in mine now.",
    "If this is about someone, I won't ask.",
};

LineTable misheard_lines(bool russian) {
  return table(russian, "misheard-ru", kMisheardRu, "misheard-en", kMisheardEn);
}
LineTable failed_lines(bool russian) { return table(russian, "failed-ru", kFailedRu, "failed-en", kFailedEn); }

// Each call takes another step down in the mood, so it belongs to one failure and one reply. The
// new mood has no influence on which line is drawn.
SpokenLine failure_line(const LineTable& lines, const base::Clock& clock) {
  // The mood's lock is released before the variant memory's is taken.
  (void)update_persona_mood(false, clock);
  return SpokenLine{.text = pick_line_variant(lines, clock), .delay_ms = 0};
}

}  // namespace

SpokenLine pick_misheard_line(bool russian, const base::Clock& clock) {
  return failure_line(misheard_lines(russian), clock);
}

SpokenLine pick_failed_line(bool russian, const base::Clock& clock) {
  return failure_line(failed_lines(russian), clock);
}

// The template comes straight from the clock without VariantMemory, so the same wording can come
// twice in a row. The query is passed as an argument, so braces inside it are spoken as they are
// and not read as placeholders.
SpokenLine pick_not_found_line(std::string_view query, bool russian, const base::Clock& clock) {
  (void)update_persona_mood(false, clock);
  // Both arrays must have the same length, because the conditional needs one common type; adding a
  // template to one language alone stops this from compiling.
  const auto& templates = russian ? kNotFoundRu : kNotFoundEn;
  const std::string_view tmpl = templates[clock_index(templates.size(), clock)];
  return SpokenLine{.text = fmt::format(fmt::runtime(tmpl), query), .delay_ms = 0};
}

// ---- streak remarks ----

LineTable skipping_lines(bool russian) {
  // Unlike the failure pickers, this returns the whole table and leaves the mood alone.
  return table(russian, "skipping-ru", kSkippingRu, "skipping-en", kSkippingEn);
}
LineTable replay_lines(bool russian) { return table(russian, "replay-ru", kReplayRu, "replay-en", kReplayEn); }

// The lines are in Russian only, and the last one uses just the first artist. The result is an
// owned list in the form that pick_streak_line takes.
std::vector<std::string> skipping_named_lines(std::string_view first_artist, std::string_view second_artist) {
  return {
      fmt::format("{}, {}... и всё мимо. Может, сегодня вообще не про это?", first_artist, second_artist),
      fmt::format("Ни {}, ни {} не зашли. Скажи, чего хочется, я подстроюсь.", first_artist, second_artist),
      fmt::format("{} мимо, {} мимо. Давай сменим направление?", first_artist, second_artist),
      fmt::format("Даже {} не спас. Что-то с настроением?", first_artist),
  };
}

std::vector<std::string> replay_named_lines(std::string_view title, std::string_view artist) {
  return {
      fmt::format("«{}» в который раз. {} мог бы гордиться.", title, artist),
      fmt::format("Опять «{}». Я уже знаю слова.", title),
      fmt::format("«{}» снова. Ладно, значит, он того стоит.", title),
  };
}

// ---- prewarm ----

std::vector<PrewarmPhrase> build_prewarm_phrases() {
  using C = audio_engine::MusicCommand;
  using audio_engine::PlaybackState;
  // Of their parameters only PLAY's query and the sign of the delta matter.
  const std::array<C, 14> commands = {
      C{C::Play{}},         C{C::Resume{}},    C{C::Pause{}},  C{C::Next{}},
      C{C::Previous{}},     C{C::Like{}},      C{C::Unlike{}}, C{C::SetVolume{.volume = 0.5f}},
      C{C::ChangeVolume{.delta = 0.1f}},       C{C::ChangeVolume{.delta = -0.1f}},
      C{C::QueueAdd{std::nullopt, {}, 1}},              C{C::PlaySimilar{}},
      C{C::StartRadio{}},   C{C::Shuffle{.enabled = true}},
  };
  // The order is that of first appearance: commands as listed above, Russian before English for
  // each, then the failure and streak tables.
  std::vector<PrewarmPhrase> phrases;
  const auto add_table = [&](std::string_view language, const LineTable& lines) {
    for (auto text : lines.lines) {
      PrewarmPhrase phrase{std::string(language), std::string(text)};
      // The same table comes up repeatedly, since Next, for one, ignores both the prior state and
      // hesitation. Different tables can also share a text: "Better?" is in the volume, louder and
      // quieter ones.
      if (std::find(phrases.begin(), phrases.end(), phrase) == phrases.end()) phrases.push_back(std::move(phrase));
    }
  };
  for (const auto& command : commands) {
    for (const bool russian : {true, false}) {
      // All combinations are tried, because only choose_ack_lines knows which of them matter. That
      // makes 14 commands x 2 languages x 3 states x 2 = 168 calls.
      for (const auto prior : {PlaybackState::Idle, PlaybackState::Playing, PlaybackState::Paused}) {
        for (const bool hesitant : {false, true}) {
          add_table(russian ? "ru" : "en", choose_ack_lines(command, prior, hesitant, russian));
        }
      }
    }
  }
  // choose_ack_lines does not return these tables, so each is added by hand, and a new one needs
  // its own line here. Not-found and named lines are left out because their text depends on names
  // known only at run time.
  add_table("ru", misheard_lines(true));
  add_table("en", misheard_lines(false));
  add_table("ru", failed_lines(true));
  add_table("en", failed_lines(false));
  add_table("ru", skipping_lines(true));
  add_table("en", skipping_lines(false));
  add_table("ru", replay_lines(true));
  add_table("en", replay_lines(false));
  return phrases;
}

}  // namespace voice_core
