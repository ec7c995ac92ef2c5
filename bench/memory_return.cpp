// Whether the memory of a burst of large replies goes back to the system
// while music plays, while it is paused and while nothing plays, and what
// that costs the sound. For each of the three, a fresh `kelo` starts on a
// smoke folder with a generated tone imported, is brought to the state, and
// ten clients then call spotify_import_preview four times each, one call
// after another, on a generated 8 MiB export (81 playlists, 81 000 songs,
// each reply 7.4 MB). VmRSS is read before the burst, every 20 ms during it
// (the peak), and 10 s after the last reply (settled).
//
// The output is SDL's disk driver writing into a FIFO that this helper
// reads on a real-time thread: each pull of the program's own device thread
// arrives as one write, at the pace the device asks (as the dummy driver's).
// The gaps between writes give the pull period (the median gap) and the
// holds (a gap less the period), watched for 5 s before the burst, during
// the calls and from the last reply to the settled reading. The samples
// give the dropouts: exact silence in the middle of the tone, where the
// mixer's ring ran dry. A paused output closes its device, so only playing
// has pulls.
//
//   memory_return KELO [ROUNDS [STATES]]
//
// ROUNDS (default 3) of each state, interleaved; STATES a comma-separated
// choice of idle, playing and paused (default all three).
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/http_connection.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::shell::HttpConnection;
using namespace std::chrono_literals;

constexpr int kClients = 10;
constexpr int kCalls = 4;
constexpr std::size_t kExportBytes = std::size_t{8} << 20;
constexpr auto kSettle = 10s;
// The output's pulls are watched this long before the burst too: what the
// machine gives the sound without it.
constexpr auto kQuiet = 5s;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

// Playlists of 1 000 songs until the file reaches its size, as a Spotify
// data export writes them.
std::size_t write_export(const fs::path& file) {
  std::string text = R"({"tracks":[],"playlists":[)";
  std::size_t song = 0;
  for (int list = 0; text.size() < kExportBytes; ++list) {
    if (list > 0) text += ',';
    text += R"({"name":"List )" + std::to_string(list) + R"(","description":null,"uri":"spotify:playlist:l)" +
            std::to_string(list) + R"(","items":[)";
    for (int i = 0; i < 1000; ++i, ++song) {
      if (i > 0) text += ',';
      text += R"({"track":{"trackName":"Song number )" + std::to_string(song) + R"(","artistName":"Artist )" +
              std::to_string(song % 2000) + R"(","trackUri":"spotify:track:t)" + std::to_string(song) + R"("}})";
    }
    text += "]}";
  }
  text += "]}";
  std::ofstream(file) << text;
  return song;
}

// Reads the output's FIFO for as long as it lives and keeps the gaps
// between the writes that arrive.
class PullWatch {
 public:
  // Opened for writing too, so that the program's device opens it at once
  // and a closed device is no end of file.
  explicit PullWatch(const fs::path& fifo) : fd_(::open(fifo.c_str(), O_RDWR | O_CLOEXEC)) {
    thread_ = std::thread([this] { run(); });
  }
  ~PullWatch() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  void reset() {
    std::lock_guard lock(mutex_);
    gaps_.clear();
    last_.reset();
    dropouts_ = 0;
  }

  struct Figures {
    std::size_t pulls = 0;
    double period_ms = 0;      // the median gap
    double worst_hold_ms = 0;  // the longest gap less the period
    std::size_t held = 0;      // gaps over 5 ms past the period
    std::size_t dropouts = 0;  // silences in the middle of the sound
    bool heard = false;        // any sound at all since the output opened
  };
  Figures figures() {
    std::lock_guard lock(mutex_);
    Figures f;
    f.pulls = gaps_.size();
    f.dropouts = dropouts_;
    f.heard = heard_;
    if (gaps_.empty()) return f;
    auto sorted = gaps_;
    std::sort(sorted.begin(), sorted.end());
    f.period_ms = ms(sorted[sorted.size() / 2]);
    f.worst_hold_ms = std::max(0.0, ms(sorted.back()) - f.period_ms);
    f.held = static_cast<std::size_t>(
        std::count_if(sorted.begin(), sorted.end(), [&](Clock::duration g) { return ms(g) > f.period_ms + 5; }));
    return f;
  }

 private:
  void run() {
    // Ahead of every other thread of the machine where it may be, so that
    // the gaps are the program's and not this reader's wake-ups.
    sched_param high{};
    high.sched_priority = 10;
    if (::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &high) != 0 &&
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -20) != 0) {
      std::fprintf(stderr, "the FIFO's reader runs at the normal priority: its wake-ups count in the gaps\n");
    }
    std::vector<char> buffer(std::size_t{1} << 16);
    std::size_t carried = 0;  // bytes of a sample cut between two reads
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fd_, buffer.data() + carried, buffer.size() - carried);
      if (n <= 0) continue;
      const auto now = Clock::now();
      const std::size_t bytes = carried + static_cast<std::size_t>(n);
      const std::size_t samples = bytes / sizeof(float);
      std::lock_guard lock(mutex_);
      if (last_) gaps_.push_back(now - *last_);
      last_ = now;
      for (std::size_t i = 0; i < samples; ++i) {
        float sample;
        std::memcpy(&sample, buffer.data() + i * sizeof(float), sizeof sample);
        if (sample != 0.0f) {
          if (zeros_ >= kDropoutSamples && heard_) ++dropouts_;
          zeros_ = 0;
          heard_ = true;
        } else {
          ++zeros_;
        }
      }
      carried = bytes - samples * sizeof(float);
      std::memmove(buffer.data(), buffer.data() + samples * sizeof(float), carried);
    }
  }

  // A tone never holds this many exact zeros in a row (1.3 ms of 48 kHz
  // stereo): a run of them after the first sound is the ring running dry.
  static constexpr std::size_t kDropoutSamples = 128;

  int fd_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Clock::duration> gaps_;
  std::optional<Clock::time_point> last_;
  bool heard_ = false;
  std::size_t zeros_ = 0;
  std::size_t dropouts_ = 0;
  std::thread thread_;
};

struct Kelo {
  pid_t pid = -1;
  int port = 0;
  std::string token;
};

std::optional<Kelo> start_kelo(const std::string& program, const fs::path& folder, const fs::path& fifo) {
  const std::vector<std::pair<std::string, std::string>> set = {
      {"TAVILUNE_SMOKE_DATA_DIR", folder.string()}, {"HOME", folder.string()},
      {"XDG_DATA_HOME", folder.string()},           {"XDG_CACHE_HOME", folder.string()},
      {"SDL_AUDIODRIVER", "disk"},                  {"SDL_DISKAUDIOFILE", fifo.string()}};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (std::none_of(set.begin(), set.end(), [&](const auto& s) { return s.first == name; })) env.push_back(entry);
  }
  for (const auto& [name, value] : set) env.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  Kelo kelo;
  const int rc = ::posix_spawn(&kelo.pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  const auto until = Clock::now() + 60s;
  while (Clock::now() < until) {
    std::ifstream in(folder / "ipc.json");
    std::stringstream text;
    text << in.rdbuf();
    auto doc = nlohmann::json::parse(text.str(), nullptr, false);
    if (!doc.is_discarded() && doc.contains("port")) {
      kelo.port = doc["port"].get<int>();
      kelo.token = doc["token"].get<std::string>();
      return kelo;
    }
    if (::waitpid(kelo.pid, nullptr, WNOHANG) != 0) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

void stop_kelo(const Kelo& kelo) {
  ::kill(kelo.pid, SIGTERM);
  ::waitpid(kelo.pid, nullptr, 0);
}

// The reply's size; none when the call failed.
std::optional<std::size_t> call(std::optional<HttpConnection>& connection, const Kelo& kelo, const std::string& command,
                                const std::string& body) {
  if (!connection || !connection->reusable()) {
    auto opened = HttpConnection::open(kelo.port);
    if (!opened) return std::nullopt;
    connection.emplace(std::move(*opened));
  }
  std::size_t size = 0;
  auto answer = connection->send({.target = "/ipc/" + command, .body = body, .token = kelo.token}, 600s,
                                 [&](std::string_view piece) {
                                   size += piece.size();
                                   return true;
                                 });
  if (!answer) {
    std::fprintf(stderr, "%s: %s\n", command.c_str(), answer.error().text.c_str());
    return std::nullopt;
  }
  if (answer->status != 200) {
    std::fprintf(stderr, "%s: %d %s\n", command.c_str(), answer->status, answer->body.c_str());
    return std::nullopt;
  }
  return size;
}

bool command(const Kelo& kelo, const std::string& name, const nlohmann::json& args) {
  std::optional<HttpConnection> connection;
  return call(connection, kelo, name, args.dump()).has_value();
}

enum class State { Idle, Playing, Paused };
constexpr const char* kStateNames[] = {"idle", "playing", "paused"};

struct Round {
  long before_kib = 0;
  long peak_kib = 0;
  long settled_kib = 0;
  double calls_s = 0;
  std::size_t reply_bytes = 0;
  int failed = 0;
  PullWatch::Figures quiet;  // before the burst
  PullWatch::Figures calls;  // while the calls run
  PullWatch::Figures after;  // from the last reply to the settled reading
};

std::optional<Round> run_round(const std::string& program, State state, const fs::path& music,
                               const fs::path& export_file) {
  std::string pattern = (fs::temp_directory_path() / "kelo-memory-return-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return std::nullopt;
  const fs::path folder = pattern;
  const fs::path fifo = folder / "output.fifo";
  ::mkfifo(fifo.c_str(), 0600);
  std::optional<Round> result;
  {
    PullWatch watch(fifo);
    if (auto kelo = start_kelo(program, folder, fifo)) {
      bool ready = command(*kelo, "import_music_folder", {{"folder", music.string()}});
      if (ready && state != State::Idle) {
        ready = command(*kelo, "run_command", {{"command", {{"action", "PLAY"}, {"query", "tone"}}}});
        std::this_thread::sleep_for(1s);
        if (ready && state == State::Paused)
          ready = command(*kelo, "run_command", {{"command", {{"action", "PAUSE"}}}});
      }
      // Start-up settles: the first session save, a paused device closing.
      std::this_thread::sleep_for(3s);
      if (ready) {
        Round round;
        watch.reset();
        std::this_thread::sleep_for(kQuiet);
        round.quiet = watch.figures();
        round.before_kib = status_kib(kelo->pid, "VmRSS:");
        watch.reset();
        const std::string body = nlohmann::json{{"path", export_file.string()}}.dump();
        std::atomic<int> failed{0};
        std::atomic<std::size_t> reply_bytes{0};
        std::atomic<int> running{kClients};
        std::vector<std::thread> clients;
        const auto start = Clock::now();
        for (int c = 0; c < kClients; ++c) {
          clients.emplace_back([&] {
            std::optional<HttpConnection> connection;
            for (int i = 0; i < kCalls; ++i) {
              if (auto size = call(connection, *kelo, "spotify_import_preview", body)) reply_bytes = *size;
              else ++failed;
            }
            --running;
          });
        }
        long peak = 0;
        auto sample = [&] { peak = std::max(peak, status_kib(kelo->pid, "VmRSS:")); };
        while (running > 0) {
          sample();
          std::this_thread::sleep_for(20ms);
        }
        round.calls_s = std::chrono::duration<double>(Clock::now() - start).count();
        round.calls = watch.figures();
        watch.reset();
        for (auto& t : clients) t.join();
        const auto settled_at = Clock::now() + kSettle;
        while (Clock::now() < settled_at) {
          sample();
          std::this_thread::sleep_for(20ms);
        }
        round.settled_kib = status_kib(kelo->pid, "VmRSS:");
        round.peak_kib = std::max(peak, status_kib(kelo->pid, "VmHWM:"));
        round.after = watch.figures();
        round.failed = failed;
        round.reply_bytes = reply_bytes;
        result = round;
      }
      stop_kelo(*kelo);
    } else {
      std::fprintf(stderr, "kelo did not start: %s\n", program.c_str());
    }
  }
  fs::remove_all(folder);
  return result;
}

template <class Get>
double median(const std::vector<Round>& rounds, Get get) {
  std::vector<double> values;
  for (const auto& r : rounds) values.push_back(get(r));
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <class Get>
std::string each(const std::vector<Round>& rounds, Get get) {
  std::string out;
  for (const auto& r : rounds) {
    if (!out.empty()) out += ", ";
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", get(r));
    out += text;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: memory_return KELO [ROUNDS [STATES]]\n");
    return 2;
  }
  const std::string program = fs::absolute(argv[1]).string();
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::vector<State> states;
  const std::string chosen = argc > 3 ? argv[3] : "idle,playing,paused";
  for (int s = 0; s < 3; ++s) {
    if (("," + chosen + ",").find(std::string(",") + kStateNames[s] + ",") != std::string::npos)
      states.push_back(static_cast<State>(s));
  }

  std::string pattern = (fs::temp_directory_path() / "kelo-memory-fixtures-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const fs::path fixtures = pattern;
  const fs::path music = fixtures / "music";
  fs::create_directory(music);
  const std::string tone = "ffmpeg -v error -f lavfi -i sine=frequency=440:duration=300 -ac 2 -c:a libmp3lame -b:a 128k '" +
                           (music / "tone.mp3").string() + "'";
  if (std::system(tone.c_str()) != 0) {
    std::fprintf(stderr, "ffmpeg could not make the tone\n");
    return 1;
  }
  const fs::path export_file = fixtures / "Playlist1.json";
  const std::size_t songs = write_export(export_file);

  std::map<State, std::vector<Round>> results;
  std::size_t reply_bytes = 0;
  // Interleaved, so that the machine's load falls on every state alike.
  for (int r = 0; r < rounds; ++r) {
    for (State state : states) {
      auto round = run_round(program, state, music, export_file);
      if (!round) {
        std::fprintf(stderr, "a %s round failed\n", kStateNames[static_cast<int>(state)]);
        continue;
      }
      reply_bytes = round->reply_bytes;
      results[state].push_back(*round);
    }
  }
  fs::remove_all(fixtures);

  std::printf("export %zu MiB, %zu songs; reply %zu bytes; %d clients x %d calls; settled = RSS %lld s after the last "
              "reply; medians of %d rounds (each in brackets)\n",
              kExportBytes >> 20, songs, reply_bytes, kClients, kCalls, static_cast<long long>(kSettle.count()),
              rounds);
  for (const auto& [state, runs] : results) {
    auto mib = [](long kib) { return kib / 1024.0; };
    const double before = median(runs, [&](const Round& r) { return mib(r.before_kib); });
    const double settled = median(runs, [&](const Round& r) { return mib(r.settled_kib); });
    auto holds = [&](PullWatch::Figures Round::*window) {
      double worst = 0;
      std::size_t held = 0, dropouts = 0;
      for (const auto& r : runs) {
        worst = std::max(worst, (r.*window).worst_hold_ms);
        held += (r.*window).held;
        dropouts += (r.*window).dropouts;
      }
      char text[96];
      std::snprintf(text, sizeof text, "%.1f ms / %zu / %zu", worst, held, dropouts);
      return std::string(text);
    };
    std::size_t pulls = 0;
    bool silent = false;
    for (const auto& r : runs) {
      pulls += r.quiet.pulls + r.calls.pulls + r.after.pulls;
      silent = silent || (r.after.pulls > 0 && !r.after.heard);
    }
    std::printf("%-8s RSS before %.0f MiB, peak %.0f MiB (%s), settled %.0f MiB (%s), settled / before %.2f; calls "
                "%.1f s, failed %d\n",
                kStateNames[static_cast<int>(state)], before,
                median(runs, [&](const Round& r) { return mib(r.peak_kib); }),
                each(runs, [&](const Round& r) { return mib(r.peak_kib); }).c_str(), settled,
                each(runs, [&](const Round& r) { return mib(r.settled_kib); }).c_str(), settled / before,
                median(runs, [](const Round& r) { return r.calls_s; }),
                static_cast<int>(median(runs, [](const Round& r) { return double(r.failed); })));
    if (pulls > 0) {
      std::printf("         output: %zu pulls, period %.1f ms; worst hold / pulls held over 5 ms / dropouts: "
                  "before the burst %s, during the calls %s, after them %s\n",
                  pulls, median(runs, [](const Round& r) { return r.calls.period_ms; }), holds(&Round::quiet).c_str(),
                  holds(&Round::calls).c_str(), holds(&Round::after).c_str());
      if (silent) std::printf("         the output pulled only silence in a round: no dropout could be seen\n");
    }
  }
  return 0;
}
