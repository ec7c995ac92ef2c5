// Lyrics against a loopback stand-in for the lyrics service: the LRC reader,
// which record fields win, the exact lookup before the search, the cache
// with its ten-minute misses, and the failure texts.
#include "desktop/radio/lyrics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "base/thread.hpp"
#include "catalogue/service_fakes.hpp"
#include "library/library_test_support.hpp"

namespace desktop {
namespace {

using namespace desktop::testing;
using namespace std::chrono_literals;
namespace http = platform::http;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Folds the three outcomes of a lookup into one string: a failure becomes "error: " and its text,
// a success without lyrics becomes "null", and lyrics become their tagged JSON. One comparison can
// therefore tell a miss from a failure.
std::string shown(const base::Result<std::optional<Lyrics>>& result) {
  return result ? base::json::to_string(*result) : "error: " + result.error();
}

// A tag has to open the line and carry minutes, seconds and a fraction of two or three characters.
// Lines keep the order of the text, duplicates included, and are not sorted by time.
TEST(SyncedLyrics, OnlyLinesWithAWholeTimeTagAreRead) {
  struct Case {
    std::string text;
    std::vector<LyricLine> lines;
  };
  // Seconds may pass 59: [1:75.00] is 60000 + 75000 = 135000 ms. A plus sign is accepted in each
  // number, and in ".+3" it counts towards the two characters, so the 3 is read as hundredths, 30
  // ms. The largest start that fits 64 bits is 307445734561825 minutes (18446744073709500000 ms)
  // plus 51615 ms; one millisecond more drops the line instead of wrapping round.
  const Case cases[] = {
      {"[00:12.34]Hello\r\n[01:02.345]  World  \n[ar:Someone]\n[00:20.5]x\n[00:21]y\n  [00:22.00]z\n[00:23.00]",
       {{12340, "Hello"}, {62345, "World"}, {23000, ""}}},
      {"[1:75.00]a", {{135000, "a"}}},
      {"[+1:02.34]a", {{62340, "a"}}},
      {"[1:+02.+3]a", {{62030, "a"}}},
      {"[-1:02.34]a\n[+:02.34]b\n[1:02.3456]c\n[1:02.]d\n[:02.34]e\n[1:.34]f\n[1 :02.34]g", {}},
      {"[00:12.00][00:15.00]la", {{12000, "[00:15.00]la"}}},
      {"[00:01.00]same\n[00:01.00]same\n[00:00.50]earlier", {{1000, "same"}, {1000, "same"}, {500, "earlier"}}},
      {"[offset:+100]\n[length:03:20]\n[00:05.00\nno tag", {}},
      {"[00:01.00]first\r\r\n[00:02.00]second\r", {{1000, "first"}, {2000, "second"}}},
      {"[18446744073709551615:00.00]too late\n[0:18446744073709551615.000]also", {}},
      {"[307445734561825:51.615]last\n[307445734561825:51.616]past", {{18446744073709551615ull, "last"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_synced_lyrics(c.text), c.lines);
  }
}

TEST(LyricsFromEntry, InstrumentalThenSyncedThenPlain) {
  struct Case {
    LrclibEntry entry;
    Lyrics lyrics;
  };
  const std::string lrc = "[00:01.00]one";
  // The instrumental flag wins even when both texts are present. Synced text counts only if at
  // least one line can be read from it, so a text of nothing but tags gives way to the plain one.
  // Plain text is handed on untrimmed, but one that is all blanks counts as absent and leaves the
  // track instrumental.
  const Case cases[] = {
      {{lrc, "plain", true, 200.0}, InstrumentalLyrics{}},
      {{lrc, "plain", false, std::nullopt}, SyncedLyrics{{{1000, "one"}}}},
      {{"[ar:Only tags]", "  plain\n", false, std::nullopt}, PlainLyrics{"  plain\n"}},
      {{" \n\t", "plain", false, std::nullopt}, PlainLyrics{"plain"}},
      {{"[ar:Only tags]", " \n", false, std::nullopt}, InstrumentalLyrics{}},
      {{std::nullopt, std::nullopt, false, std::nullopt}, InstrumentalLyrics{}},
  };
  for (const auto& c : cases) EXPECT_EQ(lyrics_from_entry(c.entry), c.lyrics);
}

// The kind names the alternative held, and an instrumental has no other field. An empty optional
// is written as null, which the lookup tests below rely on to recognise a miss.
TEST(LyricsJson, TaggedByKind) {
  EXPECT_EQ(base::json::to_string(Lyrics{SyncedLyrics{{{12340, "Hello"}, {62345, ""}}}}),
            R"({"kind":"Synced","lines":[{"start_ms":12340,"text":"Hello"},{"start_ms":62345,"text":""}]})");
  EXPECT_EQ(base::json::to_string(Lyrics{SyncedLyrics{}}), R"({"kind":"Synced","lines":[]})");
  EXPECT_EQ(base::json::to_string(Lyrics{PlainLyrics{"  a\n"}}), R"({"kind":"Plain","text":"  a\n"})");
  EXPECT_EQ(base::json::to_string(Lyrics{InstrumentalLyrics{}}), R"({"kind":"Instrumental"})");
  EXPECT_EQ(base::json::to_string(std::optional<Lyrics>()), "null");
}

TEST(LyricsCacheKey, TrimmedAndFullyLowerCased) {
  // Trimming covers the no-break space and lower-casing goes beyond ASCII: the last sigma of a
  // word becomes ς while the first becomes σ, and ß stays as it is. The bar separates title from
  // artist.
  EXPECT_EQ(lyrics_cache_key("  Ночь ИДЁТ\u00a0", "\tStraße ΣΑΣ "), "ночь идёт|straße σας");
  EXPECT_EQ(lyrics_cache_key("Song", "Band"), lyrics_cache_key(" SONG ", "band\n"));
}

const std::string kLrclib = "lrclib.net";

// Every answer that comes gets a limit no loaded build reaches. A stalled
// answer runs into a short one, which still leaves room for the set-up and
// any answer in the same lookup: a loaded machine can take seconds over them,
// and a request that ran out before it was sent would fail otherwise.
constexpr auto kPatient = 20s;
constexpr auto kStallLimit = 3s;

// Answers lookups from a table of canned replies that a test may change between calls. Cache and
// clock belong to the fixture, so successive fetches in one test see each other's entries, while
// each test starts with an empty cache.
class LyricsService : public ::testing::Test {
 protected:
  struct Answer {
    int status = 200;
    std::string body;
    // Neither status nor body is sent; this is checked before stall_body and wins over it.
    bool stall_head = false;
    bool stall_body = false;  // half the body, then nothing
  };

  LyricsService() {
    services_.routes().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // Recorded before any stall, so a request that never gets its answer still counts in
      // targets().
      services_.record(req);
      Answer answer;
      {
        // The handler runs on a server thread while the test may be calling on(). The answer is
        // copied out so that the lock is released before a stall; otherwise the next on() would
        // wait for the stall to end.
        std::lock_guard lock(mutex_);
        auto it = answers_.find(req.path);
        answer = it == answers_.end() ? Answer{404, "{}"} : it->second;
      }
      if (answer.stall_head) {
        services_.hold(60s);  // until the server goes away
        return;
      }
      res.status = answer.status;
      if (answer.stall_body) return answer_half_then_stall(res, answer.body, services_);
      res.set_content(answer.body, "application/json");
    });
    // Started last, once the route is registered and the members declared after services_, which
    // the handler reads, have been constructed.
    services_.start();
  }

  void on(const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(answer);
  }
  base::Result<std::optional<Lyrics>> fetch(std::string title, std::string artist,
                                            std::optional<std::uint64_t> duration = std::nullopt,
                                            std::chrono::milliseconds limit = kPatient) {
    return fetch_lyrics(client_, title, artist, duration, context(limit));
  }
  LyricsContext context(std::chrono::milliseconds limit = kPatient) {
    return LyricsContext{.cache = cache_, .clock = clock_, .timeout = limit};
  }
  std::vector<std::string> targets() { return services_.targets(); }

  FakeServices services_{std::vector<std::string>{kLrclib}};
  std::mutex mutex_;
  // Keyed by the path without its query, so one entry answers every title and artist.
  std::map<std::string, Answer> answers_;
  LyricsCache cache_;
  base::ManualClock clock_{1'700'000'000'000};
  http::Client client_{http::ClientOptions{.user_agent = "Tavilune/0.1", .timeouts = {.total = kPatient}}};
};

const std::string kSyncedRecord =
    R"({"id":1,"trackName":"T","syncedLyrics":"[00:01.00]one\n[00:02.50]two","plainLyrics":"one\ntwo",)"
    R"("instrumental":false,"duration":215.5})";

TEST_F(LyricsService, WithADurationTheExactLookupComesFirstAndTheSearchAfterIt) {
  on("/api/get", {404, R"({"code":404,"name":"TrackNotFound"})"});
  on("/api/search", {200, "[" + kSyncedRecord + R"(,{"plainLyrics":"second","instrumental":false}])"});
  // Only the cache key is trimmed: the query keeps the outer blanks, sent as plus signs, and Ü
  // goes out as its two UTF-8 bytes. Of the two records found, the first one is used.
  EXPECT_EQ(shown(fetch(" Song & Dance ", "Ü Band", 215)),
            R"({"kind":"Synced","lines":[{"start_ms":1000,"text":"one"},{"start_ms":2500,"text":"two"}]})");
  EXPECT_THAT(targets(), ElementsAre("/api/get?track_name=+Song+%26+Dance+&artist_name=%C3%9C+Band&duration=215",
                                     "/api/search?track_name=+Song+%26+Dance+&artist_name=%C3%9C+Band"));

  on("/api/get", {200, R"({"syncedLyrics":null,"plainLyrics":"from get","instrumental":false})"});
  // A duration of zero is still a duration, so the exact lookup is asked. It answers, and the
  // count rises by one, from 2 to 3, with no search.
  EXPECT_EQ(shown(fetch("Other", "Band", 0)), R"({"kind":"Plain","text":"from get"})");
  EXPECT_EQ(targets().size(), 3u);

  // Without a duration only the search is asked.
  EXPECT_EQ(shown(fetch("Third", "Band")), R"({"kind":"Synced","lines":[{"start_ms":1000,"text":"one"},{"start_ms":2500,"text":"two"}]})");
  EXPECT_EQ(targets().back(), "/api/search?track_name=Third&artist_name=Band");
  EXPECT_EQ(targets().size(), 4u);
}

TEST_F(LyricsService, AnExactAnswerThatCannotBeUsedFallsBackToTheSearch) {
  on("/api/search", {200, R"([{"syncedLyrics":null,"plainLyrics":null,"instrumental":false},{"plainLyrics":"x","instrumental":false}])"});
  // A good body under status 500, a missing or repeated field, a wrong type, a list in place of an
  // object, and a stall before or within the body all lead to the search.
  const Answer unusable[] = {
      {500, kSyncedRecord},
      {200, R"({"syncedLyrics":"[00:01.00]x"})"},  // no "instrumental"
      {200, R"({"instrumental":false,"instrumental":true})"},
      {200, R"({"instrumental":false,"duration":"long"})"},
      {200, "[" + kSyncedRecord + "]"},
      {200, kSyncedRecord, true},
      {200, kSyncedRecord, false, true},
  };
  int n = 0;
  for (const auto& answer : unusable) {
    SCOPED_TRACE(answer.body);
    on("/api/get", answer);
    // The first search record carries nothing: instrumental, and the second
    // record is never looked at.
    const bool stalls = answer.stall_head || answer.stall_body;
    // The number gives each case a title of its own; with a repeated one the cached result of the
    // case before would answer and no request would be made. The search still succeeds after a
    // stalled exact lookup, so the limit applies to each request and not to both together.
    EXPECT_EQ(shown(fetch("Song " + std::to_string(n++), "Band", 100, stalls ? kStallLimit : kPatient)),
              R"({"kind":"Instrumental"})");
    EXPECT_THAT(targets().back(), StartsWith("/api/search?"));
  }
}

TEST_F(LyricsService, SearchFailuresAreErrorsAndNothingIsKept) {
  // One record without its required field fails the whole search; it is not skipped as if nothing
  // had been found.
  on("/api/search", {200, R"([{"plainLyrics":"x"}])"});
  auto missing = fetch("Song", "Band");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), StartsWith("LRCLIB response was not the expected shape: error decoding response body: "
                                          "missing field `instrumental`"));
  on("/api/search", {200, R"({"plainLyrics":"x","instrumental":false})"});
  EXPECT_THAT(shown(fetch("Song", "Band")), StartsWith("error: LRCLIB response was not the expected shape: "));
  // A body that breaks off is reported as a decoding failure, because the head had arrived. A head
  // that never comes, as in the next case, is a failed request.
  on("/api/search", {200, "[" + kSyncedRecord + "]", false, true});
  EXPECT_THAT(shown(fetch("Song", "Band", std::nullopt, kStallLimit)),
              StartsWith("error: LRCLIB response was not the expected shape: error decoding response body: "));
  on("/api/search", {200, "[]", true});
  const std::string late = shown(fetch("Song", "Band", std::nullopt, kStallLimit));
  EXPECT_THAT(late, StartsWith("error: LRCLIB request failed: error sending request for url "
                               "(https://lrclib.net/api/search?track_name=Song&artist_name=Band): "));
  EXPECT_THAT(late, ::testing::HasSubstr("timed out"));

  // An unreachable service.
  LyricsContext nowhere = context();
  nowhere.base = "https://127.0.0.1:1/api";
  // The duration makes the exact lookup run first and fail too, yet the error names only the
  // search address.
  auto unreachable = fetch_lyrics(client_, "Song", "Band", 100, nowhere);
  ASSERT_FALSE(unreachable);
  EXPECT_THAT(unreachable.error(),
              StartsWith("LRCLIB request failed: error sending request for url (https://127.0.0.1:1/api/search?"));
  // Checked after all five failures: none of them left an entry, not even a miss.
  EXPECT_TRUE(cache_.lock_ignoring_poison()->empty());
}

TEST_F(LyricsService, AMissIsKeptTenMinutesAndLyricsForGood) {
  on("/api/search", {200, "[]"});
  EXPECT_EQ(shown(fetch("Song", "Band")), "null");
  EXPECT_EQ(targets().size(), 1u);
  // One entry for the same words however they are cased and spaced; each
  // request still sends them as given.
  clock_.advance(599s);
  // At 599 s the miss still answers. One second later, at exactly 600 s, it has run out and the
  // service is asked again.
  EXPECT_EQ(shown(fetch(" SONG", "band ")), "null");
  EXPECT_EQ(targets().size(), 1u);
  clock_.advance(1s);
  on("/api/search", {200, "[" + kSyncedRecord + "]"});
  EXPECT_THAT(shown(fetch(" SONG", "band ")), StartsWith(R"({"kind":"Synced")"));
  EXPECT_EQ(targets().back(), "/api/search?track_name=+SONG&artist_name=band+");
  EXPECT_EQ(targets().size(), 2u);

  clock_.advance(24h * 30);
  on("/api/search", {500, "{}"});
  // Thirty days on, the lyrics still come from the cache: the service would now answer 500, and
  // the request count stays at 2.
  EXPECT_THAT(shown(fetch("song", "BAND")), StartsWith(R"({"kind":"Synced")"));
  EXPECT_EQ(targets().size(), 2u);

  // A status that is no success is nothing found, kept like a miss.
  EXPECT_EQ(shown(fetch("Other", "Band")), "null");
  EXPECT_EQ(shown(fetch("Other", "Band")), "null");
  EXPECT_EQ(targets().size(), 3u);
}

TEST_F(LyricsService, AFailedSearchLeavesAStaleMissInPlace) {
  on("/api/search", {200, "[]"});
  EXPECT_EQ(shown(fetch("Song", "Band")), "null");
  // The miss is now old enough to be looked up again, but it is replaced only when a new answer
  // can be stored. The failed search therefore leaves the key present with no lyrics.
  clock_.advance(600s);
  on("/api/search", {200, "not json"});
  EXPECT_THAT(shown(fetch("Song", "Band")), StartsWith("error: LRCLIB response was not the expected shape: "));
  auto held = cache_.lock();
  ASSERT_TRUE(held);
  ASSERT_TRUE((*held)->contains("song|band"));
  EXPECT_EQ((*held)->at("song|band").lyrics, std::nullopt);
}

TEST_F(LyricsService, TheTwoHundredthEntryEmptiesTheCacheFirst) {
  on("/api/search", {200, "[]"});
  for (int i = 0; i < 200; ++i) ASSERT_EQ(shown(fetch("Song " + std::to_string(i), "Band")), "null");
  EXPECT_EQ(cache_.lock_ignoring_poison()->size(), 200u);
  // The cache is full, but a key it already holds needs no room, so nothing is cleared and no
  // request is sent.
  EXPECT_EQ(shown(fetch("Song 0", "Band")), "null");  // a hit stores nothing
  EXPECT_EQ(targets().size(), 200u);
  // A new key arriving with 200 entries held clears them all and is then stored, which leaves it
  // as the only one.
  EXPECT_EQ(shown(fetch("Song 200", "Band")), "null");
  auto held = cache_.lock_ignoring_poison();
  EXPECT_EQ(held->size(), 1u);
  EXPECT_TRUE(held->contains("song 200|band"));
}

TEST_F(LyricsService, APoisonedCacheIsPassedBy) {
  auto t = base::spawn_thread("poisoner", base::kDefaultStack, [this] {
    // The lock is still held when the panic ends the thread, and that is what poisons the cache.
    auto held = cache_.lock();
    base::panic("failing inside the lyrics cache on purpose");
  });
  ASSERT_TRUE(t) << t.error();
  EXPECT_FALSE(t->join());
  on("/api/search", {200, R"([{"plainLyrics":"words","instrumental":false}])"});
  EXPECT_EQ(shown(fetch("Song", "Band")), R"({"kind":"Plain","text":"words"})");
  EXPECT_EQ(shown(fetch("Song", "Band")), R"({"kind":"Plain","text":"words"})");
  // Both fetches succeed, but the second goes to the service again: a poisoned cache is neither
  // read nor relied on, and its state does not become an error for the caller.
  EXPECT_EQ(targets().size(), 2u);
}

}  // namespace
}  // namespace desktop
