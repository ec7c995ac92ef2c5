// Catalogue streaming of an artist or a song: iTunes previews queued in one
// play context by the real engine, the full-length Audius copy in front, and
// the Audius search when the catalogue gives nothing playable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "app/test_engine.hpp"
#include "desktop/online/streaming.hpp"
#include "log_capture.hpp"
#include "platform/url.hpp"
#include "online/streaming_fakes.hpp"

namespace desktop {
namespace {

namespace ae = audio_engine;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing::Asked;
using testing::AudiusFake;
using testing::ItunesFake;
using testing::kMainAudius;
using Song = ItunesFake::Song;
using Stream = AudiusFake::Stream;

// The arguments go into the JSON unescaped, so an id, title or name must hold no quote or
// backslash. Doubled braces are literal braces to fmt. The genre is fixed as "Soul", which lets a
// test tell a track that came from Audius from an iTunes preview.
std::string audius_track(const std::string& id, const std::string& title, const std::string& artist) {
  return fmt::format(R"({{"id":"{}","title":"{}","user":{{"name":"{}"}},"genre":"Soul","duration":240}})", id, title,
                     artist);
}

class CatalogueStreaming : public ::testing::Test {
 protected:
  void SetUp() override {
    // The query must equal a key of searches_ exactly, case included. A query nobody registered
    // gets a successful reply with an empty list, so "found nothing" is the default and needs no
    // setup.
    audius_.lists(kMainAudius, [this](const Asked& asked, httplib::Response& res) {
      std::string body = R"({"data":[]})";
      {
        // The test fills the map while requests may be arriving, so both sides lock. The body is
        // copied out, and the reply is written after the lock is released.
        std::lock_guard lock(mutex_);
        if (auto it = searches_.find(asked.param("query")); it != searches_.end()) body = it->second;
      }
      testing::json(res, body);
    });
  }
  // The search handler captures this and reads mutex_ and searches_. Both are declared after
  // services_ and so destroyed before it, which is why the services are stopped while the fixture
  // is still whole.
  void TearDown() override { services_.stop(); }

  // The Audius search for `query` answers these tracks.
  void audius_search(const std::string& query, const std::vector<std::string>& tracks) {
    std::string body = R"({"data":[)";
    for (std::size_t i = 0; i < tracks.size(); ++i) body += (i ? "," : "") + tracks[i];
    std::lock_guard lock(mutex_);
    // A second call for the same query replaces the first answer. Tests that go through several
    // cases rely on this.
    searches_[query] = body + "]}";
  }
  // Gives the raw, still encoded targets of every search since the test began, in the order seen.
  // The prefix filter drops other requests to the same host, such as those for a stream.
  std::vector<std::string> audius_queries() {
    std::vector<std::string> out;
    for (const auto& seen : services_.seen_at(kMainAudius))
      if (seen.target.starts_with("/v1/tracks/search")) out.push_back(seen.target);
    return out;
  }

  base::Result<CatalogueStreamOutcome> stream(const std::string& request) {
    // The call runs on its own thread so that a hang becomes a test failure. The 120 s limit lies
    // above the two 30 s waits in options_ together. Capturing by reference holds because get() is
    // reached before this function returns.
    auto answer = std::async(std::launch::async,
                             [&] { return stream_catalogue_match(client_, *engine_.engine, request, options_); });
    if (answer.wait_for(120s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      // Lets go of held traffic so that the call can end; without that the get() below could block
      // forever.
      services_.traffic.release();
    }
    return answer.get();
  }
  // What the engine holds now: the current track, then the queue.
  std::vector<std::string> played() {
    std::vector<std::string> out;
    auto state = engine_.state();
    // With no current track the list simply starts at the queue, so an expectation on the whole
    // list also fails when nothing is playing.
    if (state.current_track) out.push_back(state.current_track->title);
    for (const auto& t : engine_.queue()) out.push_back(t.title);
    return out;
  }

  // Must stay ahead of audius_ and itunes_, whose initialisers take it by reference; members are
  // built in order of declaration.
  testing::StreamingServices services_;
  AudiusFake audius_{services_};
  ItunesFake itunes_{services_};
  std::mutex mutex_;
  std::map<std::string, std::string> searches_;
  CatalogueClient client_ = std::make_shared<AudiusClient>(base::system_clock(), testing::kPatientAudius);
  // Waits that a loaded build does not reach: every answer that comes is in
  // time (a lookup that finds nothing ends its wait at once).
  StreamingOptions options_{.timings = {.catalogue_wait = 30000ms, .full_length_wait = 30000ms},
                            .itunes = testing::patient_itunes()};
  base::testing::LogCapture log_;
  // Declared last and so destroyed first, while the client, the log capture and the services still
  // exist.
  testing::TestEngine engine_;
};

TEST_F(CatalogueStreaming, ASongLedByItsFullLengthCopyThenTheArtistsPreviews) {
  itunes_.songs("Adele Hello", {{100, "Adele", "Hello"}});
  // Six entries leave three previews: both "Hello" takes are the song the full-length copy already
  // covers, and "Skyfall - Remastered" folds into "Skyfall". "Rolling (Remix)" stays, since a
  // suffix alone does not exclude a song that has no plain version here.
  itunes_.lookup(100, {{100, "Adele", "Hello (Live)"},
                       {100, "Adele", "Hello"},
                       {100, "Adele", "Skyfall", true, "https://img.example/a/100x100bb.jpg", "Pop"},
                       {100, "Adele", "Skyfall - Remastered"},
                       {100, "Adele", "Easy On Me", true, "https://img.example/plain.jpg"},
                       {100, "Adele", "Rolling (Remix)"}});
  // "Hello Again" comes first but is another title. "Hello - Radio Edit" by "ADELE" matches
  // "Hello" by "Adele" once the suffix and letter case are ignored.
  audius_search("Adele Hello", {audius_track("x1", "Hello Again", "Adele"),
                                audius_track("full", "Hello - Radio Edit", "ADELE")});
  audius_.stream("full", Stream::Plays);

  auto outcome = stream("Adele Hello");
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_TRUE(std::holds_alternative<ae::VoiceContext>(*outcome));
  // The full-length copy keeps its Audius title, while each iTunes entry is marked as a preview,
  // so the titles alone show which source was used.
  EXPECT_THAT(played(), ElementsAre("Hello - Radio Edit", "Skyfall (превью)", "Easy On Me (превью)",
                                    "Rolling (Remix) (превью)"));
  auto state = engine_.state();
  EXPECT_EQ(state.current_track->artist, "ADELE");
  EXPECT_EQ(state.current_track->genre, "Soul");
  auto queue = engine_.queue();
  EXPECT_EQ(queue[0].artist, "Adele");
  EXPECT_EQ(queue[0].genre, "Pop");
  // Only the size part of the artwork address is changed, 100x100bb to 600x600bb. An address
  // without that part passes through as it is, and a missing one stays empty.
  EXPECT_EQ(queue[0].artwork_url, "https://img.example/a/600x600bb.jpg");
  EXPECT_EQ(queue[1].artwork_url, "https://img.example/plain.jpg");
  EXPECT_EQ(queue[1].genre, "");
  EXPECT_EQ(queue[2].artwork_url, std::nullopt);
  EXPECT_THAT(log_.lines(), Contains(R"([catalog] "Adele Hello" -> Adele - Hello (score 1.00, song))"));
  EXPECT_THAT(log_.lines(), Contains("[catalog] full-length copy on Audius: ADELE - Hello - Radio Edit"));
  // Exactly one search, with limit 8, the one made for the full-length copy. The fallback search
  // asks with limit 24 and must not appear here.
  EXPECT_THAT(audius_queries(), ElementsAre("/v1/tracks/search?query=Adele+Hello&app_name=Tavilune&limit=8"));
}

TEST_F(CatalogueStreaming, ALiveMatchIsLedByTheStudioVersionsPreview) {
  itunes_.songs("Adele Hello", {{100, "Adele", "Hello (Live)"}});
  // The plain title wins although the match was the live take and the live take is also listed
  // first. No Audius answer is registered, so a preview leads.
  itunes_.lookup(100, {{100, "Adele", "Hello (Live)"}, {100, "Adele", "Hello"}, {100, "Adele", "Skyfall"}});
  auto outcome = stream("Adele Hello");
  ASSERT_TRUE(outcome) << outcome.error();
  // The live take has the same stripped title: one song.
  EXPECT_THAT(played(), ElementsAre("Hello (превью)", "Skyfall (превью)"));
}

// "Xyzzy" names none of the songs, so the match is logged as ", artist)" where the tests that name
// a song get ", song)".
TEST_F(CatalogueStreaming, AnArtistOfOneCreditPlaysUpToTwentyOfTheSongsItWasMatchedWith) {
  std::vector<Song> songs;
  std::vector<std::string> expected;
  for (int i = 1; i <= 25; ++i) {
    const std::string title = fmt::format("Song {:02}", i);
    songs.push_back({100, "Adele", title});
    // The two variants bring the list to 27 entries. They must neither play nor use up a place:
    // the result is still Song 01 to Song 20, not a list that ends at Song 18.
    if (i == 3) songs.push_back({100, "Adele", "Song 03 (Live)"});
    if (i == 4) songs.push_back({100, "Adele", "Song 04 - 2011 Remaster"});
    if (expected.size() < 20) expected.push_back(title + " (превью)");
  }
  itunes_.songs("Adele", songs);
  itunes_.lookup(100, songs);
  auto outcome = stream("Adele Xyzzy");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_THAT(played(), ElementsAreArray(expected));
  // The score is left open: one check covers the text before it and the next the text after it.
  EXPECT_THAT(log_.lines(), Contains(StartsWith(R"([catalog] "Adele Xyzzy" -> Adele - Song 01 (score )")));
  EXPECT_THAT(log_.lines(), Contains(::testing::EndsWith(", artist)")));
  // The matcher's lookup serves: no artist search and no second lookup.
  auto targets = itunes_.targets();
  EXPECT_EQ(std::count_if(targets.begin(), targets.end(), [](auto& t) { return t.starts_with("/lookup"); }), 1);
  EXPECT_THAT(targets, Not(Contains(HasSubstr("musicArtist"))));
  // The full-length copy is looked for for the first selected song.
  EXPECT_THAT(audius_queries(), ElementsAre("/v1/tracks/search?query=Adele+Song+01&app_name=Tavilune&limit=8"));
}

TEST_F(CatalogueStreaming, AnArtistOfASharedCreditIsLookedUpUnderTheArtistTheRequestNames) {
  const std::vector<Song> duo = {{77, "Adele & Bob", "Duet One"},
                                 {77, "Adele & Bob", "Duet Two"},
                                 {77, "Adele & Bob", "Duet Three"},
                                 {77, "Adele & Bob", "Duet Four"}};
  itunes_.songs("Adele", duo);
  // The near miss "Adel" is listed first, so taking the first artist returned would look up 54
  // instead of 55.
  itunes_.artists("adele", {{54, "Adel"}, {55, "Adele"}});
  itunes_.lookup(55, {{55, "Adele", "Solo"}});
  // The shared credit's own songs are available too. Looking up the wrong id would therefore play
  // the duets and fail the check below, instead of passing unnoticed.
  itunes_.lookup(77, duo);
  auto outcome = stream("Adele");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_THAT(played(), ElementsAre("Solo (превью)"));
  EXPECT_THAT(itunes_.targets(), Contains("/search?term=adele&media=music&entity=musicArtist&limit=5&country=us"));
  EXPECT_THAT(itunes_.targets(), Contains("/lookup?id=55&entity=song&limit=200&country=us"));

  // Nobody of that name: the matched song's own artist.
  options_.itunes = testing::patient_itunes();
  // Only the near miss is left and it is not accepted, so the lookup goes to id 77, the credit of
  // the matched song.
  itunes_.artists("adele", {{54, "Adel"}});
  auto again = stream("Adele");
  ASSERT_TRUE(again) << again.error();
  // "Solo" from the first call is gone: a new request replaces what the engine held and does not
  // add to it.
  EXPECT_THAT(played(), ElementsAre("Duet One (превью)", "Duet Two (превью)", "Duet Three (превью)",
                                    "Duet Four (превью)"));
}

TEST_F(CatalogueStreaming, AFailedLookupLeavesTheMatchedSongAlone) {
  itunes_.songs("Adele Hello", {{100, "Adele", "Hello"}});
  // The match already brings a preview of its own, so a failed lookup costs only the artist's
  // other songs. The call still succeeds, and the error shows up in the log alone.
  itunes_.fail_lookups();
  auto outcome = stream("Adele Hello");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_THAT(played(), ElementsAre("Hello (превью)"));
  EXPECT_THAT(log_.lines(), Contains(AllOf(StartsWith("[catalog] "), HasSubstr("500 Internal Server Error"))));
}

TEST_F(CatalogueStreaming, WhatTheEngineRefusesIsSearchedOnAudiusInstead) {
  // The last field is set in both the match and the lookup entry, so neither source offers a
  // preview the engine will take.
  itunes_.songs("Adele Hello", {{100, "Adele", "Hello", true, std::nullopt, std::nullopt, true}});
  itunes_.lookup(100, {{100, "Adele", "Hello", true, std::nullopt, std::nullopt, true}});
  // This one answer serves two searches. For the full-length lookup "Someone" is the wrong artist,
  // so no copy leads; the fallback search returns the track as found.
  audius_search("Adele Hello", {audius_track("a1", "Hello", "Someone")});
  auto outcome = stream("Adele Hello");
  ASSERT_TRUE(outcome) << outcome.error();
  // The fallback yields the other alternative of the outcome: a list of tracks handed back to the
  // caller, not a context the engine is playing.
  ASSERT_TRUE(std::holds_alternative<std::vector<OnlineTrack>>(*outcome));
  const auto& found = std::get<std::vector<OnlineTrack>>(*outcome);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].provider_id, "a1");
  EXPECT_THAT(log_.lines(), Contains(StartsWith("[catalog] falling back to Audius search: ")));
  EXPECT_THAT(audius_queries(), Contains("/v1/tracks/search?query=Adele+Hello&app_name=Tavilune&limit=24"));
}

TEST_F(CatalogueStreaming, TheAudiusSearchTriesTransliterationsOfARussianRequestOnly) {
  struct Case {
    std::string request;
    std::string found_by;  // the query that finds a track
    std::vector<std::string> queries;
    std::string line;  // "" for none
  };
  // Queries run from the request as typed to its transliteration, then to that without spaces, and
  // stop at the first that finds something. "Kino" and "КИНО" are asked once: a track waits under
  // "kino", so any further try would find it and break the count.
  const Case cases[] = {
      {"кино", "kino", {"кино", "kino"}, R"([stream] no results for "кино", found 1 via transliteration "kino")"},
      {"группа кино",
       "gruppakino",
       {"группа кино", "gruppa kino", "gruppakino"},
       R"([stream] no results for "группа кино" or "gruppa kino", found 1 via "gruppakino")"},
      {"Kino", "kino", {"Kino"}, ""},
      {"КИНО", "kino", {"КИНО"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    {
      std::lock_guard lock(mutex_);
      // Leaves each case with only its own found_by answer, so a query registered by an earlier
      // case cannot end the search too soon.
      searches_.clear();
    }
    audius_search(c.found_by, {audius_track("k1", "Zvezda", "Kino")});
    // Recorded queries pile up over the cases, so only those past this count belong to the current
    // one.
    const std::size_t before = audius_queries().size();
    auto found = search_audius_fallback(*client_, c.request, "why");
    ASSERT_TRUE(found) << found.error();
    // An empty line also marks the cases that find nothing. Finding nothing is still a success
    // with an empty list, not an error.
    EXPECT_EQ(found->size(), c.line.empty() ? 0u : 1u);
    std::vector<std::string> queries;
    auto all = audius_queries();
    for (std::size_t i = before; i < all.size(); ++i) {
      std::string q = all[i].substr(all[i].find("query=") + 6);
      queries.push_back(q.substr(0, q.find('&')));
    }
    std::vector<std::string> expected;
    // Expected queries are encoded the same way as the recorded ones, under a dummy key "x" whose
    // "x=" is then cut off, so Cyrillic text is compared in its percent-encoded form.
    for (const auto& q : c.queries) expected.push_back(platform::form_urlencoded_serialize({{"x", q}}).substr(2));
    EXPECT_EQ(queries, expected);
    if (!c.line.empty()) {
      EXPECT_THAT(log_.lines(), Contains(c.line));
    }
  }
  EXPECT_THAT(log_.lines(), Contains("[catalog] falling back to Audius search: why"));
}

// ---- the full-length copy ----

TEST_F(CatalogueStreaming, TheFullLengthCopyIsTheFirstResultWithTheSameArtistAndTitle) {
  struct Case {
    std::string what;
    ItunesSong song;
    std::vector<std::string> results;
    std::map<std::string, Stream> streams;
    std::optional<std::string> copy;  // provider id
  };
  auto song = [](std::string artist, std::string title) {
    ItunesSong s;
    s.artistName = std::move(artist);
    s.trackName = std::move(title);
    return s;
  };
  // "Song (Remix)" and "Song - Extended Mix" both reduce to "Song", while "Song Two" does not. In
  // the second case m1 matches first and its stream is missing, so there is no copy even though m2
  // would play.
  const Case cases[] = {
      {"a remix of an extended mix",
       song("The Artist", "Song (Remix)"),
       {audius_track("s2", "Song Two", "The Artist"), audius_track("ext", "Song - Extended Mix", "the artist")},
       {{"s2", Stream::Plays}, {"ext", Stream::Plays}},
       "ext"},
      {"only the first match is tried",
       song("The Artist", "Song"),
       {audius_track("m1", "Song", "The Artist"), audius_track("m2", "Song", "The Artist")},
       {{"m1", Stream::Missing}, {"m2", Stream::Plays}},
       std::nullopt},
      {"an artist without letters matches one without letters",
       song("!!!", "Song"),
       {audius_track("o", "Song", "Other"), audius_track("q", "Song", "???")},
       {{"o", Stream::Plays}, {"q", Stream::Plays}},
       "q"},
      {"a transliterated artist is another artist",
       song("Кино", "Звезда"),
       {audius_track("k", "Zvezda", "Kino")},
       {{"k", Stream::Plays}},
       std::nullopt},
      {"nothing found", song("A", "B"), {}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Has to be the very query the lookup sends, artist plus title without its suffix, or the fake
    // answers with an empty list. The first two cases share "The Artist Song", so the second
    // overwrites the first one's answer.
    audius_search(c.song.artistName + " " + strip_title_suffix(c.song.trackName), c.results);
    for (const auto& [id, how] : c.streams) audius_.stream(id, how);
    auto lookup = start_full_length_lookup(client_, c.song);
    // Two levels to tell apart: whether a message came at all, and whether it holds a copy.
    // Finding no copy is still reported by an empty message, so a receiver is not left waiting.
    auto message = lookup.recv();
    ASSERT_TRUE(message) << "no message";
    EXPECT_EQ(*message ? std::optional((*message)->track.provider_id) : std::nullopt, c.copy);
    if (*message) {
      EXPECT_THAT((*message)->stream_url, StartsWith("https://audio.audius.example/"));
    }
    // One message only.
    EXPECT_EQ(lookup.recv(), std::nullopt);
  }
  // The first case's query, which shows that "(Remix)" was removed before the search was sent.
  EXPECT_EQ(audius_queries().front(), "/v1/tracks/search?query=The+Artist+Song&app_name=Tavilune&limit=8");
  // A receiver dropped early is no one's concern.
  { auto dropped = start_full_length_lookup(client_, song("A", "B")); }
}

}  // namespace
}  // namespace desktop
