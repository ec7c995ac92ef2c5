// The search over all six catalogue sources against loopback fakes that each
// answer after 50 ms (the Internet Archive and Funkwhale with their follow-up
// requests, yt-dlp as a fake program for the video site and SoundCloud):
// the sources run side by side, so one search should cost about what the
// slowest source costs, not what all six cost one after another.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "desktop/catalogue/catalogue_sources.hpp"
#include "platform/testkit/fake_program.hpp"
#include "platform/testkit/fake_server.hpp"

namespace {

using namespace desktop;
using namespace std::chrono_literals;
namespace testkit = platform::testkit;

// Long enough that waiting outweighs the local work. With two sources that need a second round of
// requests and four that need one, a run in sequence waits at least 2 x 100 + 4 x 50 = 400 ms, and
// a parallel one at least 100 ms.
constexpr auto kAnswerDelay = 50ms;
constexpr const char* kUpload = "8c4b1f3e-2a7d-4e6b-9f0a-1b2c3d4e5f60";

void answer_after_delay(httplib::Response& res, const std::string& body) {
  std::this_thread::sleep_for(kAnswerDelay);
  res.set_content(body, "application/json");
}

// Doubled braces are how fmt writes a literal brace. The title goes into the JSON unescaped, so it
// must hold no quotes or backslashes.
std::string tracks_of(const std::string& title) {
  return fmt::format(R"({{"title":"{}","artist_credit":[{{"credit":"Lumen Drive"}}],"is_playable":true,
      "uploads":[{{"listen_url":"/api/v2/listen/{}/?upload={}","extension":"mp3","duration":200,"is_local":true}}]}})",
                     title, kUpload, kUpload);
}

// The four web services, each on a server of its own, and the fake tool.
struct Fakes {
  // Lists the same four host names as the redirect routes below, since the clients ask for these
  // hosts over HTTPS. It stands before the servers because they are constructed from it.
  testkit::TestAuthority pki{{"archive.org", "api.jamendo.com", "commons.wikimedia.org", "fw.example.test"}};
  testkit::FakeServer archive{pki}, jamendo{pki}, commons{pki}, funkwhale{pki};
  testkit::FakeProgram tool{"yt-dlp"};
  // Held by pointer because it can be built only once the servers have started and their ports are
  // known.
  std::unique_ptr<testkit::ScopedRedirect> redirect;

  Fakes() {
    archive.routes().Get("/advancedsearch.php", [](const httplib::Request&, httplib::Response& res) {
      answer_after_delay(res, R"({"response":{"docs":[{"identifier":"a1"},{"identifier":"a2"},{"identifier":"a3"}]}})");
    });
    // The identifier from the search answer comes back in the path and is used for both the file
    // name and the title, so a1 becomes "Song a1" and the items stay distinct.
    archive.routes().Get(R"(/metadata/(.+))", [](const httplib::Request& req, httplib::Response& res) {
      answer_after_delay(res, fmt::format(R"({{"files":[{{"name":"{0}.mp3","title":"Song {0}","artist":"Lumen Drive",
          "format":"VBR MP3","length":"200"}}]}})",
                                          std::string(req.matches[1])));
    });
    jamendo.routes().Get("/v3.0/tracks/", [](const httplib::Request&, httplib::Response& res) {
      answer_after_delay(res, R"({"headers":{"code":0},"results":[{"id":"1","name":"Song","artist_name":"Lumen Drive",
          "duration":200,"audiodownload":"https://mp3d.jamendo.com/1","audiodownload_allowed":true}]})");
    });
    commons.routes().Get("/w/api.php", [](const httplib::Request&, httplib::Response& res) {
      answer_after_delay(res, R"({"query":{"pages":[{"pageid":1,"title":"File:Lumen Drive - Song.ogg","imageinfo":[{
          "url":"https://upload.wikimedia.org/wikipedia/commons/1.ogg","mime":"audio/ogg","duration":200,
          "descriptionurl":"https://commons.wikimedia.org/wiki/1","extmetadata":{"LicenseShortName":{"value":"CC0"}}}]}]}})");
    });
    // Gives bare ids only, so each track needs a further request to the route below.
    funkwhale.routes().Get("/api/v2/search", [](const httplib::Request&, httplib::Response& res) {
      answer_after_delay(res, R"({"tracks":[{"id":1},{"id":2},{"id":3}]})");
    });
    funkwhale.routes().Get(R"(/api/v2/tracks/(\d+)/)", [](const httplib::Request& req, httplib::Response& res) {
      answer_after_delay(res, tracks_of("Song " + std::string(req.matches[1])));
    });
    // The order matters: routes first, then start, then the redirect that reads the ports.
    for (auto* server : {&archive, &jamendo, &commons, &funkwhale}) server->start();
    redirect = std::make_unique<testkit::ScopedRedirect>(
        pki, std::vector<testkit::ScopedRedirect::Route>{{"archive.org", archive.port()},
                                                          {"api.jamendo.com", jamendo.port()},
                                                          {"commons.wikimedia.org", commons.port()},
                                                          {"fw.example.test", funkwhale.port()}});
    tool.answer({.out = R"({"entries":[{"id":"v1","title":"Lumen Drive - Song","duration":200,
        "webpage_url":"https://soundcloud.com/lumen/song"}]})",
                 .sleep = kAnswerDelay});
    ::setenv("TAVILUNE_YTDLP", tool.path().c_str(), 1);
    ::setenv("TAVILUNE_JAMENDO_CLIENT_ID", "bench", 1);
    ::setenv("TAVILUNE_FUNKWHALE_URL", "https://fw.example.test/", 1);
  }
};

// Built on the first call and kept until the program ends, so the three benchmarks share the same
// servers and environment settings.
Fakes& fakes() {
  static Fakes instance;
  return instance;
}

// Every run a query of its own, so that no cache answers.
std::string next_query() {
  // One counter serves all the benchmarks, so a query used by one is not repeated by another.
  static std::atomic<int> n{0};
  return fmt::format("lumen drive song {}", n++);
}

void one_source_after_another(benchmark::State& state) {
  // Called before the timed loop so that starting the servers is not measured.
  fakes();
  for (auto _ : state) {
    // One query serves all sources of a round; each source still sees it for the first time.
    const std::string query = next_query();
    for (CatalogueSource source : kCatalogueSources) {
      auto hits = search_catalogue_unblocked(source, query, std::nullopt);
      // An empty answer counts as an error like a failed one, since a source that finds nothing
      // may return early and make the time look too good.
      if (!hits || hits->empty()) state.SkipWithError("a source found nothing");
    }
  }
}
// Nearly all the time is spent waiting, which uses no processor time, so the wall clock has to be
// what is measured. Three seconds allow several rounds even of the slow sequential run.
BENCHMARK(one_source_after_another)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The slowest single source: a search and then its items, 50 ms each.
void archive_alone(benchmark::State& state) {
  fakes();
  for (auto _ : state) {
    // This gives the lower bound for the parallel search, which cannot finish before its slowest
    // source if it waits for all of them.
    auto hits = search_catalogue_unblocked(CatalogueSource::Archive, next_query(), std::nullopt);
    if (!hits || hits->empty()) state.SkipWithError("nothing found");
  }
}
BENCHMARK(archive_alone)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void all_sources_at_once(benchmark::State& state) {
  fakes();
  for (auto _ : state) {
    // Hits from different sources may be merged as duplicates, so only an empty result is checked
    // and not a count.
    auto hits = search_all_sources_dedup(next_query(), std::nullopt);
    if (!hits || hits->empty()) state.SkipWithError("nothing found");
  }
}
BENCHMARK(all_sources_at_once)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
