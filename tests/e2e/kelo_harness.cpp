/*
 * Runs the built program as a separate process, kept away from the user's folders and from the
 * internet, and lets tests drive it over HTTP on the loopback address. A Kelo prepares files and
 * environment, spawns the program, starts threads that empty its output pipes, and can wait until
 * ipc.json gives the port and token that requests then use. The reader threads store stderr lines
 * and server events under mutex_ and signal changed_, on which the wait functions sleep. Ending
 * goes through wait_exit, which records exit_code_, and the destructor joins the threads before it
 * searches stderr for sanitizer reports. The rest covers one-shot runs of the program, tagged
 * audio fixtures, a small tmpfs disk that can be filled, and stored listens read from the
 * database.
 */
#include "kelo_harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "platform/process.hpp"
#include "test_paths.hpp"

extern char** environ;

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Reports the current errno, so it must be called before anything else can change it; callers that
// hold the error elsewhere put it back into errno first.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

void write_whole(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Percent-encodes everything but unreserved characters, so that a command
// name reaches the server byte for byte.
std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned because isalnum must not get a negative value and the shift
  // has to give 0 to 15. "ж", the bytes D0 B6, becomes %D0%B6.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Follows the shell's convention for signals: a program killed by SIGKILL, signal 9, gives 137. A
// status that is neither an exit nor a signal gives -1.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Has no destructor, so the ends are closed by whoever uses them: spawn closes the write ends, and
// the thread or function that reads closes the read end.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    // Close-on-exec keeps the original descriptors out of the child, which gets just the copies
    // that dup2 makes on 1 and 2. A stray write end in the child could hold the pipe open and keep
    // a reader from seeing its end.
    if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
    read = fds[0];
    write = fds[1];
  }
};

// Starts `argv` with `env`; the child's stdout and stderr go to the pipes'
// write ends, which are closed here afterwards.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& cwd,
            Pipe& out, Pipe& err) {
  // The actions run in the child in the order they are added, before the program starts. Input
  // comes from /dev/null, so a read from it ends at once and does not wait on the terminal.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> args;
  // posix_spawn wants arrays of char* that end in a null pointer. The pointers refer to the
  // strings in argv and env, which must stay unchanged until the call returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
  // The write ends are closed next whether or not the spawn worked: a reader sees the end of a
  // pipe only when no write end is open any more, the parent's own included.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out.write);
  ::close(err.write);
  // posix_spawn returns its error instead of setting errno, and fail reads errno.
  if (rc != 0) {
    errno = rc;
    fail("posix_spawn " + argv[0]);
  }
  return pid;
}

// Reads until the other side is closed or an error comes, and starts again after an interrupting
// signal. It takes over the descriptor and closes it.
std::string drain(int fd) {
  std::string all;
  char buffer[4096];
  for (;;) {
    const auto got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    all.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return all;
}

// A sanitizer's report in a program's standard error fails the test that ran
// it, even when the program went on and the test's own checks passed.
void expect_no_sanitizer_report(std::string_view who, std::string_view err) {
  // The first marker heads a ThreadSanitizer report, the second is part of the lines
  // UndefinedBehaviorSanitizer prints. Returning after the first hit keeps the same output from
  // being printed twice.
  for (std::string_view marker : {"WARNING: ThreadSanitizer", ": runtime error: "}) {
    if (err.find(marker) != std::string_view::npos) {
      ADD_FAILURE() << who << " reported a sanitizer finding:\n" << err;
      return;
    }
  }
}

}  // namespace

std::optional<std::string> HttpReply::header(const std::string& name) const {
  auto found = headers.find(name);
  if (found == headers.end()) return std::nullopt;
  return found->second;
}

fs::path kelo_path() { return KELO_PATH; }

// A missing file gives an empty string, not an error. endpoint() and has_thread() count on this,
// since their files may not exist yet or may be gone already.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

namespace {

// Runs a program to its end and returns both outputs and its exit code. The process is waited for
// after both pipes have ended, so output still in them is not lost.
ClientRun run_and_read(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const fs::path& cwd) {
  Pipe out, err;
  const pid_t pid = spawn(argv, env, cwd, out, err);
  ClientRun run;
  // Both pipes have to be emptied at the same time: a pipe holds a limited amount, and a program
  // blocked on a full stderr would never close its stdout. The thread and the caller write
  // different fields of run, and the join comes before run is returned.
  std::thread err_reader([&run, fd = err.read] { run.err = drain(fd); });
  run.out = drain(out.read);
  err_reader.join();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exit_code = exit_code_of(status);
  return run;
}

}  // namespace

ClientRun run_kelo(const std::vector<std::string>& args, const fs::path& home) {
  std::vector<std::string> argv{kelo_path().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The environment is built from nothing, with PATH alone passed on, so settings of the user's
  // session cannot change the result.
  std::vector<std::string> env{"HOME=" + home.string(), "SDL_AUDIODRIVER=dummy",
                               "XDG_DATA_HOME=" + (home / "data").string(),
                               "XDG_CACHE_HOME=" + (home / "cache").string()};
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  auto run = run_and_read(argv, env, home);
  expect_no_sanitizer_report("kelo", run.err);
  return run;
}

// ---- Kelo ----

Kelo::Kelo(KeloOptions options)
    : data_dir_(options.data_dir.value_or(options.smoke ? fresh_.path() : fresh_.path() / "com.tavilune.desktop")),
      program_(options.program.value_or(kelo_path())) {
  // Files and programs are in place before the spawn, so the program finds them from its first
  // moment.
  for (const auto& [name, content] : options.files) write_whole(dir() / name, content);
  for (const auto& [name, content] : options.programs) {
    write_whole(dir() / name, content);
    fs::permissions(dir() / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }

  // Nothing of the run may reach the user's real folders, whatever the test
  // does with the smoke variable.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    // The split is at the first '=', so a value may contain more of them: A=b=c gives the name A
    // and the value b=c.
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  vars["HOME"] = (fresh_.path() / "home").string();
  vars["SDL_AUDIODRIVER"] = "dummy";
  if (options.smoke) {
    vars["XDG_DATA_HOME"] = (fresh_.path() / "xdg-data").string();
    vars["XDG_CACHE_HOME"] = (fresh_.path() / "xdg-cache").string();
    vars["TAVILUNE_SMOKE_DATA_DIR"] = options.smoke_dir.value_or(dir().string());
  } else {
    // The program's data folder must be the one dir() names, or ipc.json would be looked for in
    // the wrong place. By default that is com.tavilune.desktop below this path.
    vars["XDG_DATA_HOME"] = fresh_.path().string();
    vars["XDG_CACHE_HOME"] = fresh_.path().string();
    vars.erase("TAVILUNE_SMOKE_DATA_DIR");
    // Such a run installs the pinned yt-dlp from the internet unless the
    // user names a program of their own: name one (absent) so that no test
    // reaches out. A test of the install sets this blank.
    vars["TAVILUNE_YTDLP"] = (fresh_.path() / "no-yt-dlp").string();
  }
  // Nor the internet: yt-dlp is the test's fake or none, and every connection
  // the test does not route goes to a closed loopback port (loopback
  // addresses themselves stay as they are).
  vars["TAVILUNE_YTDLP"] = (fresh_.path() / "no-yt-dlp").string();
  // A value inherited from the user's environment is dropped, so that the routes are the test's
  // own plus the defaults added below.
  vars.erase("TAVILUNE_CONNECT_TO");
  // No test of the whole program is about the catalogue's own time limits
  // (its unit tests are): a test many times slower than alone must not meet
  // them while it checks something else.
  vars["TAVILUNE_TEST_PATIENT_CATALOGUE"] = "1";
  // Comes after the defaults, so a test can override any of them; the routes are completed
  // afterwards and keep their closing rule whatever the test sets.
  for (const auto& [name, value] : options.env) vars[name] = value;
  // Indexing creates an empty entry when the test gave no routes, and then no leading comma is
  // written. Routes given by the test stay in front of the defaults.
  std::string& connect_to = vars["TAVILUNE_CONNECT_TO"];
  connect_to += std::string(connect_to.empty() ? "" : ",") + "127.0.0.1::127.0.0.1:,localhost::localhost:,::127.0.0.1:1";
  // env_ is kept because client() starts its program with the same variables, and so with the same
  // data folder.
  for (const auto& [name, value] : vars) env_.push_back(name + "=" + value);

  Pipe out, err;
  pid_ = spawn({program_.string()}, env_, options.cwd.value_or(fresh_.path()), out, err);
  // The output is thrown away but has to be read, or the program would block once the pipe was
  // full. The descriptors are captured by value because the pipes are locals of this constructor.
  stdout_reader_ = std::thread([fd = out.read] { drain(fd); });
  stderr_reader_ = std::thread([this, fd = err.read] { read_stderr(fd); });

  if (options.wait_ready && !wait_ready()) {
    throw std::runtime_error("kelo ended before it listened; stderr:\n" + [&] {
      std::string all;
      for (const auto& line : stderr_lines()) all += line + "\n";
      return all;
    }());
  }
}

Kelo::~Kelo() {
  // The program is ended before the joins: the reader threads finish when their pipes close, and
  // the event thread when its connection breaks, so joining first could wait for a program that
  // keeps running.
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait_exit();
  }
  if (stderr_reader_.joinable()) stderr_reader_.join();
  if (stdout_reader_.joinable()) stdout_reader_.join();
  if (events_reader_.joinable()) events_reader_.join();
  std::string err;
  // The thread that fills stderr_lines_ has been joined, so no lock is needed, and the search also
  // covers what the program wrote while it ended.
  for (const auto& line : stderr_lines_) err += line + "\n";
  expect_no_sanitizer_report("kelo", err);
}

// Cuts the stream into lines and keeps an unfinished one for the next read: "ab\ncd" stores "ab"
// and holds "cd", and a following "e\n" then stores "cde".
void Kelo::read_stderr(int fd) {
  char buffer[4096];
  for (;;) {
    // The blocking read is done without the lock, so tests can look at the lines while the program
    // is silent.
    const auto got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::lock_guard lock(mutex_);
    stderr_partial_.append(buffer, static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t end; (end = stderr_partial_.find('\n', start)) != std::string::npos; start = end + 1) {
      stderr_lines_.push_back(stderr_partial_.substr(start, end - start));
    }
    stderr_partial_.erase(0, start);
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  // A last line without a newline still counts as a line.
  if (!stderr_partial_.empty()) stderr_lines_.push_back(std::move(stderr_partial_));
  stderr_partial_.clear();
  stderr_closed_ = true;
  changed_.notify_all();
}

// waitpid hands out an exit status once and then forgets the process, so the result is kept in
// exit_code_ and later calls answer from there.
bool Kelo::running() {
  if (exit_code_) return false;
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    exit_code_ = exit_code_of(status);
    return false;
  }
  return done == 0;
}

// Reads the file anew for each request. The parser is told not to throw, so an absent or
// half-written file gives a value that is no object and means "not ready yet".
std::optional<Kelo::Endpoint> Kelo::endpoint() {
  const auto text = read_file(dir() / "ipc.json");
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object() || !doc.contains("port") || !doc.contains("token")) return std::nullopt;
  return Endpoint{doc["port"].get<int>(), doc["token"].get<std::string>()};
}

// Polls every 5 ms until the port and token can be read. It gives up early if the program has
// ended, since waiting longer could not help then.
bool Kelo::wait_ready() {
  const auto deadline = Clock::now() + kWaitLimit;
  while (Clock::now() < deadline) {
    if (endpoint()) return true;
    if (!running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void Kelo::wait_engine() {
  const auto state = call("get_state");
  EXPECT_EQ(state.status, 200) << state.body;
}

// Without an endpoint, or when the connection fails, the result is a default HttpReply and not an
// exception. Any method other than GET is sent as a POST, and a GET ignores the body.
HttpReply Kelo::request(std::string_view method, const std::string& path, const std::string& body,
                        const std::multimap<std::string, std::string>& headers, bool with_token) {
  auto at = endpoint();
  if (!at) return {};
  httplib::Client http("127.0.0.1", at->port);
  http.set_read_timeout(kWaitLimit);
  httplib::Headers fields(headers.begin(), headers.end());
  if (with_token) fields.emplace("Authorization", "Bearer " + at->token);
  // The page is stored compressed; a test sees the bytes as served.
  http.set_decompress(false);
  httplib::Result result = method == "GET" ? http.Get(path, fields) : http.Post(path, fields, body, "application/json");
  if (!result) return {};
  HttpReply reply{result->status, result->body, {}};
  for (const auto& [name, value] : result->headers) reply.headers.emplace(name, value);
  return reply;
}

HttpReply Kelo::call(std::string_view command, std::string_view json) {
  return request("POST", "/ipc/" + encode_path_segment(command), std::string(json));
}

// Runs the program a second time beside the one already running, and waits for it to end.
ClientRun Kelo::client(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{program_.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = run_and_read(argv, env_, fresh_.path());
  expect_no_sanitizer_report("the kelo client", run.err);
  return run;
}

// Returns a copy, because the reader thread may add lines as soon as the lock is released.
std::vector<std::string> Kelo::stderr_lines() const {
  std::lock_guard lock(mutex_);
  return stderr_lines_;
}

// Counts lines that contain the needle, not its occurrences: two in one line count once. Lines
// that came before the call count too, and false means the time limit passed first.
bool Kelo::wait_stderr(std::string_view needle, std::size_t count) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kWaitLimit, [&] {
    std::size_t seen = 0;
    for (const auto& line : stderr_lines_) seen += line.find(needle) != std::string::npos;
    return seen >= count;
  });
}

// Returns after the server has answered the subscription, so events caused afterwards are not
// missed. Without an endpoint, or once a subscription exists, it does nothing.
void Kelo::watch_events() {
  auto at = endpoint();
  if (!at || events_reader_.joinable()) return;
  std::promise<void> subscribed;
  auto ready = subscribed.get_future();
  events_reader_ = std::thread([this, at = *at, subscribed = std::move(subscribed)]() mutable {
    httplib::Client http("127.0.0.1", at.port);
    http.set_read_timeout(kWaitLimit);
    std::string pending;
    bool told = false;
    http.Get(
        "/events", {{"Authorization", "Bearer " + at.token}},
        [&](const httplib::Response&) {
          subscribed.set_value();
          told = true;
          return true;
        },
        [&](const char* data, std::size_t size) {
          pending.append(data, size);
          // Events end with a blank line, and a chunk may stop anywhere: from "data: x\n\nda" one
          // event is taken and "da" waits for the next chunk.
          for (std::size_t end; (end = pending.find("\n\n")) != std::string::npos; pending.erase(0, end + 2)) {
            std::string event;
            std::istringstream block(pending.substr(0, end));
            for (std::string line; std::getline(block, line);) {
              // The 6 is the length of "data: ". Several data lines in one block are joined by
              // newlines, as the event stream format asks.
              if (line.rfind("data: ", 0) == 0) event += (event.empty() ? "" : "\n") + line.substr(6);
            }
            // Blocks without data are skipped; continue still runs the loop's erase, so the block
            // leaves pending.
            if (event.empty()) continue;
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
            changed_.notify_all();
          }
          return true;
        });
    // If no response came, the waiting caller must still be released. told prevents a second
    // set_value, which would throw.
    if (!told) subscribed.set_value();
  });
  ready.wait();
}

std::vector<std::string> Kelo::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// Searches from the first event received, so one that arrived before the call is found at once,
// and of several with this name the earliest is returned. At the time limit the result is empty.
std::optional<std::string> Kelo::wait_event(std::string_view name) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  changed_.wait_for(lock, kWaitLimit, [&] {
    for (const auto& event : events_) {
      const auto doc = nlohmann::json::parse(event, nullptr, false);
      if (doc.is_object() && doc.value("event", "") == name) {
        found = event;
        return true;
      }
    }
    return false;
  });
  return found;
}

int Kelo::terminate() {
  if (running()) ::kill(pid_, SIGTERM);
  return wait_exit();
}

// Waits for the program to end and then for its stderr to be read. A program still running at the
// limit is killed and reported as -1, so that a hang differs from an ordinary exit code.
int Kelo::wait_exit() {
  const auto deadline = Clock::now() + kWaitLimit;
  while (running()) {
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      exit_code_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The pipe may still hold its last lines: read them to its end (a child
  // that kept the pipe open past the program is given up on at the limit).
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, kWaitLimit, [&] { return stderr_closed_; });
  return *exit_code_;
}

bool Kelo::has_thread(std::string_view name) const {
  std::error_code ec;
  // The error_code forms are used because the process or one of its threads can vanish during the
  // listing, which would otherwise throw.
  fs::directory_iterator task(fs::path("/proc") / std::to_string(pid_) / "task", ec);
  for (; !ec && task != fs::directory_iterator(); task.increment(ec)) {
    std::string comm = read_file(task->path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    // Linux keeps 15 characters of a thread's name, so a longer name is compared by its first 15.
    if (comm == name.substr(0, 15)) return true;
  }
  return false;
}

// One ffmpeg run makes all the files from a single sine input. Options apply to the output named
// after them, so each file gets its own title, artist and format.
void make_tagged(double seconds, const std::vector<Tagged>& files) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi",
                                   "-i", "sine=frequency=440:sample_rate=8000:duration=" + std::to_string(seconds)};
  for (const auto& f : files) {
    fs::create_directories(f.file.parent_path());
    args.insert(args.end(), {"-ac", "1", "-metadata", "title=" + f.title, "-metadata", "artist=" + f.artist});
    args.insert(args.end(), {"-f", f.format, f.file.string()});
  }
  auto child = platform::process::spawn(platform::process::Command{.program = "ffmpeg", .args = args});
  ASSERT_TRUE(child && child->wait().success()) << "ffmpeg could not make the fixtures";
}

// ---- SmallDisk ----

SmallDisk::SmallDisk(std::string_view size) : mount_(fresh_.path() / "disk") {
  fs::create_directory(mount_);
  const std::string options = "size=" + std::string(size) + ",mode=0700";
  // Mounting needs privileges the test may not have; mounted_ records the result, and the
  // destructor unmounts only what was mounted.
  mounted_ = ::mount("tmpfs", mount_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

SmallDisk::~SmallDisk() {
  // Runs before the members are destroyed, so the mount is gone when fresh_ is. Detaching works
  // even while a file on the disk is still open.
  if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
}

// Writes 4096-byte blocks until a write fails, and leaves the file in place so that the disk stays
// full until release().
void SmallDisk::fill() {
  const fs::path filler = mount_ / ".filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) fail("opening the filler");
  const std::string block(4096, 'x');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  // close may change errno, so the reason the writes stopped is saved first. Only a full disk is
  // the expected one.
  const int error = errno;
  ::close(fd);
  if (error != ENOSPC) {
    errno = error;
    fail("filling the small disk");
  }
}

void SmallDisk::release() {
  std::error_code ignored;
  fs::remove(mount_ / ".filler", ignored);
}

namespace {
// Text that does not parse, a missing key and a value that is no unsigned number all give 0, which
// cannot be told from a real 0.
std::uint64_t progress_ms(const std::string& progress, std::string_view key) {
  auto reply = base::json::parse(progress);
  const std::uint64_t* ms = reply ? (*reply)[key].as_u64() : nullptr;
  return ms ? *ms : 0;
}
}  // namespace

std::uint64_t position_of(const std::string& progress) { return progress_ms(progress, "position_ms"); }
std::uint64_t duration_of(const std::string& progress) { return progress_ms(progress, "duration_ms"); }

// Returns the listens in their stored order. A database that cannot be opened fails the test and
// gives an empty list; an error while reading fails it too but keeps the rows read so far.
std::vector<std::string> stored_listens(const fs::path& data) {
  std::vector<std::string> payloads;
  auto db = base::sqlite::Connection::open(data / "library.sqlite3", base::sqlite::OpenMode::ReadOnly);
  EXPECT_TRUE(db) << db.error();
  if (!db) return payloads;
  auto read = db->for_each(
      "SELECT payload FROM library_rows WHERE collection='listens.jsonl' ORDER BY ordinal",
      [&](const base::sqlite::Row& row) -> base::Result<void> {
        payloads.emplace_back(row.text(0));
        return base::ok();
      });
  EXPECT_TRUE(read) << read.error();
  return payloads;
}

}  // namespace e2e
