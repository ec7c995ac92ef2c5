// kelo: serves `call`, `events`, `shell`, --help and --version itself, so
// that a call costs what a small client costs, and hands the start of the
// program to kelo-app beside it (the same process: its id, its signals).
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "desktop/app/lib.hpp"
#include "platform/shell/client.hpp"

namespace {

constexpr const char* kProgram = "kelo-app";
constexpr int kCannotStart = 127;

}  // namespace

int main(int argc, char** argv) {
  if (auto code = platform::shell::run_command_line(argc, argv, desktop::kVersion)) return *code;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::cerr << "kelo: cannot find the program: " << ec.message() << '\n';
    return kCannotStart;
  }
  const auto program = (self.parent_path() / kProgram).string();
  char* const program_argv[] = {const_cast<char*>(program.c_str()), nullptr};
  ::execv(program.c_str(), program_argv);
  std::cerr << "kelo: cannot start " << program << ": " << std::strerror(errno) << '\n';
  return kCannotStart;
}
