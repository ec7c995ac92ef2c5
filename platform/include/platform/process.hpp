#pragma once
// Child processes started from an argument vector, never through a shell.
// Every child leads a process group of its own, so that kill() also ends
// whatever the child started. Piped output is read by threads of the child,
// so a child never blocks on a full pipe.
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace platform::process {

// How the child ended: an exit code or the signal that ended it. Neither is
// set when the status was lost (someone else reaped the child).
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  bool success() const { return code == 0; }
};

enum class Input {
  Null,     // the null device
  Inherit,  // this program's standard input
  Pipe,     // written through Child::write_stdin
};

// Where standard output or standard error goes.
struct Output {
  enum class Kind {
    Null,     // the null device
    Inherit,  // this program's stream
    Collect,  // kept whole, for Child::read_output
    Lines,    // handed to `on_line`, one line at a time, on a reader thread
  };
  Kind kind = Kind::Null;
  // Called without the line end ("\n" or "\r\n"); a last line without one
  // is handed over at the end.
  std::function<void(std::string_view line)> on_line = nullptr;
  // A lone "\r" ends a line too, so that a progress display redrawn in place
  // arrives one redraw at a time ("\r\n" then also gives an empty line).
  bool carriage_return_ends_line = false;

  static Output null() { return {}; }
  static Output inherit() { return {Kind::Inherit}; }
  static Output collect() { return {Kind::Collect}; }
  static Output lines(std::function<void(std::string_view)> on_line, bool carriage_return_ends_line = false) {
    return {Kind::Lines, std::move(on_line), carriage_return_ends_line};
  }
};

// Whether a child asked to be tied to this program is.
enum class Tie {
  NotAsked,
  Tied,
  NoSpawner,  // the thread that starts tied children could not start
  Refused,    // the child could not set its parent-death signal
  // No guard could run (the system refused the memory file or starting
  // from it): the child itself holds the parent-death signal, so it ends
  // with this program, but what it starts may outlive the program.
  WithoutGuard,
};

struct Command {
  // A name without "/" is looked up on this program's PATH.
  std::string program;
  std::vector<std::string> args;  // after the program's own name
  std::optional<std::filesystem::path> working_directory = std::nullopt;
  // Added to, or replacing in, this program's environment.
  std::vector<std::pair<std::string, std::string>> env = {};
  Input stdin_mode = Input::Null;
  Output stdout_mode = Output::null();
  Output stderr_mode = Output::null();
  // The child's whole process group ends when this program ends, however it
  // ends; what the child leaves in its group also ends when the child does.
  // A guard process stands between this program and the child for that;
  // the child keeps its own pid, group, pipes and exit status.
  bool tied_to_program = false;
  // When the child cannot be tied, start it untied instead of failing;
  // Child::tie() tells which happened.
  bool untied_when_tie_fails = false;
};

struct SpawnError {
  int error_number;  // errno: ENOENT for a program that is not there
  std::string text;  // "yt-dlp: No such file or directory"
};

struct CollectedOutput {
  std::string out;
  std::string err;
};

// A started child. Destroying it kills the child's group if the child still
// runs, reaps it and stops the readers; output not taken is dropped.
// One thread at a time, except that kill() may come from another thread.
class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const;
  Tie tie() const;

  // Blocks until all of `data` is written; fails once the child has closed
  // its end ("Broken pipe").
  base::Result<void> write_stdin(std::string_view data);
  // The child then reads end-of-file.
  void close_stdin();

  std::optional<ExitStatus> try_wait();
  // Empty when the child still runs after `limit`.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
  ExitStatus wait();

  // Sends `signal` to the child's whole process group (a tied child's
  // through its guard). Nothing is sent once the child has been reaped.
  base::Result<void> kill(int signal = SIGKILL);

  // Waits until the child's output pipes have closed (the child and
  // everything it started that holds them has ended), then hands over what
  // the Collect streams gathered. Line handlers have all returned by then.
  CollectedOutput read_output();

  struct State;

 private:
  friend std::expected<Child, SpawnError> spawn(const Command& command);
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

std::expected<Child, SpawnError> spawn(const Command& command);

// Kills the process group of every tied child still running. Runs by itself
// when the program exits normally (the guards would do it a moment later);
// the shutdown path may call it earlier.
void kill_all_tied_children();

}  // namespace platform::process
