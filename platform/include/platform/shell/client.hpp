#pragma once
// The command line of `kelo`: `call`, `events` and `shell` talk to the
// running program through its command channel; `--help` and `--version`
// print and end; no argument at all runs the program itself.
#include <iostream>
#include <optional>
#include <string_view>

#include "platform/shell/paths.hpp"

namespace platform::shell {

struct ClientIo {
  std::ostream& out = std::cout;
  std::ostream& err = std::cerr;
  EnvLookup env = process_env;
};

// Exit codes: 0 answered, 1 the program answered with an error, 2 the program
// is not running or refuses the client, and 2 for a command line that cannot
// be read (with the usage text on standard error).
inline constexpr int kExitAnswered = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUnreachable = 2;
inline constexpr int kExitUsage = 2;

// Serves the invocation and answers its exit code, or none when it asks for
// the program itself. `version` is what --version prints after "kelo ".
std::optional<int> run_command_line(int argc, const char* const* argv, std::string_view version,
                                    const ClientIo& io = {});

}  // namespace platform::shell
