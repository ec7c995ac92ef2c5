// The charts against a loopback feed: the feed's retry order and error form,
// the stored lists of charts_cache.json byte for byte, the memory cache's
// 900 s, the country, world and genre charts with their fallbacks, and the
// country previews.
#include "desktop/radio/charts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <thread>

#include "base/text.hpp"
#include "base/thread.hpp"
#include "library/library_test_support.hpp"
#include "radio/chart_fakes.hpp"
#include "temp_dir.hpp"

namespace desktop {
namespace {

using namespace desktop::testing;
using namespace std::chrono_literals;
namespace http = platform::http;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

const std::string kOne = "https://" + kFeedOne;
// The host of the last two attempts, and so the one named in the error when all four fail.
const std::string kTwo = "https://" + kFeedTwo;

// Every answer that comes gets limits no loaded build reaches, so that a
// slow answer is not retried. A stalled head or body meets a short limit;
// the head's still leaves room for the set-up and the answers before it,
// which a loaded machine can take seconds over (an attempt that ran out
// before its request was sent would not be counted).
constexpr auto kPatient = 20s;
const http::Timeouts kPatientLimits{.head = kPatient, .body = kPatient};
const http::Timeouts kStalledHead{.head = 3s, .body = kPatient};
const http::Timeouts kStalledBody{.head = kPatient, .body = 400ms};

http::Client client_with(const http::Timeouts& limits) {
  return http::Client(http::ClientOptions{.user_agent = "Tavilune/0.1", .timeouts = limits});
}

std::vector<std::string> ids(const std::vector<FeedSong>& songs) {
  std::vector<std::string> out;
  for (const auto& s : songs) out.push_back(s.id);
  return out;
}
std::vector<std::string> titles(const std::vector<OnlineTrack>& tracks) {
  std::vector<std::string> out;
  for (const auto& t : tracks) out.push_back(t.title);
  return out;
}
std::vector<std::string> titles(const std::vector<ChartSong>& songs) {
  std::vector<std::string> out;
  for (const auto& s : songs) out.push_back(s.title);
  return out;
}

// Takes the genres and score before the artwork, unlike the struct itself, so that most calls can
// leave the artwork out. The default score of 1.0 is that of the first song in a country's list.
ChartSong song(std::string id, std::string title, std::string artist, std::vector<std::string> genres = {"Pop"},
               double score = 1.0, std::optional<std::string> artwork = std::nullopt) {
  return ChartSong{std::move(id), std::move(title), std::move(artist), std::move(artwork), std::move(genres), score};
}

// ---- the feed ----

class ChartFeed : public ::testing::Test {
 protected:
  // The pauses are written to the fake's log instead of being slept through, so a retry costs no
  // time and its place between the requests can be checked.
  base::Result<std::vector<FeedSong>> fetch(std::string_view country = "de", std::uint32_t count = 50,
                                            const http::Timeouts& limits = kPatientLimits) {
    return fetch_chart_feed(client_with(limits), country, count, {.pause = feed.pause()});
  }
  // The requests answer these statuses in turn (200 with a body of songs).
  void statuses(std::vector<int> list) {
    // The index counts the requests since the fake was last cleared, so a test that sets a second
    // list has to call clear() first. Requests beyond the end of the list get a 500.
    feed.script([list](const FeedAsked& asked) {
      const int status = asked.index < list.size() ? list[asked.index] : 500;
      return FeedAnswer{.status = status, .body = status == 200 ? feed_of_n("ok", 2) : "{}"};
    });
  }
  FeedFake feed;
};

TEST_F(ChartFeed, AsksTheHostsInOrderTwiceEachWithAPauseOnlyBetweenAttemptsAtOneHost) {
  struct Case {
    std::vector<int> statuses;
    std::vector<std::string> log;
  };
  const std::string one = "GET " + kFeedOne + " de/50";
  const std::string two = "GET " + kFeedTwo + " de/50";
  // With 503, 503, 200 the first host is asked twice with a 600 ms pause between, then the second
  // host at once, without a pause, and its first answer ends the fetch. A 404 is retried just like
  // a server error.
  const Case cases[] = {
      {{200}, {one}},
      {{503, 503, 200}, {one, "pause 600", one, two}},
      {{404, 200}, {one, "pause 600", one}},
      {{500, 429, 502, 200}, {one, "pause 600", one, two, "pause 600", two}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.statuses));
    // Sets the request index back to 0, so that this case starts at its own first status, and
    // empties the log compared below.
    feed.clear();
    statuses(c.statuses);
    auto songs = fetch();
    ASSERT_TRUE(songs) << songs.error();
    EXPECT_THAT(ids(*songs), ElementsAre("ok0", "ok1"));
    EXPECT_EQ(feed.log(), c.log);
  }
}

TEST_F(ChartFeed, WhenEveryAttemptFailsOnlyTheLastFailureIsTold) {
  // The first three attempts fail with a status and the fourth by a stalled head. The two kinds of
  // error read differently, so the text shows which attempt it came from.
  feed.script([](const FeedAsked& asked) {
    return asked.index < 3 ? FeedAnswer{.status = 503} : FeedAnswer{.stall_head = true};
  });
  auto songs = fetch("de", 50, kStalledHead);
  ASSERT_FALSE(songs);
  EXPECT_EQ(songs.error(), fmt::format("de: error sending request for url ({}/api/v2/de/music/most-played/50/songs.json): {}",
                                       kTwo, http::kHeadTimedOut));
  // Two attempts at each of the two hosts. The stalled one counts as well, because the fake
  // records a request before it stalls.
  EXPECT_EQ(feed.requests(), 4u);

  feed.always({.status = 503});
  auto status = fetch("us", 100);
  ASSERT_FALSE(status);
  // The error starts with the country and ends with the full address, in which the requested count
  // of 100 is the last folder.
  EXPECT_EQ(status.error(), "us: HTTP status server error (503 Service Unavailable) for url (" + kTwo +
                                "/api/v2/us/music/most-played/100/songs.json)");
}

TEST_F(ChartFeed, AnAttemptFailsOnAStalledBodyOrAnAnswerThatDoesNotRead) {
  struct Case {
    FeedAnswer first;
    std::string error_part;
  };
  // A body that stops halfway and a body that is not the expected JSON are told under the same
  // heading; only the detail after it differs. The id must be a string, so the number 1 fails the
  // whole answer, not just that song.
  const Case cases[] = {
      {{.body = feed_of_n("x", 3), .stall_body = true}, "error decoding response body: "},
      {{.body = R"({"feed":{"results":[{"id":"1","name":"N","genres":[]}]}})"}, "missing field `artistName`"},
      {{.body = R"({"feed":{}})"}, "missing field `results`"},
      {{.body = R"({"feed":{"results":[{"id":1,"name":"N","artistName":"A"}]}})"}, "expected a string"},
      {{.body = "<html>"}, "error decoding response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error_part);
    // The first attempt gets the bad answer, every later one fails too, so
    // the text told is the last one's: use the same answer throughout.
    feed.clear();
    feed.always(c.first);
    // Only the stalled case gets the short body limit. With the patient one, each of its four
    // attempts would wait 20 s.
    auto songs = fetch("de", 50, c.first.stall_body ? kStalledBody : kPatientLimits);
    ASSERT_FALSE(songs);
    EXPECT_THAT(songs.error(), StartsWith("de: error decoding response body: "));
    EXPECT_THAT(songs.error(), HasSubstr(c.error_part));
    EXPECT_EQ(feed.requests(), 4u);
  }
  // A bad answer fails only its attempt.
  feed.clear();
  feed.script([](const FeedAsked& asked) {
    return asked.index == 0 ? FeedAnswer{.body = R"({"feed":{"results":[{"id":"1","name":"N"}]}})"}
                            : FeedAnswer{.body = feed_of_n("good", 1)};
  });
  auto retried = fetch();
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_THAT(ids(*retried), ElementsAre("good0"));
  EXPECT_EQ(feed.requests(), 2u);
}

// An empty list is a good answer and is not retried. A feed that sends more than was asked for is
// not cut here either: 200 songs come back for a count of 50, and the country chart does the
// cutting later.
TEST_F(ChartFeed, AnswersAreReturnedAsSent) {
  feed.always({.body = R"({"feed":{"results":[]}})"});
  auto none = fetch();
  ASSERT_TRUE(none) << none.error();
  EXPECT_THAT(*none, IsEmpty());
  EXPECT_EQ(feed.requests(), 1u);

  feed.always({.body = feed_of_n("s", 200)});
  auto many = fetch("us", 50);
  ASSERT_TRUE(many) << many.error();
  EXPECT_EQ(many->size(), 200u);
}

// A missing artwork and a null one both read as no value, and missing genres as an empty list.
// Keys the program has no field for, such as genreId and url, are passed over.
TEST(FeedSongs, OptionalKeysReadAsNothing) {
  auto feed = base::json::from_str<Feed>(
      R"({"feed":{"results":[{"id":"1","name":"N","artistName":"A"},
                             {"id":"2","name":"M","artistName":"B","artworkUrl100":null,
                              "genres":[{"name":"Pop","genreId":"14","url":"u"},{"name":"Music"}]}]}})");
  ASSERT_TRUE(feed) << feed.error();
  EXPECT_THAT(feed->feed.results,
              ElementsAre(FeedSong{"1", "N", "A", std::nullopt, {}},
                          FeedSong{"2", "M", "B", std::nullopt, {FeedGenre{"Pop"}, FeedGenre{"Music"}}}));
}

// ---- chart songs and the cache file ----

class ChartCache : public ::testing::Test {
 protected:
  // The path is held in the caches object, so each test writes to its own folder and starts with
  // nothing in memory.
  void SetUp() override { set_charts_cache_path(file(), caches_); }
  fs::path file() const { return dir_.path() / "charts_cache.json"; }

  base::testing::TempDir dir_;
  ChartCaches caches_;
};

TEST_F(ChartCache, TheFileIsCompactOneMemberPerChart) {
  // This list must be gone from the file once the same key is stored again below.
  store_cached_chart("country:de", {song("0", "Old", "A")}, caches_);
  store_cached_chart("world", {song("9", "W", "X", {"Pop"}, 0.25)}, caches_);
  // A chart stored again replaces its own list only.
  store_cached_chart("country:de", {song("1", "Ночь \"тишины\"", "Кино", {"Rock", "Music"}, 1.0,
                                         "https://img.example/a/100x100bb.jpg"),
                                    song("2", "B", "A", {}, 0.5), song("3", "C", "A", {"Pop"}, 1.0 / 3)},
                     caches_);
  // The text is compared whole, which fixes the order of the fields, the lack of spaces, a null
  // for missing artwork, and the form of the scores: 1.0 keeps its decimal part and 1/3 is written
  // with 16 digits.
  EXPECT_EQ(read_file(file()),
            R"({"country:de":[{"id":"1","title":"Ночь \"тишины\"","artist":"Кино",)"
            R"("artwork":"https://img.example/a/100x100bb.jpg","genres":["Rock","Music"],"score":1.0},)"
            R"({"id":"2","title":"B","artist":"A","artwork":null,"genres":[],"score":0.5},)"
            R"({"id":"3","title":"C","artist":"A","artwork":null,"genres":["Pop"],"score":0.3333333333333333}],)"
            R"("world":[{"id":"9","title":"W","artist":"X","artwork":null,"genres":["Pop"],"score":0.25}]})");
  // A score that is no number is written as null.
  store_cached_chart("world", {song("9", "W", "X", {}, NAN)}, caches_);
  EXPECT_THAT(read_file(file()), HasSubstr(R"("world":[{"id":"9","title":"W","artist":"X","artwork":null,"genres":[],"score":null}])"));
}

// One bad song refuses the whole file, and so does text after the closing brace. Spaces, reordered
// fields, unknown fields and a missing artwork are accepted, but the score must be present and a
// number.
TEST_F(ChartCache, TheReaderTakesWhatTheWriterWouldAndRefusesTheRest) {
  struct Case {
    std::string text;
    std::vector<std::string> keys;  // what reads; empty: nothing
  };
  // The score is a whole number here, which the reader accepts although the writer would put 1.0.
  const std::string one = R"({"id":"1","title":"T","artist":"A","artwork":null,"genres":[],"score":1})";
  const Case cases[] = {
      {"{\n  \"world\" : [ " + one + " ] ,\n \"country:us\":[]\n}\n", {"country:us", "world"}},
      {R"({"world":[{"score":0.5,"genres":["Pop"],"artist":"A","title":"T","id":"1","extra":7}]})", {"world"}},
      {R"({"world":[{"id":"1","title":"T","artist":"A","genres":[],"score":1}]})", {"world"}},
      {R"({"world":[{"id":"1","title":"T","artist":"A","artwork":null,"genres":[]}]})", {}},
      {R"({"world":[{"id":"1","title":"T","artist":"A","artwork":null,"genres":[],"score":null}]})", {}},
      {R"({"world":[{"id":"1","title":"T","artist":"A","artwork":null,"genres":[],"score":"1"}]})", {}},
      {"{\"world\":[" + one + "]} x", {}},
      {"{\"world\":[" + one + "]}{}", {}},
      {"[]", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Written past the store function. The reader has to go to the disk on each call, or the
    // second case would still see the first one's text.
    write_file(file(), c.text);
    std::vector<std::string> keys;
    // The keys come back sorted and not in file order: the first case has "world" first in its
    // text but second in the result.
    for (const auto& [key, songs] : read_charts_cache(caches_)) keys.push_back(key);
    EXPECT_EQ(keys, c.keys);
  }
  // A key given twice: the later list wins.
  write_file(file(), R"({"world":[)" + one + R"(],"world":[{"id":"2","title":"U","artist":"B","genres":[],"score":2}]})");
  EXPECT_THAT(*load_cached_chart("world", caches_), ElementsAre(song("2", "U", "B", {}, 2.0)));
}

TEST_F(ChartCache, AFileThatDoesNotReadStartsTheNextStoreFromNothing) {
  // The song has no score, so the file does not read, and the "world" list beside it is lost as
  // well.
  write_file(file(), R"({"country:fr":[{"id":"1","title":"T","artist":"A","genres":[]}],"world":[]})");
  EXPECT_EQ(load_cached_chart("country:fr", caches_), std::nullopt);
  store_cached_chart("country:de", {song("1", "T", "A")}, caches_);
  auto charts = read_charts_cache(caches_);
  // Neither "country:fr" nor "world" comes through: the store adds its chart to what could be
  // read, which was nothing.
  ASSERT_EQ(charts.size(), 1u);
  EXPECT_TRUE(charts.contains("country:de"));
  // A stored empty list is no list.
  store_cached_chart("country:fr", {}, caches_);
  // The key is in the file, but loading the chart treats its empty list as absent, so a caller is
  // not handed an empty chart as a fallback.
  EXPECT_TRUE(read_charts_cache(caches_).contains("country:fr"));
  EXPECT_EQ(load_cached_chart("country:fr", caches_), std::nullopt);
}

TEST(ChartCachePath, UnsetNothingIsReadOrWrittenAndTheFirstPathStays) {
  base::testing::TempDir dir;
  ChartCaches caches;
  // With no path set a store is silently dropped, and the load after it finds nothing.
  store_cached_chart("world", {song("1", "T", "A")}, caches);
  EXPECT_EQ(load_cached_chart("world", caches), std::nullopt);
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_TRUE(set_charts_cache_path(dir.path() / "a.json", caches));
  // The second call reports false and changes nothing; the store below still goes to the first
  // file.
  EXPECT_FALSE(set_charts_cache_path(dir.path() / "b.json", caches));
  store_cached_chart("world", {song("1", "T", "A")}, caches);
  EXPECT_TRUE(fs::exists(dir.path() / "a.json"));
  EXPECT_FALSE(fs::exists(dir.path() / "b.json"));
}

// A store keeps the other charts already in the file, so it has to read, change and rewrite the
// whole. If two stores overlapped in that, one would write back a file without the other's chart,
// and fewer than 16 keys would be left.
TEST_F(ChartCache, StoresFromManyThreadsAtOnceKeepEveryChart) {
  constexpr int kThreads = 16;
  std::vector<base::Thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    auto t = base::spawn_thread("store", base::kDefaultStack, [this, i] {
      for (int round = 0; round < 5; ++round) {
        store_cached_chart(fmt::format("country:k{}", i), {song(std::to_string(round), "T", "A")}, caches_);
      }
    });
    ASSERT_TRUE(t) << t.error();
    threads.push_back(std::move(*t));
  }
  // The join gives false for a thread that panicked, so this also checks that no store failed.
  for (auto& t : threads) EXPECT_TRUE(t.join());
  auto charts = read_charts_cache(caches_);
  EXPECT_EQ(charts.size(), static_cast<std::size_t>(kThreads));
  // Each thread stores its own key in rounds 0 to 4, so the song with id "4" must be the one left
  // under each key.
  for (const auto& [key, songs] : charts) EXPECT_THAT(songs, ElementsAre(song("4", "T", "A"))) << key;
  // Nothing but the file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST(ChartSongs, BecomeOnlineTracksToBeMatched) {
  struct Case {
    std::vector<std::string> genres;
    std::optional<std::string> artwork;
    std::string genre;
    std::optional<std::string> artwork_url;
  };
  // The genre is the first one that is not exactly "Music", and "Pop" if there is none. The match
  // is by case, so "music" counts as a genre, and an empty name is taken as it stands. In the
  // artwork address each "100x100bb" becomes "400x400bb", while an address of another size, such
  // as 60x60bb, is left alone.
  const Case cases[] = {
      {{"Music", "Hip-Hop/Rap"}, "https://a/100x100bb/x-100x100bb.jpg", "Hip-Hop/Rap",
       "https://a/400x400bb/x-400x400bb.jpg"},
      {{"Music"}, std::nullopt, "Pop", std::nullopt},
      {{}, "https://a/60x60bb.jpg", "Pop", "https://a/60x60bb.jpg"},
      {{"music", "Rock"}, std::nullopt, "music", std::nullopt},
      {{"Music", "", "Rock"}, std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.genres));
    auto track = chart_song_to_online_track(song("1477", "Title", "Artist", c.genres, 0.25, c.artwork));
    EXPECT_EQ(track, (OnlineTrack{"am-1477", "Title", "Artist", c.genre, 0, c.artwork_url,
                                  "https://api.audius.co/v1", true}));
  }
  auto songs = chart_songs_from_feed({FeedSong{"a", "A", "X", std::nullopt, {FeedGenre{"Pop"}}},
                                      FeedSong{"b", "B", "Y", "u", {}}, FeedSong{"c", "C", "Z", std::nullopt, {}}});
  // The score is one divided by the place in the list: 1, 1/2, 1/3. The order of the feed is kept.
  EXPECT_THAT(songs, ElementsAre(song("a", "A", "X", {"Pop"}, 1.0), song("b", "B", "Y", {}, 0.5, "u"),
                                 song("c", "C", "Z", {}, 1.0 / 3)));
  EXPECT_THAT(titles(online_tracks_from_chart(songs, 2)), ElementsAre("A", "B"));
}

// ---- the charts ----

class Charts : public ::testing::Test {
 protected:
  // The cache file and the blacklist lie in the test's own folder and both belong to the fixture,
  // so nothing blocked or remembered carries over to the next test.
  void SetUp() override {
    set_charts_cache_path(dir_.path() / "charts_cache.json", caches_);
    set_blacklist_store(BlacklistStore{dir_.path() / "blacklist.json", {}}, blacklist_);
  }
  // Can be called afresh for each fetch: the caches, the clock and the blacklist behind it are the
  // fixture's, so what one fetch remembers is there for the next.
  ChartContext context() {
    return ChartContext{
        .caches = caches_,
        .clock = clock_,
        .blacklist = blacklist_,
        .timeouts = {.head = kPatient, .body = kPatient},
        .fetch = [this](const http::Client& client, std::string_view country, std::uint32_t count) {
          // Runs before the request is sent, so a panic raised here leaves the feed unasked for
          // that country. The pause given to the real fetch does nothing, which keeps the log down
          // to its GET lines.
          if (on_fetch) on_fetch(country);
          return fetch_chart_feed(client, country, count, {.pause = [](std::chrono::milliseconds) {}});
        },
    };
  }
  void block(const std::string& title, const std::string& artist) {
    auto* store = store_of(blacklist_);
    // The entry is added in memory under the store's write lock and counts from the next fetch on.
    // It carries no track id of a chart song, so the song is recognised by its title and artist.
    auto held = store->write();
    (*held)->entries.push_back(Blocked{"b-" + title, std::nullopt, title, artist, std::nullopt});
  }
  // Each country answers its own body; a country not named fails with 503.
  void countries(std::map<std::string, std::string> bodies) {
    feed.script([bodies](const FeedAsked& asked) {
      auto it = bodies.find(asked.country);
      return it == bodies.end() ? FeedAnswer{.status = 503} : FeedAnswer{.body = it->second};
    });
  }
  // Panicking while the guard is held is what marks the lock as poisoned. The join must report the
  // failure, and the lock stays poisoned for the rest of the test.
  void poison(auto& lock) {
    auto t = base::spawn_thread("poisoner", base::kDefaultStack, [&lock] {
      auto held = lock.lock();
      base::panic("failing inside the chart cache on purpose");
    });
    ASSERT_TRUE(t) << t.error();
    EXPECT_FALSE(t->join());
    ASSERT_TRUE(lock.is_poisoned());
  }

  FeedFake feed;
  base::testing::TempDir dir_;
  ChartCaches caches_;
  // Stands still until a test advances it, so the 900 s limit can be met to the second.
  base::ManualClock clock_{1'700'000'000'000};
  BlacklistSlot blacklist_;
  std::function<void(std::string_view)> on_fetch;
};

TEST_F(Charts, OnlySupportedCodesHaveACountryChart) {
  // A code listed twice would shrink the set and fail the count.
  std::set<std::string_view> distinct(kChartCountries.begin(), kChartCountries.end());
  EXPECT_EQ(distinct.size(), 68u);
  for (auto code : kChartCountries) {
    EXPECT_EQ(code.size(), 2u);
    EXPECT_EQ(base::text::to_lowercase(code), code);
  }
  EXPECT_EQ(kChartCountries.front(), "ru");
  EXPECT_EQ(kChartCountries.back(), "nz");
  // The code is compared exactly: upper case and spaces around it are not tidied up. The refusal
  // comes before any request, as the count of 0 below shows.
  for (std::string code : {"US", " us", "us ", "xx", "world", ""}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(err(fetch_country_chart(code, context())), "для этой страны нет чарта");
  }
  EXPECT_EQ(feed.requests(), 0u);
}

TEST_F(Charts, ACountryChartIsServedFromMemoryForLessThan900Seconds) {
  feed.always({.body = feed_of_n("de", 3)});
  auto first = fetch_country_chart("de", context());
  ASSERT_TRUE(first) << first.error();
  EXPECT_THAT(titles(*first), ElementsAre("Tde0", "Tde1", "Tde2"));
  EXPECT_EQ((*first)[0], (OnlineTrack{"am-de0", "Tde0", "Ade0", "Pop", 0, "https://img.example/a/400x400bb.jpg",
                                      "https://api.audius.co/v1", true}));
  EXPECT_EQ(feed.log(), std::vector<std::string>{"GET " + kFeedOne + " de/50"});
  // The file keeps the feed's own artwork address and the genre list, while the track above has
  // the 400x400bb address and a single genre. The change is made on the way out, not before
  // storing. Third place scores 1/3.
  EXPECT_THAT(load_cached_chart("country:de", caches_)->at(2), song("de2", "Tde2", "Ade2", {"Music"}, 1.0 / 3,
                                                                    "https://img.example/a/100x100bb.jpg"));

  clock_.advance(899s);
  EXPECT_TRUE(fetch_country_chart("de", context()));
  EXPECT_EQ(feed.requests(), 1u);
  // Now exactly 900 s old, which is no longer fresh: the limit itself is excluded.
  clock_.advance(1s);
  EXPECT_TRUE(fetch_country_chart("de", context()));
  EXPECT_EQ(feed.requests(), 2u);
}

TEST_F(Charts, ACountryChartLeavesBlockedSongsOutAndStopsAtFifty) {
  feed.always({.body = feed_of_n("s", 60)});
  // The blocked song is the first of 60. Blocked songs are dropped before the cut to fifty, so the
  // chart still has 50 tracks, Ts1 to Ts50; cutting first would leave 49.
  block("Ts0", "As0");
  auto tracks = fetch_country_chart("us", context());
  ASSERT_TRUE(tracks) << tracks.error();
  ASSERT_EQ(tracks->size(), 50u);
  EXPECT_EQ(tracks->front().title, "Ts1");
  EXPECT_EQ(tracks->back().title, "Ts50");
  // The file keeps the whole list as fetched.
  EXPECT_EQ(load_cached_chart("country:us", caches_)->size(), 60u);

  // Everything blocked is an empty chart, not an error.
  feed.always({.body = feed_of_n("b", 1)});
  // Another country is asked next, since the answer for "us" is still fresh in memory and would
  // hide the new feed.
  block("Tb0", "Ab0");
  auto none = fetch_country_chart("gb", context());
  ASSERT_TRUE(none) << none.error();
  EXPECT_THAT(*none, IsEmpty());
}

TEST_F(Charts, AnUnreachableFeedFallsBackToTheStoredListStillWithoutBlockedSongs) {
  store_cached_chart("country:fr", {song("1", "Old", "A"), song("2", "Blocked", "B"), song("3", "Older", "C")},
                     caches_);
  feed.always({.status = 502});
  block("Blocked", "B");
  auto tracks = fetch_country_chart("fr", context());
  ASSERT_TRUE(tracks) << tracks.error();
  EXPECT_THAT(titles(*tracks), ElementsAre("Old", "Older"));
  // All four attempts are made before the stored list is used.
  EXPECT_EQ(feed.requests(), 4u);
  // Nothing kept in memory: the next request asks the feed again.
  EXPECT_TRUE(fetch_country_chart("fr", context()));
  EXPECT_EQ(feed.requests(), 8u);

  // Nothing is stored for this country, so the feed's own error is passed on, with the last
  // address tried.
  auto nothing = fetch_country_chart("it", context());
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(),
            "it: HTTP status server error (502 Bad Gateway) for url (" + kTwo + "/api/v2/it/music/most-played/50/songs.json)");
}

TEST_F(Charts, APoisonedCountryCacheAnswersBusy) {
  // The lock is taken before the feed is asked, so a poisoned one ends the call with no request
  // sent, and without a look at the stored list.
  poison(caches_.country);
  EXPECT_EQ(err(fetch_country_chart("de", context())), "кэш чартов занят");
  EXPECT_EQ(feed.requests(), 0u);
}

TEST_F(Charts, TheWorldChartAddsUpRanksAcrossCountries) {
  // Each country gives a song 1/(place + 2): 1/3 for the first, 1/4 for the second, 1/5 for the
  // third. Song "x" is told apart by its id, not its title, so the entry from "gb" under another
  // title still adds to it.
  countries({
      {"us", feed_of({feed_song("x", "Shared", "S", {"Music", "Pop"}), feed_song("u1", "Beta", "B"),
                      feed_song("u2", "Ab", "C")})},
      {"gb", feed_of({feed_song("g0", "Gamma", "G"), feed_song("x", "Other Title", "Other")})},
      {"de", feed_of({feed_song("d0", "Abc", "D"), feed_song("d1", "Delta", "E"), feed_song("x", "Shared", "S")})},
      {"fr", feed_of({feed_song("f0", "Alpha", "F")})},
  });
  auto world = fetch_world_chart(context());
  ASSERT_TRUE(world) << world.error();
  // x: 1/3 (us) + 1/4 (gb) + 1/5 (de); first place in gb, de and fr ties at
  // 1/3 and goes by title bytes.
  EXPECT_THAT(titles(*world), ElementsAre("Shared", "Abc", "Alpha", "Gamma", "Beta", "Delta", "Ab"));
  EXPECT_DOUBLE_EQ((*world)[0].score, 1.0 / 3 + 1.0 / 4 + 1.0 / 5);
  // The title and genres are those of the first country in the order us, gb, de, fr that lists the
  // song; "gb" and "de" would have given only "Music".
  EXPECT_EQ((*world)[0].genres, (std::vector<std::string>{"Music", "Pop"}));
  EXPECT_DOUBLE_EQ((*world)[4].score, 1.0 / 4);
  EXPECT_DOUBLE_EQ((*world)[6].score, 1.0 / 5);
  EXPECT_EQ(feed.requests(), 4u);
  // The merged list is also stored under "world", and the scores survive the trip through the file
  // unchanged.
  EXPECT_EQ(*load_cached_chart("world", caches_), *world);

  // Fresh in memory for 900 s.
  clock_.advance(899s);
  EXPECT_TRUE(fetch_world_chart(context()));
  EXPECT_EQ(feed.requests(), 4u);
}

TEST_F(Charts, OnlyOneCountryAnsweringIsItsListInFeedOrder) {
  // The other three countries fail, which does not fail the chart as long as one list arrives. The
  // scores are still the shares of a merge, starting at 1/3 and not at 1.
  countries({{"fr", feed_of_n("f", 3)}});
  auto world = fetch_world_chart(context());
  ASSERT_TRUE(world) << world.error();
  EXPECT_THAT(titles(*world), ElementsAre("Tf0", "Tf1", "Tf2"));
  EXPECT_DOUBLE_EQ((*world)[0].score, 1.0 / 3);
  EXPECT_DOUBLE_EQ((*world)[2].score, 1.0 / 5);
}

TEST_F(Charts, WhenEveryCountryFailsTheWorldChartFallsBackInTurn) {
  // A worker that fails on purpose is its country's error.
  on_fetch = [](std::string_view country) {
    // Only this worker dies; the others finish, and the call reports the panic as one more failed
    // country.
    if (country == "gb") base::panic("a chart worker fails on purpose");
  };
  countries({});
  auto none = fetch_world_chart(context());
  ASSERT_FALSE(none);
  auto failed = [](std::string_view cc) {
    return fmt::format("{}: HTTP status server error (503 Service Unavailable) for url ({}/api/v2/{}/music/most-played/100/songs.json)",
                       cc, kTwo, cc);
  };
  // The errors are joined in the fixed order of the countries and not in the order the workers
  // end, so the text is the same on each run.
  EXPECT_EQ(none.error(), "чарты недоступны: " + failed("us") + " | поток чарта упал | " + failed("de") + " | " +
                              failed("fr"));

  // The stored list, when nothing is in memory.
  store_cached_chart("world", {song("s", "Stored", "A")}, caches_);
  auto stored = fetch_world_chart(context());
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_THAT(titles(*stored), ElementsAre("Stored"));

  // A merge of this run, however old, before the file.
  on_fetch = nullptr;
  countries({{"us", feed_of_n("m", 1)}});
  // This has to reach the feed although no time has passed since the stored list was returned: a
  // list taken from the file is not kept in memory as a fresh one.
  ASSERT_TRUE(fetch_world_chart(context()));
  // Overwrites the merge just written to the file, so that memory and file differ and the result
  // shows which of them was used.
  store_cached_chart("world", {song("s", "Stored", "A")}, caches_);
  countries({});
  // Past the 900 s, so the feed is asked again and fails. The old merge in memory is then
  // preferred to the file.
  clock_.advance(2h);
  auto remembered = fetch_world_chart(context());
  ASSERT_TRUE(remembered) << remembered.error();
  EXPECT_THAT(titles(*remembered), ElementsAre("Tm0"));
}

TEST_F(Charts, APoisonedWorldCacheAnswersBusy) {
  poison(caches_.world);
  EXPECT_EQ(err(fetch_world_chart(context())), "кэш чартов занят");
  // A genre is picked out of the world chart, so it meets the same lock and gives the same error.
  EXPECT_EQ(err(play_chart_genre(std::nullopt, 30, context())), "кэш чартов занят");
  EXPECT_EQ(feed.requests(), 0u);
}

TEST_F(Charts, GenreLabelsPickTheirSongsOutOfTheWorldChart) {
  // Ranked as listed (one country answers).
  std::vector<std::string> songs = {
      feed_song("r1", "R1", "A", {"Music", "Alternative"}), feed_song("r2", "R2", "A", {"Hard Rock"}),
      feed_song("r3", "R3", "A", {"METAL"}),               feed_song("k1", "K1", "A", {"Music", "K-Pop"}),
      feed_song("t1", "T1", "A", {"Techno"}),              feed_song("h1", "H1", "A", {"House", "Dance"}),
      feed_song("e1", "E1", "A", {"Electronic"}),          feed_song("j1", "J1", "A", {"Jazz"}),
      feed_song("n1", "N1", "A", {}),                      feed_song("p1", "P1", "A", {"Pop"}),
  };
  // Brings the jazz songs to six, the smallest number a genre can be played with.
  for (int i = 0; i < 5; ++i) songs.push_back(feed_song(fmt::format("j{}", i + 2), fmt::format("J{}", i + 2), "A", {"Jazz"}));
  // The feed's text is built here, so the songs added to the list below stay unseen until
  // countries() is called again.
  countries({{"us", feed_of(songs)}});
  for (int i = 0; i < 3; ++i) {
    songs.push_back(feed_song(fmt::format("x{}", i), fmt::format("X{}", i), "A", {"Techno", "Rock"}));
  }
  struct Case {
    std::optional<std::string> genre;
    std::string answer;  // titles joined, or the error
  };
  auto run = [&](const std::optional<std::string>& genre, std::size_t limit = 50) {
    auto tracks = play_chart_genre(genre, limit, context());
    if (!tracks) return tracks.error();
    return fmt::format("{}", fmt::join(titles(*tracks), " "));
  };
  // Without a genre all 15 songs play, including N1, which has no genre at all. An empty label and
  // "All" mean the same.
  EXPECT_EQ(run(std::nullopt), "R1 R2 R3 K1 T1 H1 E1 J1 N1 P1 J2 J3 J4 J5 J6");
  EXPECT_EQ(run(""), run(std::nullopt));
  EXPECT_EQ(run("All"), run(std::nullopt));
  EXPECT_EQ(run(std::nullopt, 3), "R1 R2 R3");
  EXPECT_EQ(run("Jazz"), "J1 J2 J3 J4 J5 J6");
  // Labels are matched exactly, by case and spaces. "Metal" is refused although a song carries
  // that genre, because it is not a label of its own; such songs count under "Rock".
  for (std::string refused : {"pop", "All ", "Metal", "ALL", "Rock "}) {
    EXPECT_EQ(run(refused), "для этого жанра нет чарта") << refused;
  }
  // Five pass: too few.
  block("J6", "A");
  EXPECT_EQ(run("Jazz"), "в чарте мало треков этого жанра");
  // Only R1, R2 and R3 count as rock so far: alternative, hard rock and metal, whatever the case
  // of the name.
  EXPECT_EQ(run("Rock"), "в чарте мало треков этого жанра");
  EXPECT_EQ(run("Pop"), "в чарте мало треков этого жанра");

  // Techno only under Electronic; the rock list fills from further down when
  // a song is blocked.
  countries({{"us", feed_of(songs)}});
  // Lets the world chart in memory run out; until then the new list would not be fetched.
  clock_.advance(900s);
  // Techno, house and electronic songs together make exactly six. The X songs carry two genres and
  // so turn up both here and under "Rock", while "House" alone finds just H1.
  EXPECT_EQ(run("Electronic"), "T1 H1 E1 X0 X1 X2");
  EXPECT_EQ(run("House"), "в чарте мало треков этого жанра");
  EXPECT_EQ(run("Rock"), "R1 R2 R3 X0 X1 X2");
  // Leaves five rock songs, one too few. The world chart is still the one in memory, so blocked
  // songs must be taken out on each call and not when the chart is kept.
  block("R2", "A");
  EXPECT_EQ(run("Rock"), "в чарте мало треков этого жанра");
}

TEST_F(Charts, KPopCountsAsPopAndKeepsItsOwnName) {
  std::vector<std::string> songs;
  for (int i = 0; i < 6; ++i) songs.push_back(feed_song(fmt::format("k{}", i), fmt::format("K{}", i), "A", {"Music", "K-Pop"}));
  countries({{"gb", feed_of(songs)}});
  auto pop = play_chart_genre("Pop", 50, context());
  ASSERT_TRUE(pop) << pop.error();
  ASSERT_EQ(pop->size(), 6u);
  // The genre shown is the song's own first one after "Music", not the label it was picked by.
  EXPECT_EQ((*pop)[0].genre, "K-Pop");
}

TEST_F(Charts, AGenreWhileTheWorldChartCannotBeHadIsTheWorldChartsError) {
  countries({});
  // "Metal" is no label, yet the error is the world chart's: the chart is fetched before the label
  // is looked at.
  for (std::optional<std::string> genre : {std::optional<std::string>("Rock"), std::optional<std::string>("Metal"),
                                           std::optional<std::string>()}) {
    EXPECT_THAT(err(play_chart_genre(genre, 30, context())), StartsWith("чарты недоступны: us: ")) << genre.value_or("-");
  }
}

TEST_F(Charts, ALimitOfThirtyTakesTheFirstThirtyOfTheGenre) {
  std::vector<std::string> songs;
  for (int i = 0; i < 100; ++i) songs.push_back(feed_song(fmt::format("r{}", i), fmt::format("R{:03}", i), "A", {"Rock"}));
  countries({{"de", feed_of(songs)}});
  // The limit counts songs that are left after blocking, so the thirty run from R001 to R030 and
  // not to R029.
  block("R000", "A");
  auto tracks = play_chart_genre("Rock", 30, context());
  ASSERT_TRUE(tracks) << tracks.error();
  ASSERT_EQ(tracks->size(), 30u);
  EXPECT_EQ(tracks->front().title, "R001");
  EXPECT_EQ(tracks->back().title, "R030");
}

// ---- previews ----

TEST_F(Charts, PreviewsComeFromWhatIsKeptBeforeTheFeed) {
  // Four songs are kept but a preview shows three, so U4 must be missing below.
  remember_country_chart("us", {song("1", "U1", "A", {}, 1, "https://a/100x100bb.jpg"), song("2", "U2", "B"),
                                song("3", "U3", "C"), song("4", "U4", "D")},
                         caches_, clock_);
  clock_.advance(24h * 7);  // any age
  store_cached_chart("country:gb", {song("1", "G1", "A"), song("2", "G2", "B")}, caches_);
  // An empty list in memory does not lead to the file.
  remember_country_chart("fr", {}, caches_, clock_);
  // The remembered list is empty but present, which leads straight to the feed: "fr" must show F1
  // and F2 and not this song.
  store_cached_chart("country:fr", {song("1", "Stored", "A")}, caches_);
  feed.script([](const FeedAsked& asked) {
    // A country that fails is left out of the result without an error, and so is "es", which
    // answers with an empty list. The first costs four requests, the second one.
    if (asked.country == "it") return FeedAnswer{.status = 500};
    if (asked.country == "es") return FeedAnswer{.body = R"({"feed":{"results":[]}})"};
    return FeedAnswer{.body = feed_of({feed_song(asked.country + "1", "F1", "X", {}, std::nullopt),
                                       feed_song(asked.country + "2", "F2", "Y")})};
  });
  // Codes that are not supported, "xx" and "US", are dropped without a request.
  auto previews = fetch_country_previews({"us", "xx", "de", "gb", "fr", "it", "es", "de", "US"}, context());
  EXPECT_EQ(previews, (PreviewMap{
                          {"us", {{"U1", "A", "https://a/400x400bb.jpg"}, {"U2", "B", std::nullopt}, {"U3", "C", std::nullopt}}},
                          {"gb", {{"G1", "A", std::nullopt}, {"G2", "B", std::nullopt}}},
                          {"de", {{"F1", "X", std::nullopt}, {"F2", "Y", "https://img.example/a/400x400bb.jpg"}}},
                          {"fr", {{"F1", "X", std::nullopt}, {"F2", "Y", "https://img.example/a/400x400bb.jpg"}}},
                      }));
  // Compared below without regard to order, since the countries are fetched at the same time and
  // their requests can arrive mixed.
  std::vector<std::string> asked = feed.log();
  // de once though named twice; every request asks for three.
  EXPECT_THAT(asked, ::testing::UnorderedElementsAre(
                         "GET " + kFeedOne + " de/3", "GET " + kFeedOne + " es/3", "GET " + kFeedOne + " fr/3",
                         "GET " + kFeedOne + " it/3", "GET " + kFeedOne + " it/3", "GET " + kFeedTwo + " it/3",
                         "GET " + kFeedTwo + " it/3"));
  EXPECT_EQ(base::json::to_string(fetch_country_previews({"gb"}, context())),
            R"({"gb":[{"title":"G1","artist":"A","artwork_url":null},{"title":"G2","artist":"B","artwork_url":null}]})");
  EXPECT_THAT(fetch_country_previews({}, context()), IsEmpty());
  EXPECT_THAT(fetch_country_previews({"xx", "DE"}, context()), IsEmpty());
}

TEST_F(Charts, MissingCountriesAreFetchedEightAtATime) {
  std::vector<std::string> twenty(kChartCountries.begin(), kChartCountries.begin() + 20);
  // Each request waits until its batch could have arrived whole.
  feed.gather([](std::size_t arrived) { return arrived % 8 == 0 || arrived == 20; });
  feed.always({.body = feed_of_n("p", 3)});
  auto previews = fetch_country_previews(twenty, context());
  EXPECT_EQ(previews.size(), 20u);
  EXPECT_EQ(feed.requests(), 20u);
  // The twenty go out as 8, 8 and 4. A request counts as being answered while it waits for its
  // batch, so a full batch brings the count to exactly 8, and one sent too early would bring it to
  // 9.
  EXPECT_EQ(feed.most_at_once(), 8u);
}

TEST_F(Charts, APoisonedCountryCacheLeavesThePreviewsToTheFile) {
  store_cached_chart("country:de", {song("1", "D1", "A")}, caches_);
  // Unlike the country chart, the previews carry on past a poisoned lock: "de" comes from the
  // file, while "us" has nothing stored, fails at the feed and is left out.
  poison(caches_.country);
  feed.always({.status = 500});
  EXPECT_EQ(fetch_country_previews({"de", "us"}, context()), (PreviewMap{{"de", {{"D1", "A", std::nullopt}}}}));
}

}  // namespace
}  // namespace desktop
