/*
 * Recognises a spoken line addressed to the assistant by a wake name, cuts the name off, and sorts
 * a command into blacklist, delete or neither. The name is looked for at the start, then at the
 * end, then at the start of each later sentence. Names are compared on a lowered copy whose byte
 * offsets are mapped back, so results are views into the caller's text, which must outlive them.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "text_helpers.hpp"
#include "voice_core/intent.hpp"

namespace voice_core {

// Compared with lowered text, so an entry must be lower-case and shorter than kNameCharsLimit;
// some entries mix Latin and Cyrillic letters.
const std::array<std::string_view, 12> WAKE_NAMES = {
    "velmoraa", "velmora",   "velmor",   "velmra", "vlmora",  "вельмораа",
    "вельмора", "вельмра",   "вельма",   "велма",  "velмора", "velьмора",
};

namespace {

using base::text::CodePoints;

constexpr std::array<char32_t, 6> kSentenceEnds = {U'.', U'!', U'?', U'。', U'！', U'？'};

bool is_sentence_end(char32_t c) { return std::ranges::find(kSentenceEnds, c) != kSentenceEnds.end(); }

// Letters and digits of ASCII and the whole Cyrillic block; the rest (and
// the ends of the text) are word boundaries.
bool is_name_word_char(char32_t c) {
  // OR with 0x20 folds ASCII capitals: 'A' 0x41 becomes 0x61, 'a'.
  return (c < 0x80 && ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) || (c >= '0' && c <= '9') ||
         (c >= 0x0400 && c <= 0x04FF);
}

// The last code point that ends at byte `end` of `s`, or none at the start.
std::optional<char32_t> code_point_before(std::string_view s, std::size_t end) {
  if (end == 0) return std::nullopt;
  return *CodePoints(s.substr(last_code_point_start(s.substr(0, end)))).begin();
}

std::optional<char32_t> code_point_at(std::string_view s, std::size_t at) {
  if (at >= s.size()) return std::nullopt;
  return *CodePoints(s.substr(at)).begin();
}

bool is_boundary(std::optional<char32_t> c) { return !c || !is_name_word_char(*c); }

std::string_view skip_separators_front(std::string_view s) { return trim_start_while(s, is_wake_separator); }
std::string_view skip_separators_back(std::string_view s) { return trim_end_while(s, is_wake_separator); }

// Every spelling is shorter than this many characters, each of which lowers
// to at least one byte: a longer text cannot equal a name, and its start is
// matched against the lowered first characters alone.
constexpr std::size_t kNameCharsLimit = 32;

// For "Velmora, play" the name ends at byte 7, the comma is a boundary, and "play" remains. The
// name alone gives an empty view, which still counts as addressed, unlike none.
std::optional<std::string_view> strip_start(std::string_view t) {
  const LoweredText low(t, kNameCharsLimit);
  for (std::string_view name : WAKE_NAMES) {
    if (low.whole && low.text == name) return t.substr(t.size());
    if (!low.text.starts_with(name)) continue;
    // Lowering can change a character's byte length, so the cut is made at the mapped offset;
    // without one the name does not match.
    const auto end = low.original_offset(name.size());
    if (!end || !is_boundary(code_point_at(t, *end))) continue;
    return base::text::trim(skip_separators_front(t.substr(*end)));
  }
  return std::nullopt;
}

// Closing punctuation goes first: "play, Velmora!" becomes "play, Velmora", the name starts at
// byte 6 after a blank, and "play" remains.
std::optional<std::string_view> strip_end(std::string_view t) {
  const std::string_view e = skip_separators_back(t);
  const LoweredText elow(e);
  for (std::string_view name : WAKE_NAMES) {
    if (elow.text == name) return e.substr(e.size());
    if (!elow.text.ends_with(name)) continue;
    const auto start = elow.original_offset(elow.text.size() - name.size());
    if (!start || !is_boundary(code_point_before(e, *start))) continue;
    return base::text::trim(skip_separators_back(e.substr(0, *start)));
  }
  return std::nullopt;
}

constexpr std::array<std::string_view, 8> kDeleteVerbs = {"удали",  "удалить", "удаляй", "убери",
                                                          "убрать", "delete",  "remove", "erase"};
// Matched after "ё" has become "е", so "её" is found as "ее"; entries here must be spelled with
// "е".
constexpr std::array<std::string_view, 16> kTrackWords = {
    "трек", "песню", "песня", "композицию", "это",  "этот", "эту",  "его",
    "ее",   "текущий", "текущую", "track", "song", "this", "it", "current"};
constexpr std::array<std::string_view, 5> kBlacklistWords = {"ban", "blacklist", "блокируй", "заблокируй",
                                                             "заблокировать"};
constexpr std::array<std::string_view, 4> kNeverAgainVerbs = {"ставь", "играй", "показывай", "включай"};

template <std::size_t N>
bool any_word_in(const std::vector<std::string_view>& words, const std::array<std::string_view, N>& list) {
  return std::ranges::any_of(words, [&](std::string_view w) { return std::ranges::find(list, w) != list.end(); });
}

}  // namespace

bool is_wake_separator(char32_t c) {
  if (base::text::is_whitespace(c)) return true;
  switch (c) {
    case U',': case U'.': case U'!': case U'?': case U';': case U':': case U'-':
    case U'，': case U'。': case U'！': case U'？': case U'；': case U'：': case U'、':
      return true;
    default:
      return false;
  }
}

// None means that no name was found; an empty view means that nothing but the name was said.
std::optional<std::string_view> strip_wake_name(std::string_view text) {
  const std::string_view t = base::text::trim(text);
  if (auto rest = strip_start(t)) return rest;
  if (auto rest = strip_end(t)) return rest;
  // A later sentence may begin with the name. Its end is the end of the
  // whole text, which was tried already, so only its start is looked at.
  const CodePoints points(t);
  for (auto it = points.begin(); it != points.end(); ++it) {
    if (!is_sentence_end(*it)) continue;
    auto next = it;
    ++next;
    while (next != points.end() && (is_sentence_end(*next) || base::text::is_whitespace(*next))) ++next;
    if (next == points.end()) break;
    if (auto rest = strip_start(t.substr(next.offset()))) return rest;
    // The loop's increment then skips this sentence's first character, which cannot be a sentence
    // end because the run of ends was just passed.
    it = next;
  }
  return std::nullopt;
}

// A text without a name comes back trimmed, so this result cannot tell whether the assistant was
// addressed.
std::string_view extract_command_text(std::string_view text) {
  if (auto rest = strip_wake_name(text)) return *rest;
  return base::text::trim(text);
}

RemovalRequest detect_removal_request(std::string_view command_text) {
  const std::string low = base::text::replace_all(base::text::to_lowercase(command_text), "ё", "е");
  const std::string plain = letters_and_digits_only(low);
  const std::vector<std::string_view> words = base::text::split_whitespace(plain);
  // One blank around each word lets a phrase be searched with its word boundaries.
  std::string padded = " ";
  for (std::string_view w : words) {
    padded += w;
    padded += ' ';
  }
  const auto has = [&](std::string_view s) { return padded.find(s) != std::string::npos; };

  // No closing blank here, so longer endings such as "black lists" match too. Blacklist tests come
  // before Delete, so a command that fits both is a Blacklist.
  if (has(" черный список") || has(" черного списка") || has(" black list")) return RemovalRequest::Blacklist;
  if (any_word_in(words, kBlacklistWords)) return RemovalRequest::Blacklist;
  // The verb may stand anywhere: "больше не ставь это" matches through "ставь".
  if (has(" больше не ") && any_word_in(words, kNeverAgainVerbs)) return RemovalRequest::Blacklist;
  if (has(" never play ") || has(" don t play this ")) return RemovalRequest::Blacklist;
  // A verb needs a track word beside it: "удали трек" is Delete, "удали" alone is None.
  if (any_word_in(words, kDeleteVerbs) && any_word_in(words, kTrackWords)) return RemovalRequest::Delete;
  return RemovalRequest::None;
}

}  // namespace voice_core
