#pragma once
// The whole-program test harness: one running `kelo` in a fresh smoke folder,
// driven through its IPC the way a client would drive it.
//
//   e2e::Kelo kelo;                                  // starts it, waits for ipc.json
//   auto reply = kelo.call("get_voice_diagnostics");  // POST /ipc/<command> with the token
//   EXPECT_EQ(reply.status, 200);
//   auto cli = kelo.client({"call", "get_voice_diagnostics"});  // a second kelo as client
//   kelo.watch_events();                             // then kelo.wait_event("player-state")
//   EXPECT_TRUE(kelo.wait_stderr("[tray] Tavilune hidden"));
//   EXPECT_EQ(kelo.terminate(), 0);                  // SIGTERM, then the exit code
//
// Every wait gives up after kWaitLimit so that a broken program fails the test
// instead of hanging it; the limit is a safety net, not a measurement.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/testkit/eventually.hpp"
#include "temp_dir.hpp"

namespace e2e {

namespace fs = std::filesystem;
// Polls until something the program brings about holds, within a limit as
// generous as kWaitLimit.
using platform::testkit::eventually;

inline constexpr std::chrono::seconds kWaitLimit{60};

// A fresh folder under the system's temporary directory, removed with its
// contents at the end.
using TempDir = base::testing::TempDir;

struct KeloOptions {
  // The data folder: by default a fresh one; a folder given here (the data of
  // an earlier run, for a second start) is left in place afterwards.
  std::optional<fs::path> data_dir = std::nullopt;
  // TAVILUNE_SMOKE_DATA_DIR; by default the data folder.
  std::optional<std::string> smoke_dir = std::nullopt;
  // false: no TAVILUNE_SMOKE_DATA_DIR, so the desktop parts a smoke run
  // leaves out (the media keys) start; XDG_DATA_HOME and XDG_CACHE_HOME are
  // then the fresh folder and the data folder is its com.tavilune.desktop.
  bool smoke = true;
  // The working directory; by default the fresh folder.
  std::optional<fs::path> cwd = std::nullopt;
  // Further environment variables (they win over the inherited ones).
  // TAVILUNE_YTDLP names a program that does not exist unless given here;
  // routes given in TAVILUNE_CONNECT_TO come before the harness's own, which
  // send every other connection off loopback to a closed port.
  std::map<std::string, std::string> env = {};
  // Files written into the data folder before the start: name → content.
  std::map<std::string, std::string> files = {};
  // The same, written with the execute bit (programs the run may start).
  std::map<std::string, std::string> programs = {};
  // Wait for ipc.json before the constructor returns.
  bool wait_ready = true;
  // The kelo executable to start (kelo-app beside it is the program); by
  // default the one under test.
  std::optional<fs::path> program = std::nullopt;
};

struct HttpReply {
  int status = 0;  // 0: no answer at all
  std::string body;
  std::multimap<std::string, std::string> headers;

  std::optional<std::string> header(const std::string& name) const;
};

struct ClientRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

class Kelo {
 public:
  explicit Kelo(KeloOptions options = {});
  // Kills a program still running and removes the folder.
  ~Kelo();
  Kelo(const Kelo&) = delete;
  Kelo& operator=(const Kelo&) = delete;

  // The data folder (of a smoke run with an absolute folder); the fresh
  // folder is also the working directory unless told otherwise.
  const fs::path& dir() const { return data_dir_; }
  pid_t pid() const { return pid_; }

  // Waits until ipc.json exists (true) or the program has ended (false).
  bool wait_ready();

  // Waits until the player engine answers a request. The program listens
  // before its engine has opened the session store, so a test that fills
  // the disk waits for this first: a store that starts on the full disk
  // fails and gives back the room it took.
  void wait_engine();

  // POST /ipc/<command> with the token.
  HttpReply call(std::string_view command, std::string_view json = "{}");
  // Any request; `with_token` adds the bearer token of ipc.json.
  HttpReply request(std::string_view method, const std::string& path, const std::string& body = {},
                    const std::multimap<std::string, std::string>& headers = {}, bool with_token = true);

  // Runs `kelo <args…>` as a client, with the program's environment.
  ClientRun client(const std::vector<std::string>& args) const;

  // The program's standard error, one entry per line, as far as it has come.
  std::vector<std::string> stderr_lines() const;
  // Waits until `count` lines contain `needle`.
  bool wait_stderr(std::string_view needle, std::size_t count = 1);

  // Subscribes to the event stream; events arrive in the background.
  void watch_events();
  // The payloads (whole event JSON) received so far.
  std::vector<std::string> events() const;
  // Waits for an event of that name; its whole JSON.
  std::optional<std::string> wait_event(std::string_view name);

  // Sends SIGTERM and waits: the exit code, or 128 + the signal that ended it.
  // Like wait_exit, it returns once every line the program wrote is in
  // stderr_lines(), so that a check of what it never said sees them all.
  int terminate();
  // Waits for the program to end by itself.
  int wait_exit();
  bool running();

  // Whether one of the program's threads now has that name (as the kernel
  // keeps it: its first 15 bytes). A test that asserts what a named worker
  // never did waits for the worker to be gone first.
  bool has_thread(std::string_view name) const;

  // Where the program listens and the token it wants, from ipc.json.
  struct Endpoint {
    int port = 0;
    std::string token;
  };
  std::optional<Endpoint> endpoint();

 private:
  void read_stderr(int fd);

  TempDir fresh_;
  fs::path data_dir_;
  fs::path program_;
  std::vector<std::string> env_;  // "NAME=value"
  pid_t pid_ = -1;
  std::optional<int> exit_code_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> stderr_lines_;
  std::string stderr_partial_;
  bool stderr_closed_ = false;
  std::vector<std::string> events_;
  std::thread stderr_reader_;
  std::thread stdout_reader_;
  std::thread events_reader_;
};

// The path of the kelo executable under test.
fs::path kelo_path();

// Runs `kelo <args…>` with no program of this harness around it, its home,
// data and cache folders all under `home`, and no smoke folder.
ClientRun run_kelo(const std::vector<std::string>& args, const fs::path& home);

// Reads a whole file; empty when it cannot be read.
std::string read_file(const fs::path& path);

// One ffmpeg run: a tone of `seconds` into every file, each with its title
// and artist tags.
struct Tagged {
  fs::path file;
  std::string title;
  std::string artist;
  std::string format;  // ffmpeg's name of the container
};
void make_tagged(double seconds, const std::vector<Tagged>& files);

// A small tmpfs mounted on a fresh folder, to run the program on a full
// disk: give path() as the data folder, then fill() takes every free byte.
// Mounting needs the right to (root has it); without it mounted() is false.
// Unmounted at the end, so declare it before the Kelo that uses it.
class SmallDisk {
 public:
  explicit SmallDisk(std::string_view size = "1m");
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const fs::path& path() const { return mount_; }
  // Writes a filler file until the disk is full; release() removes it.
  void fill();
  void release();

 private:
  TempDir fresh_;
  fs::path mount_;
  bool mounted_ = false;
};

// The position and the length a get_progress reply gives, in whole ms; 0
// when it gives none (a null length, or no reply).
std::uint64_t position_of(const std::string& progress);
std::uint64_t duration_of(const std::string& progress);

// The stored payloads of the listening log in the data folder's library
// database, in log order.
std::vector<std::string> stored_listens(const fs::path& data);

}  // namespace e2e
