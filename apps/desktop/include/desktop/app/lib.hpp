#pragma once
// The process entry: the crash log, the application context handed to the
// shell, the window-event handler, and run_app, which wires them together.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/panic.hpp"
#include "platform/shell.hpp"
#include "platform/shell/ipc_file.hpp"
#include "platform/shell/paths.hpp"

namespace desktop {

// ---- crash log ----

inline constexpr std::string_view kCrashLogFile = "crash.log";

// One entry: "[secs] panicked at file:line:col", then ":\n" and the message
// when the panic carries text, then "\n".
std::string crash_log_entry(const base::PanicInfo& info, std::int64_t unix_secs);

struct CrashLogEnv {
  platform::shell::EnvLookup env = platform::shell::process_env;
  const base::Clock* clock = &base::system_clock();
};

// The panic hook: appends the entry to crash.log in the data directory,
// worked out here without the shell (a smoke value is used unchanged, even a
// relative one), creating the folder first; then calls `previous`. Every file
// failure loses the entry silently.
void write_crash_log(const base::PanicInfo& info, const base::PanicHook& previous, const CrashLogEnv& env = {});

// Puts write_crash_log in front of the hook installed now.
void install_crash_hook();

// ---- the application context ----

inline constexpr std::string_view kVersion = "0.1.6";

struct WindowLayout {
  std::string label;
  std::string url;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowLayout window;
  std::map<std::string, platform::shell::EmbeddedAsset> assets;
  std::string content_security_policy;
};

AppContext build_context();

// ---- window events ----

inline constexpr std::string_view kHiddenLine = "[tray] Tavilune hidden; voice control remains active";

// Closing the main window hides it instead, so that voice control, the tray
// and playback keep running.
void hide_on_close(const platform::shell::Window& window, platform::shell::WindowEvent& event);

// ---- the process ----

// The exit code of a process ended by a panic or by a failed context build.
inline constexpr int kPanicExit = 101;

// However busy the program is, a quit (the tray's item, SIGINT, SIGTERM)
// ends it within this time.
inline constexpr std::chrono::milliseconds kQuitDeadline{1500};
// Once the loop has ended, the last steps (the stores closed, the
// recordings' folder removed) get this long before the process ends anyway.
inline constexpr std::chrono::milliseconds kEndStepsDeadline{3000};

// The quit's first step: playback stops. Waits a moment for the engine,
// whose reply waits for the session to be written.
void pause_for_quit(const platform::shell::AppHandle& app);

// One program per data folder: each one rewrites whole collections from its
// own memory, so a second one would lose writes the first acknowledged. The
// lock file in the data folder is held for the whole life of the process.
inline constexpr std::string_view kDataLockFile = platform::shell::kDataLockFile;
// The exit code of a start refused because another program holds the folder.
inline constexpr int kAlreadyRunningExit = 3;

// The exit code of a start refused because the lock cannot be taken at all.
inline constexpr int kLockFailedExit = 4;

enum class DataDirLock {
  Taken,
  HeldByAnother,  // after an "[app] … already running …" line
  CannotTake,     // after an "[app] cannot take the lock …" line with the reason
};

// Takes the data folder's lock for the rest of the process, creating the
// folder when missing and keeping it its owner's alone (0700), and removes
// what a killed run left half written. Nothing is changed unless it is
// Taken: the program does not run on a folder it cannot lock.
DataDirLock hold_data_dir_lock(const std::filesystem::path& data_dir);

// Runs the program until it is told to quit; the exit code. A panic on the
// way (a refused smoke folder, a failed setup) is recorded by the crash hook
// and gives 101.
int run_app();

}  // namespace desktop
