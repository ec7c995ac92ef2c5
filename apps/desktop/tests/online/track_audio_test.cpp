// Fetching and resolving track audio on real folders, a real library
// database, a fake yt-dlp and loopback servers; the catalogue searches come
// in through the resolver's search seam.
#include "desktop/online/track_audio.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "desktop/online/track_download.hpp"
#include "desktop/library/audio_cache.hpp"
#include "desktop/core/playback_request.hpp"
#include "desktop/online/deferred_tracks.hpp"
#include "library/library_test_support.hpp"
#include "platform/testkit/fake_program.hpp"
#include "platform/testkit/fake_server.hpp"

namespace desktop {
namespace {

using namespace desktop::testing;
using namespace std::chrono_literals;
using platform::testkit::FakeProgram;
using platform::testkit::FakeServer;
using platform::testkit::ScopedEnv;
using platform::testkit::ScopedRedirect;
using platform::testkit::TestAuthority;
using Answer = FakeProgram::Answer;

// The leading marker is what makes this body count as FLAC. Tests rely on it when they expect a
// `.flac` name although nothing else states the format.
const std::string kFlac = "fLaC" + std::string(64, 'f');

// The defaults describe a hit that passes on confidence and kind, so a test states just the
// property it is about. Both fields are set afterwards because `make_catalogue_hit` takes neither.
MatchCandidate candidate(std::string id, std::string title, std::int64_t secs, std::uint32_t confidence = 90,
                         MatchKind kind = MatchKind::Exact) {
  MatchCandidate c = make_catalogue_hit(std::move(id), std::move(title), "Band", secs, "", "");
  c.confidence = confidence;
  c.match_kind = kind;
  return c;
}

TEST(TrackQuery, ArtistPlaceholderAndFeaturing) {
  // The placeholder for an unknown artist is recognised in spite of the blanks around it and
  // leaves the title alone as the query.
  EXPECT_EQ(build_track_query("  Неизвестный исполнитель ", "Song"), "Song");
  // The title goes through untouched, outer blanks included; trimming and cutting apply to the
  // artist.
  EXPECT_EQ(build_track_query("", " Song "), " Song ");
  EXPECT_EQ(build_track_query("X feat. Y", "Song"), "X Song");
  // The marker is found in any letter case, and the bracket that opens before it goes as well.
  EXPECT_EQ(build_track_query(" Band (FT. Guest)", "Song"), "Band Song");
  EXPECT_EQ(strip_featuring(" feat. Someone"), "");  // a marker at the start leaves nothing
  EXPECT_EQ(strip_featuring("A featuring B"), "A");
}

TEST(TrackCandidates, Acceptance) {
  struct Case {
    std::int64_t expected;
    std::string track_title;
    MatchCandidate c;
    bool accepted;
  };
  // Without an expected length, 60 to 600 seconds pass, both ends included. With one, the
  // difference may be at most 12: for 200 that is 188 to 212. A candidate of 0 seconds is refused
  // even when 5 are expected, although the difference would fit. Confidence must reach 65. Titles
  // are compared by words, so "Sun" accepts an added "(Official Audio)" but not "Sunday", and
  // letter case, a hyphen and "ё" for "е" make no difference.
  const Case cases[] = {
      {0, "Song", candidate("a", "Song", 59), false},
      {0, "Song", candidate("a", "Song", 60), true},
      {0, "Song", candidate("a", "Song", 600), true},
      {0, "Song", candidate("a", "Song", 601), false},
      {200, "Song", candidate("a", "Song", 188), true},
      {200, "Song", candidate("a", "Song", 212), true},
      {200, "Song", candidate("a", "Song", 187), false},
      {200, "Song", candidate("a", "Song", 213), false},
      {5, "Song", candidate("a", "Song", 0), false},
      {0, "Song", candidate("a", "Song", 200, 64), false},
      {0, "Song", candidate("a", "Song", 200, 65), true},
      {0, "Sun", candidate("a", "Sun (Official Audio)", 200), true},
      {0, "Sun", candidate("a", "Sunday", 200), false},
      {0, "ё-моё", candidate("a", "Е МОЕ", 200), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_acceptable_candidate(c.expected, c.track_title, c.c), c.accepted)
        << c.expected << " " << c.track_title << " / " << c.c.title << " " << c.c.duration_secs;
  }
}

// Surrounds the resolver with fakes on each way out: yt-dlp is replaced through its environment
// variable, Audius streams come from the loopback server, and the searches come from `search()`. A
// test fills the fields and queues the program's answers, calls the resolver, then reads back the
// recorded queries and program calls.
class TrackAudio : public StoresTest {
 protected:
  void SetUp() override {
    StoresTest::SetUp();
    // The last part of the path picks the body: "page" is HTML, "big" exceeds 3 MiB, "flac" is
    // FLAC, and another name gives a short MP3. Apart from the page they are all labelled
    // audio/mpeg, so the declared type says nothing about the FLAC.
    server.routes().Get(R"(/au/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
      ++stream_fetches;
      if (req.matches[1] == "page") return res.set_content("<!doctype html><p>Service unavailable</p>", "text/html");
      if (req.matches[1] == "big") return res.set_content("ID3\x04" + std::string(3 << 20, 'm'), "audio/mpeg");
      res.set_content(req.matches[1] == "flac" ? kFlac : "ID3\x04" + std::string(100, 'm'), "audio/mpeg");
    });
    // The route is in place before the server starts, so no request can arrive ahead of it.
    server.start();
  }

  // A search that answers `candidates` and records its queries; Audius
  // answers `audius` and resolves every track to the loopback server.
  TrackSearch search() {
    // The functions capture `this` and read the fields when they are called. A test can therefore
    // change `candidates` or `audius` between two resolutions, but the returned search must not
    // outlive the fixture.
    TrackSearch s;
    s.all_sources = [this](std::string_view query, std::optional<std::int64_t> expected) {
      queries.emplace_back(query);
      expectations.push_back(expected);
      // Both returns spell out the same Result type, because a lambda without a declared return
      // type needs its returns to agree.
      if (search_error) return base::Result<std::vector<MatchCandidate>>(base::fail(*search_error));
      return base::Result<std::vector<MatchCandidate>>(candidates);
    };
    // The copy writes to the same vectors, so `queries` records a search whichever of the two the
    // code under test picks.
    s.all_sources_dedup = s.all_sources;
    s.audius = [this](std::string_view query, std::uint32_t limit) {
      audius_queries.emplace_back(query);
      EXPECT_EQ(limit, 8u);
      return base::Result<std::vector<OnlineTrack>>(audius);
    };
    // The track's id becomes the last part of the path, so a test chooses the served body through
    // the id: "flac" gets the FLAC bytes, "3" an MP3.
    s.audius_stream = [this](const OnlineTrack& t) {
      return base::Result<std::string>("http://127.0.0.1:" + std::to_string(server.port()) + "/au/" + t.provider_id);
    };
    return s;
  }

  // The addresses yt-dlp was asked for, each once, in order.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& call : tool.calls()) {
      // The address is the program's last argument. Repeated runs for one video collapse because
      // they are adjacent; an address that came back after another one would be listed again.
      if (out.empty() || out.back() != call.back()) out.push_back(call.back());
    }
    return out;
  }
  static std::string watch(const std::string& id) { return "https://www.youtube.com/watch?v=" + id; }
  // Every player client of a video fails with `text`.
  void video_fails(const std::string& text) {
    // One video uses up six answers when all of them fail, while a SoundCloud address takes one.
    // The counts matter because answers are queued: a wrong number would hand the next candidate
    // an answer meant for this one.
    for (int i = 0; i < 6; ++i) tool.answer({.exit_code = 1, .err = text});
  }

  // `tool` must stay above `program`: members are initialised in order of declaration, and the
  // variable's value is the tool's path.
  FakeProgram tool{"yt-dlp"};
  ScopedEnv program{"TAVILUNE_YTDLP", tool.path().string()};
  FakeServer server;
  // Atomic because the server's handler thread raises it while the test thread reads it.
  std::atomic<int> stream_fetches{0};
  std::vector<MatchCandidate> candidates;
  // When set, the catalogue search fails with this text and `candidates` is ignored.
  std::optional<std::string> search_error;
  std::vector<OnlineTrack> audius;
  std::vector<std::string> queries, audius_queries;
  std::vector<std::optional<std::int64_t>> expectations;
};

// The final `false` says that the track needs no match elsewhere. The image is the one a
// resolution through Audius is expected to hand on.
OnlineTrack audius_track(std::string id, std::string title, std::string artist, std::uint64_t secs) {
  return OnlineTrack{std::move(id), std::move(title), std::move(artist), "Rock", secs, "https://img/a.jpg",
                     "https://api.example.test/v1", false};
}

TEST_F(TrackAudio, OnlyAudioWithinTheLimitIsCachedAndNoTemporaryFileStays) {
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "/au/";
  // An error page answered with 200.
  auto page = download_url_to_cache(app(), "au-page", base + "page", "mp3");
  ASSERT_FALSE(page);
  // Status 200 is not enough: the bytes must be a known audio container, whatever extension the
  // caller asked for.
  EXPECT_EQ(page.error(), "Неизвестный контейнер аудио; файл не сохранён в кэш");
  // The body is a little over 3 MiB and the limit is 1 MiB, so the download stops after part of
  // the temporary file may have been written. The directory check below covers that leftover.
  auto big = store_download_in_cache(app(), "au-big", "mp3", [&](const fs::path& temporary) {
    platform::http::Request request;
    request.url = base + "big";
    return http_download_audio(platform::http::Client(), std::move(request), temporary, false, 1 << 20);
  });
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), kAudioTooLarge);
  // An empty directory shows that neither failure left its temporary file behind.
  EXPECT_TRUE(fs::is_empty(audio_cache_dir()));
  EXPECT_EQ(find_cached_audio(app(), "au-page"), std::nullopt);

  // What a download cut short to nothing leaves is no stored audio.
  write_file(audio_cache_dir() / "au-empty.mp3", "");
  EXPECT_EQ(find_cached_audio(app(), "au-empty"), std::nullopt);
  // "fine" has no special meaning to the route, so it gets the MP3 body, which passes the check
  // the HTML page failed.
  ASSERT_TRUE(download_url_to_cache(app(), "au-fine", base + "fine", "mp3"));
  EXPECT_TRUE(find_cached_audio(app(), "au-fine"));
}

TEST_F(TrackAudio, AWinnerIsKeptOffline) {
  auto c = candidate("vid1", "Song (Live at Home)", 200);
  c.thumbnail = "https://i.ytimg.com/vi/vid1/hq.jpg";
  c.source_credit = SourceCredit{"C", "CC BY", "https://p"};
  candidates = {c};
  // The program's answer gives no extension, so the `.flac` of the stored file comes from its
  // content.
  tool.answer({.file = kFlac});
  auto got = resolve_track_audio(app(), search(), "Band feat. Guest", "Song", std::nullopt, 0, false);
  ASSERT_TRUE(got) << got.error();
  // The key is "yt-" and the candidate's id. The length is the candidate's 200 seconds, since the
  // caller passed 0 for unknown.
  EXPECT_EQ(*got, (ResolvedTrackAudio{"yt-vid1", "https://i.ytimg.com/vi/vid1/hq.jpg", 200}));
  EXPECT_EQ(queries, (std::vector<std::string>{"Band Song"}));
  // A length of 0 reaches the search as no expectation rather than as a length of zero.
  EXPECT_EQ(expectations, (std::vector<std::optional<std::int64_t>>{std::nullopt}));
  EXPECT_TRUE(fs::exists(offline_dir() / "yt-vid1.flac"));
  // The stored entry keeps the title and artist that were asked for: "Song" and not the
  // candidate's longer title, and the full "Band feat. Guest" although the query dropped the
  // guest.
  EXPECT_EQ(rows("offline").at(0).payload,
            R"({"key":"yt-vid1","title":"Song","artist":"Band feat. Guest","thumbnail":"https://i.ytimg.com/vi/vid1/hq.jpg",)"
            R"("duration_secs":200,"source_credit":{"creator":"C","license":"CC BY","page":"https://p"}})");
}

TEST_F(TrackAudio, DownloadOrderSpreadsAttemptsOverSources) {
  auto sc = candidate("sc-7", "Song", 200);
  sc.url = "https://soundcloud.com/band/song";
  candidates = {candidate("first", "Song", 200), candidate("second", "Song", 200), sc};
  // The answers are queued in the order the attempts should run: six for the first video, one for
  // SoundCloud, six for the second video.
  video_fails("ERROR: boom");
  tool.answer({.exit_code = 1, .err = "ERROR: boom"});
  video_fails("ERROR: boom");
  auto got = resolve_track_audio(app(), search(), "Band", "Song", std::nullopt, 0, false);
  EXPECT_EQ(got.error(), "yt-dlp завершился с ошибкой: ERROR: boom");
  // SoundCloud is last in the candidate list but second in the attempts, since another source gets
  // its turn before the same source is tried again.
  EXPECT_EQ(targets(), (std::vector<std::string>{watch("first"), "https://soundcloud.com/band/song", watch("second")}));
}

TEST_F(TrackAudio, AStoredCandidateWinsWithoutTheNetwork) {
  candidates = {candidate("first", "Song", 200), candidate("second", "Song", 200)};
  // The stored file belongs to the second candidate. It must win over the first, so storage is
  // checked for the candidates before a download starts.
  write_file(audio_cache_dir() / "yt-second.mp3", "ID3\x04stored");
  auto got = resolve_track_audio(app(), search(), "Band", "Song", std::nullopt, 0, false);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->key, "yt-second");
  EXPECT_TRUE(tool.calls().empty());
}

TEST_F(TrackAudio, AtMostThreeAttemptsThenAudius) {
  candidates = {candidate("a", "Song", 200), candidate("b", "Song", 200), candidate("c", "Song", 200),
                candidate("d", "Song", 200)};
  // Answers are queued for four videos, so a fourth attempt would find one waiting; it is the
  // resolver's own limit that stops at three.
  for (int i = 0; i < 4; ++i) video_fails("ERROR: boom " + std::to_string(i));
  // Track 1 has another title, and track 2 lasts 59 seconds and names its artist differently.
  // Track 3 matches in spite of its letter case and is taken before track 4, which would match as
  // well.
  audius = {audius_track("1", "Other", "Band", 200), audius_track("2", "SONG!", "band feat. x", 59),
            audius_track("3", "song", "BAND", 200), audius_track("4", "Song", "Band", 200)};
  auto got = resolve_track_audio(app(), search(), "Band", "Song", std::nullopt, 0, false);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(targets(), (std::vector<std::string>{watch("a"), watch("b"), watch("c")}));
  EXPECT_EQ(*got, (ResolvedTrackAudio{"au-3", "https://img/a.jpg", 200}));
  EXPECT_EQ(audius_queries, (std::vector<std::string>{"Band Song"}));
  EXPECT_TRUE(fs::exists(offline_dir() / "au-3.mp3"));
  // A single fetch shows that the stream is requested for the chosen track and not for the ones
  // passed over.
  EXPECT_EQ(stream_fetches.load(), 1);
}

TEST_F(TrackAudio, WhichErrorIsTold) {
  struct Case {
    const char* name;
    std::vector<std::string> failures;  // one per candidate
    std::string told;
  };
  const std::string failed = "yt-dlp завершился с ошибкой: ";
  // Among plain failures the earliest is reported, as it belongs to the best-placed candidate. A
  // 429 takes precedence even when it comes later.
  const Case cases[] = {
      {"the first of plain failures", {"ERROR: one", "ERROR: two"}, failed + "ERROR: one"},
      {"a rate limit wins", {"ERROR: one", "HTTP Error 429: Too Many Requests"},
       failed + "HTTP Error 429: Too Many Requests"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    // Each round gets its own program, so answers left in one queue can't leak into the next
    // round. The variable set below hides the fixture's until the round ends.
    FakeProgram fresh("yt-dlp");
    ScopedEnv use("TAVILUNE_YTDLP", fresh.path().string());
    candidates.clear();
    for (std::size_t i = 0; i < c.failures.size(); ++i) {
      // Ids such as "r1c0" and "r2c0" differ between rounds, so nothing kept under a key in one
      // round can affect the next.
      candidates.push_back(candidate("r" + std::to_string(round) + "c" + std::to_string(i), "Song", 200));
      for (int k = 0; k < 6; ++k) fresh.answer({.exit_code = 1, .err = c.failures[i]});
    }
    EXPECT_EQ(resolve_track_audio(app(), search(), "Band", "Song", std::nullopt, 0, false).error(), c.told);
  }
}

TEST_F(TrackAudio, ADiskFailureEndsAtOnce) {
  candidates = {candidate("a", "Song", 200), candidate("b", "Song", 200)};
  // One answer is enough here: a failure to write would strike the other player clients and
  // candidates too, so the resolver gives up after the first run.
  tool.answer({.exit_code = 1, .err = "ERROR: unable to open for writing: [WinError 32] in use"});
  auto got = resolve_track_audio(app(), search(), "Band", "Song", std::nullopt, 0, false);
  EXPECT_EQ(got.error(), "yt-dlp завершился с ошибкой: ERROR: unable to open for writing: [WinError 32] in use");
  EXPECT_EQ(targets(), (std::vector<std::string>{watch("a")}));
  // The Audius fallback is skipped as well, since its file would go to the same disk.
  EXPECT_TRUE(audius_queries.empty());
}

TEST_F(TrackAudio, StrictModeAsksForOneExactRecording) {
  // The two exact hits are 15 seconds apart and count as different recordings, so strict mode asks
  // the user to choose before it downloads anything.
  candidates = {candidate("a", "Song", 180), candidate("b", "Song", 195)};
  EXPECT_EQ(resolve_track_audio(app(), search(), "Band", "Song", std::nullopt, 0, true).error(),
            "Выберите версию записи в предпросмотре Spotify");
  EXPECT_TRUE(tool.calls().empty());

  // At 180 and 192 seconds the exact hits are 12 apart and pass as one recording. The 300 second
  // hit is merely similar, so it neither makes the choice ambiguous nor gets tried.
  candidates = {candidate("a", "Song", 180), candidate("b", "Song", 192), candidate("c", "Song", 300, 90, MatchKind::Similar)};
  video_fails("ERROR: x");
  video_fails("ERROR: y");
  // Both versions of the one recording are tried, and the first one's error is reported.
  EXPECT_EQ(resolve_track_audio(app(), search(), "Band", "Song", std::nullopt, 0, true).error(),
            "yt-dlp завершился с ошибкой: ERROR: x");
  EXPECT_EQ(targets(), (std::vector<std::string>{watch("a"), watch("b")}));

  // A similar hit alone is no exact recording for strict mode. The same hit is downloaded below
  // once strict mode is off.
  candidates = {candidate("s", "Song", 200, 90, MatchKind::Similar)};
  EXPECT_EQ(resolve_track_audio(app(), search(), "Band", "Song", std::nullopt, 0, true).error(),
            "Выберите версию записи в предпросмотре Spotify");
  tool.answer({.file = kFlac});
  EXPECT_TRUE(resolve_track_audio(app(), search(), "Band", "Song", std::nullopt, 0, false));
}

TEST_F(TrackAudio, TheExcludedKeyIsNeverUsed) {
  candidates = {candidate("skip", "Song", 200), candidate("other", "Song", 200)};
  // The excluded candidate has a stored file, which would win at once if exclusion were checked
  // after storage.
  write_file(audio_cache_dir() / "yt-skip.mp3", "ID3\x04");
  audius = {audius_track("9", "Song", "Band", 200)};
  video_fails("ERROR: z");
  auto got = resolve_track_audio(app(), search(), "Band", "Song", std::string("yt-skip"), 0, false);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->key, "au-9");
  EXPECT_EQ(targets(), (std::vector<std::string>{watch("other")}));
  // No candidate and no Audius track is called "Nothing", and the Audius key is excluded besides,
  // so the search ends without a result.
  EXPECT_EQ(resolve_track_audio(app(), search(), "Band", "Nothing", std::string("au-9"), 0, false).error(),
            "Ничего не найдено среди полноразмерных записей");
}

TEST_F(TrackAudio, ASearchErrorIsToldWhenNothingElseWorks) {
  search_error = "Поиск не удался";
  EXPECT_EQ(resolve_track_audio(app(), search(), "Band", "Song", std::nullopt, 200, false).error(), "Поиск не удался");
  // A known length is handed to the search unchanged, unlike the 0 that stands for unknown.
  EXPECT_EQ(expectations.back(), std::optional<std::int64_t>(200));
  EXPECT_EQ(audius_queries.size(), 1u);  // the fallback still ran
}

// ---- fetching by source ----

TEST_F(TrackAudio, FetchChoosesItsWayBySource) {
  struct Case {
    const char* name;
    std::string id;
    std::optional<std::string> url;
    std::string error;
  };
  // The id's prefix selects the rule for the address. A plain video id takes no address and an
  // archive id needs one on an accepted host. SoundCloud needs its own host over a web scheme, and
  // Funkwhale needs a configured server. Ids with a dot or a slash are refused because the id
  // becomes part of the stored file's name.
  const Case refused[] = {
      {"a video id with an address", "abc", "https://upload.wikimedia.org/wikipedia/commons/a.ogg",
       "Нет ссылки на аудио"},
      {"an archive id without one", "ia-0123", std::nullopt, "Нет ссылки на аудио"},
      {"an untrusted direct link", "ia-0123", "https://evil.example/download/a.mp3", "Нет ссылки на аудио"},
      {"a dot in a video id", "a.b", std::nullopt, "некорректный ключ трека"},
      {"a slash in a video id", "a/b", std::nullopt, "некорректный ключ трека"},
      {"soundcloud elsewhere", "sc-1", "https://example.com/a", "Некорректная ссылка на трек"},
      {"soundcloud over ftp", "sc-1", "ftp://soundcloud.com/a", "Некорректная ссылка на трек"},
      {"funkwhale without a server", "fw-1", "https://music.example/api/v2/listen/x/", "Сервер Funkwhale не настроен"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fetch_track_audio(app(), c.id, c.url).error(), c.error);
  }
  // Each refusal happens before yt-dlp is started.
  EXPECT_TRUE(tool.calls().empty());

  tool.answer({.file = kFlac});
  // A subdomain passes and the host is compared without regard to letter case.
  auto page = fetch_track_audio(app(), "sc-1", "https://on.SoundCloud.com/a");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->filename(), "yt-sc-1.flac");
  // Storage is looked up before the address is judged, so a missing address is no error once the
  // file is there. The single program call confirms it.
  auto again = fetch_track_audio(app(), "sc-1", std::nullopt);  // stored: no address needed
  EXPECT_EQ(again.value(), *page);
  EXPECT_EQ(tool.calls().size(), 1u);
}

TEST_F(TrackAudio, TrustedLinksAndTheFunkwhaleServerOverHttps) {
  // The authority issues certificates for the real host names, so the code under test keeps its
  // https addresses and certificate checks while it talks to loopback.
  TestAuthority pki({"upload.wikimedia.org", "music.example"});
  FakeServer https(pki);
  std::vector<std::string> seen;
  // The handler runs on the server's threads, while the test thread reads `seen` at the end.
  std::mutex seen_mutex;
  https.routes().Get("/wikipedia/commons/a/ab/Song.ogg", [](const httplib::Request&, httplib::Response& res) {
    // The body is the start of an Ogg page with a Vorbis packet, enough to be recognised as
    // `.ogg`. The zero bytes come from the counting constructor because a plain literal would end
    // at the first of them.
    res.set_content(std::string("OggS") + std::string(22, '\0') + "\x01\x10" + "\x01vorbis", "audio/ogg");
  });
  https.routes().Get(R"(/api/v2/listen/([-\w]+)/)", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(seen_mutex);
      seen.push_back(req.get_header_value("Authorization") + " " + req.get_param_value("download") + " " +
                     req.get_header_value("User-Agent"));
    }
    // This upload gets the same FLAC bytes without a Content-Disposition header, so the refusal
    // checked below can't be due to the content.
    if (req.get_param_value("upload") == "11111111-1111-4111-8111-111111111111") {
      res.set_content(kFlac, "audio/flac");  // no attachment
      return;
    }
    res.set_header("Content-Disposition", "attachment; filename=\"song.flac\"");
    res.set_content(kFlac, "audio/flac");
  });
  https.start();
  // Connections to either host go to the loopback port; the host names in the addresses stay as
  // they are.
  ScopedRedirect redirect(pki, {{"upload.wikimedia.org", https.port()}, {"music.example", https.port()}});

  auto commons = fetch_track_audio(app(), "wc-5", "https://upload.wikimedia.org/wikipedia/commons/a/ab/Song.ogg");
  ASSERT_TRUE(commons) << commons.error();
  EXPECT_EQ(commons->filename(), "yt-wc-5.ogg");

  // The configured address ends in a slash while the links continue with "/api", so the comparison
  // must not depend on that slash.
  ScopedEnv server("TAVILUNE_FUNKWHALE_URL", "https://music.example/");
  ScopedEnv token("TAVILUNE_FUNKWHALE_TOKEN", "s3cret");
  const std::string track = "https://music.example/api/v2/listen/22222222-2222-4222-8222-222222222222/";
  // The host is the configured one but the port differs, which makes it another origin.
  EXPECT_EQ(fetch_track_audio(app(), "fw-2", "https://music.example:8443/api/v2/listen/x/?upload=y").error(),
            "Ссылка не относится к подключённому серверу Funkwhale");
  auto funkwhale = fetch_track_audio(app(), "fw-2", track + "?upload=33333333-3333-4333-8333-333333333333");
  ASSERT_TRUE(funkwhale) << funkwhale.error();
  EXPECT_EQ(funkwhale->filename(), "yt-fw-2.flac");
  // The server must offer the file as an attachment; audio bytes with status 200 are not accepted
  // by themselves.
  EXPECT_EQ(fetch_track_audio(app(), "fw-3", track + "?upload=11111111-1111-4111-8111-111111111111").error(),
            "Сервер Funkwhale не предоставил файл для скачивания");
  std::lock_guard lock(seen_mutex);
  ASSERT_FALSE(seen.empty());
  // The first record belongs to "fw-2", as the address with the other port was refused without a
  // request. The client itself adds the bearer token and the `download` parameter: the link that
  // was passed in has neither.
  EXPECT_EQ(seen[0], "Bearer s3cret true Tavilune/0.1");
}

TEST_F(TrackAudio, ADownloadIsRedirectedOnlyWhereItsSourceMayGo) {
  // "localhost" gets a certificate and a route like the other hosts. A redirect to it would
  // therefore succeed, and the refusal has to come from the redirect rule and not from a failed
  // connection.
  TestAuthority pki({"archive.org", "ia800.us.archive.org", "audio.audius.example", "music.example", "localhost"});
  FakeServer https(pki);
  std::vector<std::string> served;  // the hosts that answered with a file
  std::mutex served_mutex;
  // "/to/<host>/<path>" sends the request on to that host.
  https.routes().Get(R"(/to/([-.\w]+)/(.*))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect("https://" + req.matches[1].str() + "/" + req.matches[2].str());
  });
  // One upload is sent on by a relative path, which stays on the server's origin; another goes to
  // a different host.
  https.routes().Get(R"(/api/v2/listen/([-\w]+)/)", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(req.get_param_value("upload") == "44444444-4444-4444-8444-444444444444"
                         ? "/file/funkwhale"
                         : "https://localhost/file/funkwhale");
  });
  https.routes().Get(R"(/file/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(served_mutex);
      // The Host header tells which name a file request was made for, since all names share one
      // server.
      served.push_back(req.get_header_value("Host"));
    }
    res.set_header("Content-Disposition", "attachment; filename=\"song.flac\"");
    res.set_content(kFlac, "audio/flac");
  });
  https.start();
  std::vector<ScopedRedirect::Route> routes;
  for (const char* host : {"archive.org", "ia800.us.archive.org", "audio.audius.example", "music.example", "localhost"})
    routes.push_back({host, https.port()});
  ScopedRedirect redirect(pki, routes);

  struct Case {
    const char* name;
    std::string key;
    std::string url;
    bool stored;
  };
  // An Archive address may move to a subdomain of its own, and an Audius stream to an unrelated
  // public host. Neither may be sent to the local machine.
  const Case cases[] = {
      {"an Archive file on a host of its own", "yt-ia-1", "https://archive.org/to/ia800.us.archive.org/file/1", true},
      {"an Archive file sent to this machine", "yt-ia-2", "https://archive.org/to/localhost/file/2", false},
      {"an Audius stream on a public host", "au-3", "https://audio.audius.example/to/music.example/file/3", true},
      {"an Audius stream sent to this machine", "au-4", "https://audio.audius.example/to/localhost/file/4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stored = download_url_to_cache(app(), c.key, c.url, "audio");
    // The text behind `<<` must pick its member by the outcome, because a Result holds either a
    // path or an error.
    ASSERT_EQ(stored.has_value(), c.stored) << (stored ? stored->string() : stored.error());
    if (!stored) {
      EXPECT_NE(stored.error().find("not allowed to go to https://localhost"), std::string::npos) << stored.error();
    }
  }

  // The server's own addresses may send the download on within its origin only.
  ScopedEnv server("TAVILUNE_FUNKWHALE_URL", "https://music.example/");
  const std::string track = "https://music.example/api/v2/listen/22222222-2222-4222-8222-222222222222/?upload=";
  // The relative redirect keeps scheme, host and port, so the download goes through.
  EXPECT_TRUE(fetch_track_audio(app(), "fw-5", track + "44444444-4444-4444-8444-444444444444"));
  // The Funkwhale server may not pass the download to another host, even though the first request
  // went to the configured address.
  auto away = fetch_track_audio(app(), "fw-6", track + "55555555-5555-4555-8555-555555555555");
  ASSERT_FALSE(away);
  EXPECT_NE(away.error().find("not allowed to go to https://localhost"), std::string::npos) << away.error();

  std::lock_guard lock(served_mutex);
  // The errors alone would not show when the redirect was stopped. That no file was served under
  // "localhost" shows that it was refused before the request was sent.
  EXPECT_EQ(std::count(served.begin(), served.end(), "localhost"), 0);
}

// ---- track references ----

class TrackRefs : public TrackAudio {
 protected:
  // The reference has no length, address or credit; a test adds what it needs.
  static TrackRef youtube(std::string id) { return TrackRef{"youtube", std::move(id), "Song", "Band", {}, 0, {}, {}, {}}; }
  // `secs` goes into the reference, while the attached online track keeps 200 seconds, so a test
  // can tell which of the two lengths the code uses. The online id "flac" makes the loopback
  // server answer with FLAC bytes.
  static TrackRef catalogue(std::string id, bool needs_match, std::int64_t secs = 0) {
    TrackRef ref{"audius", std::move(id), "Song", "Band feat. X", "https://img/1.jpg", secs, {}, {}, {}};
    ref.online = OnlineTrack{"flac", "Song", "Band", "Rock", 200, std::nullopt, "https://api.example.test/v1", needs_match};
    return ref;
  }
};

TEST_F(TrackRefs, AStoredFileIsUsedAndItsCreditStillStored) {
  // A single byte is enough: a stored file is found by its key and must not be empty, but its
  // content is not examined again.
  write_file(audio_cache_dir() / "yt-abc.webm", "x");
  auto ref = youtube("abc");
  ref.source_credit = SourceCredit{"C", "CC0", "https://p"};
  auto got = download_track_ref(ref, app(), search());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->path, audio_cache_dir() / "yt-abc.webm");
  EXPECT_EQ(got->key, "yt-abc");
  EXPECT_TRUE(tool.calls().empty());
  // The credit is written under the key even though nothing was downloaded, so a file stored
  // earlier without one gains it.
  EXPECT_EQ(read_source_credit(data(), "yt-abc").value(), ref.source_credit);
}

TEST_F(TrackRefs, CatalogueTracksComeThroughTheirStreamAsMp3) {
  // The reference has no online track, so there is no stream to ask for. The same reference works
  // below once a file is stored, because storage is checked first.
  TrackRef bare{"audius", "77", "Song", "Band", {}, 0, {}, {}, {}};
  EXPECT_EQ(download_track_ref(bare, app(), search()).error(), "нет данных трека");
  write_file(audio_cache_dir() / "au-77.mp3", "x");
  EXPECT_TRUE(download_track_ref(bare, app(), search()));

  auto got = download_track_ref(catalogue("flac", false), app(), search());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->path.filename(), "au-flac.mp3");  // whatever the stream holds
  // A track that needs no match goes straight to its stream without a catalogue search.
  EXPECT_TRUE(queries.empty());
}

TEST_F(TrackRefs, ATrackThatNeedsAMatchIsStoredUnderTheMatchsKey) {
  // The similar hit comes first and has the higher confidence, 95 against 90, but a match must be
  // exact, so "vid" is taken.
  auto sim = candidate("sim", "Song", 210, 95, MatchKind::Similar);
  auto exact = candidate("wc-9", "Song", 205);
  exact.url = "https://upload.wikimedia.org/wikipedia/commons/x.ogg";
  exact.source_credit = SourceCredit{"C", "CC BY", "https://p"};
  candidates = {sim, candidate("vid", "Song", 204)};
  tool.answer({.file = kFlac});
  auto got = download_track_ref(catalogue("flac", true, 0), app(), search());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->key, "yt-vid");
  EXPECT_EQ(got->path.filename(), "yt-vid.flac");
  EXPECT_EQ(queries, (std::vector<std::string>{"Band Song"}));
  // The reference's length of 0 means no expectation; the online track's 200 seconds are not used
  // in its place.
  EXPECT_EQ(expectations.back(), std::nullopt);

  auto replacement = find_exact_video_match(catalogue("flac", true, 190), search());
  // There are two layers to check: the search may fail, and a successful one may have no
  // replacement to offer.
  ASSERT_TRUE(replacement && *replacement);
  // The match lasts 204 seconds, but the replacement keeps the reference's own 190 when that is
  // known.
  EXPECT_EQ((*replacement)->duration_secs, 190);
  EXPECT_EQ(expectations.back(), std::optional<std::int64_t>(190));
  candidates = {exact};
  replacement = find_exact_video_match(catalogue("flac", true, 0), search());
  ASSERT_TRUE(replacement && *replacement);
  // Title, artist and image come from the reference; id, address and credit come from the match.
  // The length is the match's 205 here because the reference had 0.
  EXPECT_EQ(**replacement, (TrackRef{"youtube", "wc-9", "Song", "Band feat. X", "https://img/1.jpg", 205,
                                     "https://upload.wikimedia.org/wikipedia/commons/x.ogg", std::nullopt,
                                     exact.source_credit}));
  candidates = {sim};
  EXPECT_EQ(download_track_ref(catalogue("flac", true), app(), search()).error(), "Точная запись не найдена");
  // A track that needs no match gives a success without a value, which is different from the error
  // for a match that was not found.
  EXPECT_EQ(find_exact_video_match(catalogue("flac", false), search()).value(), std::nullopt);
}

TEST_F(TrackRefs, ACancelledRequestEndsEvenWhenTheFileIsStored) {
  write_file(audio_cache_dir() / "yt-abc.webm", "x");
  candidates = {candidate("vid", "Song", 204)};
  auto token = make_playback_request();
  // A token set to true means that the request is cancelled.
  token->store(true);
  // The current token belongs to the thread, so the previous one is kept and put back below. Left
  // in place, the cancelled token would end later requests on this thread too.
  auto previous = set_playback_request(token);
  // The file is already stored, so the cancellation has to be checked even on the way that needs
  // no download.
  EXPECT_EQ(download_track_ref(youtube("abc"), app(), search()).error(), "Playback request cancelled");
  EXPECT_EQ(download_track_ref(catalogue("flac", true), app(), search()).error(), "Playback request cancelled");
  set_playback_request(previous);
  EXPECT_EQ(queries.size(), 1u);  // the match was still looked for
}

TEST_F(TrackRefs, TheResolutionJobReadsItsReferenceUnderItsToken) {
  write_file(audio_cache_dir() / "yt-abc.webm", "x");
  // The job takes its reference as JSON text, so it is made by serialising a real one.
  const std::string reference = base::json::to_string(youtube("abc"));
  auto token = make_playback_request();
  EXPECT_EQ(resolve_track_ref_job(reference, token, app(), search()).value(), audio_cache_dir() / "yt-abc.webm");
  EXPECT_TRUE(tool.calls().empty());

  // The text breaks off after the five characters of `"id":` on its second line, which is the
  // position the message names.
  EXPECT_EQ(resolve_track_ref_job("{\"kind\":\"youtube\",\n\"id\":", token, app(), search()).error(),
            "EOF while parsing a value at line 2 column 5");
  token->store(true);
  // The text is not valid JSON either, so this error shows that the token is checked before the
  // reference is parsed.
  EXPECT_EQ(resolve_track_ref_job("not json", token, app(), search()).error(), "Playback request cancelled");
  EXPECT_TRUE(check_playback_cancelled());  // the thread's slot is as it was

  auto resolver = make_track_resolver(app(), search());
  // The resolver wraps the same job: the reference goes in as text and each call brings its own
  // token.
  EXPECT_EQ((*resolver)(reference, make_playback_request()).value(), audio_cache_dir() / "yt-abc.webm");
}

}  // namespace
}  // namespace desktop
