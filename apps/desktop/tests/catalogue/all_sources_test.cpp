// The search over all sources as the front end gets it: one result per song.
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <thread>

#include "desktop/catalogue/catalogue_sources.hpp"
#include "desktop/catalogue/multi_source.hpp"
#include "desktop/core/playback_request.hpp"
#include "fake_services.hpp"
#include "platform/testkit/eventually.hpp"
#include "platform/testkit/fake_program.hpp"

namespace desktop {
namespace {

// Hits made here differ only in id, artist and title: the length is fixed at 200 and the last two
// fields are empty. The factory takes the title before the artist, so the two change places in the
// call.
YoutubeHit song(std::string id, std::string artist, std::string title) {
  return make_catalogue_hit(std::move(id), std::move(title), std::move(artist), 200, "", "");
}

std::vector<std::string> ids(const std::vector<YoutubeHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

TEST(OnePerSong, TheFirstOfEachArtistAndTitleStays) {
  struct Case {
    std::string what;
    std::vector<YoutubeHit> hits;
    std::vector<std::string> kept;
  };
  // Within a case the lower id wins because it comes first, not because of its spelling: "Song!"
  // stays and "song" goes. In the last case artist and title are swapped, which makes another key,
  // so both hits stay.
  const std::vector<Case> cases = {
      {"case and punctuation", {song("1", "The Band", "Song!"), song("2", "x", "y"), song("3", "the band", "song")},
       {"1", "2"}},
      {"& is and", {song("1", "A & B", "Song"), song("2", "A and B", "Song")}, {"1"}},
      {"ё is е", {song("1", "Ёлка", "Ёж"), song("2", "елка", "еж")}, {"1"}},
      {"the fields are joined by a space", {song("1", "Song", "Band"), song("2", "Band", "Song")}, {"1", "2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(keep_one_per_song(c.hits)), c.kept) << c.what;
}

TEST(OnePerSong, TenSongsAtMostAfterTheRepeatsAreGone) {
  std::vector<YoutubeHit> fifteen;
  // Fifteen different songs, so nothing is dropped as a repeat and only the limit cuts the list,
  // to ids 0 to 9.
  for (int i = 0; i < 15; ++i) fifteen.push_back(song(std::to_string(i), "Band", "Song " + std::to_string(i)));
  EXPECT_EQ(ids(keep_one_per_song(fifteen)),
            (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}));

  std::vector<YoutubeHit> twelve;
  // Hits 8 to 11 repeat songs 0 to 3 (8 % 8 is 0, 11 % 8 is 3), which leaves eight hits and
  // nothing for the limit to cut.
  for (int i = 0; i < 12; ++i) twelve.push_back(song(std::to_string(i), "Band", "Song " + std::to_string(i % 8)));
  EXPECT_EQ(ids(keep_one_per_song(twelve)), (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7"}));
  EXPECT_TRUE(keep_one_per_song({}).empty());
}

// The video site and SoundCloud answer through the fake tool; the web
// services are loopback fakes that refuse every request; Jamendo and
// Funkwhale are not configured.
class AllSources : public ::testing::Test {
 protected:
  // Must stay above ytdlp_: members are built in order of declaration, and the variable takes its
  // value from this program's path.
  platform::testkit::FakeProgram tool_{"yt-dlp"};
  platform::testkit::ScopedEnv ytdlp_{"TAVILUNE_YTDLP", tool_.path().string()};
  platform::testkit::ScopedEnv jamendo_{"TAVILUNE_JAMENDO_CLIENT_ID", std::nullopt};
  platform::testkit::ScopedEnv funkwhale_{"TAVILUNE_FUNKWHALE_URL", std::nullopt};
  testing::ScriptedServices services_;
};

TEST_F(AllSources, OneResultPerSongAcrossTheSources) {
  // Entries a and b are one song once case and punctuation are ignored, so the earlier a stays; c
  // is a different song.
  tool_.answer({.out = R"j({"entries":[
      {"id":"a","title":"Zeta Band - Song!","uploader":"Zeta Band","webpage_url":"https://soundcloud.com/z/a"},
      {"id":"b","title":"zeta band - song","uploader":"Zeta Band","webpage_url":"https://soundcloud.com/z/b"},
      {"id":"c","title":"Other - Tune","uploader":"Other","webpage_url":"https://soundcloud.com/z/c"}]})j"});
  auto hits = search_all_sources_dedup("zeta band song", std::nullopt);
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(ids(*hits), (std::vector<std::string>{"a", "c"}));
  // The web services were asked as well, and their refusals did not spoil the hits that came from
  // the tool.
  EXPECT_FALSE(services_.seen().empty());
}

TEST_F(AllSources, TheSearchsFailuresPassUnchanged) {
  // A query of nothing but spaces is turned down before any source runs the tool.
  EXPECT_EQ(search_all_sources_dedup("   ", std::nullopt).error(), "Пустой запрос");
  EXPECT_TRUE(tool_.calls().empty());
  tool_.answer({.exit_code = 1, .err = "ERROR: offline"});
  EXPECT_EQ(search_all_sources_dedup("zeta nothing", std::nullopt).error(), "yt-dlp завершился с ошибкой: ERROR: offline");
}

TEST_F(AllSources, ACancelledRequestEndsTheToolRunsOfEverySource) {
  using namespace std::chrono_literals;
  tool_.answer({.sleep = 120s});
  auto request = make_playback_request();
  std::promise<base::Result<std::vector<MatchCandidate>>> answered;
  auto result = answered.get_future();
  // The scope is opened inside the thread because the search runs there; the test keeps its own
  // handle on the request to cancel it from outside.
  std::thread caller([&] {
    PlaybackRequestScope scope(request);
    answered.set_value(search_all_sources("a song nobody asked for before", std::nullopt));
  });
  // Cancelling before a run exists would show nothing about ending one, so the test waits for the
  // first process id.
  const bool ran = platform::testkit::eventually([&] { return tool_.pid(0).has_value(); });
  request->store(true);
  if (!ran) {
    // FAIL returns from the test, and destroying a thread that is still joinable terminates the
    // whole program, so the join comes first.
    caller.join();
    FAIL() << "no source ran the tool";
  }
  // A generous bound: without the caller's request the tool runs its 120 s.
  const bool ended = result.wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the search outlived its cancelled request";
  for (std::size_t i = 0; i < tool_.calls().size(); ++i) {
    EXPECT_FALSE(tool_.running(static_cast<int>(i))) << "run " << i;
    // A negative id signals the whole process group. Without it a run that outlived the request
    // would keep the join below waiting for the rest of its 120 s.
    if (!ended) ::kill(-*tool_.pid(static_cast<int>(i)), SIGKILL);
  }
  caller.join();
}

}  // namespace
}  // namespace desktop
