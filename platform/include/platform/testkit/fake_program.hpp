#pragma once
// Test support, header-only: a stand-in for an outside program (yt-dlp,
// node, …) as a real executable. It is a shell script in a temporary folder
// that records the arguments of every run and plays the next scripted answer:
// an exit code, standard output and error, a pause, a hold until the test
// lets the run go, and bytes written to the path that follows "-o". The last
// answer repeats once the script runs out.
//
//   platform::testkit::FakeProgram tool("yt-dlp");
//   tool.answer({.exit_code = 1, .err = "ERROR: Private video"});
//   tool.answer({.file = "fLaC..."});
//   ::setenv("TAVILUNE_YTDLP", tool.path().c_str(), 1);
//   … run the code under test …
//   EXPECT_EQ(tool.calls().at(0).back(), "https://…");
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::testkit {

// A temporary folder holding one executable shell script that records the
// arguments of every run (runs/<n>.args, NUL-ended, and runs/<n>.pid) and then
// runs `body`, shell lines that see the folder as $d. The stand-ins below
// differ only in their bodies.
class ScriptedProgram {
 public:
  ScriptedProgram(const std::string& name, const std::string& body) {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvash-fake-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("fake program: mkdtemp failed");
    dir_ = pattern;
    std::filesystem::create_directories(dir_ / "runs");
    path_ = dir_ / name;
    write(path_, record() + body);
    ::chmod(path_.c_str(), 0755);
  }
  ~ScriptedProgram() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  ScriptedProgram(const ScriptedProgram&) = delete;
  ScriptedProgram& operator=(const ScriptedProgram&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& dir() const { return dir_; }

  // The arguments (after the program name) of every run that has started,
  // in run order.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> all_runs;
    for (int i = 0;; ++i) {
      auto file = dir_ / "runs" / (std::to_string(i) + ".args");
      if (!std::filesystem::exists(file)) break;
      std::string all = read(file);
      std::vector<std::string> args;
      std::string current;
      for (char c : all) {
        if (c == '\0') {
          args.push_back(current);
          current.clear();
        } else {
          current += c;
        }
      }
      all_runs.push_back(std::move(args));
    }
    return all_runs;
  }

  // The process id of run `i`, once it has started.
  std::optional<pid_t> pid(int i) const {
    auto text = read(dir_ / "runs" / (std::to_string(i) + ".pid"));
    if (text.empty()) return std::nullopt;
    return static_cast<pid_t>(std::stol(text));
  }

  // True while run `i`'s shell is alive (zombies count as ended).
  bool running(int i) const {
    auto id = pid(i);
    if (!id || ::kill(*id, 0) != 0) return false;
    std::string stat;
    try {
      stat = read("/proc/" + std::to_string(*id) + "/stat");
    } catch (const std::ios_base::failure&) {
      return false;  // it ended while we read (ESRCH)
    }
    auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
  }

 protected:
  static void write(const std::filesystem::path& file, const std::string& content) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("fake program: cannot write " + file.string());
  }
  static std::string read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  // The run number is taken under flock so that parallel runs get their own;
  // the arguments appear whole, and before the pid, so a run seen running has
  // been recorded.
  std::string record() const {
    return "#!/bin/sh\n"
           "PATH=/usr/bin:/bin\n"
           "d='" + dir_.string() + "'\n"
           "exec 9>\"$d/lock\"\n"
           "flock 9\n"
           "n=$(ls \"$d/runs\" | grep -c '\\.args$')\n"
           ": > \"$d/runs/$n.args.part\"\n"
           "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$d/runs/$n.args.part\"; done\n"
           "mv \"$d/runs/$n.args.part\" \"$d/runs/$n.args\"\n"
           "echo $$ > \"$d/runs/$n.pid\"\n"
           "flock -u 9\n"
           "exec 9>&-\n";
  }

  std::filesystem::path dir_;
  std::filesystem::path path_;
};

class FakeProgram : public ScriptedProgram {
 public:
  struct Answer {
    int exit_code = 0;
    std::string out = {};
    std::string err = {};
    // Before anything is written; the run can be killed meanwhile.
    std::chrono::milliseconds sleep{0};
    // Written to the path after "-o" (after the pause, before the output).
    std::optional<std::string> file = std::nullopt;
    // After the pause, before the file, the run waits until release() lets
    // it go (or the fake goes away): a test can act while it surely runs.
    bool held = false;
  };

  explicit FakeProgram(const std::string& name = "fake-tool") : ScriptedProgram(name, body()) {
    std::filesystem::create_directories(dir() / "answers");
    std::filesystem::create_directories(dir() / "released");
  }
  // Held runs must not outlive the test waiting for a release.
  ~FakeProgram() {
    try {
      release();
    } catch (const std::exception&) {
      // The folder goes next, which ends the wait as well.
    }
  }

  // Queues the answer of the next run not yet scripted.
  void answer(const Answer& a) {
    auto base = dir() / "answers" / std::to_string(answers_++);
    write(base.string() + ".out", a.out);
    write(base.string() + ".err", a.err);
    write(base.string() + ".sleep", std::to_string(a.sleep.count() / 1000) + "." + pad3(a.sleep.count() % 1000));
    if (a.file) write(base.string() + ".file", *a.file);
    if (a.held) write(base.string() + ".held", "");
    // Written last: the script reads an answer only once it is complete.
    write(base.string() + ".code", std::to_string(a.exit_code));
  }

  // Lets held run `run` go, before or after it has started.
  void release(int run) { write(dir() / "released" / std::to_string(run), ""); }
  // Lets every held run go, those still to come included.
  void release() { write(dir() / "released" / "all", ""); }

 private:
  static std::string pad3(long long v) {
    std::string s = std::to_string(v);
    return std::string(3 - std::min<std::size_t>(3, s.size()), '0') + s;
  }

  static std::string body() {
    return "a=$n\n"
           "while [ \"$a\" -gt 0 ] && [ ! -f \"$d/answers/$a.code\" ]; do a=$((a-1)); done\n"
           "b=\"$d/answers/$a\"\n"
           "[ -f \"$b.code\" ] || exit 0\n"
           "s=$(cat \"$b.sleep\")\n"
           "[ \"$s\" = 0.000 ] || sleep \"$s\"\n"
           "if [ -f \"$b.held\" ]; then\n"
           "  while [ -d \"$d/released\" ] && [ ! -e \"$d/released/$n\" ] && [ ! -e \"$d/released/all\" ]; do\n"
           "    sleep 0.01\n"
           "  done\n"
           "fi\n"
           "o=''; prev=''\n"
           "for a in \"$@\"; do [ \"$prev\" = -o ] && o=$a; prev=$a; done\n"
           "[ -f \"$b.file\" ] && [ -n \"$o\" ] && cat \"$b.file\" > \"$o\"\n"
           "cat \"$b.out\"\n"
           "cat \"$b.err\" >&2\n"
           "exit $(cat \"$b.code\")\n";
  }

  int answers_ = 0;
};

// yt-dlp 2023.03.04, the release Debian 12 ships, as its option parser
// answers: "--version" gives the release, and "--js-runtimes" (newer than
// it) is refused with the usage line and exit code 2, before any work. Any
// other run does nothing and fails.
class OutdatedYtdlp : public ScriptedProgram {
 public:
  OutdatedYtdlp() : ScriptedProgram("yt-dlp", body()) {}

  static constexpr const char* kRefusal =
      "Usage: yt-dlp [OPTIONS] URL [URL...]\n\nyt-dlp: error: no such option: --js-runtimes\n";

 private:
  static std::string body() {
    return "for a in \"$@\"; do\n"
           "  case \"$a\" in\n"
           "    --) break ;;\n"
           "    --version) echo 2023.03.04; exit 0 ;;\n"
           "    --js-runtimes|--js-runtimes=*) printf '" + std::string(kRefusal) + "' >&2; exit 2 ;;\n"
           "  esac\n"
           "done\n"
           "echo 'ERROR: this stand-in does no work' >&2\n"
           "exit 1\n";
  }
};

// Sets (or, with none, unsets) one environment variable until destroyed.
// Not for tests that read the environment on other threads meanwhile.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace platform::testkit
