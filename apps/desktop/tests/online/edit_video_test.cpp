// Fan-edit clips: the memory files, the finder, the clip download, the sound
// check and the frame the three commands share, against a fake yt-dlp.
#include "desktop/library/track_provenance.hpp"
#include "desktop/online/edit_video.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.hpp"
#include "base/file.hpp"
#include "base/random.hpp"
#include "base/uuid.hpp"
#include "clip_sound.hpp"
#include "desktop/library/library_migrate.hpp"
#include "desktop/online/ytdlp_download.hpp"
#include "platform/testkit/fake_program.hpp"
#include "temp_dir.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testkit::FakeProgram;
using platform::testkit::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::string_view kArtist = "Nova Band";
constexpr std::string_view kTitle = "Falling Stars (Official Video) [4K]";

// An unreadable file yields a marker instead of an abort, so a comparison against the expected
// text fails and shows why.
std::string read_text(const fs::path& path) {
  auto text = base::read_file(path);
  return text ? *text : std::string("<missing>");
}

// Creates the parent folders first, because the fixture's data and cache folders do not exist
// until something is written there. A failed assertion leaves just this helper; the calling test
// goes on.
void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(base::write_file_atomic(path, text));
}

// One entry of yt-dlp's search answer; no duration when it is negative.
struct Hit {
  std::string id;
  std::string title;
  double duration = 30;
  std::uint64_t views = 0;
  std::string channel = "Fan Cuts";
};

std::string search_answer(const std::vector<Hit>& hits) {
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& h : hits) {
    nlohmann::json e = {{"id", h.id}, {"title", h.title}, {"channel", h.channel}, {"view_count", h.views}};
    // Leaving the key out is how a test presents a hit of unknown length.
    if (h.duration >= 0) e["duration"] = h.duration;
    entries.push_back(e);
  }
  return nlohmann::json{{"entries", entries}}.dump();
}

// A source of chosen uniform draws, in order.
class DrawnRandom final : public base::Random {
 public:
  explicit DrawnRandom(std::deque<double> draws) : draws_(std::move(draws)) {}
  // Puts the draw into the top 53 bits of a 64-bit word, so a reader that builds its uniform
  // number from those bits gets the draw back: 0.5 becomes 2^52, shifted by 11 to 2^63. Draws must
  // stay below 1, since 1.0 would shift out of the word and leave 0.
  void fill(std::span<std::uint8_t> out) override {
    // Once the chosen draws are used up, further ones are 0.0.
    const double u = draws_.empty() ? 0.0 : draws_.front();
    if (!draws_.empty()) draws_.pop_front();
    const std::uint64_t v = static_cast<std::uint64_t>(std::ldexp(u, 53)) << 11;
    // Clearing first covers requests longer than eight bytes; shorter ones get just the first
    // bytes of the word.
    std::memset(out.data(), 0, out.size());
    std::memcpy(out.data(), &v, std::min(out.size(), sizeof v));
  }

 private:
  std::deque<double> draws_;
};

// A data and a cache folder, a fake yt-dlp, a manual clock that the
// commands' pauses move, and clip state of the test's own.
class Clips : public ::testing::Test {
 protected:
  fs::path data() const { return root_.path() / "data"; }
  fs::path cache() const { return root_.path() / "cache"; }
  fs::path edits() const { return cache() / "edits"; }
  // The callbacks hold copies of the paths, so the returned value does not depend on the fixture's
  // members.
  AppDirs app() const {
    return AppDirs{[d = data()] { return base::Result<fs::path>(d); },
                   [c = cache()] { return base::Result<fs::path>(c); }};
  }
  // A restart: the same folders and search cache, fresh memory maps.
  std::unique_ptr<EditClips> fresh_clips() {
    // The new state shares the clock, the random source, the search cache and the blacklist with
    // the old one. What a test sees change after a restart therefore comes from the memory maps
    // alone, which are read from the files again.
    return std::make_unique<EditClips>(EditClipDeps{clock_, random_,
                                                    [this](std::chrono::milliseconds d) {
                                                      // Some tests run commands on other threads, and the
                                                      // pause callback may then be called from any of
                                                      // them.
                                                      std::lock_guard lock(sleeps_mutex_);
                                                      sleeps_.push_back(d);
                                                      // No real time passes in a pause: the manual clock
                                                      // jumps by the length asked for, which keeps the
                                                      // tests quick and the intervals exact.
                                                      clock_.advance(d);
                                                    },
                                                    search_cache_, blacklist_});
  }
  std::string song() const { return edit_song_key(kArtist, kTitle); }
  // Counts every run of the fake tool since the fixture was built; a restart through `fresh_clips`
  // does not reset it, so tests compare running totals.
  std::size_t runs() const { return tool_.calls().size(); }
  base::Result<std::optional<Clip>> find(std::string_view artist = kArtist, std::string_view title = kTitle) {
    return run_edit_clip_find(*clips_, app(), artist, title);
  }
  std::string find_id() {
    auto found = find();
    // The function returns a value, which rules out the fatal ASSERT form. A failed find is
    // reported here and then yields the same marker as a find without a clip.
    EXPECT_TRUE(found) << found.error();
    return found && *found ? (*found)->id : std::string("<none>");
  }
  // The candidates remembered for the song: id and score.
  std::vector<std::pair<std::string, double>> candidates(const std::string& song_key) {
    std::vector<std::pair<std::string, double>> out;
    auto map = clips_->candidates.lock();
    if (auto found = (*map)->find(song_key); found != (*map)->end()) {
      // Rounding to three decimals lets tests compare scores with plain numbers although the view
      // count adds a logarithmic part. The order is the one stored, so it also shows the ranking.
      for (const auto& c : found->second) out.emplace_back(c.id, std::round(c.score * 1000.0) / 1000.0);
    }
    return out;
  }
  std::vector<std::string> edits_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code a missing folder gives an empty list instead of an exception, so "no
    // files left" also holds when the folder was never made.
    for (const auto& entry : fs::directory_iterator(edits(), ec)) names.push_back(entry.path().filename().string());
    return names;
  }

  base::testing::TempDir root_;
  FakeProgram tool_{"yt-dlp"};
  // Points the commands at the fake tool and must follow `tool_`, whose path it uses.
  ScopedEnv ytdlp_{"TAVILUNE_YTDLP", tool_.path().string()};
  base::ManualClock clock_{1'700'000'000'000};
  // A fixed seed makes the weighted picks the same on every run.
  base::SeededRandom random_{7};
  SearchCache search_cache_{clock_};
  BlacklistSlot blacklist_;
  std::mutex sleeps_mutex_;
  std::vector<std::chrono::milliseconds> sleeps_;
  // Must stay the last member: its initializer hands out the clock, the random source, the cache
  // and the blacklist, which have to be built before it and destroyed after it.
  std::unique_ptr<EditClips> clips_ = fresh_clips();
};

// ---- the memory files ----

TEST_F(Clips, MemoryFilesLoadWholeOrNotAtAll) {
  struct Case {
    const char* what;
    std::string seen;
    EditSeen expected;
  };
  // One bad value, trailing text or a byte that is not UTF-8 discards the whole file, including
  // the entries that were fine by themselves. White space around the object is accepted, and of
  // two equal keys the later wins.
  const Case cases[] = {
      {"a plain object", R"({"a|b":"x1","c|d":"y2"})", {{"a|b", "x1"}, {"c|d", "y2"}}},
      {"white space around it", " \n {\"a|b\" : \"x1\"}\n\t", {{"a|b", "x1"}}},
      {"a song named twice keeps the later clip", R"({"a|b":"x1","a|b":"x2"})", {{"a|b", "x2"}}},
      {"escapes", R"({"\u00e9|\"q\"":"x\/1"})", {{"é|\"q\"", "x/1"}}},
      {"an array", R"(["a|b","x1"])", {}},
      {"a value of another type", R"({"a|b":"x1","c|d":7})", {}},
      {"text after the object", R"({"a|b":"x1"} x)", {}},
      {"two objects", R"({"a|b":"x1"}{})", {}},
      {"not UTF-8", "{\"a|\xff\":\"x1\"}", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(data() / kEditSeenFile, c.seen);
    EXPECT_EQ(load_edit_seen(app()), c.expected);
  }
  fs::remove(data() / kEditSeenFile);
  // A missing file reads as empty, the same as a damaged one.
  EXPECT_TRUE(load_edit_seen(app()).empty());

  write_text(data() / kEditMismatchFile, R"({"a|b":["x1","x2"],"c|d":[]})");
  // A song with an empty list is kept as an entry and not dropped.
  EXPECT_EQ(load_edit_mismatch(app()), (EditMismatches{{"a|b", {"x1", "x2"}}, {"c|d", {}}}));
  write_text(data() / kEditMismatchFile, R"({"a|b":["x1",2]})");
  // The list rule is as strict as the one for the other file: a single number among the clip ids,
  // or a bare string in place of a list, empties the result.
  EXPECT_TRUE(load_edit_mismatch(app()).empty());
  write_text(data() / kEditMismatchFile, R"({"a|b":"x1"})");
  EXPECT_TRUE(load_edit_mismatch(app()).empty());

  const AppDirs no_folder{[] { return base::Result<fs::path>(base::fail("no home")); },
                          [] { return base::Result<fs::path>(base::fail("no home")); }};
  // Without a data folder there is no path at all, and loading falls back to an empty map.
  EXPECT_EQ(edit_seen_path(no_folder), std::nullopt);
  EXPECT_TRUE(load_edit_mismatch(no_folder).empty());
  save_edit_seen(no_folder, {{"a|b", "x"}});  // nothing to write to, no failure
}

TEST_F(Clips, SavingWritesAtMost500SongsCompactlyThroughANewFile) {
  EditSeen seen;
  // The count goes 100 past the limit, so the cut must take effect. Zero-based names without
  // padding also make the order of the keys visible in the text.
  for (int i = 0; i < 600; ++i) seen[fmt::format("artist {}|song", i)] = fmt::format("clip{}", i);
  save_edit_seen(app(), seen);  // the data folder does not exist yet
  const std::string text = read_text(data() / kEditSeenFile);
  // Keys stand in byte order, not in number order: after "artist 0|song" comes "artist 100|song",
  // because the digit 0 sorts before the bar in "artist 1|song".
  EXPECT_THAT(text, ::testing::StartsWith(R"({"artist 0|song":"clip0","artist 100|song":"clip100",)"));
  EXPECT_EQ(text.find('\n'), std::string::npos);
  auto saved = load_edit_seen(app());
  EXPECT_EQ(saved.size(), 500u);
  // Which 500 songs survive is left open; the ones that do must still carry their own clip.
  for (const auto& [song, clip] : saved) EXPECT_EQ(seen.at(song), clip);

  // The old content is never overwritten in place: a second name for the old
  // file still reads the old content, and no temporary is left behind.
  fs::create_hard_link(data() / kEditSeenFile, root_.path() / "old");
  save_edit_seen(app(), {{"a|b", "x"}});
  EXPECT_EQ(read_text(data() / kEditSeenFile), R"({"a|b":"x"})");
  EXPECT_EQ(read_text(root_.path() / "old"), text);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(data())) names.push_back(entry.path().filename().string());
  EXPECT_THAT(names, ElementsAre("edit_seen.json"));

  save_edit_mismatch(app(), {{"a|b", {"x", "y"}}, {"c|d", {}}});
  EXPECT_EQ(read_text(data() / kEditMismatchFile), R"({"a|b":["x","y"],"c|d":[]})");
  save_edit_mismatch(app(), {});
  // Saving an empty map replaces the old content with an empty object; it does not leave the file
  // alone or delete it.
  EXPECT_EQ(read_text(data() / kEditMismatchFile), "{}");
}

// The file is deleted between steps so that a write shows as the file coming back. The list itself
// lives in memory after the first use, which is why deleting the file loses nothing.
TEST_F(Clips, MismatchesAreRecordedOnceAndTheFirstFiftyStay) {
  const fs::path file = data() / kEditMismatchFile;
  record_edit_mismatch(*clips_, app(), "a|b", "x1");
  EXPECT_EQ(read_text(file), R"({"a|b":["x1"]})");

  // The same clip again writes nothing.
  fs::remove(file);
  record_edit_mismatch(*clips_, app(), "a|b", "x1");
  EXPECT_FALSE(fs::exists(file));

  // With x1 already recorded, these 49 calls bring the list to exactly its limit of 50.
  for (int i = 2; i <= 50; ++i) record_edit_mismatch(*clips_, app(), "a|b", fmt::format("x{}", i));
  const std::string full = read_text(file);
  fs::remove(file);
  // A 51st is dropped, and the file is written again all the same.
  record_edit_mismatch(*clips_, app(), "a|b", "x51");
  EXPECT_EQ(read_text(file), full);
  EXPECT_EQ(load_edit_mismatch(app()).at("a|b").size(), 50u);
  // The oldest entries win: x50 is still last, so the newcomer was refused and did not push out
  // x1.
  EXPECT_EQ(load_edit_mismatch(app()).at("a|b").back(), "x50");

  // What the file held at the first use is kept and written back.
  write_text(data() / kEditMismatchFile, R"({"c|d":["y1"]})");
  // The file is written before this object's first use, because the map is loaded then; `clips_`
  // has long since loaded its own and would not see the new content.
  auto restarted = fresh_clips();
  record_edit_mismatch(*restarted, app(), "e|f", "z1");
  EXPECT_EQ(read_text(file), R"({"c|d":["y1"],"e|f":["z1"]})");
}

// An exception that escapes while the map is locked marks the lock as poisoned. Recording then
// gives up quietly, so a map that may be half changed does not reach the file.
TEST_F(Clips, APoisonedMismatchMapRecordsNothing) {
  write_text(data() / kEditMismatchFile, R"({"a|b":["x1"]})");
  try {
    // The guard has to be a named local: the exception must unwind through it while it still holds
    // the lock.
    auto guard = clips_->mismatched(app()).lock();
    throw std::runtime_error("failed while holding it");
  } catch (const std::runtime_error&) {
  }
  record_edit_mismatch(*clips_, app(), "c|d", "y1");
  EXPECT_EQ(read_text(data() / kEditMismatchFile), R"({"a|b":["x1"]})");
}

// ---- the finder's text rules ----

TEST(EditTitles, BracketedPartsAreLeftOut) {
  // Brackets nest, so the inner closing one in "(feat. X (live))" does not end the part. A stray
  // closing bracket is skipped, and an unclosed opening one drops the rest of the title. What
  // remains is lower-cased, and ё becomes е.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Falling Stars (Official Video) [4K]", "falling stars"},
      {"Song (feat. X (live)) Part 2", "song part 2"},
      {"Song ) Two ]", "song two"},
      {"Song (unclosed rest", "song"},
      {"[Intro] Песня Ёлка", "песня елка"},
      {"(Only brackets)", ""},
  };
  for (const auto& [title, expected] : cases) EXPECT_EQ(title_words_outside_brackets(title), expected) << title;
  // The key of a song keeps the words in brackets, unlike the title words used for searching, so a
  // live version is remembered apart from the studio one.
  EXPECT_EQ(edit_song_key("Nova-Band!", "Falling (Live)"), "nova band|falling live");
}

// A weight is the score minus the lowest score plus one: 10, 7 and 5 give 6, 3 and 1. The draw is
// scaled by their sum and walks the ranked list, so 0.65 lands at 6.5, past the 6 of a and inside
// b, which reaches to 9.
TEST(EditPick, WeightsFollowTheScoresAboveTheWeakest) {
  // Ranked a (weight 6), b (3), c (1): ten parts in all.
  const std::vector<EditCandidate> three = {{5, "c", "C"}, {10, "a", "A"}, {7, "b", "B"}};
  struct Case {
    std::vector<EditCandidate> candidates;
    std::optional<std::string> exclude;
    double draw;
    std::optional<std::string> picked;
  };
  // Exclusion goes by id and is waived for a list of one entry. Two entries with the same id are
  // not such a list, so excluding that id leaves nothing to pick.
  const Case cases[] = {
      {three, std::nullopt, 0.0, "a"},
      {three, std::nullopt, 0.55, "a"},
      {three, std::nullopt, 0.65, "b"},
      {three, std::nullopt, 0.85, "b"},
      {three, std::nullopt, 0.95, "c"},
      {three, std::nullopt, 0.9999999, "c"},
      // Without a: b (3), c (1).
      {three, "a", 0.7, "b"},
      {three, "a", 0.8, "c"},
      // Equal scores keep their order.
      {{{5, "x", "X"}, {5, "y", "Y"}}, std::nullopt, 0.25, "x"},
      {{{5, "x", "X"}, {5, "y", "Y"}}, std::nullopt, 0.75, "y"},
      // A single candidate is chosen even when it was shown last.
      {{{5, "x", "X"}}, "x", 0.5, "x"},
      {{{5, "x", "X"}, {4, "x", "X2"}}, "x", 0.5, std::nullopt},
      {{}, std::nullopt, 0.5, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case has its own source, so one draw cannot spill over into the next case.
    DrawnRandom random({c.draw});
    auto pick = pick_weighted_clip(c.candidates, c.exclude, random);
    EXPECT_EQ(pick ? std::optional(pick->id) : std::nullopt, c.picked) << c.draw;
  }
  DrawnRandom random({0.65});
  EXPECT_EQ(pick_weighted_clip(three, std::nullopt, random), (Clip{"b", "B"}));
}

// ---- the finder ----

TEST_F(Clips, HitsAreKeptOnlyWhenTheyAreEditsOfTheSong) {
  // The block list holds full track keys, so the hit "black" is matched with its `yt-` prefix
  // added.
  set_blacklist_store(BlacklistStore{data() / "blacklist.json", {Blocked{"yt-black", "yt-black", "x", "y", {}}}},
                      blacklist_);
  // The lengths probe both ends of the accepted range: 6 and 180 seconds stay, 5 and 181 go, and
  // so does a hit without a length. The words of the title may come in any order, but "starsss"
  // does not count as "stars". The id "best" comes twice and may be listed once.
  tool_.answer({.out = search_answer({
                    {"ok6", "Falling Stars", 6},
                    {"d5", "Falling Stars edit", 5},
                    {"d180", "Falling Stars edit", 180, 9},
                    {"d181", "Falling Stars edit", 181},
                    {"d0", "Falling Stars edit", -1},
                    {"game", "Falling Stars edit GAMEPLAY"},
                    {"other", "Rising Moon edit"},
                    {"words", "stars and falling edit"},
                    {"lyrics", "Falling Stars lyrics"},
                    {"anime", "falling stars amv edit"},
                    {"best", "falling stars edit #shorts tiktok", 30, 100000, "Nova"},
                    {"best", "falling stars clip mv video", 30, 100000, "Nova"},
                    {"many", "Falling Stars", 30, 1'000'000'000},
                    {"black", "Falling Stars edit"},
                    {"scattered", "starsss falling edit"},
                })});
  auto found = find();
  ASSERT_TRUE(found) << found.error();
  // 6 + artist 2 + edit 4 + shorts 3 + tiktok 1, and 10^5 views add 6.
  EXPECT_THAT(candidates(song()), ElementsAre(std::pair<std::string, double>{"best", 22.0},
                                              std::pair<std::string, double>{"many", 12.0},
                                              std::pair<std::string, double>{"d180", 11.2},
                                              std::pair<std::string, double>{"words", 10.0},
                                              std::pair<std::string, double>{"ok6", 6.0}));
  // d180 gets 6 for the title, 4 for "edit" and 1.2 for its 9 views. The billion views of "many"
  // add 6 and no more, the same as 100,000 do, so popularity alone reaches 12.
  EXPECT_EQ(runs(), 1u);  // three clips and one above 13: no further query
}

TEST_F(Clips, ThreeQueriesRunInTurn) {
  // The fake repeats its last answer until another is queued, so this one serves all three
  // queries. None of its hits fit the song, which is what makes the finder go through the whole
  // list.
  tool_.answer({.out = search_answer({{"other", "Rising Moon edit"}})});
  auto found = find();
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, std::nullopt);
  std::vector<std::string> targets;
  // The search target is the last argument of the call. It carries the artist as given and the
  // title without its bracketed parts.
  for (const auto& call : tool_.calls()) targets.push_back(call.back());
  EXPECT_THAT(targets, ElementsAre("ytsearch10:Nova Band falling stars edit #shorts",
                                   "ytsearch10:Nova Band falling stars клип edit shorts",
                                   "ytsearch10:Nova Band falling stars shorts"));
}

TEST_F(Clips, OneWordTitlesMustAppearWholeAndEmptyTitlesFindNothing) {
  tool_.answer({.out = search_answer({{"inside", "delightful edit"}, {"other", "lamp edit"}})});
  auto found = run_edit_clip_find(*clips_, app(), "X", "Light");
  ASSERT_TRUE(found);
  // A one-word title is found inside another word too.
  EXPECT_THAT(candidates(edit_song_key("X", "Light")), ElementsAre(std::pair<std::string, double>{"inside", 10.0}));

  // A title that is all brackets leaves no words to match. The three queries still run, but no hit
  // can be kept.
  const auto before = runs();
  auto none = run_edit_clip_find(*clips_, app(), "X", "(Intro)");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_EQ(runs(), before + 3);
  // The empty list is remembered: no search again in this run.
  ASSERT_TRUE(run_edit_clip_find(*clips_, app(), "X", "(Intro)"));
  EXPECT_EQ(runs(), before + 3);
}

TEST_F(Clips, ThreeGoodClipsFromTheFirstQuerySpareTheOthers) {
  // clip 5 + video 3 = 14 each, above 13.
  tool_.answer({.out = search_answer({{"a", "falling stars clip video"},
                                      {"b", "falling stars clip video"},
                                      {"c", "falling stars clip video"}})});
  // Three kept clips with the best above 13 end the search after one query.
  ASSERT_TRUE(find());
  EXPECT_EQ(runs(), 1u);

  // 13 is not above 13.
  tool_.answer({.out = search_answer({{"a", "new dawn edit video"}, {"b", "new dawn edit video"},
                                      {"c", "new dawn edit video"}})});
  // Title 6, "edit" 4 and "video" 3 make exactly 13, so three clips are there but the score limit
  // is missed. The first song cost one run and this one three, four in all.
  ASSERT_TRUE(run_edit_clip_find(*clips_, app(), "Y", "New Dawn"));
  EXPECT_EQ(runs(), 4u);
}

TEST_F(Clips, OnlyTheFirstQueryMustSucceed) {
  tool_.answer({.exit_code = 1, .err = "ERROR: Unable to download API page\n"});
  auto failed = find();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "yt-dlp завершился с ошибкой: ERROR: Unable to download API page");
  // A failed first query leaves no trace on disk, just as it leaves no remembered candidate list.
  EXPECT_FALSE(fs::exists(data() / kEditSeenFile));

  // Nothing was remembered: the next call searches again. Its first query
  // works and its second fails: the first one's clips are used.
  tool_.answer({.out = search_answer({{"a1", "Falling Stars edit"}})});
  tool_.answer({.exit_code = 1, .err = "ERROR: boom"});
  EXPECT_EQ(find_id(), "a1");
  // One run for the failed call and two for this one: after the second query fails, the third is
  // not tried.
  EXPECT_EQ(runs(), 3u);
}

// Seven finds over three clips make two full rounds and the start of a third, so both the rotation
// and the step between rounds are covered.
TEST_F(Clips, RepeatsComeFromMemoryAtLeast800msApartAndRotate) {
  tool_.answer({.out = search_answer({{"a", "Falling Stars edit"}, {"b", "Falling Stars edit"},
                                      {"c", "Falling Stars edit"}})});
  std::vector<std::string> picks;
  for (int i = 0; i < 7; ++i) {
    // The manual clock moves just through the commands' own pauses here, so this difference
    // measures what the find waited for.
    const auto before = clock_.monotonic();
    picks.push_back(find_id());
    EXPECT_GE(clock_.monotonic() - before, 800ms);
  }
  // Each hit scores 6 + 4 = 10, below the limit that ends a search early, so the first find runs
  // all three queries and the other six run none.
  EXPECT_EQ(runs(), 3u);  // searched once for the song
  EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>(7, 800ms));
  // Every clip once before any again, and never the one just shown.
  EXPECT_THAT(std::vector<std::string>(picks.begin(), picks.begin() + 3), ::testing::UnorderedElementsAre("a", "b", "c"));
  for (std::size_t i = 1; i < picks.size(); ++i) EXPECT_NE(picks[i], picks[i - 1]) << i;
  // The shown list starts again from the first pick of a new round.
  auto shown = clips_->shown.lock();
  // The list of shown clips is cut back when a round is complete; without that it would hold all
  // seven picks.
  EXPECT_LE((*shown)->at(song()).size(), 3u);
  EXPECT_EQ((*shown)->at(song()).back(), picks.back());
  // The file keeps one clip per song, the last one picked, and that is all a restart has to go by.
  EXPECT_EQ(read_text(data() / kEditSeenFile), (nlohmann::json{{song(), picks.back()}}.dump()));
}

TEST_F(Clips, TheClipShownLastIsAvoidedAfterARestart) {
  // Both clips take a turn as the last one shown. With just one of them, a pick that happened to
  // fall on the other would pass without the rule.
  for (const char* last : {"a", "b"}) {
    SCOPED_TRACE(last);
    // The file has to be in place before the new state is first used, since that is when it is
    // read.
    write_text(data() / kEditSeenFile, nlohmann::json{{song(), last}}.dump());
    clips_ = fresh_clips();
    // Places the answer to the first query straight into the search cache, under the prefix and
    // normalized text that the finder looks up, so its hits need no tool run.
    search_cache_.put("raw|" + normalize_search_text("Nova Band falling stars edit #shorts"),
                      {make_catalogue_hit("a", "Falling Stars edit", "", 30, "", ""),
                       make_catalogue_hit("b", "Falling Stars edit", "", 30, "", "")},
                      900);
    EXPECT_NE(find_id(), last);
  }
}

TEST_F(Clips, ClipsOfOtherSongsAndMismatchedClipsAreNotOffered) {
  tool_.answer({.out = search_answer({{"shared", "Falling Stars edit"}})});
  // This find ties the clip to the first song, which the next search by another artist then has to
  // respect.
  EXPECT_EQ(find_id(), "shared");
  // Another song whose search also finds it.
  tool_.answer({.out = search_answer({{"shared", "Falling Stars edit"}, {"own", "Falling Stars edit"}})});
  // Repeating matters: after the first round "own" has been shown, and the rotation must start
  // over with it instead of falling back on the clip of the other song.
  for (int i = 0; i < 3; ++i) {
    auto other = run_edit_clip_find(*clips_, app(), "Other Artist", "Falling Stars");
    ASSERT_TRUE(other && *other);
    EXPECT_EQ((*other)->id, "own");
  }

  const std::string third = edit_song_key("Third", "Falling Stars");
  // Recorded before the song is first searched, so the mismatch has to be applied to the hits of a
  // later search.
  record_edit_mismatch(*clips_, app(), third, "m1");
  tool_.answer({.out = search_answer({{"m1", "Falling Stars edit"}, {"m2", "Falling Stars edit"}})});
  for (int i = 0; i < 3; ++i) {
    auto found = run_edit_clip_find(*clips_, app(), "Third", "Falling Stars");
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->id, "m2");
  }
  // When every clip is a mismatch there is nothing, and nothing is written.
  record_edit_mismatch(*clips_, app(), third, "m2");
  // Deleting the file makes a write visible: a find without a result must not bring it back.
  fs::remove(data() / kEditSeenFile);
  auto none = run_edit_clip_find(*clips_, app(), "Third", "Falling Stars");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_FALSE(fs::exists(data() / kEditSeenFile));
}

TEST_F(Clips, SearchesAreSharedThroughTheCacheFor900Seconds) {
  tool_.answer({.out = search_answer({{"a", "falling stars clip video"}, {"b", "falling stars clip video"},
                                      {"c", "falling stars clip video"}})});
  ASSERT_TRUE(find());
  EXPECT_EQ(runs(), 1u);
  clips_ = fresh_clips();  // the song is unknown again, its search is not
  // The pause of the next find adds 0.8 seconds, so the cached search is 880.8 seconds old when it
  // is read, still within its 900.
  clock_.advance(880s);
  ASSERT_TRUE(find());
  EXPECT_EQ(runs(), 1u);
  clips_ = fresh_clips();
  // Now the search is 901.6 seconds old and has to run again. The read in between did not renew
  // it; otherwise its age would be just 20.8 seconds.
  clock_.advance(20s);
  ASSERT_TRUE(find());
  EXPECT_EQ(runs(), 2u);
}

// ---- the pause ----

TEST_F(Clips, ARateLimitReplyPausesEveryClipCommandForTenMinutes) {
  tool_.answer({.exit_code = 1, .err = "ERROR: [youtube] HTTP Error 429: Too Many Requests"});
  auto limited = find();
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error(), "yt-dlp завершился с ошибкой: ERROR: [youtube] HTTP Error 429: Too Many Requests");
  EXPECT_TRUE(is_edit_search_paused(*clips_));

  const auto before = runs();
  sleeps_.clear();
  // All three commands share one pause. The sound check meets it before looking for the track's
  // audio; otherwise the unknown track "t" would give an unverifiable answer instead of this
  // error.
  EXPECT_EQ(find().error(), kEditPaused);
  EXPECT_EQ(download_edit_clip(*clips_, app(), "abc").error(), kEditPaused);
  EXPECT_EQ(sync_edit_clip(*clips_, app(), "t", "a", "b", "abc").error(), kEditPaused);
  EXPECT_EQ(runs(), before);
  EXPECT_TRUE(sleeps_.empty());  // turned away at once

  // The end is exact: after 599 seconds the commands are still held back, and after 600 they are
  // free.
  clock_.advance(599s);
  EXPECT_TRUE(is_edit_search_paused(*clips_));
  clock_.advance(1s);
  EXPECT_FALSE(is_edit_search_paused(*clips_));
  tool_.answer({.out = search_answer({{"a", "Falling Stars edit"}})});
  EXPECT_EQ(find_id(), "a");
}

TEST_F(Clips, OnlyTheSitesOwnTextsStartThePause) {
  // The answer reader's own message may carry a place that reads 429.
  std::string garbage;
  // The reader's message names the place of the fault, and each added space moves that place by
  // one. The loop looks for a padding at which the message contains 429, and the assertion after
  // it guards against finding none.
  for (std::size_t pad = 0; pad < 600 && garbage.empty(); ++pad) {
    std::string body = "{\"entries\":" + std::string(pad, ' ') + "!}";
    auto parsed = parse_ytdlp_response(body, CatalogueSource::Youtube);
    if (!parsed && parsed.error().find("429") != std::string::npos) garbage = body;
  }
  ASSERT_FALSE(garbage.empty());
  tool_.answer({.out = garbage});
  auto unreadable = find();
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error(), HasSubstr("429"));
  // The digits came from our own parser, so they must not be taken for a reply of the site.
  EXPECT_FALSE(is_edit_search_paused(*clips_));

  // A download refused for good, of a clip whose id holds 429.
  tool_.answer({.exit_code = 1, .err = "ERROR: [youtube] x429y: Video unavailable"});
  auto gone = download_edit_clip(*clips_, app(), "x429y");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "yt-dlp завершился с ошибкой: ERROR: [youtube] x429y: Video unavailable");
  EXPECT_FALSE(is_edit_search_paused(*clips_));

  // The site's own words do.
  tool_.answer({.exit_code = 1, .err = "ERROR: [youtube] x429y: Sign in to confirm you're not a bot"});
  // The id is the same as before, so it is the request to sign in that makes the difference.
  ASSERT_FALSE(download_edit_clip(*clips_, app(), "x429y"));
  EXPECT_TRUE(is_edit_search_paused(*clips_));
}

TEST_F(Clips, CallsQueuedBehindARateLimitedOneAreTurnedAway) {
  // The delay keeps the first command busy while the second one arrives and queues behind it.
  tool_.answer({.exit_code = 1, .err = "ERROR: HTTP Error 429: Too Many Requests", .sleep = 50ms});
  std::promise<void> first_working;
  auto working = first_working.get_future();
  auto first = std::async(std::launch::async, [&] {
    return download_edit_clip(*clips_, AppDirs{[d = data()] { return base::Result<fs::path>(d); },
                                               [&, c = cache()] {
                                                 // Signals that the first download has its turn and
                                                 // is at work. This may run just once per download,
                                                 // because setting a promise a second time throws.
                                                 first_working.set_value();
                                                 return base::Result<fs::path>(c);
                                               }},
                              "first");
  });
  // Without this wait the second command could get its turn first and run the tool itself.
  working.wait();
  auto second = std::async(std::launch::async, [&] { return find(); });
  auto first_result = first.get();
  ASSERT_FALSE(first_result);
  EXPECT_THAT(first_result.error(), HasSubstr("Too Many Requests"));
  auto second_result = second.get();
  ASSERT_FALSE(second_result);
  // The second call began before the pause did, so the pause has to be checked again after waiting
  // for the turn and not just on entry.
  EXPECT_EQ(second_result.error(), kEditPaused);
  // The first tried every player client; the second never ran the tool.
  EXPECT_EQ(runs(), 6u);
}

// ---- the clip's video ----

TEST_F(Clips, TheVideoIsAnsweredByteForByteAndRemoved) {
  // The explicit length keeps the leading zero bytes, at which a plain C string would end. The
  // literal is split because the f after \x18 would otherwise be read as another hex digit.
  const std::string video = std::string("\0\0\0\x18" "ftypmp42", 12) + std::string(3000, '\xee');
  tool_.answer({.file = video});
  auto bytes = download_edit_clip(*clips_, app(), "-dQw4w9_WgX");
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, video);
  EXPECT_TRUE(edits_files().empty());

  // The file name joins the clip id and the process id, so two running instances do not write to
  // the same file.
  const std::string output = (edits() / fmt::format("-dQw4w9_WgX-{}.mp4", ::getpid())).string();
  // The format list asks for H.264 up to 720 lines first, then VP9, then a combined H.264 file,
  // then any video of that height. The "--" matters for clip ids that start with a dash, as this
  // one does.
  const std::vector<std::string> tail = {
      "-f", "bv*[height<=720][vcodec^=avc1]/bv*[height<=720][vcodec^=vp9]/b[height<=720][vcodec^=avc1]/bv*[height<=720]",
      "--max-filesize", "40M", "--ignore-config", "--no-playlist", "--no-warnings", "--no-part", "--no-continue",
      "--force-overwrites", "--concurrent-fragments", "4", "-o", output, "--extractor-args",
      "youtube:player_client=tv_embedded", "--", "https://www.youtube.com/watch?v=-dQw4w9_WgX"};
  auto call = tool_.calls().at(0);
  // Guards the subtraction below, and just the tail is compared so that arguments placed ahead of
  // it do not matter.
  ASSERT_GE(call.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(call.end() - static_cast<std::ptrdiff_t>(tail.size()), call.end()), tail);
}

TEST_F(Clips, TheDownloadTriesTheSixPlayerClientsInTurn) {
  // The first run gets the first text and the five after it the second, which tells the two apart
  // in the result.
  tool_.answer({.exit_code = 1, .err = "ERROR: first refusal"});
  tool_.answer({.exit_code = 1, .err = "ERROR: later refusal"});
  auto failed = download_edit_clip(*clips_, app(), "abc");
  ASSERT_FALSE(failed);
  // When all clients fail, the first refusal is the one reported, not the last.
  EXPECT_EQ(failed.error(), "yt-dlp завершился с ошибкой: ERROR: first refusal");
  std::vector<std::string> clients;
  for (const auto& call : tool_.calls()) {
    // The third run carries no such option and leaves the choice of client to yt-dlp itself;
    // "none" stands for that.
    auto at = std::find(call.begin(), call.end(), "--extractor-args");
    clients.push_back(at == call.end() ? "none" : *(at + 1));
  }
  EXPECT_THAT(clients, ElementsAre("youtube:player_client=tv_embedded", "youtube:player_client=android_music", "none",
                                   "youtube:player_client=tv", "youtube:player_client=android_vr",
                                   "youtube:player_client=web_safari"));
  EXPECT_TRUE(edits_files().empty());
  EXPECT_FALSE(is_edit_search_paused(*clips_));
}

TEST_F(Clips, VideoFailuresTheirTexts) {
  // An empty id, a slash, a space and letters outside ASCII are refused before the tool starts.
  // The id becomes part of a file name and of an address, so the check has to come first.
  for (std::string bad : {"", "a/b", "a b", "абв"}) {
    EXPECT_EQ(download_edit_clip(*clips_, app(), bad).error(), "Некорректный идентификатор видео") << bad;
  }
  EXPECT_EQ(runs(), 0u);

  // A clean exit is not enough: the output file has to be there.
  tool_.answer({});  // succeeds without a file
  EXPECT_EQ(download_edit_clip(*clips_, app(), "abc").error(), "yt-dlp не сохранил видео");

  const AppDirs no_cache{[d = data()] { return base::Result<fs::path>(d); },
                         [] { return base::Result<fs::path>(base::fail("no cache directory")); }};
  EXPECT_EQ(download_edit_clip(*clips_, no_cache, "abc").error(), "нет папки кэша: no cache directory");
  // A plain file stands where the cache folder should be, so making the folder for clips below it
  // fails with the system's own error.
  write_text(cache() / "blocker", "");
  const AppDirs file_as_cache{[d = data()] { return base::Result<fs::path>(d); },
                              [c = cache() / "blocker"] { return base::Result<fs::path>(c); }};
  EXPECT_EQ(download_edit_clip(*clips_, file_as_cache, "abc").error(), "Not a directory (os error 20)");
}

// ---- the sound check ----

constexpr std::uint32_t kSongRate = 22050;

class ClipSync : public Clips {
 protected:
  void SetUp() override {
    song_ = testing::percussive_song(60.0, kSongRate, 11);
    // The key map belongs to the process and outlives a test, so each test takes a new track id.
    track_id_ = base::Uuid::new_v4().to_string();
    // The playing track's own audio, in the cache under its key.
    remember_track_key(*base::Uuid::parse(track_id_), "yt-song60");
    // The track is stored in stereo while the clips are mono, so a match also shows that the
    // channel count does not matter.
    write_text(cache() / "audio-hq-v2" / "yt-song60.wav", testing::wav_bytes(song_, kSongRate, 2));
  }
  // An empty track id stands for the fixture's own track, so this helper cannot be used to test an
  // empty id.
  base::Result<Sync> sync(std::string_view clip_id, std::string_view track_id = {}) {
    return sync_edit_clip(*clips_, app(), track_id.empty() ? track_id_ : track_id, kArtist, kTitle, clip_id);
  }
  std::vector<float> song_;
  std::string track_id_;
};

TEST_F(ClipSync, AnExcerptIsFoundWithinOneFrame) {
  tool_.answer({.file = testing::wav_bytes(testing::cut(song_, kSongRate, 17.3, 20.0), kSongRate)});
  auto found = sync("fanEdit_1");
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(found->verifiable);
  EXPECT_TRUE(found->matched);
  // The allowed error is one frame of 256 samples at 11025 Hz, about 23.2 ms, around the 17.3
  // seconds at which the clip was cut.
  EXPECT_NEAR(static_cast<double>(found->offset_ms), 17300.0, 256.0 / 11025.0 * 1000.0);
  EXPECT_TRUE(edits_files().empty());
  auto call = tool_.calls().at(0);
  // The sound goes to a file of its own extension in the same folder as the videos. The name ends
  // in .m4a whatever the bytes are, and the WAV data here is decoded all the same.
  EXPECT_EQ(*(std::find(call.begin(), call.end(), "-o") + 1),
            (edits() / fmt::format("fanEdit_1-{}.m4a", ::getpid())).string());
  // The sound format, then the fourteen arguments of every download.
  EXPECT_EQ(std::vector<std::string>(call.end() - 19, call.end() - 14), AUDIO_FORMAT_ARGS);
  EXPECT_FALSE(fs::exists(data() / kEditMismatchFile));

  // Asked again, the answer is the one given, without a download.
  EXPECT_EQ(sync("fanEdit_1"), found);
  // Had the second call downloaded again, there would be two runs.
  EXPECT_EQ(runs(), 1u);
}

TEST_F(ClipSync, NoiseIsAMismatchRememberedForTheSong) {
  // Another seed gives bursts at other times, so this sound has the same character as the song but
  // no stretch in common with it.
  const std::string noise = testing::wav_bytes(testing::cut(testing::percussive_song(20.0, kSongRate, 99), kSongRate,
                                                            0.0, 20.0),
                                               kSongRate);
  tool_.answer({.file = noise});
  auto checked = sync("noise1");
  ASSERT_TRUE(checked) << checked.error();
  // The check could be made, because the track's audio was there, and it failed. A mismatch has
  // offset 0 and no beat.
  EXPECT_EQ(*checked, (Sync{true, false, 0, std::nullopt}));
  EXPECT_EQ(base::json::to_string(*checked), R"({"verifiable":true,"matched":false,"offset_ms":0,"beat_ms":null})");
  EXPECT_EQ(read_text(data() / kEditMismatchFile), (nlohmann::json{{song(), {"noise1"}}}.dump()));
  // Checked again for another track of the same song: still listed once.
  const std::string other_track = base::Uuid::new_v4().to_string();
  // The second track id points to the same audio, but answers are kept per track. The clip is
  // therefore downloaded and compared again, which gives the second run below, while the mismatch
  // belongs to the song and must not be added twice.
  remember_track_key(*base::Uuid::parse(other_track), "yt-song60");
  EXPECT_EQ(sync("noise1", other_track), checked);
  EXPECT_EQ(runs(), 2u);
  EXPECT_EQ(load_edit_mismatch(app()).at(song()), std::vector<std::string>{"noise1"});
  EXPECT_TRUE(edits_files().empty());
}

TEST_F(ClipSync, ATrackWithoutLocalAudioIsNotVerifiableAndThatIsNoError) {
  const Sync unknown{false, false, 0, std::nullopt};
  // Any id, even one that could not be downloaded.
  for (std::string clip : {"abc", "", "a/b"}) {
    // The track's audio is looked for first. Neither the id nor the artist and title lead to a
    // file, so the call ends before it looks at the clip id.
    auto checked = sync_edit_clip(*clips_, app(), "not-a-track", "Nobody", "Nothing", clip);
    ASSERT_TRUE(checked) << clip << ": " << checked.error();
    EXPECT_EQ(*checked, unknown) << clip;
  }
  EXPECT_EQ(base::json::to_string(unknown), R"({"verifiable":false,"matched":false,"offset_ms":0,"beat_ms":null})");
  EXPECT_EQ(runs(), 0u);

  // With the track's audio found, a bad id is an error, and nothing is kept.
  EXPECT_EQ(sync("a/b").error(), "Некорректный идентификатор видео");
  EXPECT_EQ(sync("").error(), "Некорректный идентификатор видео");
}

TEST_F(ClipSync, TheAnswerIsKeptEvenWhenTheTrackIsSavedLater) {
  const std::string later = base::Uuid::new_v4().to_string();
  auto first = sync_edit_clip(*clips_, app(), later, kArtist, kTitle, "abc");
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->verifiable);
  // From here on the track's audio could be found, so a new check would come out differently. The
  // next call still gets the earlier answer, and no clip is fetched.
  remember_track_key(*base::Uuid::parse(later), "yt-song60");
  EXPECT_EQ(sync_edit_clip(*clips_, app(), later, kArtist, kTitle, "abc"), first);
  EXPECT_EQ(runs(), 0u);
}

TEST_F(ClipSync, TheOfflineLibraryServesTracksByArtistAndTitle) {
  ASSERT_TRUE(migrate_library(data()));
  // The first entry of the same song is the one tried, file or not.
  const SavedTrack first{"yt-first", "FALLING stars (official video) [4k]", "nova   band!", {}, 60, {}};
  // The entry differs from the request in case, spacing and punctuation, so it is found only if
  // both are normalized before they are compared.
  ASSERT_TRUE(upsert_offline_entry(data(), first.key, first));
  write_text(data() / "offline" / "yt-first.wav", testing::wav_bytes(song_, kSongRate));
  tool_.answer({.file = testing::wav_bytes(testing::cut(song_, kSongRate, 30.0, 20.0), kSongRate)});
  // The first id cannot be parsed and the second is valid but has no key on record. Both have to
  // fall back on artist and title.
  for (const auto& track : std::vector<std::string>{"not-a-uuid", base::Uuid::new_v4().to_string()}) {
    SCOPED_TRACE(track);
    auto found = sync("abc", track);
    ASSERT_TRUE(found) << found.error();
    EXPECT_TRUE(found->matched);
    EXPECT_NEAR(static_cast<double>(found->offset_ms), 30000.0, 256.0 / 11025.0 * 1000.0);
  }
}

TEST_F(ClipSync, SoundThatCannotBeDecodedFailsWithTheDecodersText) {
  // The download itself succeeds here; it is the decoder that turns the content down.
  tool_.answer({.file = "not audio at all"});
  auto failed = sync("x429y");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), ::testing::StartsWith("failed to open/decode "));
  EXPECT_THAT(failed.error(), HasSubstr("x429y-"));
  EXPECT_FALSE(is_edit_search_paused(*clips_));  // the path's digits are ours, not the site's
  // The downloaded file is removed after a failed decode as well as after a successful check.
  EXPECT_TRUE(edits_files().empty());
  // Errors are not kept: the next call downloads again.
  tool_.answer({.file = testing::wav_bytes(testing::cut(song_, kSongRate, 5.0, 20.0), kSongRate)});
  auto found = sync("x429y");
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(found->matched);
}

TEST(SyncMs, NearestMillisecondWithinU32) {
  const std::vector<std::pair<double, std::uint32_t>> cases = {
      {12.3456, 12346}, {0.4999, 500},  {0.0005, 1},        {0.00049, 0},
      {0.0, 0},         {-1.0, 0},      {std::nan(""), 0}, {5e6, 4294967295u},
      {std::numeric_limits<double>::infinity(), 4294967295u},
  };
  for (const auto& [seconds, ms] : cases) EXPECT_EQ(sync_ms(seconds), ms) << seconds;
  // A float argument has to round the same way as a double, although it holds a slightly different
  // value.
  EXPECT_EQ(sync_ms(12.3456f), 12346u);
  EXPECT_EQ(sync_ms(0.4999f), 500u);
}

// A find without a clip is a success whose reply is null, so the caller can tell it from an error.
TEST(ClipJson, TheFindReplyIsTheClipOrNull) {
  EXPECT_EQ(base::json::to_string(std::optional<Clip>(Clip{"abc", "Song \"edit\""})),
            R"({"id":"abc","title":"Song \"edit\""})");
  EXPECT_EQ(base::json::to_string(std::optional<Clip>()), "null");
  EXPECT_EQ(base::json::to_string(Sync{true, true, 17300, 500}),
            R"({"verifiable":true,"matched":true,"offset_ms":17300,"beat_ms":500})");
}

}  // namespace
}  // namespace desktop
