// read_spotify_link of an album whose embed page is 2 MB (10 000 tracks in
// its page data) from a loopback https server standing in for the web
// player, beside `curl -s` fetching the same page from the same server.
//
//   spotify_link [ROUNDS]
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "desktop/imports/import_links.hpp"
#include "platform/testkit/fake_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kId = "4aawyAB9vmqN3uQ7FjRGTy";
constexpr int kTracks = 10000;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Sorts its own copy, so the caller's samples keep their order. The vector must not be empty; with
// an even count the upper of the two middle values is returned, so four samples give the third
// smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Track ids are zero-padded to 22 characters, the length of kId. For i = 1 the uid is 7919 in hex,
// 0000000000001eef. Doubled braces are fmt's escape for a literal one.
std::string embed_page() {
  std::string tracks;
  for (int i = 0; i < kTracks; ++i)
    tracks += fmt::format(R"({}{{"uri":"spotify:track:{:022}","uid":"{:016x}","title":"Track number {} of the album",)"
                          R"("subtitle":"Some Artist, Another Artist","duration":215000,"isExplicit":false}})",
                          i ? "," : "", i, i * 7919, i);
  std::string page = "<!DOCTYPE html><html><head><title>Album</title></head><body><div id=\"root\"></div>";
  // These pieces bypass fmt, so their braces stand single; the tail must close every object opened
  // here, or the page data is no longer valid JSON.
  page += R"(<script id="__NEXT_DATA__" type="application/json">{"props":{"pageProps":{"state":{"data":{"entity":)";
  page += R"({"type":"album","name":"A long album","trackList":[)" + tracks + "]}}}}}}</script></body></html>";
  return page;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::stoi(argv[1]) : 9;
  // Shared with the route's handler, and still needed for the size printed at the end.
  auto page = std::make_shared<std::string>(embed_page());
  platform::testkit::TestAuthority pki({std::string(desktop::kSpotifyWebPlayerHost)});
  platform::testkit::FakeServer server(pki);
  server.routes().Get(fmt::format("/embed/album/{}", kId), [page](const httplib::Request&, httplib::Response& res) {
    res.set_content(*page, "text/html");
  });
  server.start();
  platform::testkit::ScopedRedirect redirect(pki, {{std::string(desktop::kSpotifyWebPlayerHost), server.port()}});
  const std::string url = fmt::format("https://{}/embed/album/{}", desktop::kSpotifyWebPlayerHost, kId);

  std::vector<double> ours, peer;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    auto list = desktop::read_spotify_link(fmt::format("https://open.spotify.com/album/{}?si=x", kId));
    ours.push_back(seconds_since(start));
    // A short list ends the run, so a partial parse can't pass for a fast one.
    if (!list || list->tracks.size() != kTracks) {
      std::fprintf(stderr, "read failed: %s\n", list ? "wrong track count" : list.error().c_str());
      return 1;
    }
    // The URL keeps the real host name while --connect-to sends the connection to the loopback
    // port, and --cacert makes curl accept the test authority. With --fail an HTTP error gives a
    // non-zero exit instead of a timing.
    const std::string command = fmt::format("curl -s --fail -o /dev/null --cacert {} --connect-to {}:443:127.0.0.1:{} {}",
                                            pki.ca_file().string(), desktop::kSpotifyWebPlayerHost, server.port(), url);
    // The clock restarts after the command is built, but the peer's time includes starting the
    // shell and curl.
    start = Clock::now();
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    peer.push_back(seconds_since(start));
  }
  const double a = median(ours), b = median(peer);
  std::printf("embed page of %.2f MB with %d tracks over loopback https, median of %d\n", page->size() / 1e6, kTracks,
              rounds);
  std::printf("read_spotify_link: %.1f ms (fetch, page data parsed, %d pairs)\n", a * 1000, kTracks);
  std::printf("curl -s:           %.1f ms\n", b * 1000);
  std::printf("ours / peer: %.2f\n", a / b);
  return 0;
}
