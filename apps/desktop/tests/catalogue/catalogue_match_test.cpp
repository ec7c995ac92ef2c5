// Catalogue matching and its song searches over canned answers of a loopback
// iTunes service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "desktop/online/streaming.hpp"
#include "log_capture.hpp"
#include "online/streaming_fakes.hpp"

namespace desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using testing::ItunesFake;
using Song = ItunesFake::Song;

// Keeps the order and any repeats of its input, so comparing the result with ElementsAre checks
// the sequence of songs as well as their names.
std::vector<std::string> titles(const std::vector<ItunesSong>& songs) {
  std::vector<std::string> out;
  for (const auto& s : songs) out.push_back(s.trackName);
  return out;
}

// A test scripts answers in itunes_, calls match() or run_catalogue_requests(), and then reads
// back which searches and lookups reached the service. The list of requests matters as much as the
// result, because it shows at which stage the matching stopped. GoogleTest builds a new fixture
// object for each test, so scripted answers and recorded requests do not carry over.
class CatalogueMatching : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the loopback service stops while the client, the
  // options and the log capture still exist.
  void TearDown() override { services_.stop(); }

  base::Result<CatalogueMatch> match(std::string_view request) {
    return match_catalogue_tracks(client_, request, options_);
  }

  testing::StreamingServices services_;
  // Built from services_, so it has to be declared after it: members are constructed in the order
  // of their declaration and destroyed in reverse.
  ItunesFake itunes_{services_};
  CatalogueClient client_ = std::make_shared<AudiusClient>(base::system_clock(), testing::kPatientAudius);
  // Each wait long enough for an answer on a loaded build; the one test of
  // the window shortens it.
  StreamingOptions options_{.timings = {.catalogue_wait = 30000ms}, .itunes = testing::patient_itunes()};
  base::testing::LogCapture log_;
};

// One artist id with four songs, none of them called "Hello" or "Chasing Pavements". Tests that
// ask for those titles therefore cannot be satisfied by this answer and must go on to a later
// stage.
const std::vector<Song> kAdele = {
    {100, "Adele", "Rolling in the Deep"},
    {100, "Adele", "Someone Like You"},
    {100, "Adele", "Easy On Me"},
    {100, "Adele", "Skyfall"},
};

// The artist's name covers the whole request, so no words are left that could be a title. That,
// together with a score of at least 0.85, ends the matching after one search.
TEST_F(CatalogueMatching, AConfidentArtistNameEndsWithTheFirstSearch) {
  itunes_.songs("Adele", kAdele);
  auto m = match("Adele");
  ASSERT_TRUE(m) << m.error();
  EXPECT_TRUE(m->artist_only);
  EXPECT_EQ(m->track.artistName, "Adele");
  EXPECT_GE(m->score, 0.85f);
  // The value is absent, not an empty list, because no lookup of the artist's songs was made; the
  // single target below confirms it.
  EXPECT_EQ(m->artist_tracks, std::nullopt);
  EXPECT_THAT(itunes_.targets(), ElementsAre("/search?term=Adele&media=music&entity=song&limit=15&country=us"));
}

// A request of four words could be split into artist and title in several ways. An exact hit on
// both makes that needless, so the whole request is the one term searched.
TEST_F(CatalogueMatching, AConfidentSongEndsWithTheFirstSearchWhateverItsWords) {
  itunes_.songs("Adele Easy On Me", {{100, "Adele", "Easy On Me"}, {100, "Adele", "Skyfall"}});
  auto m = match("Adele Easy On Me");
  ASSERT_TRUE(m) << m.error();
  EXPECT_FALSE(m->artist_only);
  EXPECT_EQ(m->track.trackName, "Easy On Me");
  EXPECT_FLOAT_EQ(m->score, 1.0f);
  EXPECT_THAT(itunes_.song_terms(), ElementsAre("Adele Easy On Me"));
}

// A high score alone does not end the matching: "Adele" explains one word of "Adele Hello" and
// leaves "Hello" over. The split "Adele" | "Hello" is searched by its artist part, artist 100 is
// looked up, and the title part is compared with the songs of that lookup.
TEST_F(CatalogueMatching, AnArtistThatCoversOnlyPartOfTheRequestGoesOnToTheArtistsSongs) {
  // The whole request finds the artist but not the song, with a confident
  // score; its second word must be a title.
  itunes_.songs("Adele Hello", kAdele);
  itunes_.songs("Adele", kAdele);
  auto all = kAdele;
  // The live version stands before the studio one, so choosing "Hello" cannot be a matter of
  // taking the first song that contains the word.
  all.push_back({100, "Adele", "Hello (Live)"});
  all.push_back({100, "Adele", "Hello"});
  itunes_.lookup(100, all);
  auto m = match("Adele Hello");
  ASSERT_TRUE(m) << m.error();
  EXPECT_FALSE(m->artist_only);
  EXPECT_EQ(m->track.trackName, "Hello");  // the studio version, not the live one
  EXPECT_FLOAT_EQ(m->score, 1.0f);
  ASSERT_TRUE(m->artist_tracks);
  // The artist's songs come back in the order of the lookup, with the chosen song and its live
  // version both still among them.
  EXPECT_THAT(titles(*m->artist_tracks), ElementsAre("Rolling in the Deep", "Someone Like You", "Easy On Me",
                                                     "Skyfall", "Hello (Live)", "Hello"));
  // Two words allow one split, since the title needs at least one word. The lookup then supplies
  // the song, so no combined artist and title search follows.
  EXPECT_THAT(itunes_.song_terms(), ElementsAre("Adele Hello", "Adele"));
  EXPECT_THAT(itunes_.targets(),
              Contains("/lookup?id=100&entity=song&limit=200&country=us"));
}

// Six words could be split in five places, but artist parts of one, two and three words are tried.
// With the whole request that makes 1 + 3 = 4 searches. No answer is scripted, so the match ends
// in an error that quotes the request.
TEST_F(CatalogueMatching, OnlySplitsWithUpToThreeArtistWordsAreSearched) {
  auto m = match("one two three four five six");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), R"(no confident catalogue match for "one two three four five six")");
  // The whole request first, then the splits, searched at once.
  auto terms = itunes_.song_terms();
  // Has to stop the test on a wrong count, because terms[0] is read next and would lie outside an
  // empty list.
  ASSERT_THAT(terms, SizeIs(4));
  EXPECT_EQ(terms[0], "one two three four five six");
  // The three splits run at the same time and may arrive in any order, so just the first term has
  // a fixed place.
  EXPECT_THAT(terms, UnorderedElementsAre("one two three four five six", "one", "one two", "one two three"));
}

// The words are swapped and one is misspelt, so the first search finds the right song with a
// middling score. The split "Skyfal" | "Adele" is tried next and finds nothing, and the song kept
// from the first search is returned instead of an error.
TEST_F(CatalogueMatching, AWeakWholeAnswerIsStillTheAnswerWhenNothingBetterIsFound) {
  itunes_.songs("Skyfal Adele", {{100, "Adele", "Skyfall"}});
  auto m = match("Skyfal Adele");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->track.trackName, "Skyfall");
  // The score has to stay below 0.85, the level the confident tests check for; otherwise the
  // second search would not be made and the fallback would go untested.
  EXPECT_LT(m->score, 0.85f);
  EXPECT_GE(m->score, 0.45f);
  EXPECT_THAT(itunes_.song_terms(), ElementsAre("Skyfal Adele", "Skyfal"));
}

TEST_F(CatalogueMatching, AFoundArtistWithoutTheSongIsPlayedAsTheArtist) {
  // Typed Russian words find nothing; their transliterations find artists
  // named by them. Every stage runs: 13 requests in all.
  std::uint64_t id = 1;
  for (const char* latin : {"abv", "abv gde", "abv gde zhzi"}) {
    itunes_.songs(latin, {{id, latin, "Other Song"}});
    // The lookup returns one song more than the search did. Finding both titles in artist_tracks
    // below shows that the list comes from the lookup.
    itunes_.lookup(id, {{id, latin, "Other Song"}, {id, latin, "Another One"}});
    ++id;
  }
  auto m = match("абв где жзи клм");
  ASSERT_TRUE(m) << m.error();
  EXPECT_TRUE(m->artist_only);
  EXPECT_EQ(m->track.artistName, "abv");
  ASSERT_TRUE(m->artist_tracks);
  EXPECT_EQ(titles(*m->artist_tracks), (std::vector<std::string>{"Other Song", "Another One"}));
  // In batches: the request and its transliteration, the one without spaces,
  // the artist words as typed, then transliterated, then artist and title.
  auto terms = itunes_.song_terms();
  // The searches add up as 2 + 1 + 3 + 3 + 2 = 11. With 13 requests in all, two are lookups,
  // although three artists were found.
  ASSERT_THAT(terms, SizeIs(11));
  // Copies the terms from index from up to, but not including, index to. Comparing each slice
  // without regard to order allows for parallel searches inside a batch while still fixing the
  // order of the batches. The count checked above keeps the slices inside the list.
  auto batch = [&](std::size_t from, std::size_t to) {
    return std::vector<std::string>(terms.begin() + from, terms.begin() + to);
  };
  EXPECT_THAT(batch(0, 2), UnorderedElementsAre("абв где жзи клм", "abv gde zhzi klm"));
  EXPECT_EQ(terms[2], "abvgdezhziklm");
  EXPECT_THAT(batch(3, 6), UnorderedElementsAre("абв", "абв где", "абв где жзи"));
  EXPECT_THAT(batch(6, 9), UnorderedElementsAre("abv", "abv gde", "abv gde zhzi"));
  EXPECT_THAT(batch(9, 11), UnorderedElementsAre("abv где жзи клм", "abv gde жзи клм"));
  EXPECT_THAT(itunes_.targets(), SizeIs(13));
  // The title words appear as they were typed, not transliterated, although the artist was found
  // through the transliterated name.
  EXPECT_THAT(log_.lines(), Contains(R"([catalog] "абв где жзи клм": found artist abv but no song like "где жзи клм"; playing the artist)"));
}

// Artist 7 is reached through the split "Viktor" | "Tsoi Zvezda" and through "Viktor Tsoi" |
// "Zvezda". The artist must be kept once, with the second split, because the split also decides
// which words are taken for the title.
TEST_F(CatalogueMatching, OneArtistFoundByTwoSplitsKeepsTheBetterOne) {
  // "Viktor" finds the artist too, but "Viktor Tsoi" fits it better.
  itunes_.songs("Viktor", {{7, "Viktor Tsoi", "Gruppa Krovi"}});
  itunes_.songs("Viktor Tsoi", {{7, "Viktor Tsoi", "Gruppa Krovi"}});
  itunes_.lookup(7, {{7, "Viktor Tsoi", "Gruppa Krovi"}});
  auto m = match("Viktor Tsoi Zvezda");
  ASSERT_TRUE(m) << m.error();
  EXPECT_TRUE(m->artist_only);
  // This is the artist's score: "Viktor Tsoi" fits the name completely. Had the split "Viktor"
  // been kept, the score would be that of a partial fit.
  EXPECT_FLOAT_EQ(m->score, 1.0f);
  // The title words of the split whose artist words fit best.
  EXPECT_THAT(log_.lines(), Contains(R"([catalog] "Viktor Tsoi Zvezda": found artist Viktor Tsoi but no song like "Zvezda"; playing the artist)"));
  // The combined search puts the artist words in lower case and leaves the title words as typed.
  EXPECT_THAT(itunes_.targets(), Contains("/search?term=viktor+tsoi+Zvezda&media=music&entity=song&limit=15&country=us"));
}

// Neither the search for "Adele" nor the lookup holds the song, so the last stage searches for
// artist and title together. Its answer begins with the same title by another artist and then a
// live version; the wanted song is third, so both the artist and the plain title must count in the
// choice.
TEST_F(CatalogueMatching, TheArtistAndTitleSearchFindsWhatTheLookupMissed) {
  itunes_.songs("Adele", kAdele);
  itunes_.lookup(100, kAdele);
  itunes_.songs("adele Chasing Pavements",
                {{999, "Someone Else", "Chasing Pavements"}, {100, "Adele", "Chasing Pavements - Live"},
                 {100, "Adele", "Chasing Pavements"}});
  auto m = match("Adele Chasing Pavements");
  ASSERT_TRUE(m) << m.error();
  EXPECT_FALSE(m->artist_only);
  EXPECT_EQ(m->track.trackName, "Chasing Pavements");
  EXPECT_EQ(m->track.artistName, "Adele");
  // Absent even though a lookup was made, because the song did not come from the artist's
  // looked-up songs.
  EXPECT_EQ(m->artist_tracks, std::nullopt);
  EXPECT_FLOAT_EQ(m->score, 1.0f);
}

TEST_F(CatalogueMatching, LaterArtistsOfAnAnswerCountALittleLess) {
  // Both artists fit the artist words as well (0.625); the answer's order
  // takes 0.005 off per position, and below 0.6 an artist is not looked up.
  const std::string key = phonetic_key("Galmorend");
  // Both names must score the same for the test to mean anything: then position in the answer is
  // the one thing that separates the two artists.
  ASSERT_FLOAT_EQ(score_artist_match(key, "Galmorupi"), 0.625f);
  ASSERT_FLOAT_EQ(score_artist_match(key, "Galmorzik"), 0.625f);
  struct Case {
    std::size_t second_at;
    std::vector<std::string> lookups;
  };
  // Positions count from 0. At index 4 the second artist has 0.625 - 4 * 0.005 = 0.605 and is
  // looked up; at index 8 it has 0.625 - 8 * 0.005 = 0.585, which is under 0.6, and is not.
  const Case cases[] = {
      {4, {"/lookup?id=1&entity=song&limit=200&country=us", "/lookup?id=2&entity=song&limit=200&country=us"}},
      {8, {"/lookup?id=1&entity=song&limit=200&country=us"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second_at);
    // Taken anew for each case, because both cases search for the same term but need different
    // answers.
    options_.itunes = testing::patient_itunes();
    // Fills second_at places, then overwrites the first, so the push_back below lands exactly at
    // index second_at. For 4 that gives Galmorupi, three fillers and Galmorzik.
    std::vector<Song> answer(c.second_at, Song{10, "Nobody", "Filler"});
    answer[0] = {1, "Galmorupi", "First"};
    answer.push_back({2, "Galmorzik", "Second"});
    itunes_.songs("Galmorend", answer);
    itunes_.lookup(1, {{1, "Galmorupi", "Tune"}});
    itunes_.lookup(2, {{2, "Galmorzik", "Tune"}});
    // The recorded targets pile up over the cases; this count marks where the present case begins.
    const std::size_t before = itunes_.targets().size();
    auto m = match("Galmorend Tune");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->track.artistName, "Galmorupi");
    // The mean of the title score 1.0 and the artist score 0.625, which is 0.8125. The first
    // artist stands at position 0 and loses nothing for its place.
    EXPECT_FLOAT_EQ(m->score, (1.0f + 0.625f) * 0.5f);
    std::vector<std::string> lookups;
    auto targets = itunes_.targets();
    for (std::size_t i = before; i < targets.size(); ++i)
      if (targets[i].starts_with("/lookup")) lookups.push_back(targets[i]);
    EXPECT_THAT(lookups, UnorderedElementsAreArray(c.lookups));
  }
}

// ---- the song searches ----

TEST_F(CatalogueMatching, SearchesAnswerInRequestOrder) {
  // The first answers last; each keeps its own reply, equal terms included.
  itunes_.songs("first", {{1, "A", "One"}}, 200ms);
  itunes_.songs("second", {{2, "B", "Two"}});
  // The optional number beside a term is not part of the search. It comes back with the reply, so
  // the caller can tell which split the reply belongs to.
  auto replies = run_catalogue_requests(client_, {{std::nullopt, "first"}, {4, "second"}, {std::nullopt, "first"}},
                                        options_);
  ASSERT_THAT(replies, SizeIs(3));
  EXPECT_EQ(replies[0].term, "first");
  EXPECT_EQ(replies[0].split, std::nullopt);
  EXPECT_THAT(titles(replies[0].songs), ElementsAre("One"));
  EXPECT_EQ(replies[1].term, "second");
  EXPECT_THAT(replies[1].split, Optional(4u));
  EXPECT_EQ(replies[2].term, "first");
  EXPECT_THAT(run_catalogue_requests(client_, {}, options_), IsEmpty());
}

TEST_F(CatalogueMatching, AnAnswerLaterThanItsWindowIsLeftOut) {
  options_.timings.catalogue_wait = 1000ms;
  itunes_.songs("known", {{1, "A", "One"}});
  // Asked once before, "known" answers from the client's memory at once;
  // "late" answers only when the test ends.
  ASSERT_TRUE(itunes_search_songs(*client_, "known", *options_.itunes));
  itunes_.songs("late", {{3, "C", "Three"}}, 60s);
  auto replies = run_catalogue_requests(client_, {{std::nullopt, "late"}, {std::nullopt, "known"}}, options_);
  // A missing answer leaves no empty place: "known" was second in the request list and is now at
  // index 0. Callers therefore have to go by term or split, not by position.
  ASSERT_THAT(replies, SizeIs(1));
  EXPECT_EQ(replies[0].term, "known");
}

TEST_F(CatalogueMatching, AFailedSearchIsLoggedAndLeftOut) {
  options_.itunes = testing::patient_itunes();
  // The budget of this minute is spent already.
  for (std::size_t i = 0; i < kItunesRequestBudget; ++i)
    options_.itunes->memory().lock().value()->recent_requests.push_back(options_.itunes->clock().monotonic());
  auto replies = run_catalogue_requests(client_, {{std::nullopt, "a \"b\""}}, options_);
  EXPECT_THAT(replies, IsEmpty());
  // The quotes inside the term are escaped in the log line, which keeps them apart from the quotes
  // put around the term.
  EXPECT_THAT(log_.lines(), ElementsAre(R"([catalog] "a \"b\"": iTunes request budget for this minute is used up)"));
}

TEST_F(CatalogueMatching, TheStoreFollowsTheTermsScriptAndTheTermIsSentAsGiven) {
  struct Case {
    std::string term;
    std::string target;
  };
  // Letters of the Cyrillic block U+0400 to U+04FF choose the Russian store, which covers Ё and
  // the Ukrainian ї. U+0500 is the first code point after that block and goes to the US store, as
  // Latin and Greek letters do. The last case shows that outer spaces are sent as "+", not
  // trimmed.
  const Case cases[] = {
      {"кино", "/search?term=%D0%BA%D0%B8%D0%BD%D0%BE&media=music&entity=song&limit=15&country=ru"},
      {"ЁЖ", "/search?term=%D0%81%D0%96&media=music&entity=song&limit=15&country=ru"},
      {"їжак", "/search?term=%D1%97%D0%B6%D0%B0%D0%BA&media=music&entity=song&limit=15&country=ru"},
      {"café", "/search?term=caf%C3%A9&media=music&entity=song&limit=15&country=us"},
      {"λ", "/search?term=%CE%BB&media=music&entity=song&limit=15&country=us"},
      {"\u0500", "/search?term=%D4%80&media=music&entity=song&limit=15&country=us"},
      {" a b ", "/search?term=+a+b+&media=music&entity=song&limit=15&country=us"},
  };
  for (const Case& c : cases) {
    auto songs = itunes_search_songs(*client_, c.term, *options_.itunes);
    ASSERT_TRUE(songs) << songs.error();
    EXPECT_EQ(itunes_.targets().back(), c.target) << c.term;
  }
}

// ---- artist names in two scripts ----

TEST(ArtistNames, AnArtistScoreIsNeverNotANumber) {
  // An empty key, an empty credit or one without letters leaves nothing to compare. The score must
  // then be 0, since a NaN compares false with everything and would upset any threshold or
  // ordering built on it.
  EXPECT_FLOAT_EQ(score_artist_match("", ""), 0.0f);
  EXPECT_FLOAT_EQ(score_artist_match("kino", ""), 0.0f);
  EXPECT_FLOAT_EQ(score_artist_match("kino", "!!!"), 0.0f);
  // One of several credited names is enough for a full score; the other artist in the credit does
  // not lower it.
  EXPECT_FLOAT_EQ(score_artist_match(phonetic_key("Kino"), "Adele feat. Kino"), 1.0f);
  EXPECT_FLOAT_EQ(score_artist_match(phonetic_key("Kino"), "Кино"), 1.0f);
  // A credit that ends in a joiner, or has hardly anything but one, can leave an empty name after
  // splitting, so these inputs are checked for NaN alone and not for a particular score.
  for (const char* credit : {"a", "", "Kino & ", " x "}) EXPECT_FALSE(std::isnan(score_artist_match("k", credit)));
}

}  // namespace
}  // namespace desktop
