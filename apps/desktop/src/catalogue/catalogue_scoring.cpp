// How well each result of a catalogue source fits the query: word share,
// phrase, version and noise words, official uploads and the duration.
#include <algorithm>
#include <array>
#include <unordered_set>

#include "base/text.hpp"
#include "desktop/catalogue/catalogue_sources.hpp"

namespace desktop {

namespace {

// Entries may be phrases or single words. They cost points only when the query does not contain
// them, so a search for a remix does not mark remixes down.
constexpr std::array<std::string_view, 25> kVersionWords = {
    "live",    "remix",    "nightcore", "karaoke",      "cover",    "sped up",   "speed up", "slowed", "reverb",
    "8d",      "bass boosted", "instrumental", "acoustic", "remaster", "remastered", "mashup", "reaction",
    "tutorial", "ремикс",  "кавер",     "караоке",      "минус",    "слоуд",     "ускоренная", "найткор"};

constexpr std::array<std::string_view, 19> kReactionWords = {
    "reaction", "reactions",  "reacts",      "reacting",  "react",     "first time hearing", "first listen",
    "review",   "breakdown",  "analysis",    "explained", "реакция",   "реакции",            "реагирует",
    "реагируем", "реагирую",  "обзор",       "разбор",    "первый раз слушаю"};

constexpr std::array<std::string_view, 25> kGameplayWords = {
    "gameplay",  "game play",     "walkthrough", "playthrough", "lets play",  "let's play", "no commentary",
    "speedrun",  "stream",        "highlights",  "episode",     "trailer",    "unboxing",   "sound effects",
    "sfx",       "asmr",          "стрим",       "прохождение", "прохождения", "гайд",      "гайды",
    "серия",     "сезон",         "трейлер",     "звуковые эффекты"};

// Unlike the other three lists, these add points, and they count whether or not the query holds
// them.
constexpr std::array<std::string_view, 11> kMusicWords = {"ost",   "soundtrack", "official audio", "music video",
                                                          "audio", "song",       "theme",          "саундтрек",
                                                          "музыка", "клип",      "песня"};

// Each entry as it is searched: its normalised form between two spaces.
struct PhraseList {
  std::vector<std::string> padded;

  template <std::size_t N>
  explicit PhraseList(const std::array<std::string_view, N>& words) {
    // The spaces make an entry match whole words only: live is not found in alive. The texts
    // searched must be padded in the same way, or an entry at either end would be missed.
    for (std::string_view w : words) padded.push_back(" " + normalize_search_text(w) + " ");
  }
  bool any_in(std::string_view text) const {
    return std::any_of(padded.begin(), padded.end(),
                       [&](const std::string& p) { return text.find(p) != std::string_view::npos; });
  }
  // An entry in the text that the query does not hold itself.
  bool any_new_in(std::string_view text, std::string_view query) const {
    // The condition holds for each entry by itself: a query with live excuses live, but not a
    // karaoke in the same title.
    return std::any_of(padded.begin(), padded.end(), [&](const std::string& p) {
      return text.find(p) != std::string_view::npos && query.find(p) == std::string_view::npos;
    });
  }
};

struct Lists {
  PhraseList version{kVersionWords};
  PhraseList reaction{kReactionWords};
  PhraseList gameplay{kGameplayWords};
  PhraseList music{kMusicWords};
};

const Lists& lists() {
  // Built at the first call and then shared, so the entries are normalised once and not for each
  // hit. The language makes this initialisation thread-safe.
  static const Lists instance;
  return instance;
}

// Compared with the points before they are cut to the range 0 to 100.
constexpr std::int64_t kExactFrom = 85;

// With 200 seconds expected, 203 gives 15, 210 gives 6, 230 gives 0 and 231 gives -25. An expected
// duration of zero counts as not given, and then only hits from 601 seconds up lose points.
std::int64_t duration_points(std::int64_t secs, ExpectedDuration expected) {
  const std::uint64_t e = expected.value_or(0);
  if (e > 0) {
    // A hit of unknown length is neither rewarded nor punished. The test also has to come before
    // the cast, which would turn a negative value into a huge one.
    if (secs <= 0) return 0;
    const auto d = static_cast<std::uint64_t>(secs);
    // The smaller is taken from the larger because the values are unsigned and would wrap below
    // zero.
    const std::uint64_t diff = d > e ? d - e : e - d;
    if (diff < 4) return 15;
    if (diff <= 10) return 6;
    if (diff <= 30) return 0;
    return -25;
  }
  return secs >= 601 ? -20 : 0;
}

}  // namespace

// Prepared once per search, since each hit is compared with the same words and the same padded
// text. The words are copies, not views into text.
CatalogueQuery prepare_catalogue_query(std::string_view query) {
  CatalogueQuery q;
  q.text = normalize_search_text(query);
  for (std::string_view w : base::text::split_whitespace(q.text)) q.words.emplace_back(w);
  q.padded = " " + q.text + " ";
  return q;
}

void score_catalogue_hit(YoutubeHit& hit, const CatalogueQuery& query, ExpectedDuration expected) {
  const Lists& l = lists();
  const std::string title = normalize_search_text(hit.title);
  const std::string artist = normalize_search_text(hit.artist);
  std::string joined = artist;
  joined += ' ';
  joined += title;
  // With an empty artist or title the joining space would be left at one end and spoil the
  // comparison with the query, so it is trimmed off. The view points into joined, which must not
  // change after this.
  const std::string_view text = base::text::trim(joined);
  const std::string padded = " " + std::string(text) + " ";

  std::int64_t s = 0;
  const auto words = base::text::split_whitespace(text);
  if (!query.words.empty() && !words.empty()) {
    const std::unordered_set<std::string_view> present(words.begin(), words.end());
    const auto found = std::count_if(query.words.begin(), query.words.end(),
                                     [&](const std::string& w) { return present.contains(w); });
    // Integer division: two of three query words give 140 / 3 = 46. A word repeated in the query
    // counts each time.
    s = 70 * found / static_cast<std::int64_t>(query.words.size());
  }
  // An exact title, or artist and title together, earns more than the query as a phrase within the
  // text; the two bonuses do not add up.
  if (title == query.text || text == query.text) s += 22;
  else if (padded.find(query.padded) != std::string::npos) s += 12;

  // The deductions do add up: reaction stands in both the version and the reaction list, so a
  // title with it loses 28 + 60 = 88 unless the query holds the word.
  bool variant = false;
  if (l.version.any_new_in(padded, query.padded)) {
    s -= 28;
    variant = true;
  }
  if (l.reaction.any_new_in(padded, query.padded)) {
    s -= 60;
    variant = true;
  }
  if (l.gameplay.any_new_in(padded, query.padded)) {
    s -= 60;
    variant = true;
  }
  if (l.music.any_in(padded)) s += 6;
  // The raw artist and title normalised as one text are the joined text
  // above: the space between them separates words either way.
  if (text.find("official") != std::string_view::npos || text.find("provided to youtube") != std::string_view::npos)
    s += 4;
  s += duration_points(hit.duration_secs, expected);

  hit.confidence = static_cast<std::uint32_t>(std::clamp<std::int64_t>(s, 0, 100));
  // An unrequested version, reaction or gameplay word decides the kind before the score does, so
  // such a hit is not called exact however many points it has.
  hit.match_kind = variant ? MatchKind::Variant : s >= kExactFrom ? MatchKind::Exact : MatchKind::Similar;
}

std::vector<YoutubeHit> rank_catalogue_hits(std::vector<YoutubeHit> hits, std::string_view query,
                                            ExpectedDuration expected) {
  std::unordered_set<std::string> seen;
  std::vector<YoutubeHit> kept;
  kept.reserve(hits.size());
  for (YoutubeHit& hit : hits) {
    // Of hits with the same id the first stays. The set takes its own copy of the id, so the hit
    // can be moved right after.
    if (seen.insert(hit.id).second) kept.push_back(std::move(hit));
  }
  hits = std::move(kept);
  const CatalogueQuery prepared = prepare_catalogue_query(query);
  for (YoutubeHit& hit : hits) score_catalogue_hit(hit, prepared, expected);
  // Equal confidence keeps the order in which the hits came, so the source's own ranking breaks
  // ties.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const YoutubeHit& a, const YoutubeHit& b) { return a.confidence > b.confidence; });
  // Cut only after sorting, so the weakest hits are the ones that go.
  if (hits.size() > 8) hits.resize(8);
  return hits;
}

}  // namespace desktop
