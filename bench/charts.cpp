// Charts and lyrics, each beside a peer doing the same work:
//   * parse_synced_lyrics of a generated 10 000-line LRC text beside
//     `ffmpeg -f lrc -i lyrics.lrc -f srt /dev/null` reading the same file;
//   * a running kelo (smoke folder, loopback https feed): a cold
//     `kelo call get_country_chart` (a country not asked before, so the feed
//     is asked) beside `curl -s` of the same feed address, and one served from
//     memory beside `kelo call get_state`, the client's own floor.
// Medians; every client is a whole process (ffmpeg's start-up is measured
// apart on a one-line file).
//
//   charts KELO [ROUNDS]
#include <csignal>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "desktop/radio/charts.hpp"
#include "desktop/radio/lyrics.hpp"
#include "platform/process.hpp"
#include "platform/testkit/fake_server.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace process = platform::process;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The copy is sorted, so callers may take the median of the same samples several times. The vector
// must not be empty. For 30 samples this returns index 15, the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs a program to its end; false when it failed.
bool run(const std::string& program, std::vector<std::string> args,
         std::vector<std::pair<std::string, std::string>> env = {}, std::string* out = nullptr) {
  // The output is collected only when the caller wants it. Otherwise it is discarded, so it
  // neither fills a pipe nor mixes with the report.
  auto child = process::spawn(process::Command{.program = program,
                                               .args = std::move(args),
                                               .env = std::move(env),
                                               .stdout_mode = out ? process::Output::collect() : process::Output::null()});
  if (!child) return false;
  // The output is read before the wait, because a child blocked on a full pipe would never exit.
  if (out) *out = child->read_output().out;
  return child->wait().success();
}

std::string lrc_text(int lines) {
  std::string text = "[ar:Bench Artist]\n[ti:Bench Song]\n";
  for (int i = 0; i < lines; ++i) {
    const int cs = i * 37;
    text += fmt::format("[{:02}:{:02}.{:02}] line number {} of the song, with some words\n", cs / 6000,
                        (cs / 100) % 60, cs % 100, i);
  }
  return text;
}

// This builds the 50 songs of one country's feed. An id is the country followed by the index, so
// the last song for "ru" is "ru49", and main looks for that ending to see that the full list
// arrived. Doubled braces are literal ones for fmt.
std::string feed_body(const std::string& country) {
  std::string results;
  for (int i = 0; i < 50; ++i) {
    if (i) results += ",";
    results += fmt::format(
        R"({{"artistName":"Artist {0} {1}","id":"{0}{1}","name":"Song {1}","kind":"songs",)"
        R"("artworkUrl100":"https://img.example/{0}{1}/100x100bb.jpg","genres":[{{"genreId":"14","name":"Pop"}},)"
        R"({{"genreId":"34","name":"Music"}}],"url":"https://music.example/{0}{1}"}})",
        country, i);
  }
  return R"({"feed":{"title":"Top Songs","results":[)" + results + "]}}";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: charts KELO [ROUNDS]\n");
    return 2;
  }
  const std::string kelo = argv[1];
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 15;
  base::testing::TempDir scratch;

  // ---- LRC ----
  const std::string lrc = lrc_text(10000);
  const fs::path lrc_file = scratch.path() / "lyrics.lrc";
  // The temporary stream closes at the end of the statement, so ffmpeg later finds the whole file
  // on disk.
  std::ofstream(lrc_file, std::ios::binary) << lrc;
  // ffmpeg's own start and finish, on a file of one line.
  const fs::path tiny_file = scratch.path() / "tiny.lrc";
  std::ofstream(tiny_file, std::ios::binary) << "[00:01.00]one line\n";
  std::vector<double> ours, theirs, floor;
  std::size_t lines = 0;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    // The text is already in memory, so this time has no file reading or process start in it. The
    // line count is kept for the report, where it shows how much was really parsed.
    lines = desktop::parse_synced_lyrics(lrc).size();
    ours.push_back(ms_since(start));
    start = Clock::now();
    if (!run("ffmpeg", {"-v", "error", "-y", "-f", "lrc", "-i", lrc_file.string(), "-f", "srt", "/dev/null"})) {
      std::fprintf(stderr, "ffmpeg failed\n");
      return 1;
    }
    theirs.push_back(ms_since(start));
    // The one-line file costs ffmpeg almost only its start and finish. Running it in the same
    // round exposes it to the same machine load as the long file.
    start = Clock::now();
    if (!run("ffmpeg", {"-v", "error", "-y", "-f", "lrc", "-i", tiny_file.string(), "-f", "srt", "/dev/null"})) return 1;
    floor.push_back(ms_since(start));
  }
  // The first ratio compares whole times. The second takes ffmpeg's one-line time off first: 60 ms
  // against a floor of 40 ms and 2 ms for ours would give 30 and then 10.
  std::printf("parse_synced_lyrics, 10 000 lines (%zu read): %.2f ms; ffmpeg lrc -> srt: %.1f ms (one line: %.1f ms); "
              "ratio %.1f, %.1f past ffmpeg's floor\n",
              lines, median(ours), median(theirs), median(floor), median(theirs) / median(ours),
              (median(theirs) - median(floor)) / median(ours));

  // ---- a running kelo against a loopback feed ----
  const std::string host(desktop::kChartFeedBases[0].substr(8));
  platform::testkit::TestAuthority pki({host});
  platform::testkit::FakeServer feed(pki);
  // The group in the pattern captures the country from the path, and the handler builds the body
  // for it, so one route serves every chart.
  feed.routes().Get(R"(/api/v2/([^/]+)/music/most-played/50/songs\.json)",
                    [](const httplib::Request& req, httplib::Response& res) {
                      res.set_content(feed_body(req.matches[1]), "application/json");
                    });
  feed.start();
  // This is curl's connect-to form: connections meant for the host's port 443 go to the loopback
  // server instead, while the URL keeps the real host name for the certificate check.
  const std::string connect_to = fmt::format("{}:443:127.0.0.1:{}", host, feed.port());
  const fs::path data = scratch.path() / "data";
  fs::create_directories(data);
  // The running program and every later call get the same environment, so they share one data
  // folder. SDL's dummy audio driver removes the need for a sound device.
  const std::vector<std::pair<std::string, std::string>> env = {
      {"TAVILUNE_SMOKE_DATA_DIR", data.string()}, {"TAVILUNE_CONNECT_TO", connect_to},
      {"TAVILUNE_CA_BUNDLE", pki.ca_file().string()}, {"SDL_AUDIODRIVER", "dummy"}};
  auto program = process::spawn(process::Command{.program = kelo, .args = {}, .env = env, .tied_to_program = true});
  if (!program) {
    std::fprintf(stderr, "kelo did not start\n");
    return 1;
  }
  // The wait polls for ipc.json every 5 ms, for about 10 s at most. Running out of time is not an
  // error here, because the get_state call below decides whether the program answers.
  for (int i = 0; i < 2000 && !fs::exists(data / "ipc.json"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::string reply;
  if (!run(kelo, {"call", "get_state"}, env, &reply)) {
    std::fprintf(stderr, "kelo does not answer\n");
    return 1;
  }

  std::vector<double> cold, curl;
  // Each country is asked once, as a second request could be served from memory. The rounds are
  // therefore capped at the number of chart countries.
  const int countries = std::min<int>(rounds, static_cast<int>(desktop::kChartCountries.size()));
  for (int i = 0; i < countries; ++i) {
    const std::string cc(desktop::kChartCountries[static_cast<std::size_t>(i)]);
    auto start = Clock::now();
    // A successful exit is not enough. The reply must also hold the last song's id, such as
    // "am-ru49", or the round would time an incomplete chart.
    if (!run(kelo, {"call", "get_country_chart", fmt::format(R"({{"country":"{}"}})", cc)}, env, &reply) ||
        reply.find("am-" + cc + "49") == std::string::npos) {
      std::fprintf(stderr, "get_country_chart %s failed\n", cc.c_str());
      return 1;
    }
    cold.push_back(ms_since(start));
    start = Clock::now();
    // curl gets the same redirect and certificate authority as the program, so both reach the same
    // server over https. The -f flag turns an HTTP error into a failed run.
    if (!run("curl", {"-s", "-f", "-o", "/dev/null", "--connect-to", fmt::format("{}:443:127.0.0.1:{}", host, feed.port()),
                      "--cacert", pki.ca_file().string(), "-A", "Tavilune/0.1",
                      fmt::format("https://{}/api/v2/{}/music/most-played/50/songs.json", host, cc)})) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    curl.push_back(ms_since(start));
  }
  std::printf("cold get_country_chart (kelo call): %.2f ms; curl -s of the feed: %.2f ms; ratio %.2f\n", median(cold),
              median(curl), median(cold) / median(curl));

  std::vector<double> warm, state;
  // Twice the rounds are taken as these calls are short. If "ru" was not among the countries asked
  // above, only the first call fetches the feed, and one slow sample hardly moves the median.
  for (int i = 0; i < rounds * 2; ++i) {
    auto start = Clock::now();
    if (!run(kelo, {"call", "get_country_chart", R"({"country":"ru"})"}, env)) return 1;
    warm.push_back(ms_since(start));
    start = Clock::now();
    // The get_state calls alternate with the chart calls, so a slow spell of the machine affects
    // both series alike.
    if (!run(kelo, {"call", "get_state"}, env)) return 1;
    state.push_back(ms_since(start));
  }
  std::printf("get_country_chart from memory (kelo call): %.2f ms; kelo call get_state: %.2f ms; ratio %.2f\n",
              median(warm), median(state), median(warm) / median(state));
  (void)program->kill(SIGTERM);
  // The wait lets the program finish while the feed server and its data folder still exist, since
  // both are destroyed when main returns.
  program->wait();
  return 0;
}
