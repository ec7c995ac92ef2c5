/*
 * Checks the parts of the MusicBrainz lookup that need no network: reading an answer, cleaning
 * text for a query and deciding whether a recording is the wanted song. Inputs are literals, and
 * tables of cases mark the borders between accepted and refused. An answer is read into
 * recordings, and a recording is then compared with an identity key made from artist and title.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/catalogue/musicbrainz.hpp"
#include "desktop/catalogue/youtube_search.hpp"

namespace desktop {
namespace {

using ::testing::HasSubstr;

TEST(MusicBrainzRecords, ReadByExactMemberNames) {
  // Members the reader does not use, such as the score, the releases and the join phrase, are
  // skipped without an error.
  auto answer = base::json::from_str<MusicBrainzResponse>(R"({"created":"x","count":2,"recordings":[
    {"id":"r1","score":100,"title":"Song","length":215999,"video":false,
     "artist-credit":[{"name":"A","joinphrase":" & ","artist":{"id":"a"}},{"name":"B"}],
     "releases":[{"title":"Album"}]},
    {"title":"Other","artist-credit":[],"length":null},
    {"title":"Third","artist-credit":[{"name":"C"}]}]})");
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(answer->recordings.size(), 3u);
  EXPECT_EQ(answer->recordings[0],
            (MusicBrainzRecording{"Song", {MusicBrainzArtist{"A"}, MusicBrainzArtist{"B"}}, 215999}));
  // A length of null and a missing length, as in the third recording, both read as no length.
  EXPECT_EQ(answer->recordings[1], (MusicBrainzRecording{"Other", {}, std::nullopt}));
  EXPECT_EQ(answer->recordings[2].length, std::nullopt);
}

TEST(MusicBrainzRecords, OneUnreadableRecordSpoilsTheAnswer) {
  struct Case {
    const char* body;
    const char* error;
  };
  // Title and artist credit are required, and so is the name within each credit. The length may be
  // left out, but if it is a number it must be whole and not negative.
  const Case cases[] = {
      {R"({"recordings":[{"artist-credit":[]}]})", "missing field `title`"},
      {R"({"recordings":[{"title":"T"}]})", "missing field `artist-credit`"},
      {R"({"recordings":[{"title":"T","title":"U","artist-credit":[]}]})", "duplicate field `title`"},
      {R"({"recordings":[{"title":"T","artist-credit":[],"length":-5}]})", "invalid value: integer `-5`"},
      {R"({"recordings":[{"title":"T","artist-credit":[],"length":1.5}]})", "invalid type: floating point `1.5`"},
      {R"({"recordings":[{"title":"T","artist-credit":[{"joinphrase":""}]}]})", "missing field `name`"},
      {R"({"recordings":[{"title":"T","artist-credit":[{"name":"A","name":"B"}]}]})", "duplicate field `name`"},
      {R"({"recordings":[{"title":7,"artist-credit":[]}]})", "invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    auto answer = base::json::from_str<MusicBrainzResponse>(c.body);
    ASSERT_FALSE(answer) << c.body;
    EXPECT_THAT(answer.error(), HasSubstr(c.error)) << c.body;
  }
}

TEST(MusicBrainzRecords, TheAnswerMustBeOneObjectWithRecordings) {
  const char* cases[] = {
      R"({"count":0})",
      R"({"recordings":[],"recordings":[]})",
      R"({"recordings":[]} x)",
      R"({"recordings":null})",
      R"([[]])",
      R"({"recordings":[)",
  };
  for (const char* body : cases) EXPECT_FALSE(base::json::from_str<MusicBrainzResponse>(body)) << body;
  // Blanks around the object are accepted, whereas other text after it, as in the third case
  // above, is an error.
  EXPECT_TRUE(base::json::from_str<MusicBrainzResponse>(" {\"recordings\":[]} \n"));
}

TEST(MusicBrainzQueryText, EveryOtherCharacterIsOneBlank) {
  // Blanks are neither merged nor trimmed, so a quote next to a blank leaves two. The count goes
  // by characters, not bytes: the number sign takes several bytes in UTF-8 but becomes one blank.
  // Letters of other scripts and the fraction ½ stay.
  const std::pair<const char*, const char*> cases[] = {
      {"a/b", "a b"},
      {"x.y.z.", "x y z "},
      {R"(Say "Hi" AND (x))", "Say  Hi  AND  x "},
      {"Ёлка №5 ½", "Ёлка  5 ½"},
      {"日本\u3000語", "日本 語"},
      {"", ""},
  };
  for (const auto& [text, cleaned] : cases) EXPECT_EQ(musicbrainz_query_text(text), cleaned) << text;
}

TEST(MatchMusicBrainzRecording, FirstArtistAndTitleMustGiveTheWantedKey) {
  // The title is passed first, although the key starts with the artist.
  const std::string wanted = make_track_key("Song Title", "Artist A");  // identity key of (artist, title)
  ASSERT_EQ(wanted, "artista|songtitle");
  struct Case {
    const char* name;
    MusicBrainzRecording recording;
    std::optional<MusicBrainzMatch> match;
  };
  // Lengths are milliseconds cut down to whole seconds: 215999 gives 215, 1999 gives 1 and 999
  // gives 0. A length of zero is still a match, while a missing one is not. A match carries the
  // recording's own spelling, not the wanted one, and an artist credited second does not count.
  const Case cases[] = {
      {"same texts", {"Song Title", {{"Artist A"}}, 215999}, MusicBrainzMatch{"Artist A", "Song Title", 215}},
      {"case, spaces and punctuation differ",
       {"song-title!", {{"ARTIST  A"}, {"Someone"}}, 1999},
       MusicBrainzMatch{"ARTIST  A", "song-title!", 1}},
      {"under a second", {"Song Title", {{"Artist A"}}, 999}, MusicBrainzMatch{"Artist A", "Song Title", 0}},
      {"zero length", {"Song Title", {{"Artist A"}}, 0}, MusicBrainzMatch{"Artist A", "Song Title", 0}},
      {"wanted artist credited second", {"Song Title", {{"B"}, {"Artist A"}}, 200000}, std::nullopt},
      {"no credited artist", {"Song Title", {}, 200000}, std::nullopt},
      {"no length", {"Song Title", {{"Artist A"}}, std::nullopt}, std::nullopt},
      {"another title", {"Song Title 2", {{"Artist A"}}, 200000}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(match_musicbrainz_recording(wanted, c.recording), c.match) << c.name;
}

}  // namespace
}  // namespace desktop
