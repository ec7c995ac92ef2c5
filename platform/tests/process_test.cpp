#include "platform/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/thread.hpp"

namespace {

using namespace std::chrono_literals;
namespace proc = platform::process;
using proc::Command;
using proc::Output;

// Lines a child printed, as they arrive on its reader thread.
class LineLog {
 public:
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
      arrived_.notify_all();
    };
  }
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return lines_.size() >= count; });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> lines_;
};

Command sh(std::string script) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  return c;
}

// Gone, or a zombie that only waits for whoever inherited it to reap it.
bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  auto paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return true;
  char state = stat[paren + 2];
  return state == 'Z' || state == 'X';
}

bool ends_within(pid_t pid, std::chrono::milliseconds limit = 10s) {
  auto give_up = std::chrono::steady_clock::now() + limit;
  while (!ended(pid)) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The test program doubles as the middle process of the tied-child tests:
// started with this variable set, it runs the helper instead of the tests.
constexpr const char* kHelperVariable = "CORVASH_PROCESS_TEST_HELPER";

[[noreturn]] void run_helper(std::string_view mode) {
  // Both modes spawn a tied shell that starts a grandchild and report the
  // two pids. "hold" then waits to be killed; "exit" exits normally without
  // destroying the Child (std::exit leaves locals alone, so no destructor
  // does the work).
  if (mode == "hold" || mode == "exit") {
    auto* log = new LineLog;
    Command c = sh("sleep 1000 & echo $!; wait");
    c.tied_to_program = true;
    c.stdout_mode = Output::lines(log->sink());
    auto child = proc::spawn(c);
    if (!child || !log->wait_for(1)) _exit(2);
    std::printf("%d\n%s\n", child->pid(), log->lines()[0].c_str());
    std::fflush(stdout);
    if (mode == "exit") std::exit(0);
    for (;;) ::pause();
  }
  _exit(3);
}

const bool kRunsAsHelper = [] {
  if (const char* mode = std::getenv(kHelperVariable)) run_helper(mode);
  return false;
}();

// The test program restarted as the middle process, and the pids it
// reported. The log outlives the child whose reader writes to it.
struct Middle {
  LineLog log;
  std::optional<proc::Child> child;
  std::vector<pid_t> reported;
};

std::unique_ptr<Middle> start_middle(const char* mode, std::size_t pids) {
  auto middle = std::make_unique<Middle>();
  Command c;
  c.program = std::filesystem::read_symlink("/proc/self/exe").string();
  // The middle process exits on purpose with its output readers still
  // running; a thread-checking build must not count that against it.
  const char* checker = std::getenv("TSAN_OPTIONS");
  c.env = {{kHelperVariable, mode},
           {"TSAN_OPTIONS", std::string(checker ? checker : "") + " report_thread_leaks=0"}};
  c.stdout_mode = Output::lines(middle->log.sink());
  auto child = proc::spawn(c);
  if (!child) {
    ADD_FAILURE() << child.error().text;
    return nullptr;
  }
  middle->child.emplace(std::move(*child));
  if (!middle->log.wait_for(pids)) {
    ADD_FAILURE() << "the middle process reported nothing";
    return nullptr;
  }
  for (const auto& line : middle->log.lines()) middle->reported.push_back(std::stoi(line));
  return middle;
}

TEST(Process, OutputIsCollectedWholeAndApart) {
  // Both streams exceed a pipe's buffer, so reading one to its end before
  // the other would leave the child blocked for ever.
  Command c = sh("printf start; yes o | head -c 300000; yes e | head -c 300000 >&2; printf end >&2");
  c.stdout_mode = Output::collect();
  c.stderr_mode = Output::collect();
  auto child = proc::spawn(c);
  ASSERT_TRUE(child) << child.error().text;
  auto status = child->wait();
  auto output = child->read_output();
  EXPECT_TRUE(status.success());
  ASSERT_EQ(output.out.size(), 5u + 300000u);
  EXPECT_TRUE(output.out.starts_with("starto\no\n"));
  EXPECT_EQ(output.out.find('e'), std::string::npos);
  ASSERT_EQ(output.err.size(), 300000u + 3u);
  EXPECT_TRUE(output.err.starts_with("e\ne\n"));
  EXPECT_TRUE(output.err.ends_with("end"));
  EXPECT_EQ(output.err.find('o'), std::string::npos);
}

TEST(Process, ExitCodesAndSignalsAreReported) {
  struct Case {
    std::string script;
    std::optional<int> code;
    std::optional<int> signal;
  };
  const Case cases[] = {
      {"exit 0", 0, std::nullopt},
      {"exit 3", 3, std::nullopt},
      {"kill -TERM $$", std::nullopt, SIGTERM},
      {"kill -KILL $$", std::nullopt, SIGKILL},
  };
  // A tied child's guard ends the way the child ended.
  for (bool tied : {false, true}) {
    for (const auto& c : cases) {
      Command command = sh(c.script);
      command.tied_to_program = tied;
      auto child = proc::spawn(command);
      ASSERT_TRUE(child) << child.error().text;
      auto status = child->wait();
      EXPECT_EQ(status.code, c.code) << c.script << " tied " << tied;
      EXPECT_EQ(status.signal, c.signal) << c.script << " tied " << tied;
      EXPECT_EQ(status.success(), c.code == 0) << c.script << " tied " << tied;
    }
  }
}

TEST(Process, ATiedChildIsSeenAsItself) {
  // Its own pid and group, its own pipes: the guard between holds none of
  // them, so their end comes with the child's.
  Command c = sh("echo $$; cut -d' ' -f5 /proc/$$/stat; cat >&2");
  c.tied_to_program = true;
  c.stdin_mode = proc::Input::Pipe;
  c.stdout_mode = Output::collect();
  c.stderr_mode = Output::collect();
  auto child = proc::spawn(c);
  ASSERT_TRUE(child) << child.error().text;
  EXPECT_EQ(child->tie(), proc::Tie::Tied);
  ASSERT_TRUE(child->write_stdin("through"));
  child->close_stdin();
  EXPECT_TRUE(child->wait().success());
  auto output = child->read_output();
  const std::string pid = std::to_string(child->pid());
  EXPECT_EQ(output.out, pid + "\n" + pid + "\n");
  EXPECT_EQ(output.err, "through");
}

TEST(Process, StartFailuresNameTheProgram) {
  struct Case {
    std::string program;
    int error_number;
    std::string text;
  };
  const Case cases[] = {
      {"corvash-no-such-tool", ENOENT, "corvash-no-such-tool: No such file or directory"},
      {"/nonexistent/corvash-tool", ENOENT, "/nonexistent/corvash-tool: No such file or directory"},
      {"/dev/null", EACCES, "/dev/null: Permission denied"},
  };
  for (bool tied : {false, true}) {
    for (const auto& c : cases) {
      Command command;
      command.program = c.program;
      command.tied_to_program = tied;
      auto child = proc::spawn(command);
      ASSERT_FALSE(child) << c.program;
      EXPECT_EQ(child.error().error_number, c.error_number) << c.program << " tied " << tied;
      EXPECT_EQ(child.error().text, c.text) << " tied " << tied;
    }
  }
  Command in_nowhere = sh("true");
  in_nowhere.working_directory = "/nonexistent/corvash-dir";
  auto child = proc::spawn(in_nowhere);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().text, "working directory /nonexistent/corvash-dir: No such file or directory");
}

TEST(Process, LinesAreHandedOverOneByOne) {
  LineLog out, err;
  Command c = sh(R"(printf 'one\ntwo\r\n\nthree'; printf 'err1\nerr2\n' >&2)");
  c.stdout_mode = Output::lines(out.sink());
  c.stderr_mode = Output::lines(err.sink());
  auto child = proc::spawn(c);
  ASSERT_TRUE(child) << child.error().text;
  EXPECT_TRUE(child->wait().success());
  child->read_output();
  EXPECT_THAT(out.lines(), ::testing::ElementsAre("one", "two", "", "three"));
  EXPECT_THAT(err.lines(), ::testing::ElementsAre("err1", "err2"));
}

TEST(Process, CarriageReturnsCanEndLinesAsTheyArrive) {
  LineLog out;
  // The child waits until the first redraw has been handed over, so the
  // pieces cannot have waited for the line feed.
  const auto marker = std::filesystem::temp_directory_path() / ("corvash-cr-" + std::to_string(::getpid()));
  std::filesystem::remove(marker);
  Command c = sh("printf '10%%\\r'; while [ ! -e '" + marker.string() +
                 "' ]; do sleep 0.01; done; printf '20%%\\r\\n30%%'");
  c.stdout_mode = Output::lines(out.sink(), /*carriage_return_ends_line=*/true);
  auto child = proc::spawn(c);
  ASSERT_TRUE(child) << child.error().text;
  ASSERT_TRUE(out.wait_for(1));
  { std::ofstream touch(marker); }
  EXPECT_TRUE(child->wait().success());
  child->read_output();
  std::filesystem::remove(marker);
  EXPECT_THAT(out.lines(), ::testing::ElementsAre("10%", "20%", "", "30%"));
}

TEST(Process, StandardInputReachesTheChild) {
  Command cat;
  cat.program = "cat";
  cat.stdin_mode = proc::Input::Pipe;
  cat.stdout_mode = Output::collect();
  auto child = proc::spawn(cat);
  ASSERT_TRUE(child) << child.error().text;
  std::string data(1 << 20, 'x');
  for (std::size_t i = 0; i < data.size(); i += 1000) data[i] = '\n';
  ASSERT_TRUE(child->write_stdin(data));
  child->close_stdin();
  EXPECT_TRUE(child->wait().success());
  EXPECT_EQ(child->read_output().out, data);

  // Writing to a child that is gone fails instead of ending this program.
  Command quitter = sh("exit 0");
  quitter.stdin_mode = proc::Input::Pipe;
  auto gone = proc::spawn(quitter);
  ASSERT_TRUE(gone) << gone.error().text;
  gone->wait();
  auto written = gone->write_stdin("too late");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Broken pipe");
}

TEST(Process, WorkingDirectoryAndEnvironment) {
  Command c = sh(R"(pwd; printf '%s|%s|%s' "$CORVASH_GREETING" "$HOME" "${PATH:+inherited}")");
  c.working_directory = "/";
  c.env = {{"CORVASH_GREETING", "first"}, {"HOME", "/corvash-home"}, {"CORVASH_GREETING", "hello"}};
  c.stdout_mode = Output::collect();
  auto child = proc::spawn(c);
  ASSERT_TRUE(child) << child.error().text;
  child->wait();
  EXPECT_EQ(child->read_output().out, "/\nhello|/corvash-home|inherited");
}

TEST(Process, KillEndsTheWholeGroup) {
  for (bool tied : {false, true}) {
    LineLog log;
    Command c = sh("sleep 1000 & echo $!; wait");
    c.tied_to_program = tied;
    c.stdout_mode = Output::lines(log.sink());
    auto child = proc::spawn(c);
    ASSERT_TRUE(child) << child.error().text;
    ASSERT_TRUE(log.wait_for(1));
    pid_t grandchild = std::stoi(log.lines()[0]);

    EXPECT_EQ(child->wait_for(100ms), std::nullopt);
    ASSERT_TRUE(child->kill(SIGTERM));
    auto status = child->wait_for(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGTERM) << "tied " << tied;
    EXPECT_TRUE(ends_within(grandchild)) << "tied " << tied;
  }
}

TEST(Process, DroppingARunningChildEndsItsGroup) {
  for (bool tied : {false, true}) {
    LineLog log;
    pid_t pid = 0;
    {
      Command c = sh("sleep 1000 & echo $!; wait");
      c.tied_to_program = tied;
      c.stdout_mode = Output::lines(log.sink());
      auto child = proc::spawn(c);
      ASSERT_TRUE(child) << child.error().text;
      ASSERT_TRUE(log.wait_for(1));
      pid = child->pid();
    }
    // Gone, not only signalled, when the drop returns.
    EXPECT_TRUE(ended(pid)) << "tied " << tied;
    EXPECT_TRUE(ends_within(std::stoi(log.lines()[0]))) << "tied " << tied;
  }
}

TEST(Process, TiedChildOutlivesTheThreadThatStartedIt) {
  std::optional<proc::Child> child;
  auto starter = base::spawn_thread("starter", base::kDefaultStack, [&] {
    Command c;
    c.program = "sleep";
    c.args = {"1000"};
    c.tied_to_program = true;
    if (auto started = proc::spawn(c)) child.emplace(std::move(*started));
  });
  ASSERT_TRUE(starter);
  starter->join();
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait_for(300ms), std::nullopt) << "the child died with the thread";
  ASSERT_TRUE(child->kill());
  EXPECT_EQ(child->wait().signal, SIGKILL);
}

TEST(Process, TiedGroupsDieWithAKilledProgram) {
  auto middle = start_middle("hold", 2);
  ASSERT_TRUE(middle);
  pid_t tied = middle->reported[0];
  pid_t grandchild = middle->reported[1];
  ASSERT_FALSE(ended(tied));

  ::kill(middle->child->pid(), SIGKILL);  // the middle process alone, not its group
  EXPECT_EQ(middle->child->wait().signal, SIGKILL);
  EXPECT_TRUE(ends_within(tied));
  // The death signal reaches only a direct child; what the tied child
  // started goes with its group.
  EXPECT_TRUE(ends_within(grandchild));
  if (!ended(grandchild)) ::kill(-tied, SIGKILL);
}

TEST(Process, WhatATiedChildLeavesInItsGroupEndsWithIt) {
  Command c = sh("sleep 1000 >/dev/null & echo $!");
  c.tied_to_program = true;
  c.stdout_mode = Output::collect();
  auto child = proc::spawn(c);
  ASSERT_TRUE(child) << child.error().text;
  EXPECT_EQ(child->wait().code, 0);
  const pid_t left = std::stoi(child->read_output().out);
  EXPECT_TRUE(ends_within(left));
  if (!ended(left)) ::kill(left, SIGKILL);
}

TEST(Process, TiedGroupsEndWhenTheProgramExits) {
  auto middle = start_middle("exit", 2);
  ASSERT_TRUE(middle);
  EXPECT_EQ(middle->child->wait().code, 0);
  EXPECT_TRUE(ends_within(middle->reported[0]));
  // The death signal reaches only the direct child; the group kill at exit
  // ends what it started.
  EXPECT_TRUE(ends_within(middle->reported[1]));
}

}  // namespace
