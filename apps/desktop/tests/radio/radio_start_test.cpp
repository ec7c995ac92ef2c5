/*
 * Tests how a radio begins: from artist names, from seeds or prepared candidates given to
 * run_radio, and from a voice query. A start goes through its candidates in order until one
 * downloads, plays it under a new run number, and leaves the rest to a flow worker that fills the
 * queue in the background. That is why queue contents are polled for with eventually. The tests of
 * overlapping requests hold a download open in the tool, change the state meanwhile and then
 * release it, so the order of events is fixed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "desktop/core/play_runs.hpp"
#include "desktop/library/audio_cache.hpp"
#include "desktop/library/track_provenance.hpp"
#include "desktop/radio/radio_flow.hpp"
#include "desktop/radio/voice_query.hpp"
#include "online/streaming_fakes.hpp"
#include "radio/radio_test_support.hpp"

namespace desktop {
namespace {

namespace ae = audio_engine;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Listed;
using testing::LogCapture;
using testing::RadioTest;
using testing::TestEngine;
using testing::video;

class RadioStart : public RadioTest {
 protected:
  RadioServices services() { return RadioServices{handle(), engine_.engine, std::make_shared<AudiusClient>()}; }
  // A start that fails or is overtaken must leave the engine without a current track, which is
  // what this shows.
  bool playing() { return engine_.state().current_track.has_value(); }

  TestEngine engine_;
};

// The weights fall from 1.0 and 0.7 for the first artist's two videos to 0.5 for one video each of
// the second and third. Names after the third are not even searched, so three searches serve four
// names.
TEST_F(RadioStart, ArtistSeedsWeighTheFirstArtistsTwoVideosAndOneOfTheNextTwo) {
  tool_.search("First Artist", {{"f1", "One", "First Artist"}, {"f2", "Two", "First Artist"}, {"f3", "Three", "First Artist"}});
  tool_.search("Second Artist", {{"s1", "One", "Second Artist"}, {"s2", "Two", "Second Artist"}});
  tool_.search("Third Artist", {{"t1", "One", "Third Artist"}, {"t2", "Two", "Third Artist"}});
  tool_.search("Fourth Artist", {{"x1", "One", "Fourth Artist"}});
  auto seeds = artist_radio_seeds({"First Artist", "Second Artist", "Third Artist", "Fourth Artist"}, parts().catalogue);
  EXPECT_EQ(seeds.seeds, (std::vector<RadioSeed>{{"f1", 1.0f}, {"f2", 0.7f}, {"s1", 0.5f}, {"t1", 0.5f}}));
  EXPECT_EQ(seeds.first.size(), 3u);
  EXPECT_EQ(tool_.runs_for("ytsearch"), 3u);
  EXPECT_EQ(tool_.runs_for("Fourth Artist"), 0u);
}

// Each failure has its own text: no names given, no hits for the names (the first one is quoted),
// no candidates at all, and candidates of which none downloads. The worker count of 0 shows that
// no flow is left running behind an error.
TEST_F(RadioStart, WhatCannotStartAnswersItsTextAndSendsNothing) {
  EXPECT_EQ(start_artist_radio(services(), {}, parts()).error(), kNoArtistGiven);
  EXPECT_EQ(start_artist_radio(services(), {"Nobody Here", "Nor Here"}, parts()).error(), "Не нашла треков Nobody Here");
  EXPECT_EQ(run_radio(services(), {}, {}, new_known_tracks(), std::nullopt, true, {}, parts()).error(),
            kNothingToPlayNext);
  tool_.fail_download("bad1");
  tool_.fail_download("bad2");
  EXPECT_EQ(run_radio(services(), {}, {}, new_known_tracks(), std::nullopt, false,
                      {video("bad1", "Bad One", "Band"), video("bad2", "Bad Two", "Band")}, parts())
                .error(),
            kNoTrackLoaded);
  EXPECT_FALSE(playing());
  EXPECT_EQ(workers_.started(), 0u);
}

// p1 fails, so p2 becomes the current track, and p3 is left to the flow, whose worker queues it in
// its own time. The endless flag has to be set by the start, because a flow ends when its context
// is not endless.
TEST_F(RadioStart, PlaysTheFirstVideoThatDownloadsAndMarksTheRunEndless) {
  tool_.fail_download("p1");
  auto reply = run_radio(services(), {}, {}, new_known_tracks(), std::nullopt, false,
                         {video("p1", "Fails", "Band"), video("p2", "Plays", "Band"), video("p3", "Waits", "Band")},
                         parts());
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_TRUE(reply->context.current_track);
  EXPECT_EQ(reply->context.current_track->title, "Plays");
  EXPECT_EQ(reply->context.current_track->source_key, "yt-p2");
  EXPECT_EQ(workers_.started(), 1u);
  ASSERT_TRUE(testing::eventually([&] { return engine_.queue().size() == 1; }));
  EXPECT_EQ(engine_.queue()[0].title, "Waits");
  EXPECT_TRUE(engine_.state().endless);
}

// Being overtaken is not an error: the caller gets the state with an empty message, and the late
// download neither plays nor sets the endless flag. A flow worker still runs for the old number
// and ends with nothing added.
TEST_F(RadioStart, ARunOvertakenDuringItsDownloadStillAnswersWithTheState) {
  LogCapture log;
  tool_.hold("slow1");
  std::optional<base::Result<ae::VoiceContext>> reply;
  std::thread starting([&] {
    reply = run_radio(services(), {}, {}, new_known_tracks(), std::nullopt, false, {video("slow1", "Slow", "Band")},
                      parts());
  });
  ASSERT_TRUE(testing::eventually([&] { return tool_.runs_for("v=slow1") > 0; }));
  begin_play_run();
  tool_.release("slow1");
  starting.join();
  ASSERT_TRUE(*reply) << reply->error();
  EXPECT_EQ((*reply)->message, "");
  EXPECT_FALSE(playing());
  EXPECT_FALSE(engine_.state().endless);
  // The closing log line comes from the worker, so the worker has to finish before the log is
  // read.
  workers_.join_all();
  EXPECT_THAT(log.lines(), Contains(HasSubstr("ended after 0 added track(s)")));
}

TEST_F(RadioStart, ALabelIsRecordedUnderTheKeyOfTheServiceThatHadTheAudio) {
  RadioParts p = parts();
  // Plays the part of a download that another service answered: the returned reference has the
  // kind audius and an id of its own, so the track's key begins with au- although the candidate
  // came in as a video.
  p.resolve = [this](const MatchCandidate& c) -> ResolvedCandidate {
    TrackRef ref;
    ref.kind = "audius";
    ref.id = "fallback-" + c.id;
    ref.title = c.title;
    ref.artist = c.artist;
    return std::pair{ref, tone_};
  };
  auto reply = run_radio(services(), {}, {}, new_known_tracks(), std::string(kExploreLabel), false,
                         {video("lab1", "Labelled", "Band")}, p);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->context.current_track->source_key, "au-fallback-lab1");
  // The playing track carries the au- key, so a label stored under yt-lab1 could not be found from
  // it.
  EXPECT_EQ(TrackProvenance().source_of("au-fallback-lab1"), "explore");
  EXPECT_EQ(TrackProvenance().source_of("yt-lab1"), std::nullopt);
}

// ---- exploring ----

class ExploreStart : public RadioStart {
 protected:
  // The taste call answers nothing, so neither fit nor the cap per artist applies, and whether a
  // song is known is what sorts the candidates.
  RadioParts explore_parts() {
    RadioParts p = parts();
    p.taste = [] { return std::optional<FlowTaste>(); };
    return p;
  }
  // Known tracks are collected at the moment of the call. Likes and listens made before it are in
  // the set; those made while it runs have to be noticed by the run itself.
  base::Result<ae::VoiceContext> explore(std::vector<RadioSeed> seeds, std::vector<MatchCandidate> prepared,
                                         bool exploring = true) {
    return run_radio(services(), std::move(seeds), {}, collect_known_tracks(dirs(), library()),
                     std::string(kExploreLabel), exploring, std::move(prepared), explore_parts());
  }
  std::vector<std::string> queued_titles() {
    std::vector<std::string> titles;
    for (const auto& t : engine_.queue()) titles.push_back(t.title);
    return titles;
  }
};

// Each candidate here is liked, so the filtered pass finds nothing. With exploring set, a second
// pass drops the filter: prep1 plays, mixA and mixB follow from the mixes of the two seeds, and
// refill1 from the mix of a placed track, which makes three in the queue.
TEST_F(ExploreStart, WithNothingNewAnywhereItPlaysKnownMusicUnfilteredToTheEnd) {
  like("Prepared Known", "Prep Band");
  like("First Mix Known", "Mix Band");
  like("Second Mix Known", "Other Band");
  like("Refill Known", "Refill Band");
  tool_.mix("seedA", {{"mixA", "First Mix Known", "Mix Band"}});
  tool_.mix("seedB", {{"mixB", "Second Mix Known", "Other Band"}});
  // Whichever placed track a refill draws, its mix is this one.
  for (const char* placed : {"prep1", "mixA", "mixB"}) tool_.mix(placed, {{"refill1", "Refill Known", "Refill Band"}});
  const std::vector<RadioSeed> seeds = {{"seedA", 1.0f}, {"seedB", 0.5f}};
  const std::vector<MatchCandidate> prepared = {video("prep1", "Prepared Known", "Prep Band")};

  // Only an explore run falls back on known music.
  EXPECT_EQ(explore(seeds, prepared, false).error(), kNothingToPlayNext);
  EXPECT_FALSE(playing());

  auto reply = explore(seeds, prepared);
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_TRUE(reply->context.current_track);
  EXPECT_EQ(reply->context.current_track->title, "Prepared Known");
  // The second pass mixed the seeds left to the flow too, and the flow takes
  // known songs on, the refill's included.
  ASSERT_TRUE(testing::eventually([&] { return engine_.queue().size() == 3; }));
  EXPECT_THAT(queued_titles(), ::testing::UnorderedElementsAre("First Mix Known", "Second Mix Known", "Refill Known"));
}

// A like, a listen of 20000 ms and an offline copy each make a song known by a different route,
// and each has to be noticed after the download. The rejected song gives way to the next
// candidate, and its file stays in the cache.
TEST_F(ExploreStart, ACandidateThatBecameKnownWhileItDownloadedIsNotPlayedAndStaysCached) {
  // The log has a revision already, which a new listen moves.
  listen("Earlier", "Someone", 30000, "yt-earlier");
  const std::vector<std::pair<std::string, std::function<void()>>> ways = {
      {"lateLiked", [&] { like("Liked Meanwhile", "Late Band"); }},
      {"lateHeard", [&] { listen("Heard Meanwhile", "Late Band", 20000); }},
      {"lateKept", [&] { offline("yt-lateKept", "Kept Meanwhile", "Late Band"); }},
  };
  const std::map<std::string, std::string> titles = {
      {"lateLiked", "Liked Meanwhile"}, {"lateHeard", "Heard Meanwhile"}, {"lateKept", "Kept Meanwhile"}};
  for (const auto& [id, make_known] : ways) {
    SCOPED_TRACE(id);
    tool_.hold(id);
    std::optional<base::Result<ae::VoiceContext>> reply;
    std::thread starting([&, id = id] {
      reply = explore({}, {video(id, titles.at(id), "Late Band"), video(id + "Next", "Still New " + id, "New Band")});
    });
    // Once the tool has been run for the id, the candidate has passed the check made before
    // downloading. Making the song known any earlier could have it filtered out there, and the
    // later check would go untested.
    ASSERT_TRUE(testing::eventually([&] { return tool_.runs_for("v=" + id) > 0; }));
    make_known();
    tool_.release(id);
    starting.join();
    ASSERT_TRUE(*reply) << reply->error();
    ASSERT_TRUE((*reply)->context.current_track);
    EXPECT_EQ((*reply)->context.current_track->title, "Still New " + id);
    EXPECT_TRUE(find_cached_audio(dirs(), "yt-" + id));
  }
}

// ---- voice requests ----

class VoiceQuery : public RadioStart {
 protected:
  base::Result<ae::VoiceContext> ask(std::optional<std::string_view> query, const RadioParts& p) {
    // Play{} is left at its defaults, so what is searched for comes from `query`.
    return play_voice_query(handle(), std::make_shared<AudiusClient>(), engine_.engine, ae::MusicCommand{ae::MusicCommand::Play{}},
                            query, p);
  }
  // Found for the query as they stand (no ranking).
  void found(const std::string& query, std::vector<MatchCandidate> hits) {
    // With the hits in the search cache under the query, the search itself needs no run of the
    // tool.
    searches_.put(catalogue_cache_key(CatalogueSource::Youtube, query, std::nullopt), std::move(hits), 900);
  }
};

// The five leading hits are unfit for one reason each: the variant kind, 59 s, 601 s, a version
// word and the artist Unknown. None of them may be downloaded. ok1 is tried and fails, ok2 plays,
// and ok3 goes to the queue.
TEST_F(VoiceQuery, PlaysTheFirstPlainMatchThatDownloadsAndGoesOnFromTheRest) {
  auto variant = video("v0", "Song", "Band");
  variant.match_kind = MatchKind::Variant;
  auto short_one = video("v1", "Song", "Band");
  short_one.duration_secs = 59;
  auto long_one = video("v2", "Song", "Band");
  long_one.duration_secs = 601;
  found("blue song", {variant, short_one, long_one, video("v3", "Song (Live)", "Band"), video("v4", "Song", "Unknown"),
                      video("ok1", "Blue Song", "Band"), video("ok2", "Blue Song Again", "Band"),
                      video("ok3", "Blue Song Later", "Band")});
  tool_.fail_download("ok1");
  auto reply = ask("blue song", parts());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->context.current_track->source_key, "yt-ok2");
  for (const char* skipped : {"v=v0", "v=v1", "v=v2", "v=v3", "v=v4"}) EXPECT_EQ(tool_.runs_for(skipped), 0u);
  ASSERT_TRUE(testing::eventually([&] { return engine_.queue().size() == 1; }));
  EXPECT_EQ(engine_.queue()[0].title, "Blue Song Later");
  // A hit that failed is not handed on to the flow, which would otherwise download it a second
  // time.
  EXPECT_EQ(tool_.runs_for("v=ok1"), 1u);
}

// Hold and failure are both set because the tool waits out the hold before it fails, so the
// download comes to nothing after the newer request exists. For a current run that failure would
// lead on to streaming; an overtaken one has to stop there, which the absence of [voice] lines
// shows.
TEST_F(VoiceQuery, ANewerRequestDuringTheSearchIsNeverPlayedOver) {
  LogCapture log;
  found("held song", {video("held1", "Held Song", "Band")});
  tool_.hold("held1");
  tool_.fail_download("held1");
  std::optional<base::Result<ae::VoiceContext>> reply;
  std::uint64_t run = 0;
  std::thread asking([&] {
    // The run is claimed inside the call, so its number is worked out just before it, as the
    // counter plus one. The test thread reads `run` after the join, when the write is complete.
    run = play_run_counter().load() + 1;
    reply = ask("held song", parts());
  });
  ASSERT_TRUE(testing::eventually([&] { return tool_.runs_for("v=held1") > 0; }));
  begin_play_run();
  tool_.release("held1");
  asking.join();
  ASSERT_TRUE(*reply) << reply->error();
  EXPECT_EQ((*reply)->message, "");
  EXPECT_FALSE(playing());
  EXPECT_THAT(log.lines(), Contains(fmt::format("[play] run {} superseded before it started", run)));
  for (const auto& line : log.lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("[voice] ")));
}

// One hit is unfit by its kind and the other by the version word in its title, so the search step
// fails without a download. Streaming fails next and the command to the engine last, and the error
// text joins these two causes.
TEST_F(VoiceQuery, WithoutAPlayableMatchGenreStreamingThenTheEngineItselfAreAsked) {
  LogCapture log;
  testing::StreamingServices nothing_streams;
  auto variant = video("w1", "Wanted", "Band");
  variant.match_kind = MatchKind::Variant;
  found("wanted", {variant, video("w2", "Wanted (Karaoke)", "Band")});
  // An engine that is gone: its own command fails too.
  auto [sender, receiver] = ae::mpsc::channel<ae::EngineCommand>();
  { auto dropped = std::move(receiver); }
  // The receiver was moved into a scope that has ended, so the channel is closed and a send
  // through this handle fails; the ending of the error text comes from that.
  auto gone = std::make_shared<ae::EngineHandle>(std::make_shared<std::atomic<std::uint64_t>>(0), std::move(sender));
  auto reply = play_voice_query(handle(), std::make_shared<AudiusClient>(), gone, ae::MusicCommand{ae::MusicCommand::Play{}},
                                "wanted", parts());
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error(), ::testing::StartsWith("online playback failed: "));
  EXPECT_THAT(reply.error(), ::testing::EndsWith("; offline fallback failed: sending on a closed channel"));
  EXPECT_EQ(tool_.runs_for("v=w"), 0u);
  EXPECT_THAT(log.lines(), Contains("[voice] search playback failed: Не нашла, что включить по запросу «wanted»"));
  EXPECT_THAT(log.lines(), Contains(HasSubstr("[voice] online playback failed: ")));
  nothing_streams.traffic.settle();
}

}  // namespace
}  // namespace desktop
