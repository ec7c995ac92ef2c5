// Reading the free services' answers: which pages, tracks and files become
// results, and which download addresses may be fetched directly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "catalogue/catalogue_answers.hpp"
#include "desktop/catalogue/catalogue_sources.hpp"

namespace desktop {
namespace {

// Reduces hits to their ids in order, so a single comparison shows both which records survived and
// how they were ranked.
std::vector<std::string> ids(const std::vector<YoutubeHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

// ---- download addresses ----

TEST(TrustedDownload, EachSourceOnItsOwnFileHost) {
  // The same address is tried with four keys, because a download is judged by key and address
  // together: it passes for wc-1 and is refused for jm-1, ia-1 and fw-1.
  const std::string commons = "https://upload.wikimedia.org/wikipedia/commons/a/ab/F.ogg";
  struct Case {
    std::string key, url;
    bool trusted;
  };
  // The rows show that the parsed address is judged, not the raw text. Scheme and host ignore
  // case, the path does not, and /x/../wikipedia/commons/F.ogg passes because the dots are
  // resolved before the folder is compared. User info, port, query and fragment play no part. The
  // folder needs its closing slash, so /download/ passes while /download and /downloads/x fail. A
  // Jamendo host must end in .jamendo.com with the dot, which shuts out both jamendo.com and
  // evil-jamendo.com. Keys starting with au, sc or no known prefix have no accepted host here.
  const std::vector<Case> cases = {
      {"wc-1", commons, true},
      {"jm-1", commons, false},
      {"ia-1", commons, false},
      {"fw-1", commons, false},
      {"wc-1", "http://upload.wikimedia.org/wikipedia/commons/a/ab/F.ogg", false},
      {"wc-1", "https://upload.wikimedia.org/wikipedia/commons", false},
      {"wc-1", "https://upload.wikimedia.org/wikipedia/Commons/F.ogg", false},
      {"wc-1", "HTTPS://UPLOAD.WIKIMEDIA.ORG/wikipedia/commons/F.ogg", true},
      {"wc-1", "https://upload.wikimedia.org/WIKIPEDIA/commons/F.ogg", false},
      {"wc-1", "https://upload.wikimedia.org/x/../wikipedia/commons/F.ogg", true},
      {"wc-1", "https://user:pw@upload.wikimedia.org:8443/wikipedia/commons/F.ogg?q#f", true},
      {"jm-1", "https://prod-1.storage.jamendo.com/any/path", true},
      {"jm-1", "https://mp3l.jamendo.com", true},
      {"jm-1", "https://jamendo.com/track/1", false},
      {"jm-1", "https://evil-jamendo.com/track/1", false},
      {"jm-1", "http://mp3l.jamendo.com/1", false},
      {"ia-1", "https://archive.org/download/", true},
      {"ia-1", "https://archive.org/download", false},
      {"ia-1", "https://archive.org/downloads/x", false},
      {"ia-1", "https://www.archive.org/download/x", false},
      {"au-1", "https://archive.org/download/x", false},
      {"sc-1", "https://archive.org/download/x", false},
      {"abc", "https://archive.org/download/x", false},
      {"ia-1", "not a url", false},
      {"ia-1", "", false},
  };
  // EXPECT keeps the loop going after a mismatch, so one run reports every wrong row with its key
  // and address.
  for (const Case& c : cases) EXPECT_EQ(is_trusted_download_url(c.key, c.url), c.trusted) << c.key << " " << c.url;
}

TEST(SourceKind, TheTwoLettersBeforeTheFirstDash) {
  // Youtube is the fallback, not a prefix of its own: yt-abc, au-5 and the empty key all end
  // there. A prefix counts only in lower case and directly before the first dash, so ia-a-b is
  // Archive, while sc without a dash, scx-1 and SC-1 fall through.
  const std::vector<std::pair<std::string, CatalogueSource>> cases = {
      {"sc-123", CatalogueSource::Soundcloud}, {"ia-a-b", CatalogueSource::Archive},
      {"jm-7", CatalogueSource::Jamendo},      {"wc-File.ogg", CatalogueSource::Commons},
      {"fw-9", CatalogueSource::Funkwhale},    {"sc", CatalogueSource::Youtube},
      {"sc_1", CatalogueSource::Youtube},      {"scx-1", CatalogueSource::Youtube},
      {"SC-1", CatalogueSource::Youtube},      {"-sc", CatalogueSource::Youtube},
      {"au-5", CatalogueSource::Youtube},      {"yt-abc", CatalogueSource::Youtube},
      {"", CatalogueSource::Youtube},
  };
  for (const auto& [key, kind] : cases) EXPECT_EQ(source_kind_from_key(key), kind) << key;
}

// ---- Wikimedia Commons ----

CommonsPage commons_page() {
  // A page that passes every check. Tests change one thing in a copy of it, so a refusal can be
  // put down to that change alone; keep it valid when a new rule is added.
  CommonsPage page;
  page.pageid = 42;
  page.title = "File:Foo_bar.baz.ogg";
  CommonsAudio audio;
  // The query is there to be removed: the hit carries the address without ?download=1.
  audio.url = "https://upload.wikimedia.org/wikipedia/commons/a/ab/Foo_bar.baz.ogg?download=1";
  audio.mime = "audio/ogg";
  // Halfway between two whole seconds, to fix the rounding: 2.5 becomes 3, shown as 0:03.
  audio.duration = 2.5;
  audio.descriptionurl = "https://commons.wikimedia.org/wiki/File:Foo_bar.baz.ogg";
  audio.extmetadata.artist = CommonsValue{"<b>Anon&nbsp;Crew</b> &amp;  Band"};
  // The spaces around the licence are deliberate. They must reach the credit unchanged, unlike the
  // artist text, which is cleaned of markup.
  audio.extmetadata.license_short_name = CommonsValue{" CC0 "};
  page.imageinfo.push_back(audio);
  return page;
}

TEST(CommonsPageResult, AnAudioFileWithALicenceBecomesACreditedHit) {
  auto hit = commons_page_result(commons_page());
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->id, "wc-42");
  // The File: prefix and the last extension are cut and the underscore becomes a space. The inner
  // dot stays, so Foo_bar.baz.ogg gives Foo bar.baz.
  EXPECT_EQ(hit->title, "Foo bar.baz");
  EXPECT_EQ(hit->artist, "Anon Crew & Band");
  EXPECT_EQ(hit->duration_secs, 3);
  EXPECT_EQ(hit->duration, "0:03");
  EXPECT_EQ(hit->thumbnail, "");
  EXPECT_EQ(hit->url, "https://upload.wikimedia.org/wikipedia/commons/a/ab/Foo_bar.baz.ogg");
  // The credit repeats the cleaned artist, keeps the licence as received and links to the
  // description page rather than to the audio file.
  EXPECT_EQ(hit->source_credit,
            (SourceCredit{"Anon Crew & Band", " CC0 ", "https://commons.wikimedia.org/wiki/File:Foo_bar.baz.ogg"}));
}

TEST(CommonsPageResult, EveryRuleCanSkipAPage) {
  using Change = std::function<void(CommonsPage&)>;
  // The written return type matters: without it the lambda would return a copy, and the changes
  // below would be lost. It needs at least one imageinfo entry, so the row that clears the list
  // does not use it.
  auto audio = [](CommonsPage& p) -> CommonsAudio& { return p.imageinfo.front(); };
  struct Case {
    std::string what;
    Change change;
    bool kept;
  };
  // Each row makes one change to the valid page and says whether a hit still comes out. Mime type
  // and extension must both fit, a file and its description page must each be https on their own
  // host, and a licence is required while an artist is not.
  const std::vector<Case> cases = {
      {"no image information", [](CommonsPage& p) { p.imageinfo.clear(); }, false},
      {"only the first entry counts",
       [&](CommonsPage& p) {
         // The valid audio entry stays in second place, yet the page is refused, so the reader
         // does not search past the first entry for a usable one. Copying before the insert also
         // matters, since growing the vector can invalidate a reference into it.
         CommonsAudio video = audio(p);
         video.mime = "video/webm";
         p.imageinfo.insert(p.imageinfo.begin(), video);
       },
       false},
      {"an address that does not parse", [&](CommonsPage& p) { audio(p).url = "::"; }, false},
      {"no dot in the path", [&](CommonsPage& p) { audio(p).url = "https://upload.wikimedia.org/wikipedia/commons/F"; }, false},
      {"the last dot in a folder name",
       [&](CommonsPage& p) { audio(p).url = "https://upload.wikimedia.org/wikipedia/commons/a.b/file"; }, false},
      {"FLAC in capitals",
       [&](CommonsPage& p) {
         // The extension is compared without regard to case, while the mime type is not: F.FLAC
         // passes here, and Audio/ogg is refused in the next row.
         audio(p).url = "https://upload.wikimedia.org/wikipedia/commons/a/F.FLAC";
         audio(p).mime = "audio/x-flac";
       },
       true},
      {"audio in capitals", [&](CommonsPage& p) { audio(p).mime = "Audio/ogg"; }, false},
      {"application/ogg .oga",
       [&](CommonsPage& p) {
         // application/ogg is accepted although it does not start with audio/, so a plain prefix
         // test on the mime type would lose this file.
         audio(p).url = "https://upload.wikimedia.org/wikipedia/commons/a/F.oga";
         audio(p).mime = "application/ogg";
       },
       true},
      {"webm video",
       [&](CommonsPage& p) {
         audio(p).url = "https://upload.wikimedia.org/wikipedia/commons/a/F.webm";
         audio(p).mime = "video/webm";
       },
       false},
      {"an audio type with another extension",
       [&](CommonsPage& p) { audio(p).url = "https://upload.wikimedia.org/wikipedia/commons/a/F.m4a"; }, false},
      {"no page id", [](CommonsPage& p) { p.pageid.reset(); }, false},
      {"a description that does not parse", [&](CommonsPage& p) { audio(p).descriptionurl = ""; }, false},
      {"a file over http",
       [&](CommonsPage& p) { audio(p).url = "http://upload.wikimedia.org/wikipedia/commons/a/F.ogg"; }, false},
      {"a file on another host",
       [&](CommonsPage& p) { audio(p).url = "https://upload.example.org/wikipedia/commons/a/F.ogg"; }, false},
      {"a file outside the commons folder",
       [&](CommonsPage& p) { audio(p).url = "https://upload.wikimedia.org/wikipedia/en/a/F.ogg"; }, false},
      {"a description over http",
       [&](CommonsPage& p) { audio(p).descriptionurl = "http://commons.wikimedia.org/wiki/F"; }, false},
      {"a description elsewhere",
       [&](CommonsPage& p) { audio(p).descriptionurl = "https://en.wikipedia.org/wiki/F"; }, false},
      {"no licence", [&](CommonsPage& p) { audio(p).extmetadata.license_short_name.reset(); }, false},
      {"a blank licence", [&](CommonsPage& p) { audio(p).extmetadata.license_short_name = CommonsValue{"   "}; }, false},
      {"no artist is allowed", [&](CommonsPage& p) { audio(p).extmetadata.artist.reset(); }, true},
      {"under a second", [&](CommonsPage& p) { audio(p).duration = 0.4; }, false},
      {"one second", [&](CommonsPage& p) { audio(p).duration = 1.0; }, true},
      {"no duration", [&](CommonsPage& p) { audio(p).duration.reset(); }, false},
      {"a title without a dot", [](CommonsPage& p) { p.title = "File:Foo"; }, false},
      {"another namespace", [](CommonsPage& p) { p.title = "Image:Foo.ogg"; }, false},
      {"page id 0", [](CommonsPage& p) { p.pageid = 0; }, true},
  };
  for (const Case& c : cases) {
    // A fresh page for each row, because the changes edit it in place and would otherwise pile up
    // from row to row.
    CommonsPage page = commons_page();
    c.change(page);
    EXPECT_EQ(commons_page_result(page).has_value(), c.kept) << c.what;
  }
  // A missing artist leaves empty strings in both the hit and its credit; the credit itself is
  // still present, with its licence and link.
  CommonsPage bare = commons_page();
  bare.imageinfo.front().extmetadata.artist.reset();
  auto hit = commons_page_result(bare);
  EXPECT_EQ(hit->artist, "");
  EXPECT_EQ(hit->source_credit->creator, "");
  // Zero is a real page id, distinct from an absent one, so presence has to be tested on the
  // optional and not on the number.
  bare.pageid = 0;
  EXPECT_EQ(commons_page_result(bare)->id, "wc-0");
}

TEST(CommonsAnswer, PagesInTheServicesRankingAndUnreadableAnswers) {
  // A template for one page object: two ids, an optional index field, then two more ids. The index
  // text brings its own trailing comma, so an empty string leaves valid JSON.
  const std::string page = R"({"pageid":%d,"title":"File:T%d.ogg",%s"imageinfo":[{"url":"https://upload.wikimedia.org/wikipedia/commons/%d.ogg",
      "mime":"audio/ogg","duration":10,"descriptionurl":"https://commons.wikimedia.org/wiki/%d","extmetadata":{"LicenseShortName":{"value":"CC0"}}}]})";
  auto make = [&](int id, std::string index) {
    std::string out = page;
    auto put = [&](const std::string& what, const std::string& with) {
      // Replaces the first placeholder still left. The number of calls must match the
      // placeholders, since a failed find returns npos and replace then throws.
      out.replace(out.find(what), what.size(), with);
    };
    for (int i = 0; i < 2; ++i) put("%d", std::to_string(id));
    put("%s", index);
    for (int i = 0; i < 2; ++i) put("%d", std::to_string(id));
    return out;
  };
  // Pages arrive as 1, 2, 3, 4 with index 3, none, 1 and null. Sorting by index gives 3 then 1;
  // the two without a usable index follow in the order they arrived, so null counts as absent.
  auto hits = parse_commons_response(R"({"query":{"pages":[)" + make(1, R"("index":3,)") + "," + make(2, "") + "," +
                                     make(3, R"("index":1,)") + "," + make(4, R"("index":null,)") + "]}}");
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(ids(*hits), (std::vector<std::string>{"wc-3", "wc-1", "wc-2", "wc-4"}));

  // Finding nothing is a success with an empty list. The query may be missing or null, but once it
  // is an object it must hold pages, which is why the empty object moves to the failing list
  // below.
  for (std::string_view empty : {"{}", R"({"other":[1,2],"continue":{"x":null}})", R"({"query":null})",
                                 R"({"query":{"pages":[]}})"}) {
    auto none = parse_commons_response(empty);
    ASSERT_TRUE(none) << empty << ": " << none.error();
    EXPECT_TRUE(none->empty());
  }
  // One bad value fails the whole answer instead of skipping its page. The rows cover null where a
  // value is required, a negative or fractional id, an index of 4294967296, which is 2^32 and one
  // past 32 unsigned bits, an error without a code, a repeated key and text that is not JSON. They
  // share one message.
  for (std::string_view bad : {R"({"query":{}})", R"({"query":{"pages":null}})", R"({"query":{"pages":[{"title":null}]}})",
                               R"({"query":{"pages":[{"pageid":-1,"title":"File:a.ogg"}]}})",
                               R"({"query":{"pages":[{"pageid":1.5,"title":"File:a.ogg"}]}})",
                               R"({"query":{"pages":[{"index":4294967296,"title":"File:a.ogg"}]}})",
                               R"({"query":{"pages":[{"title":"File:a.ogg","imageinfo":null}]}})",
                               R"({"query":{"pages":[{"title":"File:a.ogg","imageinfo":[{"url":null}]}]}})",
                               R"({"query":{"pages":[{"title":"File:a.ogg","imageinfo":[{"extmetadata":null}]}]}})",
                               R"({"query":{"pages":[{"title":"File:a.ogg","imageinfo":[{"extmetadata":{"Artist":{}}}]}]}})",
                               R"({"error":{"info":"x"}})", R"({"query":{"pages":[]},"query":{"pages":[]}})", "<html>"}) {
    auto failed = parse_commons_response(bad);
    ASSERT_FALSE(failed) << bad;
    EXPECT_EQ(failed.error(), "error decoding response body") << bad;
  }
  // A service error wins over results in the same answer: the page is usable, yet the call fails
  // with the service's name and code.
  EXPECT_EQ(parse_commons_response(R"({"error":{"code":"badvalue"},"query":{"pages":[)" + make(1, "") + "]}}").error(),
            "Wikimedia Commons: badvalue");
}

TEST(CleanHtml, TagsGoAndTwoEntitiesAreRead) {
  // The second row fixes the order of decoding: &amp;nbsp; first becomes &nbsp; and then a space,
  // which merges with its neighbours. Runs of white space, the no-break space included, shrink to
  // one and the ends are trimmed. An unclosed tag swallows the rest of the text, and other
  // entities such as &lt; stay as written.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<b>Anon&nbsp;Crew</b> &amp;  Band", "Anon Crew & Band"},
      {"a &amp;nbsp; b", "a b"},
      {"a > b", "a b"},
      {"x <unclosed tail", "x"},
      {"  \t<p>\n spaced\u00a0out </p> ", "spaced out"},
      {"&lt;kept&gt; &quot;", "&lt;kept&gt; &quot;"},
      {"", ""},
  };
  for (const auto& [html, plain] : cases) EXPECT_EQ(clean_html_text(html), plain) << html;
}

// ---- Jamendo ----

TEST(JamendoAnswer, AllowedAndTrustedDownloadsOnly) {
  // Track 1 is the plain good case. Track 2 lacks the permission flag, which counts as not
  // allowed; 3 has an empty address and 4 uses http. Track 5 stays despite a duration of 0, which
  // would drop a Commons page, and its unknown extra field is ignored. Refused tracks are left out
  // without failing the answer.
  auto hits = parse_jamendo_response(R"({"headers":{"code":0},"results":[
      {"id":"1","name":"A","artist_name":"X","duration":200,"audiodownload":"https://a.jamendo.com/1","audiodownload_allowed":true},
      {"id":"2","name":"B","artist_name":"X","duration":200,"audiodownload":"https://a.jamendo.com/2"},
      {"id":"3","name":"C","artist_name":"X","duration":200,"audiodownload":"","audiodownload_allowed":true},
      {"id":"4","name":"D","artist_name":"X","duration":200,"audiodownload":"http://a.jamendo.com/4","audiodownload_allowed":true},
      {"id":"5","name":"E","artist_name":"X","duration":0,"audiodownload":"https://b.jamendo.com/5","audiodownload_allowed":true,"extra":{}}]})");
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(ids(*hits), (std::vector<std::string>{"jm-1", "jm-5"}));
  EXPECT_TRUE(parse_jamendo_response(R"({"headers":{"code":0},"results":[]})")->empty());
}

TEST(JamendoAnswer, ACodeOrOneBadValueFailsTheWholeAnswer) {
  // The track in this answer would be accepted by itself, so the test proves that a code other
  // than 0 is checked before the results are used.
  EXPECT_EQ(parse_jamendo_response(R"({"headers":{"code":7},"results":[{"id":"1","name":"A","artist_name":"X",
      "duration":1,"audiodownload":"https://a.jamendo.com/1","audiodownload_allowed":true}]})").error(),
            "Jamendo вернул ошибку 7");
  // Fields shared by the rows that add one bad field. The id is left out so that a row can supply
  // it twice.
  const std::string track = R"("name":"A","artist_name":"X","duration":1)";
  // The std::string wrappers give the list a single element type; a mix of literals and joined
  // strings would not compile. The rows include a number sent as text, text sent as a number, and
  // 1.0 where a whole number is required.
  for (std::string bad : {
           std::string(R"({"headers":{"code":7}})"),
           std::string(R"({"results":[]})"),
           std::string(R"({"headers":{"code":"0"},"results":[]})"),
           std::string(R"({"headers":{"code":-1},"results":[]})"),
           std::string(R"({"headers":{"code":4294967296},"results":[]})"),
           std::string(R"({"headers":{"code":0},"results":[{"id":"1",)") + track + R"(,"image":null}]})",
           std::string(R"({"headers":{"code":0},"results":[{"id":1,"name":"A","artist_name":"X","duration":1}]})"),
           std::string(R"({"headers":{"code":0},"results":[{"id":"1","name":"A","artist_name":"X","duration":1.0}]})"),
           std::string(R"({"headers":{"code":0},"results":[{"id":"1","name":"A","artist_name":"X"}]})"),
           std::string(R"({"headers":{"code":0},"results":[{"id":"1",)") + track + R"(,"audiodownload_allowed":1}]})",
           std::string(R"({"headers":{"code":0},"results":[{"id":"1",)") + track + R"(,"id":"2"}]})",
       }) {
    auto failed = parse_jamendo_response(bad);
    ASSERT_FALSE(failed) << bad;
    EXPECT_EQ(failed.error(), "error decoding response body") << bad;
  }
}

// ---- the Internet Archive ----

TEST(ArchiveLength, SecondsOrColonSeparatedParts) {
  // Parts fold from left to right, multiplying by 60: 1:02:03 is (1 * 60 + 2) * 60 + 3 = 3723.
  // Fractions are cut, not rounded, and a part may exceed 59. A sign is accepted, so callers must
  // handle a negative result. A single number too large for 64 bits stops at INT64_MAX, but
  // 200000000000000000:0 gives nothing, because multiplying by 60 passes that limit. A number too
  // big for a double also gives nothing, while one too small becomes 0.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"225", 225},      {"225.9", 225},    {"3:45", 225},      {"3:45.5", 225},    {"1:02:03", 3723},
      {"-5", -5},        {"+5", 5},         {"1e2", 100},       {".5", 0},          {"5.", 5},
      {"0:0:0:61", 61},  {"3:", std::nullopt}, {":45", std::nullopt}, {" 225", std::nullopt},
      {"225 s", std::nullopt}, {"", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt},
      {"1e400", std::nullopt}, {"1e-400", 0},  {"0x10", std::nullopt}, {"1:e", std::nullopt},
      {"99999999999999999999", INT64_MAX}, {"200000000000000000:0", std::nullopt},
  };
  for (const auto& [text, secs] : cases) EXPECT_EQ(parse_archive_length(text), secs) << text;
}

ArchiveFile archive_file() {
  // A file that passes every rule, for tests to alter one field at a time. The length is text, as
  // the service sends it.
  ArchiveFile f;
  f.name = "01 Song.mp3";
  f.title = "Song";
  f.artist = "Band";
  f.format = "VBR MP3";
  f.length = "200";
  return f;
}

TEST(ArchiveTrack, EveryRuleCanDropAFile) {
  struct Case {
    std::string what;
    std::function<void(ArchiveFile&)> change;
    bool kept;
  };
  // The length is cut to whole seconds before the limits apply, so 600.5 passes as 600 while 0.9
  // becomes 0 and is dropped. Only the exact text true marks a file private, and formats are
  // matched with their case. The creator stands in for an absent artist, not for a blank one. A
  // name of one or two dots is refused because a URL parser would resolve it away and change the
  // address; tabs and line breaks are dropped first, so a dot between them is refused too.
  const std::vector<Case> cases = {
      {"private", [](ArchiveFile& f) { f.private_ = "true"; }, false},
      {"private in capitals is public", [](ArchiveFile& f) { f.private_ = "True"; }, true},
      {"private false", [](ArchiveFile& f) { f.private_ = "false"; }, true},
      {"no format", [](ArchiveFile& f) { f.format.reset(); }, false},
      {"MP3 alone", [](ArchiveFile& f) { f.format = "MP3"; }, true},
      {"mp3 in lower case", [](ArchiveFile& f) { f.format = "vbr mp3"; }, false},
      {"another format", [](ArchiveFile& f) { f.format = "Ogg Vorbis"; }, false},
      {"no length", [](ArchiveFile& f) { f.length.reset(); }, false},
      {"a length that is no number", [](ArchiveFile& f) { f.length = "long"; }, false},
      {"600 s", [](ArchiveFile& f) { f.length = "600"; }, true},
      {"600.5 s", [](ArchiveFile& f) { f.length = "600.5"; }, true},
      {"601 s", [](ArchiveFile& f) { f.length = "601"; }, false},
      {"0.9 s", [](ArchiveFile& f) { f.length = "0.9"; }, false},
      {"no title", [](ArchiveFile& f) { f.title.reset(); }, false},
      {"a blank title", [](ArchiveFile& f) { f.title = "  "; }, false},
      {"the creator when no artist", [](ArchiveFile& f) { f.artist.reset(); f.creator = "C"; }, true},
      {"a blank artist hides the creator", [](ArchiveFile& f) { f.artist = " "; f.creator = "C"; }, false},
      {"nobody", [](ArchiveFile& f) { f.artist.reset(); }, false},
      {"a file named ..", [](ArchiveFile& f) { f.name = ".."; }, false},
      {"a file named .", [](ArchiveFile& f) { f.name = "."; }, false},
      {"a file without a name", [](ArchiveFile& f) { f.name = ""; }, false},
      {"a name that is a dot after its tab is dropped", [](ArchiveFile& f) { f.name = "\t.\n"; }, false},
      {"three dots", [](ArchiveFile& f) { f.name = "..."; }, true},
  };
  for (const Case& c : cases) {
    ArchiveFile file = archive_file();
    c.change(file);
    EXPECT_EQ(archive_item_track(file, "item").has_value(), c.kept) << c.what;
  }
  // The item's name is a path segment as well, so it is held to the same rule as the file name.
  EXPECT_FALSE(archive_item_track(archive_file(), ".."));
  EXPECT_FALSE(archive_item_track(archive_file(), ""));
}

TEST(ArchiveTrack, TheAddressEscapesEachNameAsOneSegmentAndNamesTheKey) {
  // A slash inside a name becomes %2F, so the name stays one segment, and a percent sign becomes
  // %25, so it is not read as an escape. Other letters are escaped as UTF-8 bytes: Ё is %D0%81.
  // Tabs and line breaks vanish instead of being escaped, and the last row lists punctuation that
  // must stay as it is.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"01 Song.mp3", "01%20Song.mp3"},
      {"dir/a?b#c%d.mp3", "dir%2Fa%3Fb%23c%25d.mp3"},
      {"q\"<>`{}\\.mp3", "q%22%3C%3E%60%7B%7D%5C.mp3"},
      {"Ёж.mp3", "%D0%81%D0%B6.mp3"},
      {"ta\tb\nc\r.mp3", "tabc.mp3"},
      {"keep!$&'()*+,;=:@[]^|~.mp3", "keep!$&'()*+,;=:@[]^|~.mp3"},
  };
  for (const auto& [name, segment] : cases) {
    ArchiveFile file = archive_file();
    file.name = name;
    // Blank titles are refused, but a title with text keeps its outer spaces, as checked below.
    file.title = " Song ";
    auto hit = archive_item_track(file, "my-item_1.0");
    ASSERT_TRUE(hit) << name;
    const std::string address = "https://archive.org/download/my-item_1.0/" + segment;
    EXPECT_EQ(hit->url, address) << name;
    // The key is a hash of the finished address, so any change to the escaping also changes the
    // keys of the files it touches.
    EXPECT_EQ(hit->id, "ia-" + base::hex_lower(base::sha256(address))) << name;
    // Three characters for the prefix and 64 hex digits for the 32 bytes of SHA-256.
    EXPECT_EQ(hit->id.size(), 67u);
    EXPECT_EQ(hit->title, " Song ");
    EXPECT_EQ(hit->thumbnail, "https://archive.org/services/img/my-item_1.0");
    EXPECT_EQ(hit->duration_secs, 200);
  }
}

TEST(ArchiveItemAnswer, ReadsFilesInOrderAndDropsUnreadableItems) {
  // The file list and each file's name are required. Length and private must be text, so a bare
  // 200 or false fails the whole item.
  for (std::string_view bad : {R"({"files":null})", R"({})", R"({"files":[{"name":"a","length":200}]})",
                               R"({"files":[{"name":"a","private":false}]})", R"({"files":[{"title":"x"}]})"}) {
    EXPECT_FALSE(decode_catalogue_answer<ArchiveItem>(bad)) << bad;
  }
  // Null in an optional field reads as absent, and unknown fields are skipped whatever their
  // shape, here a string and a nested object.
  auto item = decode_catalogue_answer<ArchiveItem>(
      R"({"files":[{"name":"a","title":null,"private":null,"md5":"x","length":"1"}],"metadata":{"title":[1]}})");
  ASSERT_TRUE(item) << item.error();
  EXPECT_EQ(item->files.at(0).length, "1");
  EXPECT_FALSE(item->files.at(0).title);
}

}  // namespace
}  // namespace desktop
