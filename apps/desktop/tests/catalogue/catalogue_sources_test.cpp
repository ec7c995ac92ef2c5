// One catalogue source at a time, through loopback fakes of the services and
// a fake yt-dlp: the exact requests, the reading of canned answers, the cache,
// the memory of empty searches, the retries and the entry filters.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/sha256.hpp"
#include "catalogue/catalogue_answers.hpp"
#include "desktop/catalogue/catalogue_sources.hpp"
#include "fake_services.hpp"
#include "platform/testkit/fake_program.hpp"

namespace desktop {
namespace {

using namespace std::chrono_literals;
using platform::testkit::FakeProgram;
using platform::testkit::ScopedEnv;
using testing::ScriptedServices;
using testing::ServiceReply;
using ::testing::ElementsAre;

// Keeps the order of the hits, so comparing ids also checks how they were ranked.
std::vector<std::string> ids(const std::vector<YoutubeHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

// Archive and Funkwhale hits are keyed by the hash of their stream address. Tests work out the
// wanted id from the address with this helper instead of writing the digest down.
std::string sha_hex(std::string_view text) { return base::hex_lower(base::sha256(text)); }

// Each test searches with a cache, a memory of empty searches and a
// blacklist of its own, on a clock it moves itself.
class CatalogueSearch : public ::testing::Test {
 protected:
  // Returns the ranked answer before the entry filters, so blocked tracks and weak Commons hits
  // are still in it.
  base::Result<std::vector<YoutubeHit>> search(CatalogueSource source, std::string_view query,
                                               ExpectedDuration expected = std::nullopt) {
    return search_catalogue(source, query, expected, context());
  }
  // The same search with the entry filters applied afterwards: blocked tracks and Commons hits
  // scoring under 40 are taken out of the result, not out of the cache.
  base::Result<std::vector<YoutubeHit>> unblocked(CatalogueSource source, std::string_view query,
                                                  ExpectedDuration expected = std::nullopt) {
    return search_catalogue_unblocked(source, query, expected, context());
  }
  // Built again for each call but from the same three members, so a later search finds what an
  // earlier one cached or remembered as empty.
  CatalogueContext context() { return {cache_, empty_, blacklist_}; }

  // Adds one entry. With a key, a track is blocked by its id; without one, by its title and
  // artist.
  void block(std::optional<std::string> key, std::string title, std::string artist) {
    // The store is created on the first call alone. Setting it again would replace the list and
    // lose the entries added before.
    if (!blacklist_.get()) set_blacklist_store({}, blacklist_);
    auto guard = lock_blacklist_for_writing(blacklist_);
    ASSERT_TRUE(guard);
    (**guard).entries.push_back({"b", std::move(key), std::move(title), std::move(artist), std::nullopt});
  }
  // Needs an earlier block(), because it does not create a store itself.
  void unblock_all() {
    auto guard = lock_blacklist_for_writing(blacklist_);
    ASSERT_TRUE(guard);
    (**guard).entries.clear();
  }

  // The cache and the memory of empty searches are both built on this clock, so it is declared
  // before them. Time stands still unless a test advances it, which makes expiry exact.
  base::ManualClock clock_;
  SearchCache cache_{clock_};
  EmptySearches empty_{clock_};
  BlacklistSlot blacklist_;
};

// ---- the frame, through the fake yt-dlp ----

std::string yt_answer(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = R"({"entries":[)";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ",";
    // The doubled braces are fmt's way of writing a literal brace. Ids and titles go in without
    // JSON escaping, so they must not contain quotes or backslashes. Each entry lasts 200 s, which
    // makes an expected length of 200 a perfect fit.
    out += fmt::format(R"({{"id":"{0}","title":"{1}","channel":"Band","duration":200,
        "webpage_url":"https://soundcloud.com/band/{0}"}})",
                       entries[i].first, entries[i].second);
  }
  return out + "]}";
}

// Points the search at a fake yt-dlp through an environment variable. The fake replays scripted
// answers in turn, repeats the last one when the script runs out, and records the arguments of
// each call.
class ToolSearch : public CatalogueSearch {
 protected:
  // The search target is the last argument of a call, so this gives the searches in the order they
  // were started.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& call : tool_.calls()) out.push_back(call.back());
    return out;
  }
  FakeProgram tool_{"yt-dlp"};
  // Takes its value from tool_, which therefore has to be declared first.
  ScopedEnv env_{"TAVILUNE_YTDLP", tool_.path().string()};
};

// The query loses its outer spaces but keeps its quotes, and it travels as one argument after
// "--". That is why the "-x" inside it cannot be read as an option.
TEST_F(ToolSearch, TheTargetIsTheLastArgumentAfterTheEndOfOptions) {
  tool_.answer({.out = yt_answer({{"v1", "Lumen Drive - Never Before Now"}})});
  auto hits = search(CatalogueSource::Youtube, "  Lumen \"Drive\" -x  ");
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(tool_.calls().size(), 1u);
  const auto args = tool_.calls()[0];
  // Guards the step back of eight from the end, which would leave the range if there were fewer
  // arguments.
  ASSERT_GE(args.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(args.end() - 8, args.end()),
            (std::vector<std::string>{"--flat-playlist", "--dump-single-json", "--simulate", "--no-warnings",
                                      "--playlist-end", "10", "--", "ytsearch10:Lumen \"Drive\" -x"}));
  tool_.answer({.out = R"({"entries":[{"id":"7","title":"T","webpage_url":"https://soundcloud.com/a/t"}]})"});
  auto sc = search(CatalogueSource::Soundcloud, "T");
  ASSERT_TRUE(sc) << sc.error();
  EXPECT_EQ(targets().back(), "scsearch10:T");
  // The id from the answer gets a prefix that names its source, so equal numbers from two sources
  // do not collide.
  EXPECT_EQ(ids(*sc), std::vector<std::string>{"sc-7"});
}

TEST_F(ToolSearch, EmptyAnswersRetryWithTheLastWordDroppedDownToTwoWords) {
  tool_.answer({.out = "{}"});
  struct Case {
    std::string query;
    std::vector<std::string> targets;
  };
  // At most three searches are made: the query as typed and two shortened ones. Six words
  // therefore stop at four, while three words stop at two after a single retry. The double space
  // survives in the first search alone, because the shortened queries are joined again from their
  // words.
  const std::vector<Case> cases = {
      {"a b", {"ytsearch10:a b"}},
      {"a b c", {"ytsearch10:a b c", "ytsearch10:a b"}},
      {"a b c d", {"ytsearch10:a b c d", "ytsearch10:a b c", "ytsearch10:a b"}},
      {"a  b c d e f", {"ytsearch10:a  b c d e f", "ytsearch10:a b c d e", "ytsearch10:a b c d"}},
  };
  // The fake records the calls of all cases in one list; this marks where the present case begins.
  std::size_t before = 0;
  for (const Case& c : cases) {
    auto hits = search(CatalogueSource::Youtube, c.query);
    ASSERT_FALSE(hits);
    EXPECT_EQ(hits.error(), "Ничего не найдено");
    auto all = targets();
    EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()), c.targets) << c.query;
    before = all.size();
  }
}

// The first answer is empty, so the search runs again as "Band Song". Scoring still uses all three
// words of the caller's query, which is why the best hit gets two thirds of the word points and
// not all of them.
TEST_F(ToolSearch, AShortenedQueryStillScoresAndCachesUnderTheCallersQuery) {
  tool_.answer({.out = "{}"});
  tool_.answer({.out = yt_answer({{"v1", "Other"}, {"v2", "Band - Song"}})});
  auto hits = search(CatalogueSource::Youtube, "Band Song extra", 200);
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(targets(), (std::vector<std::string>{"ytsearch10:Band Song extra", "ytsearch10:Band Song"}));
  ASSERT_EQ(ids(*hits), (std::vector<std::string>{"v2", "v1"}));
  // Two of three words (46), "song" (6), 0 s off (15).
  EXPECT_EQ((*hits)[0].confidence, 67u);
  // The key consists of the source, the query in lower case without punctuation, and the expected
  // length. It names the caller's query, so asking the same again is answered without repeating
  // the retry. The second argument is the greatest age in seconds.
  EXPECT_EQ(cache_.get("YouTube|band song extra|200", 900), *hits);
}

// The first three searches share one key, since case, spacing and punctuation are levelled out and
// an expected length of 0 equals none. Lengths 200 and 201 and the other source each have a key of
// their own, which makes 1 + 3 = 4 calls. An entry exactly 900 s old is no longer used, and that
// gives the fifth.
TEST_F(ToolSearch, CacheKeysIgnoreCaseAndPunctuationButNotTheDuration) {
  tool_.answer({.out = yt_answer({{"v1", "Lumen Drive"}})});
  ASSERT_TRUE(search(CatalogueSource::Youtube, "Lumen Drive"));
  ASSERT_TRUE(search(CatalogueSource::Youtube, "lumen  drive!"));
  ASSERT_TRUE(search(CatalogueSource::Youtube, "Lumen Drive", 0));
  EXPECT_EQ(tool_.calls().size(), 1u);
  ASSERT_TRUE(search(CatalogueSource::Youtube, "Lumen Drive", 200));
  ASSERT_TRUE(search(CatalogueSource::Youtube, "Lumen Drive", 201));
  ASSERT_TRUE(search(CatalogueSource::Soundcloud, "Lumen Drive"));
  EXPECT_EQ(tool_.calls().size(), 4u);
  clock_.advance(900s);
  ASSERT_TRUE(search(CatalogueSource::Youtube, "Lumen Drive"));
  EXPECT_EQ(tool_.calls().size(), 5u);
}

// The second search, at 30 s, is answered from memory. The third comes at 30 + 91 = 121 s and asks
// again. This also shows that a remembered answer does not extend its own life: counted from the
// second search, just 91 s would have passed.
TEST_F(ToolSearch, NothingFoundIsRememberedForTwoMinutes) {
  tool_.answer({.out = "null"});
  EXPECT_EQ(search(CatalogueSource::Youtube, "a b").error(), "Ничего не найдено");
  clock_.advance(30s);
  EXPECT_EQ(search(CatalogueSource::Youtube, "A B").error(), "Ничего не найдено");
  EXPECT_EQ(tool_.calls().size(), 1u);
  clock_.advance(91s);
  EXPECT_EQ(search(CatalogueSource::Youtube, "a b").error(), "Ничего не найдено");
  EXPECT_EQ(tool_.calls().size(), 2u);
}

TEST_F(ToolSearch, TheMemoryOfEmptySearchesHoldsSixtyFourKeys) {
  tool_.answer({.out = "{}"});
  // Filling takes 65 s in all, less than the two minutes of memory, so a key missing afterwards
  // was pushed out and did not expire.
  for (int i = 0; i < 65; ++i) {
    EXPECT_FALSE(search(CatalogueSource::Youtube, "q" + std::to_string(i)));
    clock_.advance(1s);
  }
  ASSERT_EQ(tool_.calls().size(), 65u);
  // "q1" has to be checked before "q0". Searching "q0" again stores it anew, and in a full memory
  // that would push out the next oldest key, which is "q1".
  EXPECT_FALSE(search(CatalogueSource::Youtube, "q1"));
  EXPECT_EQ(tool_.calls().size(), 65u);
  EXPECT_FALSE(search(CatalogueSource::Youtube, "q0"));  // evicted by the 65th
  EXPECT_EQ(tool_.calls().size(), 66u);
}

// The same query is sent three times on a clock that does not move. If either failure had been
// cached or remembered, the third search would not reach the good answer and the count would stay
// under three.
TEST_F(ToolSearch, FailuresPassUnchangedAndAreNeitherCachedNorRemembered) {
  tool_.answer({.exit_code = 1, .err = "ERROR: boom\n"});
  tool_.answer({.out = "not json"});
  tool_.answer({.out = yt_answer({{"v1", "Song"}})});
  EXPECT_EQ(search(CatalogueSource::Youtube, "Song").error(), "yt-dlp завершился с ошибкой: ERROR: boom");
  // Just the beginning is compared, because the rest is the JSON reader's own wording.
  EXPECT_THAT(search(CatalogueSource::Youtube, "Song").error(), ::testing::StartsWith("разбор ответа yt-dlp: "));
  EXPECT_TRUE(search(CatalogueSource::Youtube, "Song"));
  EXPECT_EQ(tool_.calls().size(), 3u);
}

TEST_F(ToolSearch, BlankQueriesStartNothing) {
  // U+3000 is the ideographic space. It counts as blank like a space or a tab, so trimming has to
  // know more than the ASCII characters.
  EXPECT_EQ(search(CatalogueSource::Youtube, " \t\u3000").error(), "Пустой запрос");
  EXPECT_EQ(unblocked(CatalogueSource::Soundcloud, "").error(), "Пустой запрос");
  EXPECT_TRUE(tool_.calls().empty());
  EXPECT_EQ(cache_.size(), 0u);
}

TEST_F(ToolSearch, BlockedTracksLeaveTheAnswerButStayInTheCache) {
  tool_.answer({.out = yt_answer({{"v1", "Song One"}, {"v2", "Song Two"}})});
  // The title and artist given here fit neither track, so the first entry can work through its key
  // alone. The second has no key and works through title and artist, with "band" matching the
  // channel "Band" regardless of case.
  block("yt-v1", "x", "y");
  block(std::nullopt, "Song Two", "band");
  auto hits = unblocked(CatalogueSource::Youtube, "Song");
  ASSERT_TRUE(hits) << hits.error();
  // A search whose hits are all blocked succeeds with an empty list; it is not reported as nothing
  // found.
  EXPECT_TRUE(hits->empty());
  // The cache holds the answer from before the blacklist was applied. That is what lets both
  // tracks return below, once the list is cleared, without another call of the tool.
  EXPECT_EQ(cache_.get("YouTube|song|0", 900)->size(), 2u);
  unblock_all();
  EXPECT_EQ(unblocked(CatalogueSource::Youtube, "Song")->size(), 2u);
  EXPECT_EQ(tool_.calls().size(), 1u);
}

// Three failures mention 429, and just the first is the tool's own report. The from_tool mark has
// to tell them apart, because the text alone cannot.
TEST(YtdlpSearchErrors, OnlyTheToolsOwnReportCanShowTheRateLimit) {
  FakeProgram tool("yt-dlp");
  ScopedEnv env("TAVILUNE_YTDLP", tool.path().string());
  tool.answer({.exit_code = 1, .err = "ERROR: HTTP Error 429: Too Many Requests"});
  auto refused = run_ytdlp_search("q", CatalogueSource::Youtube, kYoutubeSearchPrefix);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().from_tool);
  EXPECT_EQ(refused.error().text, "yt-dlp завершился с ошибкой: ERROR: HTTP Error 429: Too Many Requests");

  // A reader's fault placed on line 429 is no rate limit.
  tool.answer({.out = "{" + std::string(428, '\n') + "]"});
  auto garbled = run_ytdlp_search("q", CatalogueSource::Youtube, kYoutubeSearchPrefix);
  ASSERT_FALSE(garbled);
  // Makes sure that the misleading number really is in the message; without it the next check
  // would prove nothing.
  EXPECT_THAT(garbled.error().text, ::testing::HasSubstr("429"));
  EXPECT_FALSE(garbled.error().from_tool);

  // Puts 429 into the path of a program that does not exist, so that a failure to start can carry
  // the number as well. This variable hides the outer one until the end of the test.
  ScopedEnv missing("TAVILUNE_YTDLP", (tool.dir() / "429" / "yt-dlp").string());
  auto unstartable = run_ytdlp_search("q", CatalogueSource::Youtube, kYoutubeSearchPrefix);
  ASSERT_FALSE(unstartable);
  EXPECT_FALSE(unstartable.error().from_tool);
}

// ---- the HTTP sources ----

class ServiceSearch : public CatalogueSearch {
 protected:
  // Answers are scripted by host and path, and each request is recorded. forget() clears the
  // record but keeps the scripted answers, which some tests below rely on.
  ScriptedServices services_;
};

// Seven items, of which the second and the fourth have identifiers that are not usable. They show
// whether the limit of five is applied before or after such items are dropped.
constexpr const char* kArchiveSearchAnswer =
    R"({"responseHeader":{"status":0},"response":{"numFound":7,"docs":[{"identifier":"item-1"},
    {"identifier":"bad id"},{"identifier":"item.3"},{"identifier":".."},{"identifier":"item_5"},
    {"identifier":"item-6"},{"identifier":"item-7"}]}})";

// The files are inserted as they are, so the caller passes finished JSON objects separated by
// commas.
std::string archive_item(const std::string& files) { return R"({"created":1,"metadata":{"title":"x"},"files":[)" + files + "]}"; }

TEST_F(ServiceSearch, ArchiveAsksForFiveAudioItemsAndReadsTheFirstFive) {
  services_.answer("archive.org", "/advancedsearch.php", {.body = kArchiveSearchAnswer});
  // The picture is not audio and gives no hit. The last file has a "creator" instead of an
  // "artist", and its name contains a slash.
  services_.answer("archive.org", "/metadata/item-1",
                   {.body = archive_item(R"({"name":"Song One.mp3","title":"Never Before Now","artist":"Lumen Drive",
                     "format":"VBR MP3","length":"3:45.5"},{"name":"cover.jpg","format":"JPEG"},
                     {"name":"a/b.mp3","title":"Never Before","creator":"Lumen Drive","format":"128Kbps MP3","length":"200"})")});
  // The delay makes this item arrive after the others.
  services_.answer("archive.org", "/metadata/item.3",
                   {.delay = 200ms, .body = archive_item(R"({"name":"t.mp3","title":"Now","artist":"Lumen Drive",
                     "format":"MP3","length":"100"})")});
  // Answers with status 500 but a readable body. Its file still appears among the hits, so the
  // status of a single item does not decide whether it is used.
  services_.answer("archive.org", "/metadata/item_5", {.status = 500, .body = archive_item(R"({"name":"x.mp3",
                     "title":"Never","artist":"Lumen","format":"MP3","length":"61"})")});

  auto hits = search(CatalogueSource::Archive, "Lumen Drive - Never Before Now");
  ASSERT_TRUE(hits) << hits.error();

  auto seen = services_.seen_at("archive.org");
  ASSERT_FALSE(seen.empty());
  // Each word of the query is quoted and joined with AND, and the lone hyphen disappears. This
  // request is reliably the first, because the item requests depend on its answer.
  EXPECT_EQ(seen[0].target,
            "/advancedsearch.php?q=mediatype%3Aaudio+AND+collection%3Anetlabels+AND+%28%22Lumen%22+AND+%22Drive%22+"
            "AND+%22Never%22+AND+%22Before%22+AND+%22Now%22%29&fl%5B%5D=identifier&rows=5&output=json");
  EXPECT_EQ(testing::header_of(seen[0], "User-Agent"), "Tavilune/0.1");
  std::vector<std::string> items;
  for (std::size_t i = 1; i < seen.size(); ++i) items.push_back(testing::path_of(seen[i]));
  // The items are fetched at the same time and may be recorded in any order, hence the sorting
  // before the comparison.
  std::sort(items.begin(), items.end());
  // "bad id" and ".." take two of the five places without a request.
  EXPECT_EQ(items, (std::vector<std::string>{"/metadata/item-1", "/metadata/item.3", "/metadata/item_5"}));

  const std::string first = "https://archive.org/download/item-1/Song%20One.mp3";
  // The slash in the file name must be sent as %2F, or it would divide the address into one more
  // path segment.
  const std::string slash = "https://archive.org/download/item-1/a%2Fb.mp3";
  const std::string third = "https://archive.org/download/item.3/t.mp3";
  const std::string fifth = "https://archive.org/download/item_5/x.mp3";
  // The whole query (92), four of five words (56), three (42), two (28).
  ASSERT_EQ(ids(*hits), (std::vector<std::string>{"ia-" + sha_hex(first), "ia-" + sha_hex(slash),
                                                  "ia-" + sha_hex(third), "ia-" + sha_hex(fifth)}));
  const YoutubeHit& one = (*hits)[0];
  EXPECT_EQ(one.url, first);
  EXPECT_EQ(one.title, "Never Before Now");
  EXPECT_EQ(one.artist, "Lumen Drive");
  // "3:45.5" is 3 * 60 + 45 = 225 s; the half second is dropped, not rounded up.
  EXPECT_EQ(one.duration_secs, 225);
  EXPECT_EQ(one.duration, "3:45");
  EXPECT_EQ(one.thumbnail, "https://archive.org/services/img/item-1");
  EXPECT_EQ(one.confidence, 92u);
  // This file names its artist under "creator", which is read when "artist" is missing.
  EXPECT_EQ((*hits)[1].artist, "Lumen Drive");
  EXPECT_EQ((*hits)[2].thumbnail, "https://archive.org/services/img/item.3");

  // The same files come back under the same keys.
  cache_.put("forget", {}, 0);
  auto again = search(CatalogueSource::Archive, "Lumen Drive Never Before Now");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(ids(*again), ids(*hits));
}

TEST_F(ServiceSearch, ArchiveFollowUpsKeepTheSearchOrderWhateverArrivesFirst) {
  const CatalogueHttp client(5s);
  services_.answer("archive.org", "/metadata/a",
                   {.delay = 300ms, .body = archive_item(R"({"name":"1.mp3","title":"A","artist":"X","format":"MP3","length":"100"})")});
  services_.answer("archive.org", "/metadata/b",
                   {.body = archive_item(R"({"name":"2.mp3","title":"B","artist":"X","format":"MP3","length":"100"},
                     {"name":"3.mp3","title":"C","artist":"X","format":"MP3","length":"100"})")});
  // The file has no title, artist or format. It gives no hit, and the hits of the neighbouring
  // items close up around it.
  services_.answer("archive.org", "/metadata/c", {.body = archive_item(R"({"name":"4.mp3","length":100})")});
  // The order a, c, b differs from the alphabet, and "a" answers last. The titles A, B, C can
  // therefore come out in this order just by following the search answer.
  ArchiveSearch found{{{{"a"}, {"c"}, {"b"}}}};
  auto hits = follow_archive_hits(found, client);
  std::vector<std::string> titles;
  for (const auto& h : hits) titles.push_back(h.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_TRUE(follow_archive_hits(ArchiveSearch{}, client).empty());
}

TEST_F(ServiceSearch, ArchiveWithoutTermsAsksNothingAndABadAnswerFails) {
  // A query without a single word is answered as nothing found before any request is made.
  EXPECT_EQ(search(CatalogueSource::Archive, "!!! ---").error(), "Ничего не найдено");
  EXPECT_TRUE(services_.seen().empty());
  // A document without an identifier makes the whole answer unreadable; it is not skipped like an
  // item with an unusable identifier.
  services_.answer("archive.org", "/advancedsearch.php", {.body = R"({"response":{"docs":[{"id":"x"}]}})"});
  EXPECT_EQ(search(CatalogueSource::Archive, "song").error(), "error decoding response body");
  services_.answer("archive.org", "/advancedsearch.php", {.status = 503});
  // The query is the one that failed just before. It reaches the service again because failures
  // are not remembered, and here the status of the search itself does count.
  EXPECT_EQ(search(CatalogueSource::Archive, "song").error(), "HTTP status server error (503 Service Unavailable)");
}

TEST_F(ServiceSearch, JamendoNeedsAClientIdAndSendsItTrimmed) {
  // A missing id and a blank one both switch the source off. The two rounds use different queries,
  // so the second cannot be answered from the memory of empty searches.
  for (std::optional<std::string> id : {std::optional<std::string>(), std::optional<std::string>(" \t ")}) {
    ScopedEnv env("TAVILUNE_JAMENDO_CLIENT_ID", id);
    EXPECT_EQ(search(CatalogueSource::Jamendo, id ? "song one" : "song two").error(), "Ничего не найдено");
  }
  EXPECT_TRUE(services_.seen().empty());

  ScopedEnv env("TAVILUNE_JAMENDO_CLIENT_ID", " abc123 ");
  // The second track's download address lies on a foreign host, and the track is dropped. The
  // third is on another Jamendo host and stays, although its length is 0.
  services_.answer("api.jamendo.com", "/v3.0/tracks/", {.body = R"({"headers":{"status":"success","code":0},
      "results":[{"id":"168","name":"Song","artist_name":"Band","duration":201,"image":"https://img.jamendo.com/a.jpg",
      "audiodownload":"https://prod-1.storage.jamendo.com/download/track/168/mp32/","audiodownload_allowed":true},
      {"id":"169","name":"Song","artist_name":"Band","duration":201,"audiodownload":"https://x.example/169.mp3",
      "audiodownload_allowed":true},
      {"id":"170","name":"Song","artist_name":"Band","duration":0,
      "audiodownload":"https://mp3d.jamendo.com/170","audiodownload_allowed":true}]})"});
  auto hits = search(CatalogueSource::Jamendo, "Song & Band");
  ASSERT_TRUE(hits) << hits.error();
  auto seen = services_.seen_at("api.jamendo.com");
  ASSERT_EQ(seen.size(), 1u);
  // The "&" of the query is sent as %26, so it cannot begin a new parameter.
  EXPECT_EQ(seen[0].target,
            "/v3.0/tracks/?client_id=abc123&search=Song+%26+Band&limit=8&format=json&audiodlformat=mp32");
  EXPECT_EQ(ids(*hits), (std::vector<std::string>{"jm-168", "jm-170"}));
  EXPECT_EQ((*hits)[0].url, "https://prod-1.storage.jamendo.com/download/track/168/mp32/");
  EXPECT_EQ((*hits)[0].thumbnail, "https://img.jamendo.com/a.jpg");
  // A length of 0 is shown as an empty text, not as "0:00".
  EXPECT_EQ((*hits)[1].duration, "");

  // The error stands in the body of an answer that is otherwise successful, so the code in the
  // headers object has to be checked before the empty results are read as nothing found.
  services_.answer("api.jamendo.com", "/v3.0/tracks/", {.body = R"({"headers":{"code":5},"results":[]})"});
  EXPECT_EQ(search(CatalogueSource::Jamendo, "other").error(), "Jamendo вернул ошибку 5");
}

TEST_F(ServiceSearch, CommonsSendsItsOwnUserAgentAndElevenParameters) {
  services_.answer("commons.wikimedia.org", "/w/api.php", {.body = R"({"batchcomplete":true,"query":{"pages":[
      {"pageid":42,"ns":6,"title":"File:Lumen_Drive_-_Never.ogg","index":1,"imageinfo":[{"size":1,
      "url":"https://upload.wikimedia.org/wikipedia/commons/a/ab/Lumen_Drive_-_Never.ogg?x=1","mime":"application/ogg",
      "duration":231.5,"descriptionurl":"https://commons.wikimedia.org/wiki/File:Lumen_Drive_-_Never.ogg",
      "extmetadata":{"Artist":{"value":"<a href=\"x\">Lumen</a> Drive","source":"commons-desc-page"},
      "LicenseShortName":{"value":"CC BY-SA 4.0"}}}]}]}})"});
  // The hit shares no word with this query and would not pass the entry filter. search() returns
  // it all the same, which leaves the query free to test how punctuation is handled: slash, hyphen
  // and dots all become gaps between words.
  auto hits = search(CatalogueSource::Commons, "QX/ZV - R.S.T.");
  ASSERT_TRUE(hits) << hits.error();
  auto seen = services_.seen_at("commons.wikimedia.org");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target,
            "/w/api.php?action=query&format=json&formatversion=2&generator=search&gsrnamespace=6&gsrlimit=12&"
            "gsrsearch=filetype%3Aaudio+QX+ZV+R+S+T&prop=imageinfo&iiprop=url%7Cmime%7Csize%7Cextmetadata&"
            "iiextmetadatafilter=Artist%7CLicenseShortName&maxlag=5");
  EXPECT_EQ(testing::header_of(seen[0], "User-Agent"), "Tavilune/0.1.6 (Tavilune desktop music player)");
  ASSERT_EQ(hits->size(), 1u);
  const YoutubeHit& hit = (*hits)[0];
  EXPECT_EQ(hit.id, "wc-42");
  // The title is made from the file name: the "File:" prefix and the extension go, and underscores
  // become spaces.
  EXPECT_EQ(hit.title, "Lumen Drive - Never");
  EXPECT_EQ(hit.artist, "Lumen Drive");
  // 231.5 s is rounded up to 232, whereas the Archive source drops the fraction of its lengths.
  EXPECT_EQ(hit.duration_secs, 232);
  // The query part "?x=1" of the answered address is removed.
  EXPECT_EQ(hit.url, "https://upload.wikimedia.org/wikipedia/commons/a/ab/Lumen_Drive_-_Never.ogg");
  // The credit takes the artist without its HTML tags, the short name of the licence, and the
  // address of the description page instead of the file.
  EXPECT_EQ(hit.source_credit,
            (SourceCredit{"Lumen Drive", "CC BY-SA 4.0", "https://commons.wikimedia.org/wiki/File:Lumen_Drive_-_Never.ogg"}));

  services_.forget();
  (void)search(CatalogueSource::Commons, "!!!");
  ASSERT_EQ(services_.seen().size(), 1u);
  // Unlike the Archive source, this one sends its request even when the query has no words; the
  // audio filter is then all that is searched for.
  EXPECT_THAT(services_.seen()[0].target, ::testing::HasSubstr("&gsrsearch=filetype%3Aaudio+&"));
}

// Builds one audio file per pair, with the page id repeated in both addresses. All of them last
// 100 s and carry a licence but no artist.
std::string commons_pages(const std::vector<std::pair<int, std::string>>& pages) {
  std::string out = R"({"query":{"pages":[)";
  for (const auto& [id, title] : pages) {
    // The text ends in "[" before the first page and in "}" after each one, so a comma is put
    // between pages and not in front of the first.
    if (out.back() == '}') out += ",";
    out += fmt::format(R"({{"pageid":{0},"title":"File:{1}.ogg","imageinfo":[{{
        "url":"https://upload.wikimedia.org/wikipedia/commons/{0}.ogg","mime":"audio/ogg","duration":100,
        "descriptionurl":"https://commons.wikimedia.org/wiki/{0}","extmetadata":{{"LicenseShortName":{{"value":"CC0"}}}}}}]}})",
                       id, title);
  }
  return out + "]}}";
}

// The limit applies to the filtered entry alone. The cache keeps all three hits, so search() still
// returns the one with 39 points after unblocked() has dropped it.
TEST_F(ServiceSearch, CommonsHitsUnderFortyLeaveTheEntryOthersStay) {
  services_.answer("commons.wikimedia.org", "/w/api.php",
                   {.body = commons_pages({{1, "Alpha Official"}, {2, "Alpha beta"}, {3, "Alpha beta gamma delta"}})});
  // One of two words and "official": 35 + 4.
  auto hits = unblocked(CatalogueSource::Commons, "alpha beta");
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(ids(*hits), (std::vector<std::string>{"wc-2", "wc-3"}));
  EXPECT_EQ(search(CatalogueSource::Commons, "alpha beta")->back().confidence, 39u);
  // Four of seven words: 40.
  auto seven = unblocked(CatalogueSource::Commons, "alpha beta gamma delta e f g");
  ASSERT_TRUE(seven) << seven.error();
  // Four of seven words give 70 * 4 / 7 = 40, which is exactly the limit and stays. "Alpha beta"
  // has two of the seven, which is 20, and goes.
  EXPECT_EQ(ids(*seven), std::vector<std::string>{"wc-3"});
  EXPECT_EQ(seven->front().confidence, 40u);
  EXPECT_EQ(search(CatalogueSource::Commons, "alpha beta gamma delta e f g")->size(), 3u);
  // Four searches caused two requests, one for each query: the filtered and the unfiltered search
  // share a cache entry.
  EXPECT_EQ(services_.seen().size(), 2u);
}

TEST_F(ServiceSearch, CommonsErrorAnswersFailWithTheirCode) {
  // The answer holds both an error and an empty list of pages. The error has to win, or a busy
  // server would be taken for a search without results and remembered as such.
  services_.answer("commons.wikimedia.org", "/w/api.php",
                   {.body = R"({"error":{"code":"maxlag","info":"Waiting"},"query":{"pages":[]}})"});
  EXPECT_EQ(search(CatalogueSource::Commons, "x").error(), "Wikimedia Commons: maxlag");
  services_.answer("commons.wikimedia.org", "/w/api.php", {.body = "<html>busy</html>"});
  EXPECT_EQ(search(CatalogueSource::Commons, "y").error(), "error decoding response body");
}

// ---- Funkwhale ----

constexpr const char* kUpload = "8c4b1f3e-2a7d-4e6b-9f0a-1b2c3d4e5f60";
constexpr const char* kTrackUuid = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

// Tells just two streams apart: 0 gives the upload id with hyphens, and any other number gives one
// fixed id without them. Tracks given the same stream end up with the same hit id.
std::string listen_path(int n) { return fmt::format("/api/v2/listen/{}/?upload={}", kTrackUuid, n == 0 ? kUpload : std::string("1b2c3d4e5f601b2c3d4e5f601b2c3d4e")); }

// Has two credits, the first with a joining phrase, so the artist should read "A & B". The uploads
// are inserted as finished JSON objects.
std::string track_answer(const std::string& title, const std::string& uploads, bool playable = true) {
  return fmt::format(R"({{"id":1,"title":"{}","artist_credit":[{{"credit":"A","joinphrase":" & "}},{{"credit":"B"}}],
      "uploads":[{}],"is_playable":{}}})",
                     title, uploads, playable ? "true" : "false");
}

// The extension and the duration are inserted as raw JSON. A caller passes the quotes along with a
// string, and can pass null or a fraction to make a faulty upload.
std::string upload(const std::string& listen, const std::string& extension, const std::string& duration,
                   bool local = true) {
  return fmt::format(R"({{"listen_url":"{}","extension":{},"duration":{},"is_local":{}}})", listen, extension,
                     duration, local ? "true" : "false");
}

// Sets the server and the token for the length of a test. The token has blanks around it, so the
// header checks also show that it is trimmed.
class FunkwhaleSearch : public ServiceSearch {
 protected:
  ScopedEnv url_{"TAVILUNE_FUNKWHALE_URL", "https://fw.example.test"};
  ScopedEnv token_{"TAVILUNE_FUNKWHALE_TOKEN", "  s3cret\t"};
};

TEST_F(FunkwhaleSearch, SearchesFetchesFiveTracksAndKeysThemByTheirStream) {
  // The body is read despite the status 500. The first five places are 11, 12, 13, 11 and 14; the
  // repeated id takes one of them, so 15 and 16 are not fetched.
  services_.answer("fw.example.test", "/api/v2/search",
                   {.status = 500, .body = R"({"artists":[],"tracks":[{"id":11},{"id":12},{"id":13},{"id":11},
                     {"id":14},{"id":15},{"id":16}]})"});
  const std::string stream = "https://fw.example.test" + listen_path(0);
  // The first upload is not local to the server and is passed over; the second one supplies the
  // stream.
  services_.answer("fw.example.test", "/api/v2/tracks/11/",
                   {.body = track_answer("Song", upload("/x", "\"mp3\"", "200", false) + "," +
                                                     upload(listen_path(0), "\"mp3\"", "200"))});
  // Has a usable upload, but the track itself is marked as not playable and gives no hit.
  services_.answer("fw.example.test", "/api/v2/tracks/12/",
                   {.body = track_answer("Song", upload(listen_path(0), "\"flac\"", "200"), false)});
  // The stream address is well formed but lies on another server, so the track gives no hit.
  services_.answer("fw.example.test", "/api/v2/tracks/13/",
                   {.body = track_answer("Song", upload("https://other.example.test" + listen_path(0), "\"ogg\"", "9"))});
  services_.answer("fw.example.test", "/api/v2/tracks/14/",
                   {.body = track_answer("Song Two", upload(listen_path(1), "\"opus\"", "61"))});
  auto hits = search(CatalogueSource::Funkwhale, "song");
  ASSERT_TRUE(hits) << hits.error();

  auto seen = services_.seen_at("fw.example.test");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].target, "/api/v2/search?query=song");
  std::vector<std::string> paths;
  for (const auto& s : seen) {
    // The token goes with the search and with each track request, not with the first request
    // alone.
    EXPECT_EQ(testing::header_of(s, "Authorization"), "Bearer s3cret") << s.target;
    EXPECT_EQ(testing::header_of(s, "User-Agent"), "Tavilune/0.1");
    if (testing::path_of(s) != "/api/v2/search") paths.push_back(testing::path_of(s));
  }
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/api/v2/tracks/11/", "/api/v2/tracks/11/", "/api/v2/tracks/12/",
                                             "/api/v2/tracks/13/", "/api/v2/tracks/14/"}));
  // Track 11 came twice; the ranking keeps its first record.
  const std::string second_stream = "https://fw.example.test" + listen_path(1);
  // The id is the hash of the complete stream address with the server in front, although the
  // answer gave just a path.
  EXPECT_EQ(ids(*hits), (std::vector<std::string>{"fw-" + sha_hex(stream), "fw-" + sha_hex(second_stream)}));
}

TEST_F(FunkwhaleSearch, ALongQueryThatFindsNothingSearchesItsTwoHalves) {
  services_.answer("fw.example.test", "/api/v2/search", {.body = R"({"tracks":[]})"});
  // Two words are not halved, so the empty answer is final after one request.
  EXPECT_EQ(search(CatalogueSource::Funkwhale, "one two").error(), "Ничего не найдено");
  EXPECT_EQ(services_.seen().size(), 1u);

  services_.forget();
  // A script that includes the query answers that one search, while the full query still gets the
  // empty answer set above. Five words are divided three and two, with the odd word in the first
  // half.
  services_.answer("fw.example.test", "/api/v2/search?query=a+b+c", {.body = R"({"tracks":[{"id":1},{"id":2}]})"});
  services_.answer("fw.example.test", "/api/v2/search?query=d+e", {.body = R"({"tracks":[{"id":2},{"id":3}]})"});
  // The remainder picks the stream: tracks 1 and 3 share one and track 2 has the other. The
  // lengths 61, 62 and 63 tell the tracks apart, since their titles are equal.
  for (int id : {1, 2, 3}) {
    services_.answer("fw.example.test", fmt::format("/api/v2/tracks/{}/", id),
                     {.body = track_answer("Same", upload(listen_path(id % 2), "\"mp3\"", std::to_string(60 + id)))});
  }
  auto hits = search(CatalogueSource::Funkwhale, "a b  c d e");
  ASSERT_TRUE(hits) << hits.error();
  std::vector<std::string> searched, fetched;
  for (const auto& seen : services_.seen()) {
    (testing::path_of(seen) == "/api/v2/search" ? searched : fetched).push_back(seen.target);
  }
  std::sort(searched.begin(), searched.end());
  // The full query keeps its double space as "++"; the halves are joined again with single ones.
  EXPECT_EQ(searched, (std::vector<std::string>{"/api/v2/search?query=a+b++c+d+e", "/api/v2/search?query=a+b+c",
                                                "/api/v2/search?query=d+e"}));
  std::sort(fetched.begin(), fetched.end());
  // Track 2 is found by both halves but fetched once, unlike a repeated id within a single answer.
  EXPECT_EQ(fetched, (std::vector<std::string>{"/api/v2/tracks/1/", "/api/v2/tracks/2/", "/api/v2/tracks/3/"}));
  // The second half's ids come first; equal scores keep that order. Ids 1
  // and 3 share a stream, so the ranking keeps one of them.
  ASSERT_EQ(hits->size(), 2u);
  // The tracks are taken in the order 2, 3, 1. Track 3 comes before track 1 and has the same
  // stream, so 63 s stays and 61 s is dropped.
  EXPECT_EQ((*hits)[0].duration_secs, 62);
  EXPECT_EQ((*hits)[1].duration_secs, 63);
  EXPECT_EQ((*hits)[0].artist, "A & B");
}

TEST_F(FunkwhaleSearch, TheCredentialNeverFollowsARedirectToAnotherOrigin) {
  // The server's requests are sent on within its origin only, so nothing,
  // the credential least of all, reaches another one.
  services_.answer("other.example.test", "/elsewhere", {.body = R"({"tracks":[]})"});
  // Both places would give a readable, empty answer. If a redirect to another origin were
  // followed, the search would report nothing found instead of the sending error checked below.
  services_.answer("fw.example.test", "/elsewhere", {.body = R"({"tracks":[]})"});
  struct Case {
    std::string query;
    std::string location;
    bool followed;
  };
  // An origin is scheme, host and port together, so the same host on port 8443 counts as another
  // one. The relative address stays on the server and is followed.
  const std::vector<Case> cases = {
      {"one", "https://other.example.test/elsewhere", false},
      {"two", "https://fw.example.test:8443/elsewhere", false},
      {"three", "/elsewhere", true},
  };
  for (const Case& c : cases) {
    // Clears the record so that the requests can be counted for each case.
    services_.forget();
    services_.answer("fw.example.test", "/api/v2/search?query=" + c.query, {.status = 302, .location = c.location});
    EXPECT_EQ(search(CatalogueSource::Funkwhale, c.query).error(),
              c.followed ? "Ничего не найдено" : "error sending request")
        << c.location;
    auto seen = services_.seen();
    // A refused redirect leaves the first request alone in the record; a followed one adds a
    // second, which carries the credential again.
    ASSERT_EQ(seen.size(), c.followed ? 2u : 1u) << c.location;
    EXPECT_EQ(testing::header_of(seen[0], "Authorization"), "Bearer s3cret");
    if (c.followed) {
      EXPECT_EQ(testing::header_of(seen[1], "Host"), "fw.example.test");
      EXPECT_EQ(testing::header_of(seen[1], "Authorization"), "Bearer s3cret");
    }
  }
}

TEST_F(FunkwhaleSearch, FailuresOfTheWholeSearchAndOfSingleTracks) {
  // The failure comes from the missing "tracks" in the body and not from the status 404, as the
  // wording of the error shows.
  services_.answer("fw.example.test", "/api/v2/search", {.status = 404, .body = R"({"detail":"Not found."})"});
  EXPECT_EQ(search(CatalogueSource::Funkwhale, "x").error(), "error decoding response body");
  // A negative track id makes the whole search answer unreadable; it is not skipped.
  services_.answer("fw.example.test", "/api/v2/search", {.body = R"({"tracks":[{"id":-1}]})"});
  EXPECT_EQ(search(CatalogueSource::Funkwhale, "y").error(), "error decoding response body");
  services_.answer("fw.example.test", "/api/v2/search", {.body = R"({"tracks":[{"id":1},{"id":2},{"id":3},{"id":4}]})"});
  // The second upload would do, but the first has a fractional length. The title "A" is missing
  // from the result, so one malformed upload costs the whole track.
  services_.answer("fw.example.test", "/api/v2/tracks/1/",
                   {.body = track_answer("A", upload(listen_path(0), "\"mp3\"", "1.5") + "," +
                                                 upload(listen_path(0), "\"mp3\"", "100"))});
  // Five uploads, none of them usable: an extension in capitals, one that is not accepted, none at
  // all, a length of 0 and no length.
  services_.answer("fw.example.test", "/api/v2/tracks/2/",
                   {.body = track_answer("B", upload(listen_path(0), "\"MP3\"", "100") + "," +
                                                 upload(listen_path(0), "\"aac\"", "100") + "," +
                                                 upload(listen_path(0), "null", "100") + "," +
                                                 upload(listen_path(0), "\"ogg\"", "0") + "," +
                                                 upload(listen_path(0), "\"ogg\"", "null"))});
  // The added parameter spoils a listen address that is otherwise right.
  services_.answer("fw.example.test", "/api/v2/tracks/3/",
                   {.body = track_answer("C", upload(listen_path(0) + "&x=1", "\"mp3\"", "100"))});
  services_.answer("fw.example.test", "/api/v2/tracks/4/",
                   {.body = track_answer("D", upload(listen_path(1), "\"m4a\"", "100"))});
  auto hits = search(CatalogueSource::Funkwhale, "z");
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].title, "D");

  // A line break cannot stand in a header value, so the request already fails while it is being
  // built.
  ScopedEnv bad_token("TAVILUNE_FUNKWHALE_TOKEN", "a\nb");
  EXPECT_EQ(search(CatalogueSource::Funkwhale, "w").error(), "builder error");
  // An address without https is treated like no server at all. The faulty token is still set, yet
  // the result is nothing found and not a builder error, so the address is decided on before a
  // request is built.
  ScopedEnv no_server("TAVILUNE_FUNKWHALE_URL", "http://fw.example.test/");
  services_.forget();
  EXPECT_EQ(search(CatalogueSource::Funkwhale, "v").error(), "Ничего не найдено");
  EXPECT_TRUE(services_.seen().empty());
}

TEST(FunkwhaleAccess, TheBaseAddressIsAnHttpsServerRoot) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> base;
  };
  // Accepted addresses come out in one form: trimmed, host in lower case, default port 443 left
  // out, a slash at the end. A path, user information, and even an empty "?" or "#" rule an
  // address out, because it must name the root of the server and nothing more.
  const std::vector<Case> cases = {
      {"https://fw.example.test", "https://fw.example.test/"},
      {"https://fw.example.test/", "https://fw.example.test/"},
      {"  https://FW.example.test:8443/ ", "https://fw.example.test:8443/"},
      {"https://fw.example.test:443", "https://fw.example.test/"},
      {"http://fw.example.test/", std::nullopt},
      {"https://fw.example.test/music/", std::nullopt},
      {"https://fw.example.test/music", std::nullopt},
      {"https://user@fw.example.test/", std::nullopt},
      {"https://:pw@fw.example.test/", std::nullopt},
      {"https://fw.example.test/?", std::nullopt},
      {"https://fw.example.test/#", std::nullopt},
      {"fw.example.test", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    ScopedEnv env("TAVILUNE_FUNKWHALE_URL", c.value);
    auto base = funkwhale_base_url();
    EXPECT_EQ(base ? std::optional<std::string>(base->href()) : std::nullopt, c.base) << c.value.value_or("<unset>");
  }
}

TEST(FunkwhaleAccess, TheTokenIsSentTrimmedAsABearerCredential) {
  const auto address = *platform::Url::parse("https://fw.example.test/api/v2/search");
  // Trimming affects the ends alone, so the space inside "tok en" is kept. A token that is blank
  // after trimming sends no header at all, not an empty credential.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\u3000", std::nullopt},
      {" tok en ", "Bearer tok en"},
  };
  for (const auto& [token, header] : cases) {
    ScopedEnv env("TAVILUNE_FUNKWHALE_TOKEN", token);
    // Just builds the request; nothing is sent here.
    auto request = funkwhale_request(address);
    EXPECT_EQ(request.url, "https://fw.example.test/api/v2/search");
    auto field = request.headers.get("Authorization");
    EXPECT_EQ(field ? std::optional<std::string>(*field) : std::nullopt, header) << token.value_or("<unset>");
  }
}

// The check asks for more than an equal origin: the path must be the listen path with a UUID and a
// closing slash, and the query must hold one "upload" with a UUID and no other parameter.
TEST(FunkwhaleAccess, ListenAddressesOfTheServerOnly) {
  const auto base = *platform::Url::parse("https://fw.example.test/");
  const std::string uuid = "8c4b1f3e-2a7d-4e6b-9f0a-1b2c3d4e5f60";
  // The same digits in capitals and without hyphens, which is accepted as another spelling of a
  // UUID.
  const std::string plain = "8C4B1F3E2A7D4E6B9F0A1B2C3D4E5F60";
  const std::string path = "https://fw.example.test/api/v2/listen/" + uuid + "/";
  // The upload value may also stand in braces or after "urn:uuid:" in lower case, but a braced
  // UUID in the path is refused. Empty pieces around "&" are ignored. Port 443 is the default for
  // https and so equals no port, and "x/../" is resolved when the address is parsed, before the
  // path is compared.
  const std::vector<std::pair<std::string, bool>> cases = {
      {path + "?upload=" + uuid, true},
      {path + "?upload=" + uuid + "&", true},
      {path + "?&upload=" + plain, true},
      {"https://fw.example.test/api/v2/listen/" + plain + "/?upload=" + uuid, true},
      {path + "?upload={" + uuid + "}", true},
      {path + "?upload=urn:uuid:" + uuid, true},
      {path + "?upload=URN:UUID:" + uuid, false},
      {"https://fw.example.test/api/v2/listen/{" + uuid + "}/?upload=" + uuid, false},
      {path + "?upload=" + uuid + "&x=1", false},
      {path + "?upload=" + uuid + "&upload=" + uuid, false},
      {path + "?Upload=" + uuid, false},
      {path + "?upload=abc", false},
      {path, false},
      {"https://fw.example.test/api/v2/listen/" + uuid + "?upload=" + uuid, false},
      {"https://fw.example.test/api/v2/listen//?upload=" + uuid, false},
      {"http://fw.example.test/api/v2/listen/" + uuid + "/?upload=" + uuid, false},
      {"https://fw.example.test:8443/api/v2/listen/" + uuid + "/?upload=" + uuid, false},
      {"https://fw.example.test:443/api/v2/listen/" + uuid + "/?upload=" + uuid, true},
      {"https://evilfw.example.test/api/v2/listen/" + uuid + "/?upload=" + uuid, false},
      {"https://u@fw.example.test/api/v2/listen/" + uuid + "/?upload=" + uuid, false},
      {"https://fw.example.test/api/v2/listen/x/../" + uuid + "/?upload=" + uuid, true},
  };
  for (const auto& [candidate, same] : cases) {
    auto url = platform::Url::parse(candidate);
    // Each candidate has to parse, so a false result below comes from the check itself and not
    // from an unreadable address.
    ASSERT_TRUE(url) << candidate;
    EXPECT_EQ(is_same_origin(base, *url), same) << candidate;
  }
}

}  // namespace
}  // namespace desktop
