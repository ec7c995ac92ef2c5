/*
 * Drives the Audius client against loopback servers: the search over two API bases, the reading of
 * the answers, and the resolution of a track to a stream address by probing several hosts. In the
 * fixture a test installs a handler, and one catch-all route records each request and then passes
 * its host and target to that handler on a server thread. Remembered addresses age by a manual
 * clock, while waits and limits run in real time. A probe may outlive the resolution that started
 * it, so tests wait for an expected number of requests and the teardown waits for the probe
 * threads.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "desktop/catalogue/audius.hpp"
#include "platform/testkit/eventually.hpp"
#include "service_fakes.hpp"

namespace desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::FakeServices;

// Bare names, because handlers and targets_on compare them with the host of a request; the bases
// below add the scheme and the path.
constexpr const char* kMain = "api.audius.co";
constexpr const char* kDiscovery = "discoveryprovider.audius.co";
constexpr const char* kArtworkHost = "creatornode.audius.example";
constexpr const char* kAudioHost = "audio.audius.example";
// Served too, so that a probe sent here would get an answer.
constexpr const char* kThisMachine = "localhost";

const std::string kMainBase = "https://api.audius.co/v1";
const std::string kDiscoveryBase = "https://discoveryprovider.audius.co/v1";

using Handler = std::function<void(const std::string& host, const std::string& target, httplib::Response&)>;

class AudiusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services_.routes().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // Recorded before the handler runs, so a request whose answer is still being held is already
      // counted.
      services_.record(req);
      Handler handler;
      {
        // The handler is copied under the lock and called outside it. Some handlers block for
        // seconds, and meanwhile other requests and answer() must be able to take the lock.
        std::lock_guard lock(mutex_);
        handler = handler_;
      }
      handler(testing::host_of(req), req.target, res);
    });
    services_.start();
  }

  // Probes that lost the race go on after the resolution returns. They must
  // end before the services go: taking the redirect down rewrites the
  // environment that their requests read.
  void TearDown() override { platform::testkit::eventually([] { return !probes_running(); }); }

  // Finds probe threads by their name in Linux's per-thread directory. The kernel keeps at most 15
  // characters of a thread name, and this one has 12, so it can be compared whole.
  static bool probes_running() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      // A thread may end between the listing and the read; the read then fails and the thread
      // counts as gone.
      if (std::getline(comm, name) && name == "audius-probe") return true;
    }
    return false;
  }

  // Probes that lost the race go on after the resolution returns: wait for
  // the server to have seen `n` requests, so that none still starts one
  // while the next test changes the connection seams.
  void wait_for_requests(std::size_t n) {
    // The count runs from the start of the test, so a later caller adds its number to a count
    // taken before. The result is dropped: when the wait runs out the test goes on, and its own
    // checks have to notice.
    platform::testkit::eventually([&] { return services_.count() >= n; });
  }

  // Takes effect for requests that arrive from now on. One already being answered goes on with its
  // copy of the old handler, so whatever that handler captured must still be alive.
  void answer(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  // Requests to one host, as sent.
  std::vector<std::string> targets_on(const std::string& host) {
    std::vector<std::string> out;
    for (const auto& r : services_.seen())
      if (r.host == host) out.push_back(r.target);
    return out;
  }

  static void json(httplib::Response& res, const std::string& body) { res.set_content(body, "application/json"); }

  // The stream endpoint redirects to the audio host; the audio answers.
  static void stream_redirect(const std::string& host, const std::string&, httplib::Response& res) {
    if (host == kAudioHost) return res.set_content("ID3", "audio/mpeg");
    // The file name carries the host that was probed, so each candidate host leads to an address
    // of its own.
    res.set_redirect(fmt::format("https://{}/file-{}.mp3", kAudioHost, host));
  }

  // Stands still unless a test advances it, so the age of a remembered address is exact. It is
  // declared before the client, which is built with it.
  base::ManualClock clock_;
  // Limits no loaded build reaches: every answer that comes is in time.
  AudiusClient client_{clock_, AudiusTimings{.search = 20s, .probe = 20s, .probe_wait = 25s}};
  std::mutex mutex_;
  // Until a test calls answer(), each request gets a 404.
  Handler handler_ = [](auto&, auto&, httplib::Response& res) { res.status = 404; };
  // Last, so that it stops before the handler it calls goes away.
  FakeServices services_{{kMain, kDiscovery, kArtworkHost, kAudioHost, kThisMachine}};
};

const char* kAnswer = R"({"data":[
  {"id":"a1","title":"First","user":{"name":"Band","handle":"band"},"genre":"Electronic","duration":215,
   "artwork":{"150x150":"https://img.example/150.jpg","480x480":"https://img.example/480.jpg"},"play_count":3},
  {"id":"gated","title":"Gated","user":{"name":"Band"},"is_stream_gated":true},
  {"id":"a2","title":"Second","user":{"name":"Solo"},"genre":null,"duration":null,
   "artwork":{"150x150":"https://img.example/s150.jpg"},"is_stream_gated":false},
  {"id":"a3","title":"Third","user":{"name":"Trio"},"genre":"","artwork":null}
],"version":"x"})";

TEST_F(AudiusTest, SearchAsksTheFirstBaseAndConvertsItsTracks) {
  answer([](auto&, auto&, httplib::Response& res) { json(res, kAnswer); });
  auto tracks = search_audius(client_, "Дети & Ночь", 24);
  ASSERT_TRUE(tracks) << tracks.error();
  // The query is form-encoded: a space becomes "+", and "&" becomes "%26", so that it cannot end
  // the parameter early.
  EXPECT_THAT(targets_on(kMain),
              ElementsAre("/v1/tracks/search?query=%D0%94%D0%B5%D1%82%D0%B8+%26+%D0%9D%D0%BE%D1%87%D1%8C"
                          "&app_name=Tavilune&limit=24"));
  // The second base is a fallback, not a second source: it gets no request once the first has
  // answered.
  EXPECT_TRUE(targets_on(kDiscovery).empty());
  EXPECT_EQ(services_.seen().at(0).headers.find("User-Agent")->second, "Tavilune/0.1");

  // The gated track is left out. The 480x480 picture is taken before the 150x150 one, which serves
  // when it is the only one. A null genre becomes "Independent" while an empty one stays empty,
  // and a null or absent duration becomes 0.
  const std::vector<OnlineTrack> expected = {
      {"a1", "First", "Band", "Electronic", 215, "https://img.example/480.jpg", kMainBase, false},
      {"a2", "Second", "Solo", "Independent", 0, "https://img.example/s150.jpg", kMainBase, false},
      {"a3", "Third", "Trio", "", 0, std::nullopt, kMainBase, false},
  };
  EXPECT_EQ(*tracks, expected);
}

TEST_F(AudiusTest, AnEmptyListFromTheFirstBaseIsTheAnswer) {
  answer([](auto&, auto&, httplib::Response& res) { json(res, R"({"data":[]})"); });
  auto tracks = search_audius(client_, "x", 8);
  ASSERT_TRUE(tracks);
  EXPECT_TRUE(tracks->empty());
  // An empty list is a success, and only a failure moves the search on to the second base.
  EXPECT_EQ(services_.count(), 1u);
}

TEST_F(AudiusTest, SecondBaseServesWhenTheFirstFails) {
  struct Case {
    std::string name;
    std::function<void(httplib::Response&)> first;
    bool silent = false;
  };
  // The silent answer is held until the search is over; the limit it runs
  // into still leaves the second base's answer room on a loaded machine.
  AudiusClient hurried(clock_, AudiusTimings{.search = 3s});
  // These flags tie the held answer to the test: the first lets the handler go, the second tells
  // that it is through. They are shared with the handler by value, so they last as long as either
  // side needs them.
  auto searched = std::make_shared<std::atomic<bool>>(false);
  auto held_over = std::make_shared<std::atomic<bool>>(false);
  const Case cases[] = {
      {"server error", [](httplib::Response& res) { res.status = 503; }},
      {"track without id", [](httplib::Response& res) { json(res, R"({"data":[{"title":"T","user":{"name":"U"}}]})"); }},
      {"no data", [](httplib::Response& res) { json(res, R"({"tracks":[]})"); }},
      {"silent past the limit",
       [this, searched, held_over](httplib::Response& res) {
         // Looks at the flag every 20 ms; the loop also ends as soon as hold() returns true.
         while (!searched->load() && !services_.hold(20ms)) {
         }
         json(res, R"({"data":[]})");
         held_over->store(true);
       },
       true},
  };
  for (const auto& c : cases) {
    // The case is captured by reference, so no request may still be in this handler when the array
    // of cases goes. The wait at the end of the test sees to that for the silent answer.
    answer([&](const std::string& host, auto&, httplib::Response& res) {
      if (host == kMain) return c.first(res);
      json(res, R"({"data":[{"id":"d","title":"T","user":{"name":"U"}}]})");
    });
    // Only the silent case runs under the 3 s limit. The others keep the long one, so a slow
    // machine cannot turn their failure into a time-out.
    auto tracks = search_audius(c.silent ? hurried : client_, "x", 8);
    // Set before the assertions, which may leave the test early; the held handler is let go either
    // way.
    if (c.silent) searched->store(true);
    ASSERT_TRUE(tracks) << c.name << ": " << tracks.error();
    ASSERT_EQ(tracks->size(), 1u) << c.name;
    // The base that answered is kept in the track, because the stream resolution later puts it
    // among its first candidates.
    EXPECT_EQ(tracks->at(0).api_base, kDiscoveryBase) << c.name;
  }
  // The held answer is over before its case goes.
  EXPECT_TRUE(platform::testkit::eventually([&] { return held_over->load(); }));
}

TEST_F(AudiusTest, BothBasesFailingJoinTheirFailures) {
  answer([](const std::string& host, auto&, httplib::Response& res) {
    if (host == kMain) {
      res.status = 503;
    } else {
      // The duration must be a whole number. The "1.5" takes characters 63 to 65 of this body, and
      // the error expected below names the column of its last one.
      json(res, R"({"data":[{"id":"x","title":"T","user":{"name":"U"},"duration":1.5}]})");
    }
  });
  auto tracks = search_audius(client_, "a b", 24);
  ASSERT_FALSE(tracks);
  // The failures stand in the order in which the bases were asked, each after its base, joined by
  // " | ".
  EXPECT_EQ(tracks.error(),
            "Audius search failed: https://api.audius.co/v1: HTTP status server error (503 Service Unavailable) for "
            "url (https://api.audius.co/v1/tracks/search?query=a+b&app_name=Tavilune&limit=24) | "
            "https://discoveryprovider.audius.co/v1: error decoding response body: invalid type: floating point "
            "`1.5`, expected u64 at line 1 column 65");
}

TEST(AudiusAnswer, OneMalformedTrackSpoilsTheWholeAnswer) {
  struct Case {
    const char* body;
    const char* error;
  };
  // Null is accepted field by field: genre, duration and artwork may be null, as in kAnswer, but
  // the list itself, the user and the gating flag may not. One bad track fails the whole answer
  // rather than being skipped, and the search then turns to the next base.
  const Case cases[] = {
      {R"({"data":null})", "invalid type: null, expected a sequence"},
      {R"({"data":[{"id":"a","title":"T","user":{"name":"U"},"duration":-1}]})", "invalid value: integer `-1`"},
      {R"({"data":[{"id":"a","title":"T","user":{"name":"U"},"is_stream_gated":null}]})",
       "invalid type: null, expected a boolean"},
      {R"({"data":[{"id":"a","title":"T","user":{}}]})", "missing field `name`"},
      {R"({"data":[{"id":"a","title":"T","user":null}]})", "invalid type: null"},
      {R"({"data":[{"id":"a","id":"b","title":"T","user":{"name":"U"}}]})", "duplicate field `id`"},
      {R"({"data":[{"id":"a","user":{"name":"U"}}]})", "missing field `title`"},
  };
  for (const auto& c : cases) {
    auto answer = base::json::from_str<AudiusSearchResponse>(c.body);
    ASSERT_FALSE(answer) << c.body;
    EXPECT_THAT(answer.error(), HasSubstr(c.error)) << c.body;
  }
}

TEST(AudiusAnswer, BlacklistedTracksAreLeftOutInPlace) {
  BlacklistSlot blacklist;
  // The first entry can only match by key: "au-b" is the id "b" with a prefix, and its title and
  // artist fit no track. The second has no key and matches by title and artist, with case and
  // punctuation ignored, so "Dropped song!" by "the band" goes.
  set_blacklist_store(BlacklistStore{"blacklist.json",
                                     {Blocked{"1", std::string("au-b"), "Whatever", "Whoever", std::nullopt},
                                      Blocked{"2", std::nullopt, "Dropped Song", "The Band", std::nullopt}}},
                      blacklist);
  auto answer = base::json::from_str<AudiusSearchResponse>(R"({"data":[
    {"id":"a","title":"Kept","user":{"name":"X"}},
    {"id":"b","title":"By key","user":{"name":"X"}},
    {"id":"c","title":"Dropped song!","user":{"name":"the band"}},
    {"id":"d","title":"Also kept","user":{"name":"X"}}]})");
  ASSERT_TRUE(answer) << answer.error();
  auto tracks = parse_audius_tracks(std::move(*answer), "https://base/v1", blacklist);
  std::vector<std::string> ids;
  for (const auto& t : tracks) ids.push_back(t.provider_id);
  EXPECT_THAT(ids, ElementsAre("a", "d"));
}

// The default id is the one the tests look up in the client's memory and expect in the path of a
// probe.
OnlineTrack track(std::optional<std::string> artwork, std::string api_base = kMainBase, std::string id = "T1") {
  OnlineTrack t;
  t.provider_id = std::move(id);
  t.title = "Title";
  t.artist = "Artist";
  t.artwork_url = std::move(artwork);
  t.api_base = std::move(api_base);
  return t;
}

// The order is the artwork's host, the stored base, then the main and the discovery base, with
// repeats dropped. A stored discovery base therefore gives discovery, main: it moves to the front
// and does not come again.
TEST(AudiusStreamCandidates, ArtworkHostFirstOnlyOverHttpsWithADnsName) {
  struct Case {
    std::optional<std::string> artwork;
    std::string api_base;
    std::vector<std::string> candidates;
  };
  const std::string node = "https://node.example/v1";
  const Case cases[] = {
      {std::nullopt, kMainBase, {kMainBase, kDiscoveryBase}},
      {std::nullopt, kDiscoveryBase, {kDiscoveryBase, kMainBase}},
      {std::nullopt, "https://own.example/v1", {"https://own.example/v1", kMainBase, kDiscoveryBase}},
      // A stored or sent base passes the artwork host's rules or is left out.
      {std::nullopt, "", {kMainBase, kDiscoveryBase}},
      {std::nullopt, "http://own.example/v1", {kMainBase, kDiscoveryBase}},
      {std::nullopt, "https://127.0.0.1:8080/v1", {kMainBase, kDiscoveryBase}},
      {std::nullopt, "https://169.254.169.254/latest", {kMainBase, kDiscoveryBase}},
      {std::nullopt, "https://[::1]/v1", {kMainBase, kDiscoveryBase}},
      {std::nullopt, "https://localhost:8080/v1", {kMainBase, kDiscoveryBase}},
      {std::nullopt, "file:///etc/passwd", {kMainBase, kDiscoveryBase}},
      {"https://node.example:8443/content/x/480.jpg?a=1", kMainBase, {node, kMainBase, kDiscoveryBase}},
      {"https://NODE.example./img.jpg", kMainBase, {"https://node.example./v1", kMainBase, kDiscoveryBase}},
      {"https://node.example/a.jpg", node, {node, kMainBase, kDiscoveryBase}},
      // Not an address, or no host: no candidate.
      {"not a url", kMainBase, {kMainBase, kDiscoveryBase}},
      {"mailto:someone", kMainBase, {kMainBase, kDiscoveryBase}},
      // Refused: plain http, IP literals of every kind, the local host.
      {"http://node.example/a.jpg", kMainBase, {kMainBase, kDiscoveryBase}},
      {"https://127.0.0.1:8080/a.jpg", kMainBase, {kMainBase, kDiscoveryBase}},
      {"https://0x7f.1/a.jpg", kMainBase, {kMainBase, kDiscoveryBase}},
      {"https://2130706433/a.jpg", kMainBase, {kMainBase, kDiscoveryBase}},
      {"https://10.1.2.3/a.jpg", kMainBase, {kMainBase, kDiscoveryBase}},
      {"https://192.168.0.2/a.jpg", kMainBase, {kMainBase, kDiscoveryBase}},
      {"https://169.254.169.254/latest", kMainBase, {kMainBase, kDiscoveryBase}},
      {"https://[::1]:8081/a.jpg", kMainBase, {kMainBase, kDiscoveryBase}},
      {"https://[fe80::1]/a.jpg", kMainBase, {kMainBase, kDiscoveryBase}},
      {"https://localhost:8080/a.jpg", kMainBase, {kMainBase, kDiscoveryBase}},
      {"https://LOCALHOST./a.jpg", kMainBase, {kMainBase, kDiscoveryBase}},
      {"https://ai.localhost/a.jpg", kMainBase, {kMainBase, kDiscoveryBase}},
      {"ftp://node.example/a.jpg", kMainBase, {kMainBase, kDiscoveryBase}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(audius_stream_candidates(track(c.artwork, c.api_base)), c.candidates)
        << c.artwork.value_or("<none>") << " / " << c.api_base;
  }
}

TEST_F(AudiusTest, StreamAddressIsWhereTheRedirectsEndAndIsRememberedForFiveMinutes) {
  answer(stream_redirect);
  const OnlineTrack t = track(fmt::format("https://{}/content/art.jpg", kArtworkHost), kMainBase + "//");
  auto url = resolve_audius_stream(client_, t);
  ASSERT_TRUE(url) << url.error();
  // Whichever probe answered first decides. Four candidates: the artwork's
  // host, the stored base (its trailing slashes cut), and both bases.
  EXPECT_THAT(*url, StartsWith("https://audio.audius.example/file-"));
  wait_for_requests(8);  // four probes, each redirected once
  const std::string probe = "/v1/tracks/T1/stream?app_name=Tavilune";
  EXPECT_THAT(targets_on(kArtworkHost), ElementsAre(probe));
  // The stored base, written with extra slashes, is a candidate of its own beside the main base,
  // so this host gets the same probe twice.
  EXPECT_THAT(targets_on(kMain), ElementsAre(probe, probe));
  EXPECT_THAT(targets_on(kDiscovery), ElementsAre(probe));
  // Taken after the wait above; a probe still on its way would otherwise look like a new request
  // further down.
  const std::size_t asked = services_.count();

  // Reading does not renew an entry. Its age counts from when it was stored, so the uses at 10 s
  // and 299 s do not put off the new probe at 300 s.
  clock_.advance(10s);
  EXPECT_EQ(resolve_audius_stream(client_, t), *url);
  clock_.advance(289s);  // 299 s old: still fresh
  EXPECT_EQ(resolve_audius_stream(client_, t), *url);
  EXPECT_EQ(services_.count(), asked);

  // 300 s old: probed again; a failure leaves the old entry as it was.
  clock_.advance(1s);
  answer([](auto&, auto&, httplib::Response& res) { res.status = 404; });
  EXPECT_FALSE(resolve_audius_stream(client_, t));
  EXPECT_GT(services_.count(), asked);
  {
    // The braces end the lock before the next resolution, which needs the same memory.
    auto memory = client_.stream_urls.lock();
    EXPECT_EQ((*memory)->at("T1").url, *url);
    // A new manual clock stands where clock_ stood when the entry was stored, so the failure
    // changed neither the address nor the time.
    EXPECT_EQ((*memory)->at("T1").at, base::ManualClock().monotonic());
  }
  // On success the entry takes the new address and time.
  answer([](const std::string& host, auto&, httplib::Response& res) {
    if (host == kAudioHost) return res.set_content("ID3", "audio/mpeg");
    res.set_redirect(fmt::format("https://{}/newer.mp3", kAudioHost));
  });
  // The failed resolution has heard from its four probes, so this count is settled. The eight
  // requests to come are again four probes with one redirect each.
  const std::size_t before = services_.count();
  EXPECT_EQ(resolve_audius_stream(client_, t), fmt::format("https://{}/newer.mp3", kAudioHost));
  EXPECT_EQ((*client_.stream_urls.lock())->at("T1").at, clock_.monotonic());
  wait_for_requests(before + 8);
}

TEST_F(AudiusTest, EveryProbeFailingListsTheFailuresInArrivalOrder) {
  // Each host answers a second after the one before it has answered, the main
  // base first: ordered by what happened, so a slow handshake (a sanitizer
  // build under load) cannot swap them. No probe and no wait runs out
  // before its answer, however slow the build.
  AudiusClient patient(clock_, AudiusTimings{.probe = 60s, .probe_wait = 60s});
  auto answered = std::make_shared<std::atomic<int>>(0);
  auto after = [this, answered](int earlier) {
    // Waits until the given number of answers has been counted, for at most 600 times 50 ms, or 30
    // s, which stays within the 60 s limits of this client.
    for (int i = 0; i < 600 && answered->load() < earlier; ++i) services_.hold(50ms);
    // An answer is counted when its handler ends, before it has been sent. The extra second gives
    // it time to reach the client ahead of this one.
    services_.hold(1000ms);
  };
  answer([answered, after](const std::string& host, const std::string&, httplib::Response& res) {
    if (host == kArtworkHost) {
      after(2);
      // The failure arises in the client, which will not follow this address, so it reads as an
      // error sending the request and not as an HTTP status.
      res.set_redirect("ftp://files.example/a.mp3");  // redirects go to http(s) only
    } else if (host == kDiscovery) {
      after(1);
      res.status = 500;
    } else {
      res.status = 404;
    }
    ++*answered;
  });
  auto url = resolve_audius_stream(patient, track(fmt::format("https://{}/art.jpg", kArtworkHost), kMainBase, "x/y?z"));
  ASSERT_FALSE(url);
  // Only the start is compared, because the last failure ends with the client's own reason for not
  // following the redirect.
  EXPECT_THAT(url.error(),
              StartsWith("failed to resolve Audius stream: https://api.audius.co/v1: HTTP status client error (404 "
                         "Not Found) for url (https://api.audius.co/v1/tracks/x%2Fy%3Fz/stream?app_name=Tavilune) | "
                         "https://discoveryprovider.audius.co/v1: HTTP status server error (500 Internal Server "
                         "Error) for url (https://discoveryprovider.audius.co/v1/tracks/x%2Fy%3Fz/stream?app_name="
                         "Tavilune) | https://creatornode.audius.example/v1: error sending request for url "
                         "(https://creatornode.audius.example/v1/tracks/x%2Fy%3Fz/stream?app_name=Tavilune): "));
  // The id stays one path segment.
  EXPECT_THAT(targets_on(kMain), ElementsAre("/v1/tracks/x%2Fy%3Fz/stream?app_name=Tavilune"));
  // A resolution that fails leaves nothing in the memory, so the next one probes again.
  EXPECT_TRUE(patient.stream_urls.lock().value()->empty());
}

TEST_F(AudiusTest, AProbeIsRedirectedOnlyToPublicHttpsHosts) {
  // The first target is https but names the local host; the second has a public name but is plain
  // http. Each breaks one rule only.
  for (const std::string target : {"https://localhost/inside.mp3", "http://audio.audius.example/plain.mp3"}) {
    SCOPED_TRACE(target);
    answer([target](const std::string& host, const std::string&, httplib::Response& res) {
      // Both targets would answer with audio, so a redirect that was followed would make the
      // resolution succeed and the assertion below would show it.
      if (host == kThisMachine || host == kAudioHost) return res.set_content("ID3", "audio/mpeg");
      res.set_redirect(target);
    });
    const std::size_t before = services_.count();
    auto url = resolve_audius_stream(client_, track(std::nullopt));
    ASSERT_FALSE(url) << *url;
    const std::string refused = "error following redirect: not allowed to go to " + target.substr(0, target.find('/', 8));
    EXPECT_THAT(url.error(), HasSubstr(kMainBase + ": error sending request for url"));
    EXPECT_THAT(url.error(), HasSubstr(refused));
    // Without artwork there are two candidates, and neither goes beyond its first request.
    wait_for_requests(before + 2);
    EXPECT_THAT(targets_on(kThisMachine), ::testing::IsEmpty());
    EXPECT_TRUE(client_.stream_urls.lock().value()->empty());
  }
}

TEST_F(AudiusTest, AFailureFirstAndAnAddressLaterGivesTheAddress) {
  answer([this](const std::string& host, const std::string&, httplib::Response& res) {
    if (host == kAudioHost) return res.set_content("ID3", "audio/mpeg");
    if (host == kDiscovery) {
      // Holds the good answer back so that the 503 of the main base comes in first; a failure must
      // not end the wait while another probe is still out.
      services_.hold(200ms);
      return res.set_redirect(fmt::format("https://{}/late.mp3", kAudioHost));
    }
    res.status = 503;
  });
  EXPECT_EQ(resolve_audius_stream(client_, track(std::nullopt)), fmt::format("https://{}/late.mp3", kAudioHost));
  // The two probes, and the redirect followed to the audio host.
  wait_for_requests(3);
}

TEST_F(AudiusTest, AProbeThatNeverAnswersEndsTheWaitWithATimeOut) {
  // The probe is held until the test has its answer, and its own limit is
  // far past the bound below: a wait that waited for the probe would be
  // seen. Each wait is long enough for the 502 to come in first on a
  // sanitizer build with sixteen tests to a core (8 s was not: the failure
  // before the time-out was lost).
  AudiusClient impatient(clock_, AudiusTimings{.probe = 250s, .probe_wait = 20s});
  auto let_go = std::make_shared<std::atomic<bool>>(false);
  answer([this, let_go](const std::string& host, const std::string&, httplib::Response& res) {
    if (host == kDiscovery) {
      while (!let_go->load() && !services_.hold(20ms)) {
      }
      // The answer is left as it is: by now the resolution has returned and nobody reads it.
      return;
    }
    res.status = 502;
  });
  // Measured on the real clock, since the wait is real and clock_ does not move.
  const auto started = std::chrono::steady_clock::now();
  auto url = resolve_audius_stream(impatient, track(std::nullopt));
  const auto took = std::chrono::steady_clock::now() - started;
  // Comes before the assertions, so the held probe can end even when one of them leaves the test;
  // the teardown waits for that probe's thread.
  let_go->store(true);
  ASSERT_FALSE(url);
  EXPECT_THAT(url.error(), StartsWith("failed to resolve Audius stream: https://api.audius.co/v1: HTTP status server "
                                      "error (502 Bad Gateway)"));
  // The time-out is added after the failures that had already come in and does not replace them.
  EXPECT_THAT(url.error(), ::testing::EndsWith(" | stream resolution timed out: timed out waiting on channel"));
  // The bound lies far above the 20 s wait and far below the probe's own 250 s, so it fails only
  // if the resolution waits for the probe.
  EXPECT_LT(took, 120s);
}

TEST_F(AudiusTest, APoisonedMemoryIsPassedBy) {
  (*client_.stream_urls.lock())->emplace("T1", StreamUrl{"https://remembered.example/a.mp3", clock_.monotonic()});
  // The guard is destroyed while the exception unwinds, and that marks the lock as poisoned. The
  // entry stored just before is fresh by the clock, so only the poisoning can be the reason for
  // passing it by.
  try {
    auto memory = client_.stream_urls.lock();
    throw std::runtime_error("failing inside");
  } catch (const std::runtime_error&) {
  }
  answer([](const std::string& host, auto&, httplib::Response& res) {
    if (host == kAudioHost) return res.set_content("ID3", "audio/mpeg");
    // The cast to void is needed because a lambda's returns must agree in type, and the assignment
    // alone would give an int.
    if (host != kMain) return void(res.status = 404);
    res.set_redirect(fmt::format("https://{}/probed.mp3", kAudioHost));
  });
  // Losing the memory costs only a new probe; the resolution itself still succeeds.
  EXPECT_EQ(resolve_audius_stream(client_, track(std::nullopt)), fmt::format("https://{}/probed.mp3", kAudioHost));
  wait_for_requests(3);
  // A plain lock() would report the poisoning here instead of giving the entries.
  auto memory = client_.stream_urls.lock_ignoring_poison();
  EXPECT_EQ(memory->at("T1").url, "https://remembered.example/a.mp3");  // nothing stored either
}

}  // namespace
}  // namespace desktop
