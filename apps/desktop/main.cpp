// kelo: the program, or, as `kelo call|events|shell`, a client of the running one.
#include <cstdio>
#include <cstdlib>

#include "desktop/app/lib.hpp"
#include "platform/shell/client.hpp"

int main(int argc, char** argv) {
  if (platform::shell::is_client_command(argc, argv)) return platform::shell::run_client(argc, argv);
  const int exit_code = desktop::run_app();
  // Background threads may still be running: end without the static
  // destructors they could be using at that moment.
  std::fflush(nullptr);
  std::_Exit(exit_code);
}
