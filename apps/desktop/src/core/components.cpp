/*
 * Loads the signed component catalogues, decides which folder holds the components, tells whether
 * an artifact is installed, and runs the status and install commands. A catalogue is handed out
 * only after its signature has been checked; then the artifact for the running platform is picked,
 * its relative path is checked and joined to the root, and check_installed_artifact decides
 * whether a download is due. A target may have siblings in its folder: ".part" for an unfinished
 * download, ".previous" for the backup during a swap, and ".verified" for the marker that spares a
 * full check. Installs take a process-wide lock, and a caller that finds it held waits and then
 * reports the status.
 */
#include "desktop/core/components.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "base/text.hpp"
#include "components/artifact.hpp"
#include "desktop/core/blocking_task.hpp"
#include "desktop/core/remove_quietly.hpp"

namespace desktop {

namespace fs = std::filesystem;
using components::Component;
using components::ComponentArtifact;
using components::SignedComponentManifest;

// ---- built-in catalogues ----

base::Result<SignedComponentManifest> load_runtime_catalog(std::string_view bytes, std::string_view key_text) {
  // The manifest is parsed first because the signature check works on the parsed form, but nothing
  // is returned until that check has passed.
  auto manifest = components::parse_signed_manifest(bytes);
  if (!manifest) return base::fail(manifest.error().text);
  // Trimmed so that a line break at the end of the key text does not reach the decoder.
  auto key_bytes = base::base64_decode(base::text::trim(key_text));
  if (!key_bytes) return base::fail(components::ComponentError::malformed(key_bytes.error()).text);
  auto key = components::VerifyingKey::from_bytes(*key_bytes);
  if (!key) return base::fail(key.error().text);
  if (auto verified = components::verify_manifest_signature(*manifest, *key); !verified)
    return base::fail(verified.error().text);
  for (const auto& component : manifest->components) {
    for (const auto& artifact : component.artifacts) {
      // The download code moves the fetched file itself into place and has no unpacking step, so
      // an archive would be installed as if it were the component. One such artifact refuses the
      // whole catalogue.
      if (artifact.archive_path) return base::fail("runtime component catalogs cannot contain archived artifacts");
    }
  }
  return std::move(*manifest);
}

namespace {

#ifdef CORVASH_COMPONENT_TEST_SEAMS
// Test builds only: a catalogue file and a key named by the environment.
std::optional<std::string> test_override(const char* variable) {
  // An empty variable counts as unset, so the built-in value stays in use.
  const char* value = std::getenv(variable);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}
#endif

}  // namespace

// Both catalogues are checked against the same key. In test builds the overrides replace the bytes
// and the key before load_runtime_catalog runs, so they go through the same checks as the built-in
// ones.
base::Result<SignedComponentManifest> load_built_in_catalog(BuiltInCatalog which) {
  std::string bytes(which == BuiltInCatalog::Models ? assets::MODELS_CATALOG : assets::YTDLP_CATALOG);
  std::string key(COMPONENT_VERIFYING_KEY);
#ifdef CORVASH_COMPONENT_TEST_SEAMS
  const char* variable = which == BuiltInCatalog::Models ? "TAVILUNE_TEST_MODELS_CATALOG" : "TAVILUNE_TEST_YTDLP_CATALOG";
  if (auto file = test_override(variable)) {
    auto text = base::read_file(*file);
    // A named file that cannot be read is an error; falling back to the built-in catalogue would
    // hide a mistyped path.
    if (!text) return base::fail(fmt::format("{} {}: {}", variable, *file, text.error()));
    bytes = std::move(*text);
  }
  if (auto test_key = test_override("TAVILUNE_TEST_COMPONENT_KEY")) key = std::move(*test_key);
#endif
  return load_runtime_catalog(bytes, key);
}

// ---- where components live ----

std::optional<fs::path> resolve_workspace_root() {
#ifdef CORVASH_WORKSPACE_ROOT
  fs::path root(CORVASH_WORKSPACE_ROOT);
  std::error_code ec;
  // canonical needs the path to exist. When it fails, the root is returned as configured, and the
  // caller finds out by looking for folders in it.
  auto canonical = fs::canonical(root, ec);
  return ec ? root : canonical;
#else
  return std::nullopt;
#endif
}

// The workspace wins only if it already holds one of the two whisper folders. Otherwise the app's
// data folder is used, then the workspace as a last resort, and with neither the data folder's
// error is returned. An error while looking for the folders counts as "not there".
base::Result<fs::path> resolve_components_root(const platform::shell::AppHandle& app,
                                               const std::optional<fs::path>& base) {
  std::error_code ec;
  if (base && (fs::is_directory(*base / "models/whisper", ec) || fs::is_directory(*base / "third_party/whisper.cpp", ec)))
    return *base;
  auto data_dir = app.data_dir();
  if (data_dir) return *data_dir / kComponentsFolder;
  if (base) return *base;
  return base::fail(data_dir.error());
}

// ---- installation and the installed check ----

fs::path sibling_path_with_suffix(const fs::path& target, std::string_view suffix) {
  // The suffix goes after the whole name and does not replace the extension: "model.bin" gives
  // "model.bin.part". The sibling shares the target's folder, which lets a rename swap the two
  // without copying.
  std::string name = target.has_filename() ? base::text::from_utf8_lossy(target.filename().native()) : "component";
  name += suffix;
  return target.parent_path() / name;
}

namespace {

std::optional<struct stat> stat_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Guards the marker comparison: with an empty digest in the catalogue, an empty marker would
// otherwise match it and vouch for the file.
bool hex_digest_any_case(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// True when a is at or after b. Equal times count, since a marker written right after its file may
// carry the same stamp: 10 s 5 ns against 10 s 5 ns is true, 9 s 900 ns against 10 s 0 ns is
// false.
bool not_older(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec >= b.tv_nsec;
}

}  // namespace

// Swaps by two renames, so the old file survives as ".previous" until the new one is in place. The
// caller must have verified the partial file already, as nothing is checked here. If the process
// stops between the renames there is no target, and check_installed_artifact puts the backup back
// on its next call.
base::Result<void> install_verified_file(const fs::path& partial, const fs::path& target) {
  const fs::path previous = sibling_path_with_suffix(target, ".previous");
  // A backup left by an interrupted swap is stale now.
  remove_quietly(previous);
  if (stat_of(target)) {
    if (auto moved = base::rename_retrying(target, previous); !moved)
      return base::fail(fmt::format("не удалось сохранить старый компонент: {}", moved.error()));
  }
  auto installed = base::rename_retrying(partial, target);
  if (installed) {
    remove_quietly(previous);
    return base::ok();
  }
  // Puts the old component back as best it can. The error returned stays that of the failed
  // install, whatever becomes of this rename.
  if (stat_of(previous)) (void)base::rename_retrying(previous, target);
  return base::fail(fmt::format("не удалось установить компонент: {}", installed.error()));
}

// Call it after the target is in place: the marker counts only while its modification time is not
// older than the target's. The atomic write keeps a half-written digest from being seen.
base::Result<void> write_verified_marker(const fs::path& target, std::string_view sha256) {
  return base::write_file_atomic(sibling_path_with_suffix(target, ".verified"), sha256);
}

// The marker holds one hex digest.
constexpr std::uint64_t kMaxMarkerBytes = 4096;

// More than a query: it may put a backup back, read the whole file, and write or remove the
// marker. The cheap marker test runs first, and whatever it cannot settle goes to the full
// verification.
bool check_installed_artifact(const fs::path& target, const ComponentArtifact& artifact) {
  const fs::path previous = sibling_path_with_suffix(target, ".previous");
  const fs::path marker = sibling_path_with_suffix(target, ".verified");
  // No target but a backup means a swap stopped halfway. The old file goes back and is then judged
  // like any other, so an outdated one still fails below.
  if (!stat_of(target)) {
    if (auto backup = stat_of(previous); backup && !S_ISDIR(backup->st_mode))
      (void)base::rename_retrying(previous, target);
  }

  // A fresh marker vouches for the file without reading it.
  auto target_stat = stat_of(target);
  auto marker_stat = stat_of(marker);
  if (target_stat && marker_stat) {
    // All conditions must hold. A catalogue with a new digest voids the old marker, and so does a
    // file changed after it was marked: marker at 12:00, file at 12:05 leads to the full check.
    if (auto marker_text = base::read_regular_file(marker, kMaxMarkerBytes, base::Links::Refuse);
        marker_text && hex_digest_any_case(artifact.sha256) &&
        static_cast<std::uint64_t>(target_stat->st_size) == artifact.size &&
        base::text::trim(*marker_text) == artifact.sha256 && not_older(marker_stat->st_mtim, target_stat->st_mtim))
      return true;
  }

  if (components::verify_artifact_file(target, artifact)) {
    (void)write_verified_marker(target, artifact.sha256);
    return true;
  }
  // Without its marker the file must pass a full check next time. The file itself stays until an
  // install replaces it.
  remove_quietly(marker);
  return false;
}

namespace {

// The artifact of this platform and its target, or the text that stops the
// caller.
base::Result<std::pair<const ComponentArtifact*, fs::path>> platform_target(const fs::path& root,
                                                                            const Component& component) {
  // The pointer returned does not own the artifact, so use it only while the component it was
  // picked from is alive.
  auto artifact = components::select_platform_artifact(component, components::build_os(), components::build_arch());
  if (!artifact) return base::fail(artifact.error().text);
  if (auto safe = components::validate_relative_path((*artifact)->path); !safe) return base::fail(safe.error().text);
  return std::pair{*artifact, root / (*artifact)->path};
}

std::uint64_t size_on_disk(const fs::path& path) {
  auto st = stat_of(path);
  return st ? static_cast<std::uint64_t>(st->st_size) : 0;
}

}  // namespace

// A component that is not installed is still a row, with installed false. One without an artifact
// for this platform, or with a refused path, fails the whole list.
base::Result<std::vector<ComponentStatus>> collect_component_status(const fs::path& root,
                                                                    const std::vector<Component>& components) {
  std::vector<ComponentStatus> rows;
  for (const auto& component : components) {
    auto target = platform_target(root, component);
    if (!target) return base::fail(target.error());
    const bool installed = check_installed_artifact(target->second, *target->first);
    // Read after the check, so that a backup it put back is counted.
    rows.push_back({component.id, component.title, installed, size_on_disk(target->second)});
  }
  return rows;
}

// ---- the commands ----

namespace {

// Two installs at once would write the same partial files.
std::mutex& install_lock() {
  static std::mutex lock;
  return lock;
}

base::Result<fs::path> models_root(const platform::shell::AppHandle& app) {
  return resolve_components_root(app, resolve_workspace_root());
}

// One component's failed download does not keep the next from being tried. The first failure is
// remembered and returned at the end, while whatever did install stays on disk.
base::Result<std::vector<ComponentStatus>> install_models(const platform::shell::AppHandle& app) {
  auto root = models_root(app);
  if (!root) return base::fail(root.error());
  auto catalog = load_built_in_catalog(BuiltInCatalog::Models);
  if (!catalog) return base::fail(catalog.error());

  std::optional<std::string> first_failure;
  for (const auto& component : catalog->components) {
    auto artifact = components::select_platform_artifact(component, components::build_os(), components::build_arch());
    if (!artifact) {
      if (!first_failure) first_failure = artifact.error().text;
      continue;
    }
    if (auto safe = components::validate_relative_path((*artifact)->path); !safe) return base::fail(safe.error().text);
    const fs::path target = *root / (*artifact)->path;
    // Installed components are passed over without any event, so listeners must not wait for a
    // finished event from each one.
    if (check_installed_artifact(target, **artifact)) continue;

    auto downloaded = download_component_artifact(app, component.id, **artifact, *root);
    // Done is what the partial file holds: 0 after a success, which moved it.
    (void)emit_component_progress(app, ComponentProgress{
                                           .id = component.id,
                                           .done = size_on_disk(sibling_path_with_suffix(target, ".part")),
                                           .total = (*artifact)->size,
                                           .finished = true,
                                           .error = downloaded ? std::nullopt : std::optional(downloaded.error()),
                                       });
    // Later failures show only in their own finished events; the command's error names just the
    // first.
    if (!downloaded && !first_failure) first_failure = fmt::format("{}: {}", component.title, downloaded.error());
  }
  if (first_failure) return base::fail(*first_failure);
  return collect_component_status(*root, catalog->components);
}

}  // namespace

base::Result<std::vector<ComponentStatus>> components_status_body(const platform::shell::AppHandle& app) {
  auto catalog = load_built_in_catalog(BuiltInCatalog::Models);
  if (!catalog) return base::fail(catalog.error());
  auto root = models_root(app);
  if (!root) return base::fail(root.error());
  return collect_component_status(*root, catalog->components);
}

base::Result<std::vector<ComponentStatus>> components_install_body(const platform::shell::AppHandle& app) {
  // Trying first tells the two cases apart: a free lock means this call installs, a held one means
  // another call is at it.
  std::unique_lock lock(install_lock(), std::try_to_lock);
  if (!lock.owns_lock()) {
    // Another call is installing the same files: wait for it, then report
    // what it left.
    lock.lock();
    // Released before the status is read, since that may verify large files and needs no turn of
    // its own. The waiter does not retry a failed install: it sees the component as not installed
    // and gets no error text.
    lock.unlock();
    return components_status_body(app);
  }
  return install_models(app);
}

platform::Task<base::Result<std::vector<ComponentStatus>>> components_status(const platform::shell::AppHandle& app) {
  // The handle is captured by value because the task may run after the caller's reference has
  // gone.
  return run_player_task([app] { return components_status_body(app); }, kStatusTaskFailed);
}

platform::Task<base::Result<std::vector<ComponentStatus>>> components_install(const platform::shell::AppHandle& app) {
  return run_player_task([app] { return components_install_body(app); }, kInstallTaskFailed);
}

}  // namespace desktop
