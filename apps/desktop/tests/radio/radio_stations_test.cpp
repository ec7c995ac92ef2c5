/*
 * Runs the mirror-by-mirror directory fetch, the station filter, the country list with its cache,
 * and station playback against local fake servers. A test registers an answer per host, calls the
 * code, then checks both the result and the requests the server recorded. The recorded requests
 * pile up over a whole test, so later counts include earlier calls. The cache and the manual clock
 * are shared by the lookups of one test, which lets it move time on between calls.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/test_engine.hpp"
#include "desktop/radio/radio.hpp"
#include "online/streaming_fakes.hpp"

namespace desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using testing::FakeServices;
using testing::TestEngine;

const std::string kPooled = "all.api.radio-browser.info";
const std::string kFirst = "de1.api.radio-browser.info";
const std::string kSecond = "nl1.api.radio-browser.info";

// A loopback port nobody listens on: a connection to it is refused.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind takes a free one and getsockname writes its number back into
  // addr. Closing the socket then leaves that port without a listener.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Nothing is escaped, so id and name must be plain JSON text. Extra fields in more go before the
// closing brace and have to start with a comma.
std::string station(const std::string& id, const std::string& name, const std::string& more = "") {
  return R"({"stationuuid":")" + id + R"(","name":")" + name +
         R"(","url_resolved":"http://s/)" + id + R"(","codec":"MP3","hls":0)" + more + "}";
}

// stations("c", 2) yields ids c0 and c1, named "c Station 0" and "c Station 1"; a count of zero
// yields "[]".
std::string stations(const std::string& prefix, int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += station(prefix + std::to_string(i), prefix + " Station " + std::to_string(i));
  }
  return out + "]";
}

std::vector<std::string> ids(const std::vector<Station>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.id);
  return out;
}

using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;

// Captures copies, since the returned answer runs later, when the arguments of this call are gone.
Answer body(std::string text, int status = 200, std::string type = "application/json") {
  return [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(text, type);
  };
}

// One catch-all route plays three mirrors, told apart by the host of the request. A host without a
// registered answer gets a 404.
class Directory : public ::testing::Test {
 protected:
  Directory() {
    server_.routes().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // Recorded before the answer runs, so a request that fails or stalls still counts as asked.
      server_.record(req);
      Answer answer;
      {
        // The answer is copied under the lock and called after it is released; one that stalls
        // would otherwise block other requests and on().
        std::lock_guard lock(mutex_);
        if (auto it = answers_.find(testing::host_of(req)); it != answers_.end()) answer = it->second;
      }
      if (answer) {
        answer(req, res);
      } else {
        res.status = 404;
      }
    });
    server_.start();
  }

  // Replaces the host's earlier answer, so a test can change what a mirror says between two calls.
  void on(const std::string& host, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[host] = std::move(answer);
  }
  std::size_t asked(const std::string& host) {
    std::size_t n = 0;
    for (const auto& seen : server_.seen()) n += seen.host == host;
    return n;
  }
  // By default a limit no loaded build reaches: a slow answer that ran out
  // would send the request on to the next mirror.
  RadioDirectory directory(std::chrono::milliseconds timeout = 20s) {
    return RadioDirectory{.hosts = {kPooled, kFirst, kSecond}, .timeout = timeout};
  }
  // Builds a new lookup per call around the fixture's cache and clock, so stored lists and the
  // time carry over from one call to the next.
  StationLookup lookup() { return StationLookup{cache_, clock_, directory()}; }

  std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  // Declared after the mutex and the answers its route uses, so it is destroyed before them.
  FakeServices server_{{kPooled, kFirst, kSecond}};
  StationCache cache_;
  base::ManualClock clock_{1'700'000'000'000};
};

TEST_F(Directory, MirrorsAreAskedInOrderUntilOneAnswersAList) {
  // Refused, then a list: the last mirror is never asked.
  on(kFirst, body("[" + station("u1", "One") + "]"));
  RadioDirectory refused = directory();
  refused.hosts[0] = "127.0.0.1:" + std::to_string(closed_port());
  auto listed = fetch_radio_directory("stations/search?x=1", refused);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_THAT(*listed, SizeIs(1));
  EXPECT_EQ((*listed)[0].stationuuid, "u1");
  EXPECT_EQ(asked(kSecond), 0u);
  EXPECT_EQ(server_.seen().back().target, "/json/stations/search?x=1");
  EXPECT_EQ(server_.seen().back().headers.find("User-Agent")->second, "Tavilune/0.1");

  // An empty list is an answer.
  on(kPooled, body("[]"));
  auto empty = fetch_radio_directory("stations/search", directory());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_THAT(*empty, IsEmpty());
  // The first call went to the refused address instead of the pooled host, so this single request
  // is the one for the empty list. The first mirror's count stays at one because that list ended
  // the walk.
  EXPECT_EQ(asked(kPooled), 1u);
  EXPECT_EQ(asked(kFirst), 1u);

  // A null where a text or a number belongs spoils the whole answer.
  on(kPooled, body(R"([{"name":null}])"));
  on(kFirst, body(R"([{"hls":null}])"));
  // A fraction fails to decode as well, which leaves no mirror with a usable answer.
  on(kSecond, body(R"([{"hls":1.5}])"));
  auto spoiled = fetch_radio_directory("stations/search", directory());
  ASSERT_FALSE(spoiled);
  EXPECT_THAT(spoiled.error(), HasSubstr("error decoding response body"));
}

TEST_F(Directory, TheLastMirrorsFailureIsTheError) {
  // The body is a valid list, so only the status can make this answer a failure.
  on(kPooled, body("[]", 503));
  on(kFirst, body("<html><body>maintenance</body></html>", 200, "text/html"));
  on(kSecond, [this](const httplib::Request&, httplib::Response& res) {
    server_.hold(60s);  // until the server goes away
    res.set_content("[]", "application/json");
  });
  // Short for the stall, long enough for the set-up and the answers before it.
  auto failed = fetch_radio_directory("stations/search", directory(3s));
  ASSERT_FALSE(failed);
  // The text has to come from the stalled third mirror, not from the 503 or the HTML page before
  // it.
  EXPECT_THAT(failed.error(), HasSubstr("timed out"));
  EXPECT_EQ(asked(kPooled), 1u);
  EXPECT_EQ(asked(kFirst), 1u);
  EXPECT_EQ(asked(kSecond), 1u);
  // Without mirrors the directory is simply not there.
  EXPECT_EQ(fetch_radio_directory("stations/search", RadioDirectory{.hosts = {}}).error(),
            kRadioDirectoryUnavailable);
}

RawStation raw(std::string codec, std::int32_t hls, std::string url, std::string name = "Name") {
  RawStation r;
  r.stationuuid = "id";
  r.codec = std::move(codec);
  r.hls = hls;
  r.url_resolved = std::move(url);
  r.name = std::move(name);
  return r;
}

TEST(StationFilter, OnlyPlainMp3StreamsOverHttpPass) {
  struct Case {
    RawStation station;
    bool kept;
  };
  // The codec ignores case but not a trailing space, and hls must be exactly 0. The address is
  // checked only for a lowercase "http" at its start, so the bare word passes. A name of blanks or
  // punctuation alone is dropped.
  const Case cases[] = {
      {raw("Mp3", 0, "https://s/"), true},
      {raw("mp3", 0, "http://s/"), true},
      {raw("AAC", 0, "http://s/"), false},
      {raw("MP3 ", 0, "http://s/"), false},
      {raw("MP3", 1, "http://s/"), false},
      {raw("MP3", -1, "http://s/"), false},
      {raw("MP3", 0, ""), false},
      {raw("MP3", 0, "HTTP://s/"), false},
      {raw("MP3", 0, "http"), true},
      {RawStation{}, false},
      {raw("MP3", 0, "http://s/", " \t "), false},
      {raw("MP3", 0, "http://s/", "***"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::json::to_string(c.station.codec) + " " + std::to_string(c.station.hls) + " " +
                 c.station.url_resolved + " " + c.station.name);
    EXPECT_EQ(filter_radio_stations({c.station}).size(), c.kept ? 1u : 0u);
  }
}

TEST(StationFilter, OneStationPerNameWithItsFirstThreeTagsAndAWebLogo) {
  auto named = [](std::string id, std::string name, std::string tags = "", std::string favicon = "") {
    RawStation r = raw("MP3", 0, "http://s/" + id, std::move(name));
    r.stationuuid = std::move(id);
    r.tags = std::move(tags);
    r.favicon = std::move(favicon);
    r.countrycode = "DE";
    return r;
  };
  // Names count as equal when they differ only in case, outer spaces or punctuation, in Cyrillic
  // too, and the first station wins: r1 beats r2 and r3, c1 beats c2.
  auto kept = filter_radio_stations({
      named("r1", "  Radio Rock  ", "rock, ,pop,,jazz,blues", "https://logo/r1.png"),
      named("r2", "radio-rock"),
      named("r3", "RADIO ROCK!"),
      named("c1", "РАДИО ЗВЕЗДА", "", "data:image/png;base64,AAAA"),
      named("c2", "радио звезда"),
      named("e1", "Empty Tags", "", " https://logo/e1.png"),
  });
  ASSERT_THAT(ids(kept), ElementsAre("r1", "c1", "e1"));
  // Blank tags are skipped before counting to three, so jazz is the third tag and blues is cut
  // off.
  EXPECT_EQ(kept[0], (Station{"r1", "Radio Rock", "http://s/r1", "https://logo/r1.png", {"rock", "pop", "jazz"}, "DE"}));
  EXPECT_EQ(kept[1].logo, std::nullopt);
  EXPECT_THAT(kept[2].tags, IsEmpty());
  // The logo address is not trimmed: its leading space keeps it from starting like a web address.
  EXPECT_EQ(kept[2].logo, std::nullopt);
  // A missing logo is written as null and missing tags as an empty array; neither key is left out.
  EXPECT_EQ(base::json::to_string(kept[2]),
            R"({"id":"e1","name":"Empty Tags","url":"http://s/e1","logo":null,"tags":[],"country":"DE"})");
}

// The country's list and the world's, told apart by the country in the query.
class Stations : public Directory {
 protected:
  // Both queries land on the pooled host. The given status applies to the world's list alone, so a
  // country's list can succeed while the world's fails.
  void lists(std::string country, std::string world, int world_status = 200) {
    on(kPooled, [=](const httplib::Request& req, httplib::Response& res) {
      const bool for_country = req.has_param("countrycode");
      res.status = for_country ? 200 : world_status;
      res.set_content(for_country ? country : world, "application/json");
    });
  }
  std::size_t world_asked() {
    std::size_t n = 0;
    for (const auto& seen : server_.seen()) n += seen.target.find("countrycode") == std::string::npos;
    return n;
  }
};

TEST_F(Stations, ACountrysListIsSizedAndFilledUpFromTheWorld) {
  struct Case {
    int country;
    std::size_t shown;
    bool world;
  };
  // 45 stations are cut to 30 and 12 are shown as they are, both without a world request. With 3
  // or 0 the world's list fills the rest up to 30.
  for (const Case c : {Case{45, 30, false}, Case{12, 12, false}, Case{3, 30, true}, Case{0, 30, true}}) {
    SCOPED_TRACE(c.country);
    // The world's first station is also the country's; its second has a
    // country station's name under another id.
    std::string world = "[" + station("c0", "Same Id") + "," + station("w-other", "c Station 1") + "," +
                        stations("w", 40).substr(1);
    lists(stations("c", c.country), world);
    // The cases share one country, so without this the second would be served the first one's
    // list.
    cache_.lock_ignoring_poison()->clear();
    const std::size_t world_before = world_asked();
    auto shown = radio_stations(" de ", lookup());
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_THAT(*shown, SizeIs(c.shown));
    EXPECT_EQ(world_asked() - world_before, c.world ? 1u : 0u);
    if (c.country == 3) {
      // The world's c0 is dropped for its id although its name differs, while w-other stays
      // although it shares c1's name. Filling up goes by id, not by name.
      const auto shown_ids = ids(*shown);
      EXPECT_THAT(std::vector<std::string>(shown_ids.begin(), shown_ids.begin() + 5),
                  ElementsAre("c0", "c1", "c2", "w-other", "w0"));
    }
  }
  EXPECT_EQ(server_.seen().front().target,
            "/json/stations/search?countrycode=DE&order=clickcount&reverse=true&limit=80&hidebroken=true&codec=MP3");
  for (const auto& seen : server_.seen()) {
    if (seen.target.find("countrycode") == std::string::npos) {
      EXPECT_EQ(seen.target, "/json/stations/search?order=clickcount&reverse=true&limit=60&hidebroken=true&codec=MP3");
    }
  }
}

TEST_F(Stations, AListIsServedAgainForSixHours) {
  // Ten stations are enough to keep the world from being asked, so a fresh list costs exactly one
  // request.
  lists(stations("c", 10), "[]");
  ASSERT_TRUE(radio_stations("de", lookup()));
  // One millisecond short of six hours the old list still holds; at exactly six hours it is
  // fetched anew. The server's list changes in between, so the first id, c0 or n0, tells which one
  // was served.
  clock_.advance(std::chrono::hours(6) - 1ms);
  lists(stations("n", 10), "[]");
  auto again = radio_stations("DE", lookup());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->front().id, "c0");
  EXPECT_EQ(asked(kPooled), 1u);
  clock_.advance(1ms);
  auto renewed = radio_stations("De", lookup());
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->front().id, "n0");
  EXPECT_EQ(asked(kPooled), 2u);
  EXPECT_EQ(radio_stations("de", lookup())->front().id, "n0");
  EXPECT_EQ(asked(kPooled), 2u);
}

TEST_F(Stations, AFailedWorldRequestFailsTheCallAndCachesNothing) {
  // Three stations are too few, so the world is needed, and the other mirrors fail too so that
  // none can step in.
  lists(stations("c", 3), "[]", 500);
  on(kFirst, body("[]", 500));
  on(kSecond, body("[]", 500));
  auto failed = radio_stations("fr", lookup());
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), HasSubstr("500"));
  // The country's own three stations did arrive, yet they are not stored; a stored short list
  // would keep the retry below from asking again.
  EXPECT_THAT(*cache_.lock_ignoring_poison(), IsEmpty());
  lists(stations("c", 3), "[]");
  auto shown = radio_stations("fr", lookup());
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_THAT(ids(*shown), ElementsAre("c0", "c1", "c2"));
}

TEST_F(Stations, ACountryIsTwoLatinLettersAndNothingElseIsAsked) {
  // "ж" is one letter but two bytes in UTF-8, so a check of the byte length alone would let it
  // through.
  for (const std::string bad : {"", "   ", "d", "deu", "d1", "ж", "д е"}) {
    EXPECT_EQ(radio_stations(bad, lookup()).error(), kBadCountry) << bad;
  }
  EXPECT_THAT(server_.seen(), IsEmpty());
}

TEST(PlayStation, PlaysTheStreamLiveUnderItsNameByRadio) {
  testing::Traffic traffic;
  testing::Stations served(traffic);
  served.add("/live", {});
  TestEngine engine;
  auto reply = play_station(*engine.engine, served.url("/live"), "Night FM", std::string("https://logo/n.png"),
                            {"", "jazz"});
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_TRUE(reply->context.current_track);
  const auto& track = *reply->context.current_track;
  EXPECT_EQ(track.title, "Night FM");
  EXPECT_EQ(track.artist, "Радио");
  // The first tag becomes the genre even when it is empty; jazz is not used in its place. Only a
  // station without tags gets the fallback word, as the next call shows.
  EXPECT_EQ(track.genre, "");
  EXPECT_EQ(track.artwork_url, "https://logo/n.png");
  auto untagged = play_station(*engine.engine, served.url("/live"), "Other FM", std::nullopt, {});
  ASSERT_TRUE(untagged) << untagged.error();
  EXPECT_EQ(untagged->context.current_track->genre, "Радио");
  // The scheme is matched in lowercase and the address is not trimmed, so a leading space is
  // enough to be refused.
  for (const std::string bad : {"HTTP://s/", "ftp://s/", " http://s/"}) {
    EXPECT_EQ(play_station(*engine.engine, bad, "Bad", std::nullopt, {}).error(), kBadStationUrl) << bad;
  }
  traffic.settle();
}

}  // namespace
}  // namespace desktop
