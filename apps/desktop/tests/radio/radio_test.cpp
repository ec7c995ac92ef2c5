/*
 * Searches one mirror for stations by tag and checks the query it receives, the stations handed on
 * and the wording of errors. A test registers the mirror's answer, and the fixture's search then
 * takes the resulting message, a list or an error, off a channel.
 */
#include "desktop/radio/radio.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/catalogue/audius.hpp"
#include "online/streaming_fakes.hpp"

namespace desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Asked;
using testing::kMirrorOne;

const std::string kBase = "https://" + kMirrorOne;

class StationSearch : public ::testing::Test {
 protected:
  // The receiver is polled once without waiting, so the search must have sent its message before
  // it returns. A missing message is recorded as a test failure and turned into an error, so that
  // callers still get a value to inspect.
  RadioSearchMessage search(const std::string& tag, std::chrono::milliseconds limit = 20s) {
    auto [sender, receiver] = audio_engine::mpsc::channel<RadioSearchMessage>();
    search_radio_by_tag(client_.client, kBase, tag, std::move(sender), limit);
    auto message = receiver.try_recv();
    EXPECT_TRUE(message) << "no message";
    return message ? std::move(*message) : RadioSearchMessage(base::fail("no message"));
  }
  void answer(int status, std::string body) {
    services_.on(kMirrorOne, "/json/stations/search", [status, body](const Asked&, httplib::Response& res) {
      res.status = status;
      testing::json(res, body);
    });
  }

  testing::StreamingServices services_;
  AudiusClient client_;
};

TEST_F(StationSearch, AsksForTheTagsStationsByVotesAndHandsThemOnUnfiltered) {
  answer(200, R"([{"stationuuid":"u1","name":"One","url_resolved":"http://one/","codec":"AAC","bitrate":128,
                  "lastcheckok":0,"votes":7},
                 {"stationuuid":"u2","name":"Two","url_resolved":"","codec":"MP3"}])");
  auto stations = search("hip hop/rép");
  ASSERT_TRUE(stations) << stations.error();
  // The AAC station, the failed check and the empty address all come through. The unknown votes
  // field is ignored, and the second station's missing numbers read as 0.
  EXPECT_THAT(*stations, ElementsAre(RadioStation{"u1", "One", "http://one/", "AAC", 128, 0},
                                     RadioStation{"u2", "Two", "", "MP3", 0, 0}));
  auto seen = services_.seen_at(kMirrorOne);
  ASSERT_EQ(seen.size(), 1u);
  // In the tag the space turns into a plus, the slash into %2F and é into its two UTF-8 bytes,
  // %C3%A9.
  EXPECT_EQ(seen[0].target,
            "/json/stations/search?tag=hip+hop%2Fr%C3%A9p&hidebroken=true&order=votes&reverse=true&limit=24");
}

TEST_F(StationSearch, AnswersThatCannotBeReadAreErrorsThatNameTheMirror) {
  struct Case {
    int status;
    std::string body;
    std::string error_part;  // "" for an answer that reads
  };
  // The extra text lands inside the object after codec, so it starts with a comma, and a second
  // name there makes a duplicate field.
  auto one = [](const std::string& more) {
    return R"([{"stationuuid":"u","name":"N","url_resolved":"http://s/","codec":"MP3")" + more + "}]";
  };
  // 4294967295 and 255 are the largest values that fit 32 and 8 unsigned bits, and both still
  // read. 256, a negative number, a fraction or a boolean spoils the whole answer, as does a
  // missing codec.
  const Case cases[] = {
      {200, "[]", ""},
      {200, one(R"(,"bitrate":4294967295,"lastcheckok":255)"), ""},
      {502, "[]", "HTTP status server error (502 Bad Gateway)"},
      {404, "[]", "HTTP status client error (404 Not Found)"},
      {200, "<html>", "error decoding response body"},
      {200, R"([{"stationuuid":"u","name":"N","url_resolved":"http://s/"}])", "missing field `codec`"},
      {200, one(R"(,"bitrate":-1)"), "error decoding response body"},
      {200, one(R"(,"bitrate":128.5)"), "error decoding response body"},
      {200, one(R"(,"lastcheckok":256)"), "error decoding response body"},
      {200, one(R"(,"lastcheckok":true)"), "error decoding response body"},
      {200, one(R"(,"name":"again")"), "duplicate field `name`"},
      {200, R"([{"stationuuid":null,"name":"N","url_resolved":"http://s/","codec":"MP3"}])",
       "error decoding response body"},
      {200, R"({"stationuuid":"u"})", "error decoding response body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    answer(c.status, c.body);
    auto message = search("jazz");
    if (c.error_part.empty()) {
      EXPECT_TRUE(message) << message.error();
      continue;
    }
    ASSERT_FALSE(message);
    EXPECT_THAT(message.error(), StartsWith(kBase + ": "));
    EXPECT_THAT(message.error(), HasSubstr(c.error_part));
  }
}

TEST_F(StationSearch, AStationWithoutItsChecksReadsThemAsZero) {
  answer(200, R"([{"stationuuid":"u","name":"N","url_resolved":"http://s/","codec":"MP3","bitrate":128}])");
  auto stations = search("rock");
  ASSERT_TRUE(stations) << stations.error();
  ASSERT_EQ(stations->size(), 1u);
  EXPECT_EQ((*stations)[0].bitrate, 128u);
  // An absent lastcheckok is not an error, unlike an absent codec, and cannot be told from a check
  // that failed.
  EXPECT_EQ((*stations)[0].lastcheckok, 0u);
}

TEST_F(StationSearch, ABodyThatDoesNotEndInTimeIsAnError) {
  services_.on(kMirrorOne, "/json/stations/search", [this](const Asked&, httplib::Response& res) {
    // The provider is called again as the body goes out. The first call sends "[", so the answer
    // has begun in time; the next one stalls, so the limit has to cover reading the body as well.
    res.set_chunked_content_provider("application/json", [this](std::size_t offset, httplib::DataSink& sink) {
      if (offset > 0) {
        services_.traffic.hold();
        return false;
      }
      return sink.write("[", 1);
    });
  });
  auto message = search("rock", 300ms);
  ASSERT_FALSE(message);
  EXPECT_THAT(message.error(), StartsWith(kBase + ": "));
}

}  // namespace
}  // namespace desktop
