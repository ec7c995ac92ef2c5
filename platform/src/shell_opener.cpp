/*
 * Hands links and files to the desktop by starting helper programs. open_url and
 * reveal_item_in_dir check their input, build an argument list and pass it to the Launcher they
 * are given, with a flag that says whether to wait for the exit code. spawn_program has the
 * matching shape and does the real start, passing each argument as its own string with no shell in
 * between. A failed start is an error, while the exit code of a program that ran is a plain value,
 * which reveal_item_in_dir uses to choose its fallback.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

#include "base/thread.hpp"
#include "platform/shell/opener.hpp"

extern char** environ;

namespace platform::shell {

namespace {

// Blocks until the child ends. A normal exit gives its code; death by a signal gives 128 plus the
// signal number, so SIGKILL (9) gives 137.
base::Result<int> wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::fail(std::strerror(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

// Looks only for signs of a bus and does not connect, so a true result still leaves the call
// itself free to fail. A variable set to an empty string counts as unset.
bool session_bus_exists() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return runtime && *runtime && ::access((std::string(runtime) + "/bus").c_str(), F_OK) == 0;
}

// Everything but unreserved characters and "/" is escaped, so the text is
// also safe inside the quoted string of a GVariant literal.
std::string file_uri(const std::filesystem::path& path) {
  std::string uri = "file://";
  for (unsigned char c : path.native()) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      uri += static_cast<char>(c);
    } else {
      uri += fmt::format("%{:02X}", c);
    }
  }
  return uri;
}

}  // namespace

base::Result<int> spawn_program(const std::vector<std::string>& argv, bool wait) {
  if (argv.empty()) return base::fail("nothing to start");
  std::vector<char*> args;
  // The pointers borrow the strings in argv, which outlive the spawn call; the null pointer added
  // below ends the list.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  // The child gets no descriptor of ours (the IPC sockets above all) and no
  // terminal output.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  const int error = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (error != 0) return base::fail(fmt::format("cannot start {}: {}", argv[0], std::strerror(error)));

  if (wait) return wait_for(pid);
  // A browser may live long after the link opened; reap it whenever it ends.
  auto reaper = base::spawn_thread("opener-reap", 64 * 1024, [pid] { (void)wait_for(pid); });
  if (reaper) reaper->detach();
  // Zero here means only that the program started; its exit code is dropped by the reaper.
  return 0;
}

base::Result<void> open_url(std::string_view url, const Launcher& launch) {
  const auto colon = url.find(':');
  std::string scheme(url.substr(0, colon == std::string_view::npos ? 0 : colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::string_view kAllowed[] = {"http", "https", "mailto", "tel"};
  if (std::find(std::begin(kAllowed), std::end(kAllowed), scheme) == std::end(kAllowed)) {
    return base::fail(fmt::format("not opening {}: only http, https, mailto and tel links open", url));
  }
  auto started = launch({"xdg-open", std::string(url)}, false);
  if (!started) return base::fail(started.error());
  return base::ok();
}

base::Result<void> reveal_item_in_dir(const std::filesystem::path& item, const Launcher& launch) {
  std::error_code ec;
  // A file URI needs an absolute path. This also resolves symbolic links, so a link's target is
  // revealed, and it fails when the item does not exist.
  const auto path = std::filesystem::canonical(item, ec);
  if (ec) return base::fail(fmt::format("cannot reveal {}: {}", item.string(), ec.message()));

  if (session_bus_exists()) {
    auto shown = launch({"gdbus", "call", "--session", "--timeout", "5", "--dest",
                         "org.freedesktop.FileManager1", "--object-path",
                         "/org/freedesktop/FileManager1", "--method",
                         "org.freedesktop.FileManager1.ShowItems",
                         fmt::format("['{}']", file_uri(path)), "''"},
                        true);
    // A failed start and a nonzero exit code both fall through to the folder.
    if (shown && *shown == 0) return base::ok();
  }
  // No file manager on the bus: open the folder that holds the item.
  auto opened = launch({"xdg-open", path.parent_path().string()}, false);
  if (!opened) return base::fail(opened.error());
  return base::ok();
}

}  // namespace platform::shell
