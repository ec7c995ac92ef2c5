/*
 * Remembers exchanges with the listener, along with facts and preferences picked out of the
 * listener's own words. record_exchange changes a copy of the memory and hands it to save_memory,
 * which writes the JSON file before replacing the copy in the process. load_memory names that file
 * and replaces whatever was held, so it belongs before the first exchange; until then nothing
 * reaches the disk. Readers take the same lock and get copies. The listening notes are separate
 * text with their own lock and are not saved.
 */
#include "voice_core/memory.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "base/file.hpp"
#include "base/text.hpp"
#include "text_helpers.hpp"
#include "voice_core/intent.hpp"

namespace voice_core {

namespace {

constexpr std::size_t kMaxTurns = 40;
constexpr std::size_t kMaxFacts = 12;
constexpr std::size_t kMaxPreferences = 24;
constexpr std::size_t kRecentTurns = 4;
// Six hours, 21,600 seconds.
constexpr std::int64_t kRecentWindowSecs = 6 * 3600;
constexpr std::size_t kMaxPreferenceChars = 240;
// A longer remainder is taken for ordinary talk and not kept as a fact.
constexpr std::size_t kMaxFactWords = 5;
// Forty turns, a dozen facts and two dozen preferences, with room to spare.
constexpr std::uint64_t kMaxMemoryBytes = 4 << 20;

// A failure inside the lock unwinds through std::lock_guard, which unlocks:
// later operations go on with the memory as it was left.
struct Store {
  // Guards both memory and path, and stays held during the file write so that saves cannot
  // overtake one another.
  std::mutex mutex;
  Memory memory;
  // Empty until load_memory has run.
  std::optional<std::filesystem::path> path;
};

Store& store() {
  static Store s;
  return s;
}

// Has its own mutex, so reading the notes does not wait while the store writes its file.
struct Notes {
  std::mutex mutex;
  std::string text;
};

Notes& notes() {
  static Notes n;
  return n;
}

// Lock held. Writes `memory` to the store's file and, once it is there,
// makes it the store's memory: a failed write leaves the memory what the
// file holds. Without a file the memory only lives in the process.
base::Result<void> save_memory(Store& s, Memory memory) {
  if (s.path) {
    if (auto written = base::write_file_atomic(*s.path, base::json::to_string(memory)); !written) return written;
  }
  s.memory = std::move(memory);
  return base::ok();
}

// A clock before 1970 gives 0. Cast directly, a negative value would become a huge time and the
// turn would look recent forever.
std::uint64_t now_secs(const base::Clock& clock) {
  const std::int64_t secs = clock.now_unix_secs();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// strip_wake_name again and again, while it finds a name: "Вельмора,
// вельмора, меня зовут Анна" comes down to "меня зовут Анна".
std::string_view strip_names(std::string_view user) {
  std::string_view s = user;
  for (;;) {
    const auto rest = strip_wake_name(s);
    // Also stops when nothing was removed, which would otherwise loop without end.
    if (!rest || *rest == s) return s;
    s = *rest;
  }
}

struct FactKind {
  // Lower case, compared with the start of the lower-cased sentence.
  std::vector<std::string_view> phrases;
  std::string_view prefix;  // the fact is prefix + the listener's words
};

const std::vector<FactKind>& fact_kinds() {
  static const std::vector<FactKind> kinds = {
      {{"меня зовут", "моё имя", "мое имя", "my name is", "call me"}, "зовут "},
      {{"я люблю", "мне нравится", "я обожаю", "i love", "i like"}, "любит "},
      {{"я ненавижу", "терпеть не могу", "мне не нравится", "i hate", "i can't stand"}, "не любит "},
  };
  return kinds;
}

// These must equal the prefixes in fact_kinds(), because extract_fact recognises the kind of a
// fact by them.
constexpr std::string_view kLikes = "любит ";
constexpr std::string_view kDislikes = "не любит ";
constexpr std::string_view kName = "зовут ";

// Returns the words after the first phrase that opens the sentence, provided one to five words
// follow. For "я люблю тихий джаз" that is "тихий джаз". The result is a view into lowered.
std::optional<std::string_view> match_fact_phrase(const std::vector<std::string_view>& phrases,
                                                  std::string_view lowered) {
  for (std::string_view phrase : phrases) {
    if (!lowered.starts_with(phrase)) continue;
    const std::string_view rest = base::text::trim(lowered.substr(phrase.size()));
    if (!rest.empty() && base::text::split_whitespace(rest).size() <= kMaxFactWords) return rest;
  }
  return std::nullopt;
}

// The last words of the cased text, as many as the lower-cased remainder
// has: the fact keeps the listener's letter case.
std::string take_original_words(std::string_view cased, std::string_view remainder) {
  // Words are counted instead of reusing a byte offset, because lower-casing can change a
  // character's length in bytes. With "Меня зовут Анна Мария" and the remainder "анна мария", n is
  // 2 and the loop starts at word 2, giving "Анна Мария".
  const std::size_t n = base::text::split_whitespace(remainder).size();
  const auto words = base::text::split_whitespace(cased);
  std::string out;
  for (std::size_t i = words.size() > n ? words.size() - n : 0; i < words.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += words[i];
  }
  return out;
}

// Adds at most one fact per message. "Я люблю джаз." is stored as "любит джаз" and removes "не
// любит джаз".
void extract_fact(Memory& memory, std::string_view stripped) {
  const std::string_view s = base::text::trim(stripped);
  // Must come before the trimming below, which takes question marks off and would make a question
  // look like a statement.
  if (s.ends_with('?')) return;
  const std::string_view o =
      trim_end_while(base::text::trim(s), [](char32_t c) { return c == U'.' || c == U'!' || c == U'?'; });
  const std::string l = base::text::to_lowercase(o);

  std::optional<std::string> fact;
  for (const FactKind& kind : fact_kinds()) {
    if (auto rest = match_fact_phrase(kind.phrases, l)) {
      fact = std::string(kind.prefix) + take_original_words(o, *rest);
      break;
    }
  }
  if (!fact) return;

  // A new like removes the opposite dislike and the other way round; a new
  // name replaces the old one.
  std::optional<std::string> opposite;
  // The two tests cannot be confused, as "не любит " does not begin with "любит ".
  if (fact->starts_with(kLikes)) opposite = std::string(kDislikes) + fact->substr(kLikes.size());
  else if (fact->starts_with(kDislikes)) opposite = std::string(kLikes) + fact->substr(kDislikes.size());
  const bool is_name = fact->starts_with(kName);
  // A repeated fact is removed as well and added again at the end, so the limit below drops it
  // later than facts not mentioned since.
  std::erase_if(memory.facts, [&](const std::string& e) {
    return e == *fact || (opposite && e == *opposite) || (is_name && e.starts_with(kName));
  });
  memory.facts.push_back(std::move(*fact));
  if (memory.facts.size() > kMaxFacts) memory.facts.erase(memory.facts.begin());
}

struct PreferenceKind {
  // Preferences with the same key replace each other: "отвечай подробно" takes the place of an
  // earlier "отвечай коротко", as both belong to "reply_length".
  std::string_view key;
  std::vector<std::string_view> phrases;
};

const std::vector<PreferenceKind>& preference_kinds() {
  static const std::vector<PreferenceKind> kinds = {
      {"music_offers",
       {"не предлагай включ", "не спрашивай включ", "не говори включ", "не предлагай музыку", "don't offer to play",
        "stop asking to play"}},
      {"reply_length",
       {"отвечай коротко", "отвечай кратко", "говори кратко", "keep replies short", "отвечай подробно",
        "говори подробнее", "give detailed replies"}},
      {"address", {"обращайся ко мне", "называй меня", "address me as"}},
      // The key is "note:" and the remembered matter.
      {"note:", {"запомни ", "remember "}},
  };
  return kinds;
}

// Counts code points, so that kMaxPreferenceChars means the same for Cyrillic, at two bytes a
// letter, as for Latin.
std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for ([[maybe_unused]] char32_t c : base::text::code_points(s)) ++n;
  return n;
}

// Stores the listener's whole sentence, in its own letter case, under the key of the first kind
// whose phrase opens it. Questions and sentences over 240 characters are ignored.
void extract_preference(Memory& memory, std::string_view stripped) {
  const std::string_view s =
      trim_end_while(base::text::trim(stripped), [](char32_t c) { return c == U'.' || c == U'!'; });
  if (s.ends_with('?') || count_chars(s) > kMaxPreferenceChars) return;
  const std::string l = base::text::to_lowercase(s);

  std::optional<std::string> key;
  for (const PreferenceKind& kind : preference_kinds()) {
    const auto phrase = std::ranges::find_if(kind.phrases, [&](std::string_view p) { return l.starts_with(p); });
    if (phrase == kind.phrases.end()) continue;
    // The matter becomes part of the key, so different notes live side by side and an identical
    // one replaces itself. "Запомни код двери" gets the key "note:код двери".
    if (kind.key == "note:") {
      const std::string_view matter = std::string_view(l).substr(phrase->size());
      // "запомни это" leaves one word, too little to be worth keeping, so nothing is stored.
      if (base::text::split_whitespace(matter).size() < 2) return;
      key = std::string(kind.key) + std::string(matter);
    } else {
      key = std::string(kind.key);
    }
    break;
  }
  if (!key) return;

  std::erase_if(memory.preferences, [&](const Preference& p) { return p.key == *key; });
  memory.preferences.push_back({std::move(*key), std::string(s)});
  if (memory.preferences.size() > kMaxPreferences) memory.preferences.erase(memory.preferences.begin());
}

}  // namespace

// Starts with an empty memory when the file yields no bytes or does not parse. The path is kept in
// either case, so the next save writes there. The file is read before the lock is taken.
void load_memory(const std::filesystem::path& path) {
  Memory loaded;
  if (auto bytes = base::read_own_file(path, kMaxMemoryBytes, "[voice] ")) {
    auto memory = base::json::from_str<Memory>(*bytes);
    if (memory) loaded = std::move(*memory);
    // The next exchange saved must not take what could not be read.
    else base::set_aside(path, memory.error(), "[voice] ");
  }
  Store& s = store();
  std::lock_guard lock(s.mutex);
  s.memory = std::move(loaded);
  s.path = path;
}

// Records one exchange and learns from the user's side only, never from the reply. If either side
// is blank it records nothing and still reports success. On a failed write the error is returned
// and the exchange is dropped from the process as well.
base::Result<void> record_exchange(std::string_view user, std::string_view reply, const base::Clock& clock) {
  const std::string_view heard = base::text::trim(user);
  const std::string_view said = base::text::trim(reply);
  if (heard.empty() || said.empty()) return base::ok();

  Store& s = store();
  std::lock_guard lock(s.mutex);
  Memory next = s.memory;
  next.turns.push_back({std::string(heard), std::string(said), now_secs(clock)});
  // Erases from the front, so the newest 40 turns remain in order.
  if (next.turns.size() > kMaxTurns) next.turns.erase(next.turns.begin(), next.turns.end() - kMaxTurns);
  // Names are removed because fact and preference phrases must open the sentence. The stored turn
  // keeps the text as heard.
  const std::string_view stripped = strip_names(heard);
  extract_fact(next, stripped);
  extract_preference(next, stripped);
  return save_memory(s, std::move(next));
}

// Returns at most the last four turns of the past six hours, oldest first.
std::vector<Turn> recent_turns(const base::Clock& clock) {
  // Computed signed, then clamped: a clock at 1,000 gives -20,600, which becomes 0 instead of
  // wrapping to a huge unsigned cutoff.
  const std::int64_t cutoff_signed = clock.now_unix_secs() - kRecentWindowSecs;
  const std::uint64_t cutoff = cutoff_signed < 0 ? 0 : static_cast<std::uint64_t>(cutoff_signed);
  Store& s = store();
  std::lock_guard lock(s.mutex);
  std::vector<Turn> recent;
  for (const Turn& turn : s.memory.turns) {
    if (turn.at >= cutoff) recent.push_back(turn);
  }
  if (recent.size() > kRecentTurns) recent.erase(recent.begin(), recent.end() - kRecentTurns);
  return recent;
}

// Joins facts and then preferences with "; ", as in "зовут Анна; любит джаз; Отвечай коротко". The
// flag runs across both loops, so the separator is also right when there are no facts.
std::string collect_memory_notes() {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  std::string out;
  bool first = true;
  for (const std::string& fact : s.memory.facts) {
    if (!first) out += "; ";
    out += fact;
    first = false;
  }
  for (const Preference& p : s.memory.preferences) {
    if (!first) out += "; ";
    out += p.text;
    first = false;
  }
  return out;
}

MemorySnapshot snapshot_memory() {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  MemorySnapshot snapshot;
  snapshot.facts = s.memory.facts;
  for (const Preference& p : s.memory.preferences) snapshot.preferences.push_back(p.text);
  // The number of turns, not their text.
  snapshot.turns = s.memory.turns.size();
  return snapshot;
}

// Goes through save_memory, so the file is emptied too. If that write fails, the memory in the
// process stays as it was. The listening notes are not touched.
base::Result<void> clear_memory() {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  return save_memory(s, Memory{});
}

void set_listening_notes(std::string text) {
  Notes& n = notes();
  std::lock_guard lock(n.mutex);
  n.text = std::move(text);
}

std::string get_listening_notes() {
  Notes& n = notes();
  std::lock_guard lock(n.mutex);
  return n.text;
}

}  // namespace voice_core
