#include "desktop/app/lib.hpp"

#include "desktop/app/commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include "audio_engine/session.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "desktop/app/dispatch.hpp"
#include "desktop/app/state.hpp"
#include "desktop/taste/vibe_store.hpp"
#include "desktop/desk/tray.hpp"
#include "desktop/library/library_store.hpp"
#include "desktop/library/playlists.hpp"
#include "desktop/voice/voice_startup.hpp"
#include "platform/shell/data_lock.hpp"
#include "voice_core/voice_server.hpp"

namespace desktop {

namespace assets {
// The page at "/", gzip-compressed by the build.
extern const std::string_view kIndexHtmlGz;
}  // namespace assets

namespace fs = std::filesystem;

// ---- crash log ----

std::string crash_log_entry(const base::PanicInfo& info, std::int64_t unix_secs) {
  std::string entry = fmt::format("[{}] panicked at {}:{}:{}", unix_secs < 0 ? 0 : unix_secs, info.location.file,
                                  info.location.line, info.location.column);
  if (info.message) {
    entry += ":\n";
    entry += *info.message;
  }
  entry += '\n';
  return entry;
}

namespace {

void append_entry(const fs::path& dir, const std::string& entry) {
  (void)base::create_private_dirs(dir);
  // A handle of our own and no lock: the hook may run on any thread, and a
  // panic while a lock is held must still be recorded. Never through a link,
  // and a FIFO in the log's place cannot hold the hook.
  const int fd =
      ::open((dir / kCrashLogFile).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) return;
  std::string_view rest = entry;
  while (!rest.empty()) {
    const auto written = ::write(fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  ::close(fd);
}

}  // namespace

void write_crash_log(const base::PanicInfo& info, const base::PanicHook& previous, const CrashLogEnv& env) {
  if (auto dir = platform::shell::find_data_dir(env.env)) {
    append_entry(dir->path, crash_log_entry(info, env.clock->now_unix_secs()));
  }
  if (previous) previous(info);
}

void install_crash_hook() {
  base::set_panic_hook([previous = base::take_panic_hook()](const base::PanicInfo& info) {
    write_crash_log(info, previous);
  });
}

// ---- the application context ----

namespace {

// Scripts from the application only (plus WebAssembly), inline styles, and
// the outside sources the player shows: artwork over HTTPS, the SoundCloud
// widget and its site, and the development server on port 1430. The IPC
// channel and the assets share the application's own origin.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; "
    "script-src 'self' 'wasm-unsafe-eval'; "
    "style-src 'self' 'unsafe-inline'; "
    "font-src 'self' data:; "
    "img-src 'self' data: blob: https:; "
    "media-src 'self' blob: data:; "
    "connect-src 'self' https://soundcloud.com https://*.soundcloud.com http://localhost:1430 "
    "ws://localhost:1430; "
    "frame-src https://w.soundcloud.com; "
    "object-src 'none'; "
    "base-uri 'self'; "
    "form-action 'none'";

platform::shell::ShellConfig shell_config(AppContext context) {
  platform::shell::ShellConfig config;
  config.window = {.label = context.window.label, .title = context.window.title};
  config.assets = std::move(context.assets);
  config.content_security_policy = std::move(context.content_security_policy);
  // The opener is a set of shell functions and a headless shell has no native
  // dialogs: neither needs registering. The media-key handler becomes the
  // shortcut handler.
  config.on_shortcut = on_media_shortcut;
  config.setup = build_app_state;
  config.on_window_event = hide_on_close;
  config.on_command = dispatch_command;
  config.quick_answer = quick_answer;
  config.on_quit = pause_for_quit;
  config.quit_deadline = kQuitDeadline;
  return config;
}

}  // namespace

AppContext build_context() {
  AppContext context{
      .product_name = "Corvash",
      .version = std::string(kVersion),
      .identifier = std::string(platform::shell::kAppIdentifier),
      .window = {.label = "main",
                 .url = "index.html",
                 .title = "Corvash",
                 .width = 1180,
                 .height = 740,
                 .min_width = 360,
                 .min_height = 540},
      .assets = {},
      .content_security_policy = std::string(kContentSecurityPolicy),
  };
  context.assets.emplace(context.window.url, platform::shell::EmbeddedAsset{
                                                 .mime_type = "text/html; charset=utf-8",
                                                 .content_encoding = "gzip",
                                                 .bytes = std::string(assets::kIndexHtmlGz),
                                             });
  return context;
}

// ---- window events ----

void hide_on_close(const platform::shell::Window& window, platform::shell::WindowEvent& event) {
  if (event.kind() != platform::shell::WindowEvent::Kind::CloseRequested) return;
  event.prevent_close();
  (void)window.hide();
  base::log_line(kHiddenLine);
}

// ---- the process ----

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
// Within the end's last steps: the session writer's last writes and its
// checkpoint.
constexpr auto kSessionCloseWait = std::chrono::milliseconds(2000);
constexpr auto kQuitPauseWait = std::chrono::milliseconds(1000);

}  // namespace

void pause_for_quit(const platform::shell::AppHandle& app) {
  // The vibe store writes in batches; the last one must not wait for a store
  // that never comes.
  if (auto* held = vibe_store_slot().get()) (*held)->flush();
  auto state = app.try_state<AppState>();
  if (!state || !state->engine) return;
  auto [reply, replies] = audio_engine::mpsc::channel<base::Result<audio_engine::VoiceContext>>();
  auto sent = audio_engine::send_engine_command(
      *state->engine, audio_engine::msg::RunCommand{std::move(reply), {audio_engine::MusicCommand::Pause{}}});
  if (!sent) return;
  // Nothing playing answers with an error and writes nothing; either way the
  // engine has taken the command.
  std::optional<base::Result<audio_engine::VoiceContext>> answer;
  (void)replies.recv_for(kQuitPauseWait, answer);
}

namespace {

// What a killed run left half written. Only now, with the folder's lock held,
// can no other writer be using these names. The folders are the ones whose
// files are replaced whole: the data folder itself, the covers and the voice
// cache.
void remove_stale_temporaries(const fs::path& data_dir) {
  const std::pair<fs::path, base::Links> folders[] = {
      // The data folder may be a link the user made; its subfolders are ours.
      {data_dir, base::Links::Follow},
      {data_dir / kCoversFolder, base::Links::Refuse},
      {data_dir / voice_core::kVoiceCacheFolder, base::Links::Refuse},
  };
  for (const auto& [folder, links] : folders) {
    if (auto removed = base::remove_stale_temporaries(folder, links); !removed) {
      base::log("[app] ", "cannot remove the leftovers in {}: {}", folder.string(), removed.error());
    }
  }
}

// A folder an earlier version made (0755 under the usual umask) is narrowed
// to its owner.
void narrow_to_owner(const fs::path& dir) {
  if (auto narrowed = base::narrow_to_owner(dir); !narrowed) {
    base::log("[app] ", "cannot make the data folder {} private: {}", dir.string(), narrowed.error());
  }
}

}  // namespace

DataDirLock hold_data_dir_lock(const fs::path& data_dir) {
  const auto file = (data_dir / kDataLockFile).string();
  // It holds the listening history, the assistant's memory and the command
  // channel's token: it is the owner's alone.
  if (auto made = base::create_private_dirs(data_dir); !made) {
    base::log("[app] ", "cannot take the lock {}: cannot create the data folder: {}", file, made.error());
    return DataDirLock::CannotTake;
  }
  auto lock = platform::shell::take_data_dir_lock(data_dir);
  if (!lock) {
    // Without the lock no client could tell this program from none, and a
    // second one could run beside it.
    base::log("[app] ", "cannot take the lock {}: {}", file, lock.error());
    return DataDirLock::CannotTake;
  }
  if (!lock->has_value()) {
    base::log("[app] ", "kelo is already running on the data folder {}; this start leaves it alone",
              data_dir.string());
    return DataDirLock::HeldByAnother;
  }
  // Never released: the kernel drops it when the process ends, however it ends.
  static base::ExclusiveFileLock* held = nullptr;
  if (!held) held = new base::ExclusiveFileLock(std::move(**lock));
  narrow_to_owner(data_dir);
  remove_stale_temporaries(data_dir);
  return DataDirLock::Taken;
}

namespace {

#ifdef CORVASH_START_TEST_SEAMS
// Test builds only: the start stands still, lock held and channel not yet
// open, until the file named by the environment exists, as a long migration
// would hold it.
void hold_start_for_tests() {
  const char* until = std::getenv("TAVILUNE_TEST_HOLD_START");
  if (!until || !*until) return;
  base::log("[app] ", "start held until {} exists", until);
  std::error_code ec;
  while (!fs::exists(until, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
#endif

// The steps after the loop touch the disk (the stores' last writes, the
// recordings' folder): one held by a stalled disk, or by a lock that a
// worker blocked in a read keeps, must not keep the program, and its lock,
// alive.
void end_within(std::chrono::milliseconds limit, int exit_code) {
  auto watchdog = base::spawn_thread("app-end", 64 * 1024, [limit, exit_code] {
    std::this_thread::sleep_for(limit);
    base::log("[app] ", "the last steps of the end did not finish within {} ms; ending now", limit.count());
    base::flush_standard_streams();
    std::_Exit(exit_code);
  });
  if (watchdog) watchdog->detach();
}

}  // namespace

int run_app() {
  install_crash_hook();
  base::install_terminate_handler();
  try {
    std::optional<AppContext> context;
    auto builder = base::spawn_thread("", kContextStack, [&context] { context = build_context(); });
    if (!builder) {
      std::fprintf(stderr, "cannot start the thread that builds the application context: %s\n",
                   builder.error().c_str());
      std::abort();
    }
    // A panic inside has been recorded by the hook already.
    if (!builder->join() || !context) {
      std::fputs("building the application context failed\n", stderr);
      return kPanicExit;
    }

    if (platform::shell::process_env(platform::shell::kSmokeDirVariable) && !platform::shell::resolve_data_dir()) {
      base::panic(std::string(platform::shell::kSmokeNotAbsolute));
    }
    if (auto data_dir = platform::shell::resolve_data_dir()) {
      switch (hold_data_dir_lock(*data_dir)) {
        case DataDirLock::Taken: break;
        case DataDirLock::HeldByAnother: return kAlreadyRunningExit;
        case DataDirLock::CannotTake: return kLockFailedExit;
      }
    }
#ifdef CORVASH_START_TEST_SEAMS
    hold_start_for_tests();
#endif

    platform::shell::Shell shell(shell_config(std::move(*context)));
    auto exit_code = shell.run();
    end_within(kEndStepsDeadline, exit_code ? *exit_code : kPanicExit);
    // Each store's file is to hold everything once the program has ended.
    audio_engine::close_session_stores(kSessionCloseWait);
    close_kept_library_connections();
    remove_voice_recordings_folder();
    if (!exit_code) base::panic("error while running the application: " + exit_code.error());
    return *exit_code;
  } catch (...) {
    base::report_current_exception();
    return kPanicExit;
  }
}

}  // namespace desktop
