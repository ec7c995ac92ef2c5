// The search result record, yt-dlp's JSON answer, the search cache, the text
// keys and the title-matching text functions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "desktop/catalogue/youtube_search.hpp"
#include "platform/testkit/fake_program.hpp"

namespace desktop {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- the record ----

TEST(DurationText, MinutesBelowAnHourHoursFromThenOn) {
  // Zero and negative lengths give an empty text. Hours are not padded and do not wrap into days:
  // 3725 s is 1 h, 2 min and 5 s, "1:02:05", and 360000 s is "100:00:00".
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, ""},          {-5, ""},         {5, "0:05"},          {59, "0:59"},          {60, "1:00"},
      {225, "3:45"},    {3599, "59:59"},  {3600, "1:00:00"},    {3725, "1:02:05"},     {86399, "23:59:59"},
      {360000, "100:00:00"},
  };
  for (const auto& [secs, expected] : cases) EXPECT_EQ(duration_text(secs), expected) << secs;
}

TEST(CatalogueHit, KeepsItsValuesAndStartsUnscored) {
  // The negative length is kept as a number although its text is empty, and the title keeps its
  // spaces.
  YoutubeHit hit = make_catalogue_hit("jm-1", " Song ", "", -5, "", "https://x.example/a.mp3");
  EXPECT_EQ(hit.id, "jm-1");
  EXPECT_EQ(hit.title, " Song ");
  EXPECT_EQ(hit.artist, "");
  EXPECT_EQ(hit.duration, "");
  EXPECT_EQ(hit.duration_secs, -5);
  EXPECT_EQ(hit.confidence, 0u);
  EXPECT_EQ(hit.match_kind, MatchKind::Similar);
  EXPECT_EQ(hit.views, 0u);
  EXPECT_EQ(hit.source_credit, std::nullopt);
  EXPECT_EQ(make_catalogue_hit("a", "t", "b", 225, "", "").duration, "3:45");
}

TEST(YoutubeHitJson, ElevenKeysInOrderAndNoNullCredit) {
  YoutubeHit hit = make_catalogue_hit("wc-7", "Song", "Band", 61, "", "https://u.example/f.ogg");
  // Without a credit the key is left out altogether, not written as null, which leaves ten keys;
  // the eleventh appears below once a credit is set.
  EXPECT_EQ(base::json::to_string(hit),
            R"({"id":"wc-7","title":"Song","artist":"Band","duration":"1:01","duration_secs":61,)"
            R"("thumbnail":"","url":"https://u.example/f.ogg","confidence":0,"match_kind":"similar","views":0})");
  hit.source_credit = SourceCredit{"Anon", "CC BY 4.0", "https://c.example/File:F.ogg"};
  hit.match_kind = MatchKind::Variant;
  hit.confidence = 54;
  EXPECT_EQ(base::json::to_string(std::vector<YoutubeHit>{hit}),
            R"([{"id":"wc-7","title":"Song","artist":"Band","duration":"1:01","duration_secs":61,)"
            R"("thumbnail":"","url":"https://u.example/f.ogg","confidence":54,"match_kind":"variant","views":0,)"
            R"("source_credit":{"creator":"Anon","license":"CC BY 4.0","page":"https://c.example/File:F.ogg"}}])");
}

TEST(CatalogueSourceJson, WireNamesAreTheLowerCaseNames) {
  EXPECT_EQ(base::json::to_string(CatalogueSource::Commons), R"("commons")");
  EXPECT_EQ(*base::json::from_str<CatalogueSource>(R"("funkwhale")"), CatalogueSource::Funkwhale);
  // Names are compared with their case, and an unknown one is an error, not a default source.
  EXPECT_FALSE(base::json::from_str<CatalogueSource>(R"("YouTube")"));
}

// ---- yt-dlp's answer ----

base::Result<std::vector<YoutubeHit>> parse(std::string_view body,
                                            CatalogueSource kind = CatalogueSource::Youtube) {
  return parse_ytdlp_response(body, kind);
}

TEST(YtdlpAnswer, BlankNullAndEmptyAnswersGiveNoHits) {
  // A missing list, a null entry and an entry without an id are all tolerated, and unknown keys
  // are skipped whatever they hold. An explicit null for the list itself is an error, as the next
  // test shows.
  for (std::string_view body : {"", " \n\t ", "  null \n", "{}", R"({"entries":[]})", R"({"entries":[null]})",
                                R"({"entries":[{"title":"no id"}]})", R"({"other":{"x":[1,{"y":null}]}})"}) {
    auto hits = parse(body);
    ASSERT_TRUE(hits) << body << ": " << hits.error();
    EXPECT_TRUE(hits->empty()) << body;
  }
}

TEST(YtdlpAnswer, AWrongValueAnywhereFailsTheWholeAnswer) {
  // One bad value discards the good entries too: in the third case "a" is valid and is still lost
  // with "b". A missing id only drops its entry, but a null id fails. The array form has twelve
  // places, so the thirteenth value, "surplus", is refused, as is a repeated key.
  const std::vector<std::string_view> bad = {
      R"({"entries":null})",
      R"({"entries":[{"id":null}]})",
      R"({"entries":[{"id":"a"},{"id":"b","view_count":1.5}]})",
      R"({"entries":[{"id":"a","view_count":-1}]})",
      R"({"entries":[{"id":"a","view_count":"5"}]})",
      R"({"entries":[{"id":"a","duration":"215"}]})",
      R"({"entries":[{"id":"a","artists":null}]})",
      R"({"entries":[{"id":"a","artists":["x",5]}]})",
      R"({"entries":[{"id":"a","thumbnails":null}]})",
      R"({"entries":[{"id":"a","thumbnails":[null]}]})",
      R"({"entries":[{"id":"a","thumbnails":[{"url":null}]}]})",
      R"({"entries":[{"id":"a","thumbnails":["x"]}]})",
      R"({"entries":["abc"]})",
      R"({"entries":[true]})",
      R"({"entries":[{"id":"a","title":"x","title":"y"}]})",
      R"({"entries":[]} trailing)",
      R"({"entries":[["a","t",null,null,[],null,null,1,null,null,null,[],"surplus"]]})",
      "not json",
  };
  for (std::string_view body : bad) {
    auto hits = parse(body);
    // The body must stop here on success, because error() is read next.
    ASSERT_FALSE(hits) << body;
    EXPECT_THAT(hits.error(), StartsWith("разбор ответа yt-dlp: ")) << body;
  }
  // The rest of the message names the type that was expected, which tells a bad number from a bad
  // entry.
  EXPECT_THAT(parse(R"({"entries":[{"id":"a","view_count":1.5}]})").error(), HasSubstr("u64"));
  EXPECT_THAT(parse(R"({"entries":["abc"]})").error(), HasSubstr("struct YtEntry"));
}

TEST(YtdlpAnswer, AMinimalEntryGetsDefaultsAndTheSitesAddresses) {
  // The null entry is skipped without leaving a gap, so the only hit is the second entry. Its page
  // and picture addresses are built from the id.
  auto hits = parse(R"({"entries":[null,{"id":"abc","title":"Song"}]})");
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 1u);
  const YoutubeHit& hit = (*hits)[0];
  EXPECT_EQ(hit.id, "abc");
  EXPECT_EQ(hit.title, "Song");
  EXPECT_EQ(hit.artist, "Unknown");
  EXPECT_EQ(hit.url, "https://www.youtube.com/watch?v=abc");
  EXPECT_EQ(hit.thumbnail, "https://i.ytimg.com/vi/abc/hqdefault.jpg");
  EXPECT_EQ(hit.duration, "");
  EXPECT_EQ(hit.duration_secs, 0);
  EXPECT_EQ(hit.views, 0u);
  EXPECT_EQ(hit.confidence, 0u);
  EXPECT_EQ(hit.match_kind, MatchKind::Similar);
  EXPECT_EQ(hit.source_credit, std::nullopt);
}

TEST(YtdlpAnswer, AFullEntryAndTheArrayForm) {
  // The second entry is in array form: values are taken by position, so "Arty" in the fourth place
  // is the artist, and the places left off at the end get defaults.
  auto hits = parse(R"({"entries":[{"id":"-x_9","title":"Band - Song","channel":"Other","duration":215.9,
      "duration_string":"3:36","view_count":1234,"webpage_url":"https://www.youtube.com/watch?v=-x_9",
      "thumbnails":[{"url":"a","height":90},{"url":"b"},{"url":""},{"id":"3"}],"formats":[{"x":1}]},
      ["arr", "Plain", null, "Arty"]]})");
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 2u);
  const YoutubeHit& full = (*hits)[0];
  EXPECT_EQ(full.id, "-x_9");
  // The name before " - " in the title wins over the channel "Other".
  EXPECT_EQ(full.artist, "Band");
  EXPECT_EQ(full.title, "Song");
  EXPECT_EQ(full.duration_secs, 215);
  // The tool's own text is used as given, although 215 s would be written "3:35".
  EXPECT_EQ(full.duration, "3:36");
  EXPECT_EQ(full.views, 1234u);
  // The last picture with a non-empty address is taken; the empty one and the one without an
  // address are passed over.
  EXPECT_EQ(full.thumbnail, "b");
  EXPECT_EQ(full.url, "https://www.youtube.com/watch?v=-x_9");
  EXPECT_EQ((*hits)[1].id, "arr");
  EXPECT_EQ((*hits)[1].title, "Plain");
  EXPECT_EQ((*hits)[1].artist, "Arty");
}

TEST(YtdlpAnswer, BrokenUtf8IsReadWithReplacementCharacters) {
  // The byte 0xff can never occur in UTF-8. The escape ends at "n" because that is no hex digit; a
  // letter from a to f there would be read as part of it.
  auto hits = parse("{\"entries\":[{\"id\":\"a\",\"title\":\"S\xffng\"}]}");
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].title, "S\uFFFDng");
}

// Everything but the id stays unset, so a test shows exactly the fields it depends on.
YtEntry entry_with(std::string id) {
  YtEntry e;
  e.id = std::move(id);
  return e;
}

TEST(YoutubeHitFromEntry, ArtistAndTitleOnTheVideoSite) {
  struct Case {
    // Blank values count as missing. A blank title gives way to the track, and a blank artist to
    // the channel, which comes before the uploader.
    std::optional<std::string> title, track, artist, channel, uploader;
    std::string want_artist, want_title;
  };
  using std::nullopt;
  // The title is split at its first " - ", and only if something stands before it: " - Song" stays
  // whole and the uploader becomes the artist. "A -  - B" leaves "- B" after trimming. The " -
  // Topic" ending is removed repeatedly, but only at the very end, so a trailing space protects
  // it; a channel that is nothing else gives an empty artist, not "Unknown".
  const std::vector<Case> cases = {
      {"Artist - Song (Official Video)", nullopt, "Someone Else", nullopt, nullopt, "Artist", "Song (Official Video)"},
      {"Song", nullopt, nullopt, "Band - Topic", nullopt, "Band", "Song"},
      {"Song", nullopt, nullopt, "Band - Topic - Topic", nullopt, "Band", "Song"},
      {"Song", nullopt, nullopt, " - Topic", nullopt, "", "Song"},
      {"Song", nullopt, nullopt, "Band - Topic ", nullopt, "Band - Topic", "Song"},
      {" - Song", nullopt, nullopt, nullopt, "Up", "Up", " - Song"},
      {"  ", "Track Name", "  ", "Chan", "Up", "Chan", "Track Name"},
      {nullopt, nullopt, nullopt, nullopt, nullopt, "Unknown", "Unknown"},
      {"  Spaced  ", nullopt, "A", nullopt, nullopt, "A", "  Spaced  "},
      {"A -  - B", nullopt, nullopt, nullopt, nullopt, "A", "- B"},
  };
  for (const Case& c : cases) {
    YtEntry e = entry_with("id1");
    e.title = c.title;
    e.track = c.track;
    e.artist = c.artist;
    e.channel = c.channel;
    e.uploader = c.uploader;
    auto hit = make_youtube_hit(e, CatalogueSource::Youtube);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->artist, c.want_artist) << c.title.value_or("<none>") << " / " << c.channel.value_or("<none>");
    EXPECT_EQ(hit->title, c.want_title) << c.title.value_or("<none>");
  }
}

TEST(YoutubeHitFromEntry, SoundcloudNeedsItsPageAndNamesTheArtistOnce) {
  YtEntry e = entry_with("123");
  e.artist = "DJ Foo";
  // Here the page address cannot be built from the id as it is for videos, so an entry whose
  // address is missing or empty gives no hit.
  EXPECT_FALSE(make_youtube_hit(e, CatalogueSource::Soundcloud));
  e.webpage_url = "";
  EXPECT_FALSE(make_youtube_hit(e, CatalogueSource::Soundcloud));
  e.webpage_url = "https://soundcloud.com/djfoo/track";

  // The artist is removed from either end of the title, ignoring case and punctuation, so "DJ-Foo"
  // matches "DJ Foo". Another name stays, and so does the artist when nothing else would remain:
  // "dj foo - " is only trimmed.
  const std::vector<std::pair<std::string, std::string>> titles = {
      {"dj foo - Track", "Track"},
      {"Track - DJ FOO", "Track"},
      {"Track - Other", "Track - Other"},
      {"DJ-Foo - Track ", "Track"},
      {"dj foo - ", "dj foo -"},
      {" - dj foo", "- dj foo"},
  };
  for (const auto& [title, want] : titles) {
    e.title = title;
    auto hit = make_youtube_hit(e, CatalogueSource::Soundcloud);
    ASSERT_TRUE(hit);
    // The id carries a prefix that marks its source, and no picture address is made up for this
    // source.
    EXPECT_EQ(hit->id, "sc-123");
    EXPECT_EQ(hit->url, "https://soundcloud.com/djfoo/track");
    EXPECT_EQ(hit->artist, "DJ Foo");
    EXPECT_EQ(hit->title, want) << title;
    EXPECT_EQ(hit->thumbnail, "");
  }

  YtEntry by_list = entry_with("9");
  by_list.webpage_url = "https://soundcloud.com/x";
  by_list.artist = " ";
  // With a blank artist the first name of the list is used, trimmed. The steps below blank the
  // list and then clear the uploader, to walk down to "Unknown".
  by_list.artists = {"  First  ", "Second"};
  by_list.uploader = "Up";
  EXPECT_EQ(make_youtube_hit(by_list, CatalogueSource::Soundcloud)->artist, "First");
  by_list.artists = {" "};
  EXPECT_EQ(make_youtube_hit(by_list, CatalogueSource::Soundcloud)->artist, "Up");
  by_list.uploader.reset();
  EXPECT_EQ(make_youtube_hit(by_list, CatalogueSource::Soundcloud)->artist, "Unknown");
}

TEST(YoutubeHitFromEntry, OnlyTheTwoToolSourcesAndANonEmptyId) {
  EXPECT_FALSE(make_youtube_hit(entry_with(""), CatalogueSource::Youtube));
  // Only an empty id is refused; a blank one is not trimmed first.
  EXPECT_TRUE(make_youtube_hit(entry_with(" "), CatalogueSource::Youtube));
  YtEntry e = entry_with("a");
  e.webpage_url = "https://x.example/a";
  // These sources are refused even with an id and a page, so the refusal depends on the source
  // alone.
  for (auto kind : {CatalogueSource::Archive, CatalogueSource::Jamendo, CatalogueSource::Commons,
                    CatalogueSource::Funkwhale})
    EXPECT_FALSE(make_youtube_hit(e, kind));
}

TEST(YoutubeHitFromEntry, DurationsAndPictures) {
  struct Case {
    std::optional<double> duration;
    std::optional<std::string> duration_string;
    std::int64_t secs;
    std::string text;
  };
  // Fractions are cut towards zero, 215.9 to 215 and -3.7 to -3, and values beyond the 64-bit
  // range stop at its ends. An empty text from the tool counts as missing, so the text is then
  // made from the seconds.
  const std::vector<Case> cases = {
      {215.9, std::nullopt, 215, "3:35"}, {215.9, "3:36", 215, "3:36"},     {-3, std::nullopt, -3, ""},
      {-3.7, "", -3, ""},                 {std::nullopt, std::nullopt, 0, ""}, {1e30, std::nullopt, INT64_MAX, ""},
      {-1e30, std::nullopt, INT64_MIN, ""}, {3725, std::nullopt, 3725, "1:02:05"},
  };
  for (const Case& c : cases) {
    YtEntry e = entry_with("v");
    e.duration = c.duration;
    e.duration_string = c.duration_string;
    auto hit = make_youtube_hit(e, CatalogueSource::Youtube);
    EXPECT_EQ(hit->duration_secs, c.secs) << c.duration.value_or(0);
    // The largest value does get a text, a huge number of hours, which the table does not spell
    // out.
    if (c.secs != INT64_MAX) {
      EXPECT_EQ(hit->duration, c.text) << c.duration.value_or(0);
    }
  }

  YtEntry pics = entry_with("a b/c");
  // The last entry is empty, so the one before it is used. When none has an address, the picture
  // is built from the id, with its space and slash percent-encoded.
  pics.thumbnails = {{"a"}, {"b"}, {""}};
  EXPECT_EQ(make_youtube_hit(pics, CatalogueSource::Youtube)->thumbnail, "b");
  pics.thumbnails = {{""}, {}};
  EXPECT_EQ(make_youtube_hit(pics, CatalogueSource::Youtube)->thumbnail,
            "https://i.ytimg.com/vi/a%20b%2Fc/hqdefault.jpg");
  EXPECT_EQ(make_youtube_hit(pics, CatalogueSource::Youtube)->url, "https://www.youtube.com/watch?v=a%20b%2Fc");
}

// ---- searching through yt-dlp ----

TEST(YtdlpSearchArgs, TheTargetComesLastAfterTheEndOfOptions) {
  // The query is passed on untouched, quotes included, as one argument. After "--" it cannot be
  // read as an option, even though it contains "--exec". The limit of ten stands both in the
  // option and in the search prefix, so the two have to change together.
  EXPECT_EQ(ytdlp_search_args("--exec rm \"x\" - y", "ytsearch"),
            (std::vector<std::string>{"--flat-playlist", "--dump-single-json", "--simulate", "--no-warnings",
                                      "--playlist-end", "10", "--", "ytsearch10:--exec rm \"x\" - y"}));
  EXPECT_EQ(ytdlp_search_args("q", "scsearch").back(), "scsearch10:q");
}

// ---- the search cache ----

std::vector<YoutubeHit> hits_named(std::string id) { return {make_catalogue_hit(std::move(id), "t", "a", 1, "", "")}; }

TEST(SearchCacheAge, FreshBelowTheMaximumAgeStaleFromIt) {
  base::ManualClock clock;
  SearchCache cache(clock);
  // The age given to a store decides which old entries it removes; the age given to a lookup only
  // decides whether that lookup accepts the entry.
  cache.put("k", hits_named("a"), 900);
  clock.advance(milliseconds(899'900));
  EXPECT_TRUE(cache.get("k", 900));
  // The entry is now exactly 900 s old, which already counts as stale: the age must be below the
  // limit.
  clock.advance(milliseconds(100));
  EXPECT_FALSE(cache.get("k", 900));
  EXPECT_TRUE(cache.get("k", 901));  // a stale entry stays until a store
  EXPECT_EQ(cache.size(), 1u);
  // This store removes "k", which is 900 s old, so even the wider limit no longer finds it.
  cache.put("other", hits_named("b"), 900);
  EXPECT_FALSE(cache.get("k", 901));
  EXPECT_EQ(cache.size(), 1u);
}

TEST(SearchCacheAge, LookupsHandOutCopies) {
  base::ManualClock clock;
  SearchCache cache(clock);
  cache.put("k", hits_named("a"), 900);
  auto copy = cache.get("k", 900);
  // Changing the returned list must leave the stored one as it was.
  copy->front().title = "changed";
  copy->push_back(copy->front());
  EXPECT_EQ(*cache.get("k", 900), hits_named("a"));
  // Keys are compared exactly, with their case.
  EXPECT_FALSE(cache.get("K", 900));
}

TEST(SearchCacheSize, TheOldestGoesWhenSixtyFourAreFresh) {
  base::ManualClock clock;
  SearchCache cache(clock);
  // The one-second steps give the entries distinct ages, so it is clear which is the oldest. After
  // 64 s none is stale, and only the size limit can remove one.
  for (int i = 0; i < 64; ++i) {
    cache.put("k" + std::to_string(i), hits_named(std::to_string(i)), 900);
    clock.advance(seconds(1));
  }
  cache.put("new", hits_named("new"), 900);
  EXPECT_EQ(cache.size(), 64u);
  EXPECT_FALSE(cache.get("k0", 900));
  EXPECT_TRUE(cache.get("k1", 900));
  EXPECT_TRUE(cache.get("new", 900));

  // An existing key does not spare the oldest entry: 63 remain...
  cache.put("k10", hits_named("again"), 900);
  // Room is made before the key is looked up: with 64 entries, "k1" is dropped, then "k10" is
  // replaced in place, which leaves 63.
  EXPECT_EQ(cache.size(), 63u);
  EXPECT_FALSE(cache.get("k1", 900));
  EXPECT_EQ(cache.get("k10", 900)->front().id, "again");
  // ...unless the key itself was the oldest.
  cache.put("fill", hits_named("f"), 900);
  EXPECT_EQ(cache.size(), 64u);
  // With "k0" and "k1" gone, "k2" is the oldest. It is dropped to make room and then stored again,
  // so the count stays at 64.
  cache.put("k2", hits_named("k2 again"), 900);
  EXPECT_EQ(cache.size(), 64u);
  EXPECT_EQ(cache.get("k2", 900)->front().id, "k2 again");
}

// ---- text keys ----

TEST(SearchText, TheTwoNormalisers) {
  struct Case {
    std::string input, search, words;
  };
  // The search form writes "&" as "and" and "ft" as "feat"; the word form drops the sign and keeps
  // "ft". Both turn "ё" into "е" and runs of other characters into one space. Only the whole word
  // "ft" is replaced, so "Soft" is untouched. Digits and number signs of other scripts are kept.
  const std::vector<Case> cases = {
      {"Renée & MAX-R ft. Ёж", "renée and max r feat еж", "renée max r ft еж"},
      {"Rock & Roll (Live)", "rock and roll live", "rock roll live"},
      {"QX/ZV", "qx zv", "qx zv"},
      {"Soft Ft Fox", "soft feat fox", "soft ft fox"},
      {"", "", ""},
      {"!?. ,;", "", ""},
      {"&", "and", ""},
      {"A&B", "a and b", "a b"},
      {"ΟΔΟΣ", "οδος", "οδος"},
      {"Ünïcode\u00a0\u3000spaces  ", "ünïcode spaces", "ünïcode spaces"},
      {"١٢٣ Ⅻ ½", "١٢٣ ⅻ ½", "١٢٣ ⅻ ½"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_search_text(c.input), c.search) << c.input;
    EXPECT_EQ(split_title_words(c.input), c.words) << c.input;
    EXPECT_EQ(normalize_title_text(c.input), c.words) << c.input;
  }
  EXPECT_EQ(normalize_title_text("Ёжик — Туман (Live)"), "ежик туман live");
  EXPECT_EQ(normalize_title_text("Rock&Roll"), "rock roll");
}

TEST(MatchKey, LettersAndDigitsOnly) {
  EXPECT_EQ(normalize_match_key("Café & DJ-X"), "cafédjx");
  // Unlike the search text, this key keeps "ё", so the two forms must not be compared with each
  // other.
  EXPECT_EQ(normalize_match_key("Ёжик"), "ёжик");
  EXPECT_EQ(normalize_match_key("!!!"), "");
  EXPECT_EQ(normalize_match_key("The Band – Song Name!"), "thebandsongname");
}

// ---- title matching ----

TEST(TitleWords, LowerCaseWordsInOrder) {
  // The apostrophe separates words like any other punctuation, which makes "t" a word of its own.
  EXPECT_EQ(title_words("Don't Stop (Live)"), (std::vector<std::string>{"don", "t", "stop", "live"}));
  EXPECT_EQ(title_words("a A a"), (std::vector<std::string>{"a", "a", "a"}));
  EXPECT_TRUE(title_words("").empty());
  EXPECT_TRUE(title_words(" -- ").empty());
}

TEST(CoreTitle, CleaningDropsBracketsTheTailAndNoise) {
  // Brackets go with their contents, nested ones included, then the tail after a spaced dash and
  // the noise words. Any closing bracket closes the latest open one, whatever its kind: "{a [b) c}
  // d" leaves "d". An unclosed bracket takes the rest of the title, and a stray closing one is
  // only dropped. "Feat." is noise but the guest's name after it is not, unless brackets hold it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Song Title (Official Video) [4K] - Remastered 2011", "songtitle"},
      {"Song (Live at (Big) Hall) Remix", "songremix"},
      {"Song feat. Guest", "songguest"},
      {"Song (feat. Guest)", "song"},
      {"Official Music Video", ""},
      {"Song) Title", "songtitle"},
      {"Song (Title", "song"},
      {"Song {a [b) c} d", "songd"},
      {"Клип Песня (Премьера) текст", "песня"},
      {"Hd 4K Ft Version Lyrics Lyric Audio", ""},
      {"Intro - Outro", "intro"},
      {"Intro-Outro", "introoutro"},
      {"", ""},
  };
  for (const auto& [title, core] : cases) EXPECT_EQ(clean_core_title(title), core) << title;
}

TEST(CoreTitle, AnArtistPrefixIsTakenOffOnlyWhenItIsTheArtist) {
  struct Case {
    std::string title, artist, core;
  };
  // The prefix is compared with the artist by key, after a "VEVO" or " - Topic" ending is removed.
  // If it is not the artist, the ordinary cleaning cuts the tail instead, so "Intro - Outro" gives
  // "intro". An artist without letters or digits, like "!!!", never matches: the tail is cut and
  // nothing is left.
  const std::vector<Case> cases = {
      {"Some Artist - Song Name (Official Video)", "Some Artist", "songname"},
      {"Some Artist - Song Name (Official Video)", "SomeArtistVEVO", "songname"},
      {"Some Artist - Song Name", "Some Artist - Topic", "songname"},
      {"Intro - Outro", "Someone", "intro"},
      {"!!! - Song", "!!!", ""},
      {"Band \u2014 Song", "band", "song"},
      {"Band \u2013 Song", "BAND", "song"},
      {"Band | Song", "Band", "song"},
      {"Band | Song - Live", "Band", "song"},
      {"Other - Band | Song", "Band", "other"},
      {"Band - Song", "", "band"},
      {"Song", "Band", "song"},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_core_title(c.title, c.artist), c.core) << c.title << " / " << c.artist;
}

TEST(TitleVariant, WholeWordsOrTheSpedUpPhrases) {
  // Single words must stand alone, so "Liver" and "Remixed" do not count. The phrases are searched
  // for as plain text: "Speed Upgrade" contains "speed up", while the hyphen in "Speed-Up"
  // prevents a match.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Song (Sped Up)", true},  {"Song (Speed-Up)", false}, {"Live Forever", true}, {"Liver", false},
      {"Song - Nightcore", true}, {"Song (кавер)", true},     {"Song 8D", true},      {"Speed Upgrade", true},
      {"Song", false},           {"", false},                {"REMIX", true},        {"Remixed", false},
  };
  for (const auto& [title, variant] : cases) EXPECT_EQ(detect_title_variant(title), variant) << title;
}

// A duration of 0 stands for an unknown length, for which the choice falls back to its general
// range.
OnlineTrack wanted(std::string artist, std::string title, std::uint64_t duration = 0) {
  OnlineTrack t;
  t.artist = std::move(artist);
  t.title = std::move(title);
  t.duration = duration;
  return t;
}

// The artist comes before the title here, the reverse of make_catalogue_hit, which is why the
// arguments are swapped below.
YoutubeHit upload(std::string id, std::string artist, std::string title, std::int64_t secs,
                  MatchKind kind = MatchKind::Similar) {
  YoutubeHit hit = make_catalogue_hit(std::move(id), std::move(title), std::move(artist), secs, "thumb", "u");
  hit.match_kind = kind;
  return hit;
}

// Reduces the choice to an id, so a table row can state "no candidate" as an empty optional.
std::optional<std::string> chosen_id(const OnlineTrack& want, const std::vector<YoutubeHit>& hits) {
  auto chosen = choose_matching_candidate(want, hits);
  return chosen ? std::optional<std::string>(chosen->id) : std::nullopt;
}

TEST(CandidateChoice, EachTestRejectsAndTheFirstFitWins) {
  struct Case {
    std::string what;
    OnlineTrack want;
    std::vector<YoutubeHit> hits;
    std::optional<std::string> chosen;
  };
  // Rejected results stand before the fitting one, so a dropped check shows up as the wrong id.
  // Artist keys may contain one another in either direction, but an empty key never fits. A
  // variant is refused by its kind or by its title, even when a remix is wanted. Lengths must lie
  // within 60 to 600 s and, if one is wanted, within a tenth of it but at least 15 s: 160 s allows
  // 176 but not 177, and 100 s allows 115.
  const std::vector<Case> cases = {
      {"core title must be equal", wanted("Band", "Song"),
       {upload("a", "Band", "Song Two", 200), upload("b", "Band", "Band - Song (Official Video)", 200)}, "b"},
      {"an empty core never matches", wanted("Band", "Official Video"), {upload("a", "Band", "Official Video", 200)},
       std::nullopt},
      {"artist keys contain one another", wanted("Artist A, Artist B & C", "Song"),
       {upload("a", "Someone", "Song", 200), upload("b", "Artist A - Topic", "Song", 200)}, "b"},
      {"a longer artist of the result", wanted("Artist A", "Song"), {upload("a", "Artist A & Artist B", "Song", 200)},
       "a"},
      {"the wanted artist inside the result's", wanted("Artist A & B", "Song"), {upload("a", "ArtistAVEVO", "Song", 200)},
       "a"},
      {"an empty artist key", wanted("!!!", "Song"), {upload("a", "!!!", "Song", 200)}, std::nullopt},
      {"variant by scoring", wanted("Band", "Song"),
       {upload("a", "Band", "Song", 200, MatchKind::Variant), upload("b", "Band", "Song", 201, MatchKind::Exact)}, "b"},
      {"variant by its title", wanted("Band", "Song (Remix)"),
       {upload("a", "Band", "Song (Remix)", 200), upload("b", "Band", "Song", 200)}, "b"},
      {"60 to 600 s without a wanted length", wanted("Band", "Song"),
       {upload("a", "Band", "Song", 59), upload("b", "Band", "Song", 601), upload("c", "Band", "Song", 600)}, "c"},
      {"60 s is long enough", wanted("Band", "Song"), {upload("a", "Band", "Song", 60)}, "a"},
      {"nothing above 600 s", wanted("Band", "Song", 700), {upload("a", "Band", "Song", 700)}, std::nullopt},
      {"150 s: 15 s either way", wanted("Band", "Song", 150),
       {upload("a", "Band", "Song", 166), upload("b", "Band", "Song", 134), upload("c", "Band", "Song", 135)}, "c"},
      {"160 s: 16 s", wanted("Band", "Song", 160), {upload("a", "Band", "Song", 177), upload("b", "Band", "Song", 176)},
       "b"},
      {"100 s: at least 15 s", wanted("Band", "Song", 100), {upload("a", "Band", "Song", 115)}, "a"},
      {"an unknown duration of the result", wanted("Band", "Song", 200), {upload("a", "Band", "Song", 0)}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(chosen_id(c.want, c.hits), c.chosen) << c.what;
}

TEST(CandidateChoice, TheChosenResultCarriesTheWantedNames) {
  OnlineTrack want = wanted("Band", "Song");
  // The upload's own spelling differs in both names, so the checks below can tell the wanted names
  // from the found ones.
  const std::vector<YoutubeHit> hits = {upload("a", "BandVEVO", "Band - Song (Official Video)", 200)};
  auto chosen = choose_matching_candidate(want, hits);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->title, "Song");
  EXPECT_EQ(chosen->artist, "Band");
  EXPECT_EQ(chosen->thumbnail, "thumb");
  // The wanted track's artwork replaces the upload's picture; while it is unset, the upload's own
  // is kept.
  want.artwork_url = "https://art.example/cover.jpg";
  EXPECT_EQ(choose_matching_candidate(want, hits)->thumbnail, "https://art.example/cover.jpg");
}

TEST(FindMatchingCandidate, OneVideoSearchOfArtistAndTitleWithTheWantedLength) {
  platform::testkit::FakeProgram tool("yt-dlp");
  platform::testkit::ScopedEnv env("TAVILUNE_YTDLP", tool.path().string());
  // The first result is a live version and the second is 60 s too long, where 200 s allows 20 s
  // either way. The third is 5 s off and has the right core title once its brackets are dropped.
  tool.answer({.out = R"j({"entries":[
      {"id":"live1","title":"Qz Band - Qz Song (Live)","duration":200},
      {"id":"long1","title":"Qz Band - Qz Song","duration":260},
      {"id":"good1","title":"Qz Band - Qz Song (Official Video)","duration":205}]})j"});
  auto chosen = find_matching_candidate(wanted("Qz Band", "Qz Song", 200));
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->id, "good1");
  EXPECT_EQ(chosen->title, "Qz Song");
  EXPECT_EQ(chosen->url, "https://www.youtube.com/watch?v=good1");
  // One run of the tool must be enough, with artist and title joined into a single query.
  ASSERT_EQ(tool.calls().size(), 1u);
  EXPECT_EQ(tool.calls()[0].back(), "ytsearch10:Qz Band Qz Song");

  tool.answer({.exit_code = 1, .err = "ERROR: offline"});
  // A failing tool gives no candidate. The other artist makes this a new query, and the call count
  // below shows that the tool really ran again.
  EXPECT_FALSE(find_matching_candidate(wanted("Qz Other", "Qz Song", 0)));
  EXPECT_EQ(tool.calls().size(), 2u);
}

}  // namespace
}  // namespace desktop
