#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "desktop/catalogue/catalogue_sources.hpp"
#include "desktop/catalogue/itunes.hpp"
#include "service_fakes.hpp"

namespace desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::FakeServices;

// Shared by the tests of this file. The user agent given here is the one the first test expects to
// find in the request header.
const platform::http::Client kClient(platform::http::ClientOptions{.user_agent = "Tavilune/0.1"});

// `extra` is pasted in just before the closing brace and must bring its own leading comma; an
// empty one gives a song without a preview. The texts go in unescaped, so a quote or backslash in
// them would break the JSON.
std::string song_json(std::string_view artist, std::string_view track, std::uint64_t artist_id = 7,
                      std::string_view extra = R"(,"previewUrl":"https://audio.example/p.m4a")") {
  return fmt::format(R"({{"wrapperType":"track","artistId":{},"artistName":"{}","trackName":"{}"{}}})", artist_id,
                     artist, track, extra);
}

// The songs must already be JSON text. Two of them, A and B, give a count of 2 and the list [A,B];
// no songs give a count of 0 and an empty list.
std::string results(const std::vector<std::string>& songs) {
  std::string out = R"({"resultCount":)" + std::to_string(songs.size()) + R"(,"results":[)";
  for (std::size_t i = 0; i < songs.size(); ++i) out += (i ? "," : "") + songs[i];
  return out + "]}";
}

class ItunesClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* path : {"/search", "/lookup"}) {
      services_.routes().Get(path, [this](const httplib::Request& req, httplib::Response& res) {
        // Recorded before the handler runs, so a request counts even when it is answered with an
        // error or a redirect.
        services_.record(req);
        // The handler runs with the lock held: answer() called from inside a handler would
        // deadlock, and answer() called by a test waits until a running handler is done.
        std::lock_guard lock(mutex_);
        answer_(req, res);
      });
    }
    services_.start();
  }

  // Replaces the handler for both paths, from the next request on.
  void answer(std::function<void(const httplib::Request&, httplib::Response&)> fn) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(fn);
  }
  void answer_json(std::string body) {
    // The body is captured by copy because the handler is kept in the fixture long after this call
    // has returned.
    answer([body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); });
  }

  // Term and country are the only parts that vary, so two calls with the same pair share one cache
  // entry, and a test that wants a request sent must pick a new term.
  base::Result<std::vector<ItunesSong>> search(std::string term, std::string country = "us") {
    return itunes_request(kClient, kItunesSearchUrl, {{"term", std::move(term)}, {"media", "music"}}, country, state_);
  }

  // The state is built from this clock and follows its later advances, so the clock is declared
  // first and outlives it.
  base::ManualClock clock_;
  ItunesClientState state_{clock_};
  std::mutex mutex_;
  // Unless a test sets something else, an answer is a successful empty list, which the client
  // caches like any other.
  std::function<void(const httplib::Request&, httplib::Response&)> answer_ = [](auto&, auto& res) {
    res.set_content(R"({"results":[]})", "application/json");
  };
  // Last, so that it stops before the handler it calls goes away.
  FakeServices services_{{"itunes.apple.com"}};
};

TEST_F(ItunesClientTest, SendsTheParametersInOrderWithTheCountryLast) {
  answer_json(results({song_json("Кино", "Группа крови"),
                       R"({"artistName":"Only Artist","country":"USA","collectionName":"x","previewUrl":null})"}));
  auto songs = itunes_request(kClient, kItunesSearchUrl,
                              {{"term", "кино & co"}, {"media", "music"}, {"entity", "song"}, {"limit", "15"}}, "ru",
                              state_);
  ASSERT_TRUE(songs) << songs.error();
  auto seen = services_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].host, "itunes.apple.com");
  // Form encoding: a blank becomes +, the ampersand inside the term becomes %26, and Cyrillic
  // letters become their UTF-8 bytes. An unescaped ampersand would end the term early.
  EXPECT_EQ(seen[0].target,
            "/search?term=%D0%BA%D0%B8%D0%BD%D0%BE+%26+co&media=music&entity=song&limit=15&country=ru");
  EXPECT_EQ(seen[0].headers.find("User-Agent")->second, "Tavilune/0.1");

  ASSERT_EQ(songs->size(), 2u);
  EXPECT_EQ((*songs)[0].artistId, 7u);
  EXPECT_EQ((*songs)[0].artistName, "Кино");
  EXPECT_EQ((*songs)[0].trackName, "Группа крови");
  EXPECT_EQ((*songs)[0].previewUrl, "https://audio.example/p.m4a");
  // The country comes from the argument of the call; the answer gives none for this song.
  EXPECT_EQ((*songs)[0].country, "ru");
  // Missing keys take their defaults; the answer's own "country" is not read.
  EXPECT_EQ((*songs)[1], (ItunesSong{0, "Only Artist", "", std::nullopt, std::nullopt, std::nullopt, "", "ru"}));
}

TEST_F(ItunesClientTest, NineteenthRequestInAMinuteIsRefusedWithoutSending) {
  // Eighteen different terms, so that none is served from the cache and each takes one place in
  // the budget. The clock stands still, so all eighteen carry the same time.
  for (int i = 0; i < 18; ++i) ASSERT_TRUE(search("term " + std::to_string(i))) << i;
  auto refused = search("one more");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "iTunes request budget for this minute is used up");
  EXPECT_EQ(services_.count(), 18u);

  // A cached answer is still served over the budget.
  EXPECT_TRUE(search("term 3"));

  clock_.advance(60s);  // the oldest is exactly 60 s old: it still counts
  EXPECT_FALSE(search("one more"));
  // At 60.001 s all eighteen leave the window together, and the next request is sent as number 19.
  clock_.advance(1ms);
  EXPECT_TRUE(search("one more"));
  EXPECT_EQ(services_.count(), 19u);
}

TEST_F(ItunesClientTest, CacheKeysOnUrlAndOrderedParametersForTwelveHours) {
  answer_json(results({song_json("A", "Song")}));
  ASSERT_TRUE(search("abba"));
  ASSERT_TRUE(search("abba"));
  EXPECT_EQ(services_.count(), 1u);

  ASSERT_TRUE(search("abba", "ru"));  // another country
  // The same pairs in another order are a different key, and so are the same pairs under the
  // lookup address. With the other country that makes three more requests, from 1 to 4.
  ASSERT_TRUE(itunes_request(kClient, kItunesSearchUrl, {{"media", "music"}, {"term", "abba"}}, "us", state_));
  ASSERT_TRUE(itunes_request(kClient, kItunesLookupUrl, {{"term", "abba"}, {"media", "music"}}, "us", state_));
  EXPECT_EQ(services_.count(), 4u);

  clock_.advance(12h - 1ms);
  ASSERT_TRUE(search("abba"));
  EXPECT_EQ(services_.count(), 4u);

  // Twelve hours old: asked again; a failed refresh leaves the old entry.
  clock_.advance(1ms);
  // The 500 is asked for once and not retried, so the count goes from 4 to 5.
  answer([](auto&, httplib::Response& res) { res.status = 500; });
  ASSERT_FALSE(search("abba"));
  EXPECT_EQ(services_.count(), 5u);
  {
    // The guard lives in its own block, because the next search needs the same lock and would wait
    // forever if it were still held.
    auto memory = state_.memory().lock();
    auto entry = (*memory)->cache.find("https://itunes.apple.com/search?term=abba&media=music&country=us");
    ASSERT_NE(entry, (*memory)->cache.end());
    // A new manual clock shows the starting time, which is when the first answer was stored.
    // Equality therefore proves that the failed refresh did not give the old entry a new time.
    EXPECT_EQ(entry->second.stored, base::ManualClock().monotonic());
    EXPECT_EQ(entry->second.songs.at(0).trackName, "Song");
  }
  answer_json(results({song_json("A", "Newer")}));
  // The old entry is still expired, so this search asks the service again and replaces the song.
  auto refreshed = search("abba");
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->at(0).trackName, "Newer");
}

TEST_F(ItunesClientTest, TheCacheForgetsExpiredAnswersAndStaysWithinItsSize) {
  // The temporary guard lasts until the size has been read, then releases the lock for the next
  // search.
  auto cached = [this] { return (*state_.memory().lock())->cache.size(); };
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(search("term " + std::to_string(i)));
    // With 4 s steps a window of 60 s, both ends included, holds at most 16 requests, below the
    // limit of 18. The whole loop spans 20 minutes, so no entry expires and expiry cannot explain
    // the final size.
    clock_.advance(4s);  // within the request budget
  }
  EXPECT_EQ(cached(), kAnswerMemoryEntries);
  // The newest answer is still held: the count stays at 300.
  EXPECT_TRUE(search("term 299"));
  EXPECT_EQ(services_.count(), 300u);

  clock_.advance(12h);
  // By now even the newest entry is more than twelve hours old. Storing this answer clears them
  // all out and leaves itself as the one entry.
  ASSERT_TRUE(search("fresh"));
  EXPECT_EQ(cached(), 1u);
}

TEST_F(ItunesClientTest, OverloadAnswerPausesEveryUncachedCallForAMinute) {
  // Stored before the overload, so that there is something to serve during the pause.
  ASSERT_TRUE(search("cached"));
  answer([](auto&, httplib::Response& res) {
    res.status = 429;
    res.set_content("slow down", "text/plain");
  });
  auto overloaded = search("busy");
  ASSERT_FALSE(overloaded);
  EXPECT_EQ(overloaded.error(), "iTunes rate limit (429)");

  // The time left is cut down to whole seconds: 59.7 s reads as 59, later 1.7 s as 1 and 0.7 s as
  // 0. A message with 0s is therefore still a refusal.
  clock_.advance(300ms);
  auto paused = search("other");
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error(), "iTunes rate limit, retry in 59s");
  clock_.advance(58s);
  EXPECT_EQ(search("other").error(), "iTunes rate limit, retry in 1s");
  clock_.advance(1s);
  EXPECT_EQ(search("other").error(), "iTunes rate limit, retry in 0s");
  EXPECT_TRUE(search("cached"));  // the cache comes first
  // The two requests are the cached one and the one answered with 429; the paused calls sent
  // nothing.
  EXPECT_EQ(services_.count(), 2u);

  // The steps add up to 0.3 + 58 + 1 + 0.7 = 60 s. The pause is over at exactly 60 s, whereas a
  // request of that age still counts in the budget.
  clock_.advance(700ms);  // 60 s after the 429: the pause has ended
  answer_json(results({}));
  EXPECT_TRUE(search("other"));
  EXPECT_EQ(services_.count(), 3u);
}

TEST_F(ItunesClientTest, FailuresReadAsRequestFailedAndStatusesAreNotRetried) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // The braces are filled with the term of the case. Error texts without them pass through the
  // same formatting unchanged, so they must not contain braces of their own.
  const std::string url = "https://itunes.apple.com/search?term={}&media=music&country=us";
  const Case cases[] = {
      {500, "", "iTunes request failed: HTTP status server error (500 Internal Server Error) for url (" + url + ")"},
      {404, "", "iTunes request failed: HTTP status client error (404 Not Found) for url (" + url + ")"},
      {200, "<html>", "iTunes request failed: error decoding response body: expected value at line 1 column 1"},
      {200, R"({"resultCount":0})", "iTunes request failed: error decoding response body: missing field `results`"},
      {200, R"({"results":[],"results":[]})",
       "iTunes request failed: error decoding response body: duplicate field `results`"},
      {200, results({song_json("A", "Song"), R"({"trackName":"No artist"})"}),
       "iTunes request failed: error decoding response body: missing field `artistName`"},
      {200, R"({"results":[{"artistName":"A","trackName":null}]})",
       "iTunes request failed: error decoding response body: invalid type: null, expected a string"},
      {200, R"({"results":[{"artistName":"A","artistId":-1}]})",
       "iTunes request failed: error decoding response body: invalid value: integer `-1`, expected u64"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The case is copied into the handler, which stays in the fixture after the local table is
    // gone.
    answer([c](auto&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    // A new term per case (t0, t1 and so on) keeps the cache out of it. After the increment n is
    // the number of cases run so far, and so the expected request count.
    const std::string term = "t" + std::to_string(n++);
    auto result = search(term);
    ASSERT_FALSE(result) << c.body;
    EXPECT_THAT(result.error(), StartsWith(fmt::format(fmt::runtime(c.error), term))) << c.body;
    EXPECT_EQ(services_.count(), static_cast<std::size_t>(n)) << "one request each, no retry";
  }
}

TEST_F(ItunesClientTest, ARedirectThatCannotBeFollowedIsNotRetried) {
  struct Case {
    std::string name;
    std::function<void(const httplib::Request&, httplib::Response&)> answer;
    std::size_t requests;  // one attempt's requests
    std::string cause;
  };
  // The loop redirects each request to its own target: the first request plus ten followed
  // redirects make 11. The other scheme is given up after the first answer; a retry would double
  // either number.
  const Case cases[] = {
      {"another scheme", [](auto&, httplib::Response& res) { res.set_redirect("ftp://files.example/x"); }, 1, "ftp"},
      {"a loop", [](const httplib::Request& req, httplib::Response& res) { res.set_redirect(req.target); }, 11,
       "Maximum (10) redirects followed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.answer);
    // The fake counts across cases, so each case is measured by the difference.
    const std::size_t before = services_.count();
    auto result = search("redirected " + c.name);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), StartsWith("iTunes request failed: "));
    EXPECT_THAT(result.error(), HasSubstr(c.cause));
    EXPECT_EQ(services_.count() - before, c.requests);
  }
}

TEST_F(ItunesClientTest, PlayableSongsAndOneArtistsLookup) {
  // Each row changes one condition. A wrapper type must be exactly "track", with case respected,
  // but may be absent; a preview must be present and not empty. The last row passes here and
  // differs in artist id for the lookup below.
  answer_json(results({
      song_json("A", "kept"),
      R"({"wrapperType":"artist","artistName":"A","previewUrl":"p"})",
      R"({"wrapperType":"collection","artistName":"A","previewUrl":"p"})",
      R"({"wrapperType":"Track","artistName":"A","previewUrl":"p"})",
      song_json("A", "no preview", 7, ""),
      song_json("A", "empty preview", 7, R"(,"previewUrl":"")"),
      R"({"artistId":7,"artistName":"A","trackName":"no wrapper","previewUrl":"p"})",
      song_json("Duet", "other artist id", 8),
  }));
  auto tracks = itunes_tracks(kClient, kItunesSearchUrl, {{"term", "a"}}, "us", state_);
  ASSERT_TRUE(tracks);
  std::vector<std::string> names;
  for (const auto& s : *tracks) names.push_back(s.trackName);
  EXPECT_THAT(names, ElementsAre("kept", "no wrapper", "other artist id"));

  // The same answer goes through the same filter, and then the song of artist 8 is dropped because
  // artist 7 was asked for.
  auto songs = itunes_lookup_artist_songs(kClient, 7, "de", state_);
  ASSERT_TRUE(songs);
  names.clear();
  for (const auto& s : *songs) names.push_back(s.trackName);
  EXPECT_THAT(names, ElementsAre("kept", "no wrapper"));
  EXPECT_EQ(services_.targets().back(), "/lookup?id=7&entity=song&limit=200&country=de");
}

TEST(ItunesRetry, OneRetryAfterAFailedConnectionCountsOnce) {
  base::ManualClock clock;
  ItunesClientState state(clock);
  // The first connection is dropped without an answer and the second gets the song, so success
  // here depends on the retry.
  testing::DropFirstConnection service(
      testing::http_ok_json(R"({"results":[{"artistName":"A","trackName":"Retried"}]})"));
  const std::string url = "http://127.0.0.1:" + std::to_string(service.port()) + "/search";
  auto songs = itunes_request(kClient, url, {{"term", "x"}}, "us", state);
  ASSERT_TRUE(songs) << songs.error();
  EXPECT_EQ(songs->at(0).trackName, "Retried");
  EXPECT_EQ(service.connections(), 2);
  // Two connections but one entry in the budget: the retry belongs to the same request.
  EXPECT_EQ((*state.memory().lock())->recent_requests.size(), 1u);
}

TEST(ItunesRetry, NoAnswerAfterTheRetryNamesTheLastFailure) {
  base::ManualClock clock;
  ItunesClientState state(clock);
  // Finds a port where nothing listens: binding to port 0 lets the system choose a free one, its
  // number is read back, and closing the socket leaves connections to it refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/search";
  ::close(fd);

  auto result = itunes_request(kClient, url, {{"term", "x"}}, "us", state);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), StartsWith("iTunes request failed: error sending request for url (" + url +
                                         "?term=x&country=us): "));
  EXPECT_THAT(result.error(), HasSubstr("Connection refused"));
  // A request that never got an answer still takes one place in the budget.
  EXPECT_EQ((*state.memory().lock())->recent_requests.size(), 1u);
}

TEST(ItunesState, PoisonedLockRefusesEveryCall) {
  ItunesClientState state;
  try {
    // The guard is destroyed while the exception unwinds, and that marks the lock as poisoned. A
    // normal return would leave it usable.
    auto memory = state.memory().lock();
    throw std::runtime_error("a thread failed inside");
  } catch (const std::runtime_error&) {
  }
  auto result = itunes_request(kClient, kItunesSearchUrl, {{"term", "x"}}, "us", state);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace desktop
