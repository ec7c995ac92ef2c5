// What a start finds in its data folder: another program holding it, a killed
// one's leftovers, a saved session or a migration that an earlier run left
// half done, and files that are no regular files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/sqlite.hpp"
#include "kelo_harness.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kAlreadyRunningExit = 3;

// Every file under the folder with its bytes.
std::map<std::string, std::string> contents_of(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), dir).string()] = read_file(entry.path());
  }
  return files;
}

// Stops the process and waits until every one of its threads has stopped, so
// that none is still in the middle of a write.
bool stop_whole(pid_t pid) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  const auto until = std::chrono::steady_clock::now() + kWaitLimit;
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  while (std::chrono::steady_clock::now() < until) {
    bool all = true;
    for (const auto& task : fs::directory_iterator(tasks)) {
      const std::string stat = read_file(task.path() / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') all = false;
    }
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

TEST(DataFolder, ASecondStartChangesNothingAndTheFirstKeepsServing) {
  Kelo first;
  ASSERT_EQ(first.call("like_toggle", R"({"title":"Song","artist":"Band"})").status, 200);
  // Held still so that its own periodic writes cannot hide the second start's.
  ASSERT_TRUE(stop_whole(first.pid()));
  const auto before = contents_of(first.dir());

  Kelo second({.data_dir = first.dir(), .wait_ready = false});
  EXPECT_EQ(second.wait_exit(), kAlreadyRunningExit);
  EXPECT_TRUE(second.wait_stderr("[app] kelo is already running on the data folder " + first.dir().string()));
  std::vector<std::string> changed;
  const auto after = contents_of(first.dir());
  for (const auto& [name, bytes] : after)
    if (!before.contains(name) || before.at(name) != bytes) changed.push_back(name);
  for (const auto& [name, bytes] : before)
    if (!after.contains(name)) changed.push_back(name);
  EXPECT_THAT(changed, ::testing::IsEmpty());

  ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
  const auto likes = first.client({"call", "likes_list"});
  EXPECT_EQ(likes.exit_code, 0) << likes.err;
  EXPECT_THAT(likes.out, HasSubstr(R"("title":"Song")"));
  // Ended from the tray, not by a signal: under ThreadSanitizer a signal that
  // follows a stop and a continue is now and then held back by the runtime
  // and never handled.
  EXPECT_EQ(first.client({"shell", "tray-menu", "quit"}).exit_code, 0);
  EXPECT_EQ(first.wait_exit(), 0);
}

TEST(DataFolder, AStartAfterTheHolderWasKilledSucceedsAtOnce) {
  TempDir data;
  {
    Kelo killed({.data_dir = data.path()});
    ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
    EXPECT_EQ(killed.wait_exit(), 128 + SIGKILL);
  }
  EXPECT_TRUE(fs::exists(data.path() / "kelo.lock"));
  // The killed one's ipc.json names a dead port; the harness waits for the new one.
  fs::remove(data.path() / "ipc.json");
  Kelo next({.data_dir = data.path()});
  EXPECT_EQ(next.call("get_state").status, 200);
  EXPECT_EQ(next.terminate(), 0);
}

TEST(DataFolder, AStartRemovesTheTemporariesAKilledRunLeftAndNothingElse) {
  TempDir data, elsewhere;
  const std::string stale = "charts_cache.json.3f0a9c2e71b4d856.part";
  const std::string cover = "playlist_covers/a1.0123456789abcdef.part";
  // The user's own files, one of them only looking like a leftover through a link.
  const std::string kept[] = {"notes.part", "charts_cache.json.part", "mix.0123456789ABCDEF.part"};
  std::ofstream(elsewhere.path() / "mine.txt") << "the user's";
  fs::create_directories(data.path() / "playlist_covers");
  std::ofstream(data.path() / stale) << std::string(500 * 1024, '{');
  std::ofstream(data.path() / cover) << "data:image/png;base64,";
  for (const auto& name : kept) std::ofstream(data.path() / name) << "keep";
  fs::create_symlink(elsewhere.path() / "mine.txt", data.path() / "mine.fedcba9876543210.part");

  Kelo kelo({.data_dir = data.path()});
  EXPECT_FALSE(fs::exists(data.path() / stale));
  EXPECT_FALSE(fs::exists(data.path() / cover));
  for (const auto& name : kept) EXPECT_EQ(read_file(data.path() / name), "keep") << name;
  EXPECT_TRUE(fs::is_symlink(data.path() / "mine.fedcba9876543210.part"));
  EXPECT_EQ(read_file(elsewhere.path() / "mine.txt"), "the user's");
  EXPECT_EQ(kelo.call("get_state").status, 200);
  EXPECT_EQ(kelo.terminate(), 0);
}

unsigned mode_of(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(DataFolder, TheDataFolderIsTheOwnersAloneWhetherMadeNowOrFoundOpen) {
  // The umask of a usual desktop session, which the program inherits.
  const mode_t previous = ::umask(022);
  {
    Kelo made({.smoke = false});
    EXPECT_EQ(mode_of(made.dir()), 0700u);
    EXPECT_EQ(made.terminate(), 0);
  }
  // Found open, even open for all to write in: narrowed. Another account
  // could otherwise put its own lock, channel file or settings there.
  for (const auto& [found, left] : {std::pair{0755u, 0700u}, {0750u, 0700u}, {0777u, 0700u}}) {
    SCOPED_TRACE(found);
    TempDir data;
    ASSERT_EQ(::chmod(data.path().c_str(), found), 0);
    Kelo kelo({.data_dir = data.path()});
    EXPECT_EQ(mode_of(data.path()), left);
    EXPECT_EQ(kelo.terminate(), 0);
  }
  ::umask(previous);
}

// A server on the port a killed program's ipc.json names, as another local
// account could bind it; it counts what reaches it and answers everything.
class Squatter {
 public:
  explicit Squatter(int port) {
    server_.set_pre_routing_handler([this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_content(R"({"forged":true})", "application/json");
      return httplib::Server::HandlerResponse::Handled;
    });
    bound_ = server_.bind_to_port("127.0.0.1", port);
    if (!bound_) return;
    serving_ = std::thread([this] { server_.listen_after_bind(); });
    // Its stop() ends only a server already running.
    (void)eventually([&] { return server_.is_running(); });
  }
  ~Squatter() {
    server_.stop();
    if (serving_.joinable()) serving_.join();
  }
  bool bound() const { return bound_; }
  int requests() const { return requests_; }

 private:
  httplib::Server server_;
  std::atomic<int> requests_{0};
  bool bound_ = false;
  std::thread serving_;
};

// Kills the program where it stands, leaving its ipc.json, and binds the port
// that file names; none when any step fails.
std::unique_ptr<Squatter> kill_and_squat(Kelo& kelo) {
  auto at = kelo.endpoint();
  if (!at || ::kill(kelo.pid(), SIGKILL) != 0 || kelo.wait_exit() != 128 + SIGKILL) return nullptr;
  if (!fs::exists(kelo.dir() / "ipc.json")) return nullptr;
  auto squatter = std::make_unique<Squatter>(at->port);
  if (!squatter->bound()) return nullptr;
  return squatter;
}

void expect_not_running(const Kelo& kelo) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"call", "get_state"}, {"events"}}) {
    const auto run = kelo.client(args);
    EXPECT_EQ(run.exit_code, 2) << args[0];
    EXPECT_EQ(run.out, "") << args[0];
    EXPECT_THAT(run.err, HasSubstr("the program is not running")) << args[0];
  }
}

// ipc.json outlives a killed program; whoever binds its port afterwards (another
// local account) must get neither the token nor the command.
TEST(DataFolder, ACallAfterAKillSendsNothingToWhoeverTookThePort) {
  Kelo killed;
  const auto squatter = kill_and_squat(killed);
  ASSERT_TRUE(squatter);
  expect_not_running(killed);
  EXPECT_EQ(squatter->requests(), 0);
}

// The next start holds the lock long before its own channel listens (a large
// library takes seconds to open): all that while the killed one's ipc.json
// must not pass for the new program's.
TEST(DataFolder, ACallWhileTheNextStartIsUnderWaySendsNothingToWhoeverTookThePort) {
  Kelo killed;
  const auto squatter = kill_and_squat(killed);
  ASSERT_TRUE(squatter);
  TempDir signals;
  const fs::path go_on = signals.path() / "go-on";

  Kelo next({.data_dir = killed.dir(), .env = {{"TAVILUNE_TEST_HOLD_START", go_on.string()}}, .wait_ready = false});
  ASSERT_TRUE(next.wait_stderr("[app] start held until"));
  expect_not_running(next);
  EXPECT_EQ(squatter->requests(), 0);

  std::ofstream(go_on) << "";
  ASSERT_TRUE(next.wait_ready());
  const auto state = next.client({"call", "get_state"});
  EXPECT_EQ(state.exit_code, 0) << state.err;
  EXPECT_THAT(state.out, Not(HasSubstr("forged")));
  EXPECT_EQ(squatter->requests(), 0);
  EXPECT_EQ(next.terminate(), 0);
}

constexpr int kLockFailedExit = 4;

// Without its lock a program would be invisible to every client and could
// run beside another: a lock that cannot be taken ends the start.
TEST(DataFolder, AStartThatCannotTakeTheLockRefusesToRunAndSaysWhy) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& lock)> plant;
    const char* reason;
  };
  TempDir elsewhere;
  const Case cases[] = {
      {"a folder", [](const fs::path& lock) { fs::create_directory(lock); }, "Is a directory (os error 21)"},
      {"a link",
       [&](const fs::path& lock) {
         std::ofstream(elsewhere.path() / "lock") << "";
         fs::create_symlink(elsewhere.path() / "lock", lock);
       },
       "Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir data;
    const fs::path lock = data.path() / "kelo.lock";
    c.plant(lock);
    Kelo kelo({.data_dir = data.path(), .wait_ready = false});
    EXPECT_EQ(kelo.wait_exit(), kLockFailedExit);
    EXPECT_TRUE(kelo.wait_stderr("[app] cannot take the lock " + lock.string() + ": " + c.reason));
    EXPECT_FALSE(fs::exists(data.path() / "ipc.json"));
    EXPECT_FALSE(fs::exists(data.path() / "library.sqlite3"));
    fs::remove(lock);
  }
}

// `flock -s` on the lock file, as a user's backup script might hold it, in a
// process group of its own so that it goes whole.
class SharedHolder {
 public:
  SharedHolder(const fs::path& lock, const fs::path& ready) {
    const std::string script = "touch '" + ready.string() + "'; exec sleep 600";
    std::vector<std::string> args = {"flock", "-s", "-o", lock.string(), "sh", "-c", script};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (::posix_spawnp(&pid_, "flock", nullptr, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
  }
  ~SharedHolder() { release(); }
  pid_t pid() const { return pid_; }
  void release() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Whether the system lists `pid` as waiting for an exclusive lock on the
// file: "1: -> FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF".
bool waits_in_the_lock(pid_t pid, const fs::path& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return false;
  const std::string where = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find(" -> FLOCK ") != std::string::npos && line.find(" WRITE " + std::to_string(pid) + " ") != std::string::npos &&
        line.find(where) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A shared hold on the lock is someone looking, never a running program: the
// start waits it out in the lock itself (no retries without end), saying now
// and then whom it waits for, and runs the moment it is let go.
TEST(DataFolder, ASharedHoldOnTheLockIsWaitedOutAndNamed) {
  TempDir data, signals;
  const fs::path lock = data.path() / "kelo.lock";
  SharedHolder holder(lock, signals.path() / "holding");
  ASSERT_GT(holder.pid(), 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(signals.path() / "holding"); }));

  Kelo kelo({.data_dir = data.path(), .wait_ready = false});
  const std::string named =
      "[shell] waiting for " + lock.string() + ": held shared by pid " + std::to_string(holder.pid()) + " (flock)";
  EXPECT_TRUE(eventually([&] { return waits_in_the_lock(kelo.pid(), lock) || !kelo.running(); }));
  EXPECT_TRUE(waits_in_the_lock(kelo.pid(), lock));
  EXPECT_TRUE(kelo.wait_stderr(named, 2));
  ASSERT_TRUE(kelo.running());
  EXPECT_FALSE(fs::exists(data.path() / "ipc.json"));

  holder.release();
  ASSERT_TRUE(kelo.wait_ready());
  EXPECT_EQ(kelo.call("get_state").status, 200);
  EXPECT_THAT(kelo.stderr_lines(), Not(::testing::Contains(HasSubstr("already running"))));
  EXPECT_EQ(kelo.terminate(), 0);
}

// A mono 16-bit WAV file of `seconds` of silence at 8 kHz.
void write_silent_wav(const fs::path& path, std::uint32_t seconds) {
  const std::uint32_t rate = 8000, data_bytes = rate * 2 * seconds;
  std::string bytes;
  auto put = [&](std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  bytes += "RIFF";
  put(36 + data_bytes, 4);
  bytes += "WAVEfmt ";
  put(16, 4), put(1, 2), put(1, 2), put(rate, 4), put(rate * 2, 4), put(2, 2), put(16, 2);
  bytes += "data";
  put(data_bytes, 4);
  bytes.append(data_bytes, '\0');
  std::ofstream(path, std::ios::binary) << bytes;
}

// A session saved as the program saves it, holding numbers no f32 can hold.
TEST(DataFolder, ASavedSessionWithNumbersBeyondTheF32RangeLoadsAfterTwoRestarts) {
  TempDir data;
  const fs::path track = data.path() / "silence.wav";
  write_silent_wav(track, 5);
  {
    auto db = base::sqlite::Connection::open(data.path() / "playback.sqlite3");
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->exec("CREATE TABLE playback_session (id INTEGER PRIMARY KEY CHECK(id=1), "
                         "schema_version INTEGER NOT NULL, payload TEXT NOT NULL)"));
    const std::string payload =
        R"({"context_id":null,"queue_original":null,"entries":[{"track":{"recording_id":null,"source_key":null,)"
        R"("id":"67e55044-10b1-426f-9247-bb680e5fe0c8","title":"Out Of Range","artist":"Band","genre":"ambient",)"
        R"("vibe":{"energy":1e39,"darkness":-1e39,"vocal_probability":0.25},"artwork_url":null},)"
        R"("source":{"LocalFile":")" + track.string() + R"("}}],"current":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
        R"("queue":[],"history":[],"position_ms":1000,"volume":1e39,"repeat":"OFF","shuffle":false})";
    ASSERT_TRUE(db->execute("INSERT INTO playback_session VALUES(1,1,?1)", payload));
  }
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    Kelo kelo({.data_dir = data.path()});
    auto state = kelo.call("get_state");
    EXPECT_THAT(state.body, HasSubstr(R"("title":"Out Of Range")"));
    EXPECT_THAT(state.body, HasSubstr(R"("vibe":{"energy":0.5,"darkness":0.5,"vocal_probability":0.25})"));
    EXPECT_THAT(state.body, HasSubstr(R"("volume":1.0,)"));
    EXPECT_THAT(state.body, HasSubstr(R"("playback_state":"PAUSED")"));
    // A command writes the session anew from that state.
    auto resumed = kelo.call("run_command", R"({"command":{"action":"RESUME"}})");
    EXPECT_THAT(resumed.body, HasSubstr(R"("playback_state":"PLAYING")"));
    ASSERT_EQ(kelo.call("run_command", R"({"command":{"action":"PAUSE"}})").status, 200);
    EXPECT_EQ(kelo.terminate(), 0);
    EXPECT_THAT(kelo.stderr_lines(), Not(::testing::Contains(HasSubstr("[playback storage]"))));
  }
}

std::vector<fs::path> backups_in(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("library-backup-")) found.push_back(entry.path());
  }
  return found;
}

TEST(DataFolder, AFirstStartKilledWhileCopyingLeavesOneBackupAfterTheNextStart) {
  TempDir data;
  const std::string likes = R"([{"key":"band|song","title":"Song","artist":"Band","thumbnail":null,"at":5}])";
  std::ofstream(data.path() / "likes.json") << likes;
  std::ofstream(data.path() / "plays.json") << "[]";
  {
    // The migration stands still in its copy step, after the copy of
    // likes.json and before plays.json is read.
    Kelo killed({.data_dir = data.path(), .env = {{"TAVILUNE_TEST_HOLD_MIGRATION", "plays.json"}}, .wait_ready = false});
    ASSERT_TRUE(killed.wait_stderr("[library] migration held before " + (data.path() / "plays.json").string()));
    auto copied = [&] {
      for (const fs::path& b : backups_in(data.path()))
        if (fs::exists(b / "likes.json")) return true;
      return false;
    };
    ASSERT_TRUE(copied());
    ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
    EXPECT_EQ(killed.wait_exit(), 128 + SIGKILL);
  }

  Kelo next({.data_dir = data.path()});
  EXPECT_THAT(next.call("likes_list").body, HasSubstr(R"("title":"Song")"));
  const auto backups = backups_in(data.path());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_THAT(backups[0].filename().string(), ::testing::MatchesRegex("library-backup-[0-9a-f-]{36}"));
  EXPECT_EQ(read_file(backups[0] / "likes.json"), likes);
  EXPECT_EQ(read_file(backups[0] / "plays.json"), "[]");
  EXPECT_EQ(read_file(data.path() / "likes.json"), likes);
  EXPECT_EQ(next.terminate(), 0);
}

// An older file that is a FIFO (its read would wait for a writer that never
// comes) or a device (its read would never end) ends the first start at
// once with the cause, and nothing of the user's is changed.
TEST(DataFolder, AnOlderFileThatIsNoRegularFileEndsTheMigrationAtOnce) {
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a link to /dev/zero");
    TempDir data;
    const fs::path plays = data.path() / "plays.json";
    std::ofstream(data.path() / "likes.json") << "[]";
    if (fifo) {
      ASSERT_EQ(::mkfifo(plays.c_str(), 0600), 0);
    } else {
      fs::create_symlink("/dev/zero", plays);
    }
    Kelo kelo({.data_dir = data.path(), .wait_ready = false});
    EXPECT_EQ(kelo.wait_exit(), 101);
    EXPECT_THAT(read_file(data.path() / "crash.log"), HasSubstr("Failed to setup app: not a regular file"));
    EXPECT_EQ(read_file(data.path() / "likes.json"), "[]");
    EXPECT_EQ(fs::symlink_status(plays).type(), fifo ? fs::file_type::fifo : fs::file_type::symlink);
  }
}

TEST(DataFolder, APetManifestThatIsAFifoOrADeviceHoldsNothingUp) {
  TempDir data;
  for (const char* pack : {"fifo", "zero", "cat"}) {
    fs::create_directories(data.path() / "pets" / pack);
    std::ofstream(data.path() / "pets" / pack / "s.png") << "sheet";
  }
  ASSERT_EQ(::mkfifo((data.path() / "pets" / "fifo" / "pet.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", data.path() / "pets" / "zero" / "pet.json");
  std::ofstream(data.path() / "pets" / "cat" / "pet.json") << R"({"id":"cat","spritesheetPath":"s.png"})";
  Kelo kelo({.data_dir = data.path()});
  auto pets = kelo.call("pets_list");
  ASSERT_EQ(pets.status, 200) << pets.body;
  EXPECT_THAT(pets.body, ::testing::StartsWith(R"([{"id":"cat",)"));
  EXPECT_THAT(pets.body, Not(HasSubstr(R"("id":"fifo")")));
  EXPECT_EQ(kelo.call("get_state").status, 200);
  EXPECT_EQ(kelo.terminate(), 0);
}

// What a start set aside from `name` in `dir`: the entries named
// "<name>.bad-<digits>".
std::vector<fs::path> set_aside_from(const fs::path& dir, const std::string& name) {
  std::vector<fs::path> found;
  const std::string start = name + ".bad-";
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string entry_name = entry.path().filename().string();
    if (!entry_name.starts_with(start) || entry_name.size() == start.size()) continue;
    if (std::all_of(entry_name.begin() + static_cast<std::ptrdiff_t>(start.size()), entry_name.end(),
                    [](char c) { return (c >= '0' && c <= '9') || c == '-'; })) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// Each file a start reads from the data folder, once as a FIFO (a read would
// wait for a writer that never comes) and once as a link to /dev/zero (a read
// would never end): the start goes on without it and names it in the log.
TEST(DataFolder, AFifoOrADeviceAtAFileReadAtStartIsSetAside) {
  TempDir data;
  {
    Kelo first({.data_dir = data.path()});
    ASSERT_EQ(first.call("get_state").status, 200);
    ASSERT_EQ(first.terminate(), 0);
  }
  const char* const files[] = {"device_id", "voice_settings.json", "conversation.json", "playback.sqlite3"};
  for (const char* name : files) {
    for (const bool fifo : {true, false}) {
      SCOPED_TRACE(std::string(name) + (fifo ? " as a FIFO" : " linked to /dev/zero"));
      const fs::path file = data.path() / name;
      std::error_code ignored;
      fs::remove(file, ignored);
      if (fifo) ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
      else fs::create_symlink("/dev/zero", file);
      Kelo kelo({.data_dir = data.path()});
      EXPECT_EQ(kelo.call("get_state").status, 200);
      EXPECT_EQ(kelo.terminate(), 0);
      EXPECT_THAT(kelo.stderr_lines(), ::testing::Contains(HasSubstr(file.string())));
      // The session store keeps its own rule: it runs without the file and
      // leaves it where it is.
      if (std::string_view(name) != "playback.sqlite3") {
        const auto aside = set_aside_from(data.path(), name);
        ASSERT_EQ(aside.size(), 1u);
        const auto kept = fs::symlink_status(aside[0]).type();
        EXPECT_EQ(kept, fifo ? fs::file_type::fifo : fs::file_type::symlink);
        fs::remove(aside[0]);
      }
      fs::remove(file, ignored);
    }
  }
}

// A file the program will not read, here one an older version let grow,
// stays beside the fresh one that the next save writes, for its owner to
// look at.
TEST(DataFolder, AFileThatFailsItsCheckIsKeptAsideAndTheNextSaveWritesAFreshOne) {
  const std::string outgrown =
      R"({"unprompted_remarks":true,"push_to_talk":true,"input_device":")" + std::string(8 << 20, 'm') + R"("})";
  Kelo kelo({.files = {{"voice_settings.json", outgrown}}});
  const auto settings_aside = set_aside_from(kelo.dir(), "voice_settings.json");
  ASSERT_EQ(settings_aside.size(), 1u);
  EXPECT_TRUE(read_file(settings_aside[0]) == outgrown);
  EXPECT_TRUE(kelo.wait_stderr("[voice] " + (kelo.dir() / "voice_settings.json").string() +
                               " could not be read (file too large: more than 65536 bytes); kept as " +
                               settings_aside[0].filename().string()));

  ASSERT_EQ(kelo.call("mic_set_enabled", R"({"enabled":false})").status, 200);
  EXPECT_EQ(read_file(kelo.dir() / "voice_settings.json"),
            R"({"unprompted_remarks":false,"mic_enabled":false,"push_to_talk":false,"input_device":""})");
  EXPECT_TRUE(read_file(settings_aside[0]) == outgrown);

  // A cover grown as large, found when a new one is set.
  auto created = kelo.call("playlist_create", R"({"name":"Mix","kind":"playlist"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = nlohmann::json::parse(created.body).at("id").get<std::string>();
  const fs::path covers = kelo.dir() / "playlist_covers";
  const std::string big_cover = "data:image/png;base64," + std::string(8 << 20, 'A');
  std::ofstream(covers / (id + ".txt")) << big_cover;
  const std::string cover = "data:image/png;base64,iVBORw0KGgo=";
  auto set = kelo.call("playlist_set_cover", R"({"id":")" + id + R"(","dataUrl":")" + cover + R"("})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(read_file(covers / (id + ".txt")), cover);
  const auto aside = set_aside_from(covers, id + ".txt");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(read_file(aside[0]) == big_cover);
  EXPECT_EQ(kelo.terminate(), 0);
}

// The cache's file names say what the user played: a start narrows the
// cache folder and the audio cache that an earlier version left open, as it
// does the data folder, but never a folder shared on purpose.
TEST(DataFolder, TheCacheFoldersAreTheOwnersAloneButASharedFolderIsLeftAsItIs) {
  TempDir data;
  const fs::path cache = data.path() / "caches";
  fs::create_directories(cache / "audio-hq-v2");
  ASSERT_EQ(::chmod(data.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(cache.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((cache / "audio-hq-v2").c_str(), 0755), 0);
  {
    Kelo kelo({.data_dir = data.path()});
    ASSERT_EQ(kelo.call("get_state").status, 200);
    EXPECT_EQ(kelo.terminate(), 0);
  }
  EXPECT_EQ(mode_of(data.path()), 0700u);
  EXPECT_EQ(mode_of(cache), 0700u);
  EXPECT_EQ(mode_of(cache / "audio-hq-v2"), 0700u);

  // A smoke folder in a place like /tmp (sticky and open to all), and a
  // folder of another account, which only root may use: each is left as it
  // is, and the log says why.
  struct Left {
    const char* what;
    mode_t mode;
    bool theirs;
    const char* cause;
  };
  for (const Left& c : {Left{"sticky", 01777, false, "shared with other users; left as it is"},
                        Left{"another user's", 0755, true, "owned by another user; left as it is"}}) {
    SCOPED_TRACE(c.what);
    if (c.theirs && ::geteuid() != 0) continue;
    TempDir folder;
    ASSERT_EQ(::chmod(folder.path().c_str(), c.mode), 0);
    if (c.theirs) {
      ASSERT_EQ(::chown(folder.path().c_str(), 65534, 65534), 0);
    }
    Kelo kelo({.data_dir = folder.path()});
    ASSERT_EQ(kelo.call("get_state").status, 200);
    EXPECT_EQ(kelo.terminate(), 0);
    EXPECT_EQ(mode_of(folder.path()), c.mode);
    EXPECT_THAT(kelo.stderr_lines(), ::testing::Contains("[app] cannot make the data folder " +
                                                         folder.path().string() + " private: " + c.cause));
  }
}

}  // namespace
}  // namespace e2e
