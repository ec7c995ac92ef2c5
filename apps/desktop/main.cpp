// kelo-app: the program. The `kelo` front beside it runs it for every
// invocation that asks for the program; the command line is the same.
#include <csignal>
#include <cstdlib>

#include "base/log.hpp"
#include "desktop/app/lib.hpp"
#include "platform/memory.hpp"
#include "platform/shell/client.hpp"

int main(int argc, char** argv) {
  platform::fix_heap_thresholds();
  if (auto code = platform::shell::run_command_line(argc, argv, desktop::kVersion)) return *code;
  // A write past the file-size limit then fails (and is told as no room on
  // the disk) instead of ending the player.
  std::signal(SIGXFSZ, SIG_IGN);
  const int exit_code = desktop::run_app();
  // Background threads may still be running: end without the static
  // destructors they could be using at that moment.
  base::flush_standard_streams();
  std::_Exit(exit_code);
}
