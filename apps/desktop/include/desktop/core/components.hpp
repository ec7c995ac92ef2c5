#pragma once
// Components on disk: the built-in signed catalogues and their key, where
// components live, the download of one artifact (resume, progress, checks),
// the swap into place with a backup, the installed check with its marker,
// and the commands components_status and components_install.
//
// Beside every target lie its companions: "<name>.part" (the download in
// progress), "<name>.previous" (the version being replaced, only during a
// swap) and "<name>.verified" (the digest it was last verified against).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "components/manifest.hpp"
#include "platform/runtime.hpp"
#include "platform/shell/app.hpp"

namespace desktop {

// ---- built-in catalogues ----

namespace assets {
// The catalogue files, embedded byte for byte.
extern const std::string_view MODELS_CATALOG;
extern const std::string_view YTDLP_CATALOG;
}  // namespace assets

// The public half of the key both built-in catalogues are signed with.
inline constexpr std::string_view COMPONENT_VERIFYING_KEY = "zlleFv36Glj883Isi7sxJlz7ru1+cbrA8HLKCjtyK2g=";

// Reads a catalogue, decodes the key (white space around it dropped), checks
// the catalogue's rules and signature, and refuses archived artifacts. The
// error is the failing check's text.
base::Result<components::SignedComponentManifest> load_runtime_catalog(
    std::string_view bytes, std::string_view key_text = COMPONENT_VERIFYING_KEY);

enum class BuiltInCatalog { Models, Ytdlp };

// load_runtime_catalog of a built-in catalogue. A build with test seams (any
// but Release) takes TAVILUNE_TEST_MODELS_CATALOG or TAVILUNE_TEST_YTDLP_CATALOG
// (a file) and TAVILUNE_TEST_COMPONENT_KEY in their place when they are set.
base::Result<components::SignedComponentManifest> load_built_in_catalog(BuiltInCatalog which);

// ---- where components live ----

inline constexpr std::string_view kComponentsFolder = "components";

// The source tree the program was built from, only in a developer build (the
// CMake option CORVASH_DEVELOPER_WORKSPACE, never in Release): the voice
// runtime runs programs it finds under the components root, so an end-user
// build must never look outside its data folder. In canonical form when it
// exists.
std::optional<std::filesystem::path> resolve_workspace_root();

// `base` when it holds the folder models/whisper or third_party/whisper.cpp,
// else the data folder's "components", else `base`; fails only when there is
// neither a base nor a data folder.
base::Result<std::filesystem::path> resolve_components_root(const platform::shell::AppHandle& app,
                                                            const std::optional<std::filesystem::path>& base);

// ---- installation and the installed check ----

// The target's folder, its file name (or "component") followed by `suffix`.
std::filesystem::path sibling_path_with_suffix(const std::filesystem::path& target, std::string_view suffix);

// Moves a verified partial file to `target`, keeping the old target as
// ".previous" until the new one stands; on failure the old one is put back.
base::Result<void> install_verified_file(const std::filesystem::path& partial, const std::filesystem::path& target);

// Records the digest `target` was verified against in its ".verified" marker.
base::Result<void> write_verified_marker(const std::filesystem::path& target, std::string_view sha256);

// True when the target is installed and intact. Puts back a ".previous" left
// by an interrupted swap; trusts a marker that holds the digest and is not
// older than the target, else hashes the file and writes or deletes the marker.
bool check_installed_artifact(const std::filesystem::path& target, const components::ComponentArtifact& artifact);

struct ComponentStatus {
  std::string id;
  std::string title;
  bool installed = false;
  std::uint64_t bytes = 0;  // the file's length now, intact or not
  friend bool operator==(const ComponentStatus&, const ComponentStatus&) = default;
};

// One row per component, in catalogue order, or the first failure's text
// (no artifact for this platform, an unsafe path).
base::Result<std::vector<ComponentStatus>> collect_component_status(
    const std::filesystem::path& root, const std::vector<components::Component>& components);

// ---- download ----

// The payload of "component-progress".
struct ComponentProgress {
  std::string id;
  std::uint64_t done = 0;  // bytes in the partial file, resumed ones included
  std::optional<std::uint64_t> total;
  bool finished = false;
  std::optional<std::string> error;
  friend bool operator==(const ComponentProgress&, const ComponentProgress&) = default;
};

inline constexpr std::string_view kComponentProgressEvent = "component-progress";
inline constexpr std::uint64_t kProgressStep = 2 * 1024 * 1024;

base::Result<void> emit_component_progress(const platform::shell::AppHandle& app, ComponentProgress progress);

using ProgressSink = std::function<void(ComponentProgress)>;

struct DownloadOptions {
  std::chrono::milliseconds connect_timeout{15'000};
  // A transfer that delivers no byte for this long fails, keeping its
  // partial file for a later resume.
  std::chrono::milliseconds idle_timeout{60'000};
};

// Brings one artifact of a verified catalogue under `root`: resumes a partial
// file with a Range request, streams the body into it reporting progress
// every 2 MiB, checks size and digest, swaps it into place and writes the
// marker. The error is the listener-facing text of the step that failed.
base::Result<void> download_component_artifact(const ProgressSink& progress, std::string_view id,
                                               const components::ComponentArtifact& artifact,
                                               const std::filesystem::path& root, const DownloadOptions& options = {});
// The same, its progress sent as "component-progress" events.
base::Result<void> download_component_artifact(const platform::shell::AppHandle& app, std::string_view id,
                                               const components::ComponentArtifact& artifact,
                                               const std::filesystem::path& root);

// ---- the commands ----

inline constexpr std::string_view kStatusTaskFailed = "component status task failed: ";
inline constexpr std::string_view kInstallTaskFailed = "install task failed: ";

// The rows of the models catalogue.
base::Result<std::vector<ComponentStatus>> components_status_body(const platform::shell::AppHandle& app);
// Downloads every component of the models catalogue that is missing or
// damaged, then answers like components_status. One install runs at a time:
// a call made while one runs waits for it and then answers the rows.
base::Result<std::vector<ComponentStatus>> components_install_body(const platform::shell::AppHandle& app);

platform::Task<base::Result<std::vector<ComponentStatus>>> components_status(const platform::shell::AppHandle& app);
platform::Task<base::Result<std::vector<ComponentStatus>>> components_install(const platform::shell::AppHandle& app);

}  // namespace desktop

template <>
struct base::json::Record<desktop::ComponentStatus> {
  using T = desktop::ComponentStatus;
  static constexpr std::string_view name = "ComponentStatus";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("title", &T::title),
      field("installed", &T::installed),
      field("bytes", &T::bytes),
  };
};

template <>
struct base::json::Record<desktop::ComponentProgress> {
  using T = desktop::ComponentProgress;
  static constexpr std::string_view name = "ComponentProgress";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("done", &T::done),
      field("total", &T::total),
      field("finished", &T::finished),
      field("error", &T::error),
  };
};
