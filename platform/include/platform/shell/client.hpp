#pragma once
// The `kelo call|events|shell` client of a running program's IPC server.
#include <iostream>
#include <string>

#include "platform/shell/paths.hpp"

namespace platform::shell {

struct ClientIo {
  std::ostream& out = std::cout;
  std::ostream& err = std::cerr;
  EnvLookup env = process_env;
};

// True when argv[1] names a client subcommand.
bool is_client_command(int argc, const char* const* argv);

// Exit code 0 on success, 1 when the program answers with an error, 2 when it
// is not running or refuses the client; a usage error gets CLI11's code.
int run_client(int argc, const char* const* argv);
int run_client(int argc, const char* const* argv, const ClientIo& io);

}  // namespace platform::shell
