/*
 * Supplies the yt-dlp copy pinned by the signed catalogue, and installs it on a background thread
 * when no usable program is there. A lookup goes from catalogue to target path, through the
 * installed check and the execute bits, to one full read of the file per process. A background
 * start passes two gates, a recent failure and the running flag, and the install then records its
 * outcome for later starts to see. The calls without a handle argument rely on APP_HANDLE and do
 * nothing useful until it is set.
 */
#include "desktop/core/pinned_ytdlp.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "components/artifact.hpp"
#include "desktop/core/components.hpp"
#include "desktop/core/remove_quietly.hpp"
#include "desktop/core/ytdlp_runner.hpp"

namespace desktop {

namespace fs = std::filesystem;

base::SetOnce<platform::shell::AppHandle> APP_HANDLE;
// Raised by spawn_ytdlp_install before it starts the thread and lowered when install_pinned_ytdlp
// ends, or by the spawner itself if no thread could be started.
std::atomic<bool> YTDLP_INSTALL_RUNNING{false};

namespace {

constexpr std::string_view kTag = "[yt-dlp] ";

// TAVILUNE_YTDLP names the listener's own program.
bool user_program_set() {
  // A value that is unset, blank or not valid UTF-8 counts as no program, so the pinned copy is
  // still installed.
  const char* value = std::getenv("TAVILUNE_YTDLP");
  return value && base::text::is_valid_utf8(value) && !base::text::trim(value).empty();
}

// Holds a copy of the artifact, because the catalogue it comes from ends with pinned_target.
struct PinnedTarget {
  components::ComponentArtifact artifact;
  fs::path target;
};

base::Result<PinnedTarget> pinned_target(const fs::path& components_dir) {
  auto catalog = load_built_in_catalog(BuiltInCatalog::Ytdlp);
  if (!catalog) return base::fail(catalog.error());
  const components::Component* component = nullptr;
  for (const auto& c : catalog->components) {
    if (c.id == kPinnedYtdlpId) {
      component = &c;
      break;
    }
  }
  if (!component) return base::fail(fmt::format("component {} is missing from the manifest", kPinnedYtdlpId));
  auto artifact = components::select_platform_artifact(*component, components::build_os(), components::build_arch());
  if (!artifact) return base::fail(artifact.error().text);
  if (auto safe = components::validate_relative_path((*artifact)->path); !safe) return base::fail(safe.error().text);
  return PinnedTarget{**artifact, components_dir / (*artifact)->path};
}

// Downloads land without execute bits, and a copy may lose them later.
void ensure_executable(const fs::path& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return;
  constexpr mode_t kExec = S_IXUSR | S_IXGRP | S_IXOTH;
  // chmod runs only when one of the three bits is missing. Each chmod moves the change time, which
  // is part of FileIdentity, so an unconditional call would force a full read on every lookup. A
  // mode of 0644 becomes 0755, and the mask 07777 keeps the file type bits out of the call.
  if ((st.st_mode & kExec) != kExec) (void)::chmod(target.c_str(), (st.st_mode & 07777) | kExec);
}

// What tells one file from another without reading it.
struct FileIdentity {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  // Setting the modification time back after an edit still moves the change time, so such an edit
  // is noticed.
  std::int64_t changed_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

std::optional<FileIdentity> identity_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  // Folds both fields into one number for the comparison: 2 s and 5 ns give 2000000005.
  auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return FileIdentity{file.string(), st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

// The marker vouches for the file by its size and times only, and the file
// is run: each process reads it whole once before its first run, and again
// whenever it is no longer the file it read.
bool read_whole_in_this_process(const fs::path& target, const components::ComponentArtifact& artifact) {
  static std::mutex lock;
  static std::optional<FileIdentity> verified;
  // Taken before the read. If the file is replaced while it is being read, the stored identity
  // belongs to the old one, and the next call sees a difference and reads again.
  auto before = identity_of(target);
  if (!before) return false;
  // Held through the verification, so that two callers do not read the same file twice; the second
  // finds the identity stored.
  std::lock_guard held(lock);
  if (verified == before) return true;
  if (!components::verify_artifact_file(target, artifact)) {
    // Without this the marker would go on vouching for the file, and install would skip the
    // download that replaces it.
    remove_quietly(sibling_path_with_suffix(target, ".verified"));
    verified.reset();
    return false;
  }
  verified = std::move(before);
  return true;
}

std::atomic<bool> path_ytdlp_outdated{false};

// Computed once: a yt-dlp found later on PATH is not noticed until restart.
// One that answers but refuses the common options does not count.
bool ytdlp_on_path() {
  static std::once_flag once;
  static bool on_path = false;
  // Only the answer of the program is cached. The outdated flag is read on every call, so
  // note_path_ytdlp_outdated takes effect at once.
  std::call_once(once, [] { on_path = answers_version("yt-dlp"); });
  return on_path && !path_ytdlp_outdated.load();
}

// Downloads only when the installed check fails, and sets the execute bits in both cases. The full
// read once per process is left to find_pinned_ytdlp.
base::Result<fs::path> install(const platform::shell::AppHandle& app) {
  auto dir = app_components_dir(app);
  if (!dir) return base::fail("нет папки данных для yt-dlp");
  auto pinned = pinned_target(*dir);
  if (!pinned) return base::fail(pinned.error());
  if (!check_installed_artifact(pinned->target, pinned->artifact)) {
    if (auto downloaded = download_component_artifact(app, kPinnedYtdlpId, pinned->artifact, *dir); !downloaded)
      return base::fail(downloaded.error());
  }
  ensure_executable(pinned->target);
  return pinned->target;
}

}  // namespace

// One-way: nothing sets the flag back, so the program on PATH stays ruled out until restart.
void note_path_ytdlp_outdated() { path_ytdlp_outdated.store(true); }

std::optional<fs::path> app_components_dir(const platform::shell::AppHandle& app) {
  auto data_dir = app.data_dir();
  if (!data_dir) return std::nullopt;
  return *data_dir / kComponentsFolder;
}

// An empty result covers every reason alike: no data folder, a refused catalogue, a missing file
// or a failed check.
std::optional<fs::path> find_pinned_ytdlp(const platform::shell::AppHandle& app) {
  auto dir = app_components_dir(app);
  if (!dir) return std::nullopt;
  auto pinned = pinned_target(*dir);
  if (!pinned || !check_installed_artifact(pinned->target, pinned->artifact)) return std::nullopt;
  ensure_executable(pinned->target);
  // After the bits: setting them changes the file's change time.
  if (!read_whole_in_this_process(pinned->target, pinned->artifact)) return std::nullopt;
  return pinned->target;
}

std::optional<fs::path> find_pinned_ytdlp() {
  const auto* app = APP_HANDLE.get();
  if (!app) return std::nullopt;
  return find_pinned_ytdlp(*app);
}

namespace {

struct InstallFailure {
  std::string cause;
  // A steady clock, so that changing the system time neither stretches nor cuts the retry pace.
  std::chrono::steady_clock::time_point at;
};

base::Mutex<std::optional<InstallFailure>>& last_install_failure() {
  // Allocated once and never freed, since a detached install thread may still record its outcome
  // while the process is shutting down.
  static auto* failure = new base::Mutex<std::optional<InstallFailure>>();
  return *failure;
}

}  // namespace

// An empty argument means success and clears the record; a cause replaces the earlier one and
// restarts the waiting time.
void note_ytdlp_install_outcome(std::optional<std::string> failure) {
  auto last = last_install_failure().lock_ignoring_poison();
  if (failure) {
    *last = InstallFailure{std::move(*failure), std::chrono::steady_clock::now()};
  } else {
    last->reset();
  }
}

std::optional<std::string> recent_ytdlp_install_failure() {
  auto last = last_install_failure().lock_ignoring_poison();
  if (!*last || std::chrono::steady_clock::now() - (*last)->at >= kYtdlpInstallRetryPace) return std::nullopt;
  return (*last)->cause;
}

// Does nothing if the user named a program, the pinned copy is good, or PATH has a usable one.
// Those early returns leave an earlier recorded failure as it was.
void install_pinned_ytdlp(platform::shell::AppHandle app) {
  // Cleared on every way out, a panic included.
  struct ClearRunning {
    // Runs after the body, so the outcome is already recorded when the flag goes down.
    ~ClearRunning() { YTDLP_INSTALL_RUNNING.store(false); }
  } clear_running;
  if (user_program_set() || find_pinned_ytdlp(app) || ytdlp_on_path()) return;
  auto installed = install(app);
  if (installed) {
    base::log(kTag, "verified pinned component installed at {}", installed->string());
    note_ytdlp_install_outcome(std::nullopt);
  } else {
    base::log(kTag, "install failed: {}", installed.error());
    note_ytdlp_install_outcome(installed.error());
  }
}

void spawn_ytdlp_install() {
  const auto* app = APP_HANDLE.get();
  if (!app) return;
  platform::shell::AppHandle clone = *app;
  if (recent_ytdlp_install_failure()) return;
  // exchange returns the old value, so of several callers at once only the one that sees false
  // goes on to start a thread.
  if (YTDLP_INSTALL_RUNNING.exchange(true)) return;
  auto thread = base::spawn_thread("", base::kDefaultStack, [clone] { install_pinned_ytdlp(clone); });
  if (!thread) {
    // The thread never ran, so nobody else would lower the flag and no install could start again.
    // This failure is not recorded, so the next call may try at once.
    YTDLP_INSTALL_RUNNING.store(false);
    base::log(kTag, "install failed: {}", thread.error());
    return;
  }
  thread->detach();
}

// Acts on the first call in the process only. That call may read the whole installed file before
// it returns.
void ensure_pinned_release() {
  static std::atomic<bool> ensured{false};
  if (ensured.exchange(true)) return;
  if (find_pinned_ytdlp()) {
    base::log_line("[yt-dlp] installed pinned release is intact; a newer release needs a signed app update");
  } else {
    spawn_ytdlp_install();
  }
}

}  // namespace desktop
