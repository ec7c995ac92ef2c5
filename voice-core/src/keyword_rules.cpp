/*
 * Matches a listener's message against fixed word tables and returns a music command, or nothing
 * when no rule fits. match_quick_command tries narrow rules meant for short commands, while
 * parse_keyword_fallback looks for keywords anywhere in the text and can also return a play
 * request with a query. Both drop the assistant's name and lower-case the text before comparing,
 * so table entries have to be lower case. In both, the first rule that fits decides, which makes
 * the order of rules and rows part of the behaviour. Nothing is remembered between calls.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "text_helpers.hpp"
#include "voice_core/intent.hpp"

namespace voice_core {

namespace {

using Words = std::vector<std::string_view>;
// N has to equal the number of entries. A larger N compiles and leaves empty views at the end, and
// begins_with_one_of would then accept any text, since every string starts with an empty one.
template <std::size_t N>
using List = std::array<std::string_view, N>;

template <std::size_t N>
bool is_one_of(std::string_view s, const List<N>& list) {
  return std::ranges::find(list, s) != list.end();
}
template <std::size_t N>
bool begins_with_one_of(std::string_view s, const List<N>& list) {
  return std::ranges::any_of(list, [&](std::string_view p) { return s.starts_with(p); });
}
template <std::size_t N>
bool contains_one_of(std::string_view s, const List<N>& list) {
  return std::ranges::any_of(list, [&](std::string_view p) { return contains(s, p); });
}

MusicCommand play() { return {MusicCommand::Play{}}; }
MusicCommand pause() { return {MusicCommand::Pause{}}; }
MusicCommand resume() { return {MusicCommand::Resume{}}; }
MusicCommand change_volume(float delta) { return {MusicCommand::ChangeVolume{delta}}; }

constexpr std::string_view kMusicStem = "музык";
// Searched for anywhere in the text, and only together with kMusicStem. "выключи музыку" does not
// match here: "выключ" does not contain "включ".
constexpr List<6> kMusicPlayStems = {"включ", "постав", "запуст", "игра", "пешим", "пеши"};

// Words that may follow a play or resume verb without naming anything to play. They are compared
// whole, so each inflected form needs its own entry.
constexpr List<50> kFillerWords = {
    "трек",      "трека",     "песню",     "песня",      "песни",      "музыку",    "музыка",   "музыки",
    "плейлист",  "что-нибудь", "что",      "нибудь",     "что-то",     "это",       "его",      "её",
    "ее",        "дальше",    "снова",     "случайный",  "случайную",  "случайное", "случайная", "рандомный",
    "рандомную", "любой",     "любую",     "random",     "any",        "опять",     "ещё",      "еще",
    "уже",       "пожалуйста", "плиз",     "давай",      "ну",         "а",         "же",       "please",
    "music",     "song",      "track",     "it",         "the",        "again",     "something", "anything",
    "playing",   "playback"};

constexpr List<3> kResumeFirstWords = {"resume", "unpause", "continue"};
constexpr List<2> kResumeFirstStems = {"продолж", "возобнов"};
constexpr List<2> kPlayFirstWords = {"play", "start"};
constexpr List<6> kPlayFirstStems = {"включ", "постав", "запуст", "играй", "воспроизв", "запусти"};

constexpr List<3> kVolumeWords = {"громк", "звук", "volume"};

struct NumberWord {
  std::string_view word;
  int n;
};
// Digits and words for 1 to 10, in tenths of full volume. The Russian forms that change with
// gender, such as "один" and "одна", are listed separately because the comparison is exact.
constexpr std::array<NumberWord, 32> kNumberWords = {{
    {"1", 1},     {"one", 1},    {"один", 1},  {"одна", 1},  {"2", 2},       {"two", 2},     {"два", 2},
    {"две", 2},   {"3", 3},      {"three", 3}, {"три", 3},   {"4", 4},       {"four", 4},    {"четыре", 4},
    {"5", 5},     {"five", 5},   {"пять", 5},  {"6", 6},     {"six", 6},     {"шесть", 6},   {"7", 7},
    {"seven", 7}, {"семь", 7},   {"8", 8},     {"eight", 8}, {"восемь", 8},  {"9", 9},       {"nine", 9},
    {"девять", 9}, {"10", 10},   {"ten", 10},  {"десять", 10},
}};

constexpr List<18> kStopWords = {"stop",   "halt",  "para",    "stopp",  "pause", "parar",
                                 "paused", "arrete", "停止",   "暂停",   "정지",  "detente",
                                 "arrête", "стоп",  "пауз",    "стопэ",  "пауза", "паузу"};
// Prefixes, so that one entry covers the verb's endings: "останов" accepts both "останови" and
// "остановить".
constexpr List<5> kStopStems = {"выруб", "выключ", "отключ", "останов", "прекрат"};

// Compared with the entire command. "плей музыка" depends on this table, because "плей" is in
// neither kMusicPlayStems nor the first-word tables.
constexpr List<9> kWholePlayPhrases = {"play",         "start music",   "play something",
                                       "включи",       "плей музыка",   "плей музыку",
                                       "включи музыку", "поставь музыку", "включи что-нибудь"};
constexpr List<10> kWholePausePhrases = {"stop",    "boss",           "pause",         "стоп", "пауз",
                                         "босс",    "пауза",          "выключи",       "выключи музыку",
                                         "отключи музыку"};

constexpr List<4> kResumePhrases = {"resume", "continue", "продолжи", "продолжить"};
constexpr List<3> kLouderPhrases = {"louder", "громче", "сделай громче"};
constexpr List<5> kQuieterPhrases = {"quieter", "тише", "потише", "сделай тише", "сделай потише"};

constexpr float kVolumeStep = 0.1f;

bool is_quick_separator(char32_t c) {
  return base::text::is_whitespace(c) || c == U',' || c == U'.' || c == U'!' || c == U'?' || c == U';' ||
         c == U':' || c == U'-';
}

// The rules read the command text without the assistant's name, which may
// have been said twice.
std::string_view without_name(std::string_view message) {
  if (auto rest = strip_wake_name(message)) return *rest;
  return base::text::trim(message);
}

// Frees the word of surrounding punctuation, so that a verb with a comma attached still matches
// its table.
std::string_view trim_non_alphanumeric(std::string_view word) {
  return trim_while(word, [](char32_t c) { return !base::text::is_alphanumeric(c); });
}

// Accepts one to five words: a play or resume verb first, then nothing but filler. "включи
// что-нибудь" gives play, while "включи джаз" gives nothing because "джаз" is not filler, so a
// named request is not reduced to a bare play.
std::optional<MusicCommand> short_request(const Words& words) {
  if (words.empty() || words.size() > 5) return std::nullopt;
  // The empty check above must come first, as begin() + 1 is not valid on an empty vector.
  if (!std::all_of(words.begin() + 1, words.end(), [](std::string_view w) { return is_one_of(w, kFillerWords); }))
    return std::nullopt;
  const std::string_view first = trim_non_alphanumeric(words.front());
  if (is_one_of(first, kResumeFirstWords) || begins_with_one_of(first, kResumeFirstStems)) return resume();
  if (is_one_of(first, kPlayFirstWords) || begins_with_one_of(first, kPlayFirstStems)) return play();
  return std::nullopt;
}

// Needs both a volume word and a number from 1 to 10, so "громкость на семь" sets 7 / 10 = 0.7. A
// volume word alone returns nothing and leaves the text to later rules: "выключи звук" goes on to
// the stop words and becomes a pause.
std::optional<MusicCommand> spoken_volume(const std::string& low) {
  if (!contains_one_of(low, kVolumeWords)) return std::nullopt;
  const std::string plain = letters_and_digits_only(low);
  // Walks the words in spoken order, so the first number said wins. Whole words are compared,
  // hence "70" is not taken for 7.
  for (std::string_view w : base::text::split_whitespace(plain)) {
    for (const NumberWord& number : kNumberWords) {
      if (w == number.word) return MusicCommand{MusicCommand::SetVolume{static_cast<float>(number.n) / 10.0f}};
    }
  }
  return std::nullopt;
}

bool is_stop_word(std::string_view w) { return is_one_of(w, kStopWords) || begins_with_one_of(w, kStopStems); }

// One command and the substrings that ask for it.
struct FallbackRow {
  std::vector<std::string_view> entries;
  MusicCommand command;
};

// Built once, on first use. Rows are tried from the top, so for "stop and play next" the pause row
// answers before the next row is reached.
const std::vector<FallbackRow>& fallback_rows() {
  static const std::vector<FallbackRow> rows = {
      {{"pause", "пауза", "останов", "stop", "стоп", "выключ", "отключ"}, pause()},
      {{"next", "следующ", "скип", "skip", "пропусти", "дальше", "переключи"}, {MusicCommand::Next{}}},
      {{"previous", "предыдущ", "назад", "back"}, {MusicCommand::Previous{}}},
      {{"louder", "громче"}, change_volume(kVolumeStep)},
      {{"quieter", "потише", "тише"}, change_volume(-kVolumeStep)},
      {{"like", "нрав", "лайк", "сохрани", "save"}, {MusicCommand::Like{}}},
      {{"shazam", "шазам", "распознай трек", "распознай песню", "identify this song", "identify song"},
       {MusicCommand::IdentifySong{}}},
      {{"resume", "продолж"}, resume()},
  };
  return rows;
}

// Index of the Like row in fallback_rows(), counted from zero. It has to move with that row, or
// the dislike check will guard a different command.
constexpr std::size_t kLikeRow = 5;
// "мне не нравится этот трек" holds "нрав" and "I don't like this" holds
// "like": neither is a request to like the track.
constexpr List<5> kDislikeMarks = {"не нрав", "dislike", "don't like", "don t like", "do not like"};

// Tried after all the rows, so "play next" means next and not a search for "next".
constexpr List<7> kFallbackPlayWords = {"play", "start", "включи", "поставь", "играй", "запусти", "давай"};

}  // namespace

std::optional<MusicCommand> match_quick_command(std::string_view message) {
  // Leading punctuation that remains once the name is gone would otherwise break the whole-phrase
  // comparisons below.
  const std::string low = base::text::to_lowercase(trim_while(base::text::trim(without_name(message)), is_quick_separator));

  // "поставь музыку на паузу" names music and a play stem but asks to pause.
  if (contains(low, kMusicStem) && contains_one_of(low, kMusicPlayStems) && !contains(low, "пауз")) return play();

  const Words words = base::text::split_whitespace(low);
  if (auto command = short_request(words)) return command;
  if (auto command = spoken_volume(low)) return command;
  // The limit of five words keeps a stop word inside a longer sentence from pausing playback.
  if (!words.empty() && words.size() <= 5 && std::ranges::any_of(words, is_stop_word)) return pause();
  if (is_one_of(low, kWholePlayPhrases)) return play();
  if (is_one_of(low, kWholePausePhrases)) return pause();
  if (auto command = match_next_previous(low)) return command;
  if (is_one_of(low, kResumePhrases)) return resume();
  // "громче" does not contain "громк", so it passes spoken_volume untouched and arrives here as a
  // step of +0.1.
  if (is_one_of(low, kLouderPhrases)) return change_volume(kVolumeStep);
  if (is_one_of(low, kQuieterPhrases)) return change_volume(-kVolumeStep);
  return std::nullopt;
}

std::optional<MusicCommand> parse_keyword_fallback(std::string_view message) {
  const std::string low = base::text::to_lowercase(without_name(message));
  const auto& rows = fallback_rows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Skips this row alone; later rows and the play words still get their turn. "мне не нравится,
    // включи джаз" therefore ends as a play request.
    if (i == kLikeRow && contains_one_of(low, kDislikeMarks)) continue;
    if (std::ranges::any_of(rows[i].entries, [&](std::string_view e) { return contains(low, e); }))
      return rows[i].command;
  }
  // The query is taken from the original message, not from the lower-cased copy, so the listener's
  // letter case is still there for extract_play_query.
  if (contains_one_of(low, kFallbackPlayWords)) return MusicCommand{MusicCommand::Play{extract_play_query(message)}};
  return std::nullopt;
}

}  // namespace voice_core
