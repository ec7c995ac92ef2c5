#include "platform/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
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

pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  char state = 0;
  pid_t parent = -1;
  fields >> state >> parent;
  return parent;
}

// Makes the system refuse one system call to this process and what it
// starts, as a locked-down system refuses it.
bool refuse_system_call(long number) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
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
  // Where the guard cannot start: two tied children, each reported as its
  // tie and pid.
  if (mode == "no-memory-file" || mode == "no-exec-from-file") {
    if (!refuse_system_call(mode == "no-memory-file" ? SYS_memfd_create : SYS_execveat)) _exit(4);
    std::vector<proc::Child> children;
    for (int i = 0; i < 2; ++i) {
      Command c;
      c.program = "sleep";
      c.args = {"1000"};
      c.tied_to_program = true;
      auto child = proc::spawn(c);
      if (!child) _exit(2);
      std::printf("%d\n%d\n", static_cast<int>(child->tie()), child->pid());
      children.push_back(std::move(*child));
    }
    std::fflush(stdout);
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
  c.stderr_mode = Output::collect();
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

TEST(Process, AKilledGuardTakesWhatItsToolStartedWithIt) {
  // The tool's own child holds its pipes, and nothing ends it but its group.
  LineLog log;
  Command c = sh("sleep 1000 & echo $!; wait");
  c.tied_to_program = true;
  c.stdout_mode = Output::lines(log.sink());
  c.stderr_mode = Output::collect();
  auto child = proc::spawn(c);
  ASSERT_TRUE(child) << child.error().text;
  ASSERT_TRUE(log.wait_for(1));
  const pid_t grandchild = std::stoi(log.lines()[0]);
  const pid_t guard = parent_of(child->pid());
  ASSERT_NE(guard, ::getpid());

  ::kill(guard, SIGKILL);  // as a memory killer would
  auto status = child->wait_for(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(ends_within(grandchild));
  // The pipes' last holder is gone, so the readers stop.
  auto output = std::async(std::launch::async, [&] { return child->read_output(); });
  const bool read = output.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(read) << "the readers still wait for the pipes";
  if (!ended(grandchild)) ::kill(grandchild, SIGKILL);
  output.get();
}

TEST(Process, AGroupNumberTakenAgainIsNeverSignalled) {
  // The tool has ended and its guard reaped it; the guard waits to be
  // reaped. A new program then leads a group of the same number.
  if (!std::ofstream("/proc/sys/kernel/ns_last_pid")) GTEST_SKIP() << "cannot choose the next pid here";
  enum class Way { Kill, Drop, KillAllTied };
  for (Way way : {Way::Kill, Way::Drop, Way::KillAllTied}) {
    Command c = sh("read line");
    c.tied_to_program = true;
    c.stdin_mode = proc::Input::Pipe;
    std::optional<proc::Child> child;
    if (auto started = proc::spawn(c)) child.emplace(std::move(*started));
    ASSERT_TRUE(child);
    const pid_t tool = child->pid();
    const pid_t guard = parent_of(tool);
    child->close_stdin();
    ASSERT_TRUE(ends_within(guard));

    std::optional<proc::Child> stranger;
    for (int attempt = 0; attempt < 50 && !stranger; ++attempt) {
      std::ofstream next("/proc/sys/kernel/ns_last_pid");
      next << tool - 1 << std::flush;
      Command sleeper;
      sleeper.program = "sleep";
      sleeper.args = {"1000"};
      auto started = proc::spawn(sleeper);
      ASSERT_TRUE(started) << started.error().text;
      if (started->pid() == tool) stranger.emplace(std::move(*started));
    }
    if (!stranger) GTEST_SKIP() << "another program took pid " << tool << " first";

    if (way == Way::Kill) (void)child->kill(SIGKILL);
    if (way == Way::Drop) child.reset();
    if (way == Way::KillAllTied) proc::kill_all_tied_children();
    EXPECT_EQ(stranger->wait_for(200ms), std::nullopt) << "way " << static_cast<int>(way);
  }
}

TEST(Process, WithoutAGuardTiedChildrenSaySoAndStillEndWithTheProgram) {
  for (const char* mode : {"no-memory-file", "no-exec-from-file"}) {
    auto middle = start_middle(mode, 4);
    ASSERT_TRUE(middle) << mode;
    for (std::size_t i = 0; i < 4; i += 2) {
      EXPECT_EQ(static_cast<proc::Tie>(middle->reported[i]), proc::Tie::WithoutGuard) << mode;
      EXPECT_EQ(parent_of(middle->reported[i + 1]), middle->child->pid()) << mode;
    }
    ::kill(middle->child->pid(), SIGKILL);
    EXPECT_EQ(middle->child->wait().signal, SIGKILL);
    for (std::size_t i = 1; i < 4; i += 2) EXPECT_TRUE(ends_within(middle->reported[i])) << mode;
    const std::string said = middle->child->read_output().err;
    std::size_t lines = 0;
    for (std::size_t at = said.find("cannot start the guard"); at != std::string::npos;
         at = said.find("cannot start the guard", at + 1))
      ++lines;
    EXPECT_EQ(lines, 1u) << mode << ": " << said;
  }
}

}  // namespace
