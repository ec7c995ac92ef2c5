/*
 * Finds out by word lists, in Russian and English, what a command asks to play and whether it asks
 * for the next or previous track. raw_play_query cuts away everything up to the play verb,
 * is_generic_query tells whether the remainder names nothing in particular, and extract_play_query
 * combines the two and tidies the words into a query. match_next_previous stands apart and
 * compares the whole text with fixed phrases, first literally and then by phonetic key. An empty
 * optional means that nothing matched.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "text_helpers.hpp"
#include "voice_core/intent.hpp"

namespace voice_core {

namespace {

template <std::size_t N>
using List = std::array<std::string_view, N>;

// The comparison is exact, byte for byte. The lists are in lower case, so text must be lowered
// before it gets here.
template <std::size_t N>
bool matches_one_of(std::string_view s, const List<N>& list) {
  return std::ranges::find(list, s) != list.end();
}

constexpr List<12> kPlayVerbStems = {"play",  "start", "включ", "постав", "играй", "сыгра",
                                     "запуск", "запущ", "заигра", "завед", "вруби", "давай"};

// The trailing space makes each entry match whole words only: "some " leaves "somebody" alone.
constexpr List<7> kQueryLeadIns = {"мне ",          "пожалуйста ",  "музыку в жанре ", "музыку жанра ",
                                   "music in the genre ", "music genre ", "some "};

constexpr List<54> kGenericQueryWords = {
    "music",     "song",       "songs",      "track",      "tracks",      "a",          "an",
    "any",       "some",       "random",     "something",  "anything",    "one",        "me",
    "please",    "the",        "музыку",     "музыка",     "музыки",      "музычку",    "трек",
    "треки",     "песню",      "песня",      "песни",      "композицию",  "мелодию",    "случайный",
    "случайную", "случайное",  "случайная",  "случайные",  "рандомный",   "рандомную",  "рандомное",
    "любой",     "любую",      "любое",      "какой-нибудь", "какую-нибудь", "какое-нибудь", "какой-то",
    "какую-то",  "что-нибудь", "что-то",     "что",        "нибудь",      "угодно",     "мне",
    "пожалуйста", "ещё",       "еще",        "другой",     "другую"};

constexpr List<10> kQueryStopWords = {"мне",        "что-то",     "какой-то",     "какую-то",     "какое-то",
                                      "что-нибудь", "пожалуйста", "какой-нибудь", "какую-нибудь", "какое-нибудь"};

constexpr List<6> kMusicWords = {"музык", "песн", "хит", "трек", "music", "songs"};
constexpr List<8> kAdjectiveEndings = {"ое", "ая", "ую", "ые", "ий", "ый", "ой", "ие"};
constexpr std::string_view kGenreSuffix = " музыка";

constexpr List<34> kNextPhrases = {
    "next",         "skip",           "next song",       "next track",
    "skip this",    "skip it",        "дальше",          "далее",
    "давай дальше", "следующий",      "следующая",       "следующую",
    "следующее",    "следующий трек пожалуйста", "go next", "play next",
    "следующий трек", "следующая песня", "следующую песню", "включи следующий",
    "включи следующую", "включи следующую песню", "включи следующий трек", "переключи",
    "переключи песню", "переключи трек", "пропусти",     "пропусти песню",
    "пропусти трек", "скип",          "другую песню",    "другой трек",
    "вперёд",       "вперед"};

constexpr List<29> kPreviousPhrases = {
    "previous",        "back",           "go back",          "previous song",    "previous track",
    "назад",           "давай назад",    "обратно",          "предыдущий",       "предыдущая",
    "предыдущую",      "предыдущее",     "go back one",      "last song",        "last track",
    "play previous",   "предыдущий трек", "предыдущая песня", "предыдущую песню", "включи предыдущий",
    "включи предыдущую", "включи предыдущую песню", "включи предыдущий трек", "прошлый трек",
    "прошлую песню",   "верни",          "верни назад",      "верни прошлую",    "верни предыдущую"};

bool is_query_trim(char32_t c) {
  return base::text::is_whitespace(c) || c == U',' || c == U'.' || c == U'!' || c == U'?' || c == U';' ||
         c == U':' || c == U'-';
}

// Unlike is_query_trim, this leaves out the hyphen, so "какой-нибудь" stays one word and can be
// found in kGenericQueryWords.
bool is_generic_split(char32_t c) {
  return base::text::is_whitespace(c) || c == U',' || c == U'.' || c == U'!' || c == U'?' || c == U';' ||
         c == U':';
}

std::string join(const std::vector<std::string_view>& words) {
  std::string out;
  for (std::string_view w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// ASCII letters, digits, "-" and "&" stay, as do letters and digits beyond
// ASCII; every other character becomes a space.
std::string query_characters(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (char32_t c : base::text::code_points(raw)) {
    // OR with 0x20 maps an ASCII capital to its small letter, so one range test covers both cases.
    // "ac/dc" becomes "ac dc"; runs of spaces are squeezed later by extract_play_query.
    const bool keep = c < 0x80 ? ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                                     c == '&'
                               : base::text::is_alphanumeric(c);
    if (keep) base::text::append_utf8(out, c);
    else out += ' ';
  }
  return out;
}

}  // namespace

// An empty optional means there is no play verb, while an empty string means a verb with nothing
// after it. The query comes back in lower case.
std::optional<std::string> raw_play_query(std::string_view command_text) {
  const auto stripped = strip_wake_name(command_text);
  const std::string low = base::text::to_lowercase(stripped ? *stripped : base::text::trim(command_text));

  std::size_t best = std::string::npos;
  std::size_t best_len = 0;
  for (std::string_view stem : kPlayVerbStems) {
    const std::size_t at = low.find(stem);
    // npos is the largest size_t, so this one test both rejects a stem that was not found and
    // accepts the first that was. The leftmost stem wins, whatever its place in the list.
    if (at < best) {
      best = at;
      best_len = stem.size();
    }
  }
  if (best == std::string::npos) return std::nullopt;

  std::string_view rest = std::string_view(low).substr(best + best_len);
  // A stem can end inside a word, so the rest of that word goes too: in "включи джаз" the stem
  // "включ" leaves "и джаз", and this step and the trim leave "джаз".
  rest = trim_start_while(rest, [](char32_t c) { return !base::text::is_whitespace(c); });
  rest = trim_while(rest, is_query_trim);
  for (std::string_view lead : kQueryLeadIns) {
    if (rest.starts_with(lead)) {
      rest.remove_prefix(lead.size());
      break;
    }
  }
  return std::string(base::text::trim(rest));
}

// Empty text counts as generic, since all_of is true for no words. A bare "включи" therefore gives
// no query in extract_play_query.
bool is_generic_query(std::string_view text) {
  std::string spaced;
  for (char32_t c : base::text::code_points(text)) {
    if (is_generic_split(c)) spaced += ' ';
    else base::text::append_utf8(spaced, c);
  }
  const auto pieces = base::text::split_whitespace(spaced);
  return std::ranges::all_of(pieces, [](std::string_view p) { return matches_one_of(p, kGenericQueryWords); });
}

std::optional<std::string> extract_play_query(std::string_view command_text) {
  const auto raw = raw_play_query(command_text);
  if (!raw || is_generic_query(*raw)) return std::nullopt;

  const std::string cleaned = query_characters(*raw);
  const std::string joined = join(base::text::split_whitespace(cleaned));
  // These are views into joined, which must stay alive and unchanged until the words are put
  // together again.
  std::vector<std::string_view> kept;
  bool dropped = false;
  for (std::string_view w : base::text::split_whitespace(joined)) {
    if (matches_one_of(w, kQueryStopWords)) dropped = true;
    else kept.push_back(w);
  }
  // When every word is a stop word, the unfiltered text is returned instead of an empty query.
  // joined itself is empty when the query held only symbols, such as "+++".
  if (kept.empty()) {
    if (joined.empty()) return std::nullopt;
    return joined;
  }
  if (!dropped) return joined;

  // "включи что-то спокойное" loses "что-то", keeps one word ending in "ое" and becomes "спокойное
  // музыка". Plain "включи спокойное" dropped nothing, so it has already returned without the
  // suffix.
  std::string q = join(kept);
  // A lone adjective ("спокойное") names a kind of music.
  if (kept.size() == 1 &&
      std::ranges::any_of(kAdjectiveEndings, [&](std::string_view e) { return q.ends_with(e); }) &&
      std::ranges::none_of(kMusicWords, [&](std::string_view m) { return contains(q, m); }))
    q += kGenreSuffix;
  return q;
}

std::optional<MusicCommand> match_next_previous(std::string_view text) {
  if (matches_one_of(text, kNextPhrases)) return MusicCommand{MusicCommand::Next{}};
  if (matches_one_of(text, kPreviousPhrases)) return MusicCommand{MusicCommand::Previous{}};
  const std::string key = intent_phonetic_key(text);
  // Short keys match too many unrelated words.
  if (key.size() <= 3) return std::nullopt;
  // Next is tried before previous in this pass as well, so a key that fits both lists counts as
  // next.
  for (std::string_view phrase : kNextPhrases) {
    if (intent_phonetic_key(phrase) == key) return MusicCommand{MusicCommand::Next{}};
  }
  for (std::string_view phrase : kPreviousPhrases) {
    if (intent_phonetic_key(phrase) == key) return MusicCommand{MusicCommand::Previous{}};
  }
  return std::nullopt;
}

}  // namespace voice_core
