/*
 * Finds a complete installation of the designed voice and starts its Python server. The folders
 * known to the app lead to a base folder and a scripts folder, and locate_designed_voice then
 * checks the downloaded pack before the copy under the base folder. An installation is returned
 * only when all of its required files are present, and launch_voice_design_server turns it into a
 * command line. Launching does not wait for the server to answer, so a returned process may still
 * be far from ready.
 */
#include "desktop/voice/designed_voice.hpp"

#include <sys/stat.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "desktop/core/components.hpp"

namespace desktop {

namespace fs = std::filesystem;

namespace {

// Links are followed; a folder is no file.
bool is_file(const fs::path& path) {
  struct stat info {};
  // A path that is missing or cannot be reached fails the stat and counts as no file.
  return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

// The virtual environment's Python on Linux, in both layouts.
constexpr std::string_view kVenvPython = "venv/bin/python";

}  // namespace

// A folder the app cannot name is left empty rather than treated as an error; the functions below
// each have a way to go on without it.
VoicePlaces VoicePlaces::of(const platform::shell::AppHandle& app) {
  VoicePlaces places;
  if (auto dir = app.data_dir()) places.data_dir = *dir;
  if (auto dir = app.resource_dir()) places.resource_dir = *dir;
  return places;
}

// A workspace root comes first, then the app's resources. With neither the path is empty, and what
// is joined to it is relative to the current folder.
fs::path voice_base_folder(const VoicePlaces& places) {
  return resolve_workspace_root().value_or(places.resource_dir.value_or(fs::path()));
}

std::optional<fs::path> voice_pack_dir(const VoicePlaces& places) {
  if (!places.data_dir) return std::nullopt;
  return *places.data_dir / kVoicePackFolder;
}

fs::path designed_voice_scripts_dir(const VoicePlaces& places, const fs::path& base) {
  if (places.resource_dir) {
    auto scripts = *places.resource_dir / kDesignedVoiceScripts;
    // The presence of server.py decides for the bundled folder. The other path is returned
    // unchecked, since check_designed_voice_files tests the scripts anyway.
    if (is_file(scripts / "server.py")) return scripts;
  }
  return base / kDesignedVoiceScripts;
}

std::optional<DesignedVoiceInstall> check_designed_voice_files(const fs::path& python, const fs::path& design_model_dir,
                                                               const fs::path& base_model_dir,
                                                               const fs::path& scripts_dir) {
  DesignedVoiceInstall install{.python = python,
                               .server_script = scripts_dir / "server.py",
                               .persona_file = scripts_dir / "persona.txt",
                               .design_model_dir = design_model_dir,
                               .base_model_dir = base_model_dir};
  if (!is_file(install.python) || !is_file(install.server_script) || !is_file(install.persona_file) ||
      !is_file(base_model_dir / "config.json") || !is_file(design_model_dir / "config.json"))
    return std::nullopt;
  return install;
}

std::optional<DesignedVoiceInstall> locate_designed_voice(const VoicePlaces& places, const fs::path& base,
                                                          const platform::shell::EnvLookup& env) {
  // Choosing piper in any letter case switches the designed voice off before any file is looked
  // at. Other values have no effect here.
  if (auto tts = env("TAVILUNE_TTS"); tts && base::text::eq_ignore_ascii_case(*tts, "piper")) return std::nullopt;
  const auto scripts = designed_voice_scripts_dir(places, base);
  if (auto pack = voice_pack_dir(places)) {
    // Python and both models are taken from one place or not at all: a pack that lacks a single
    // file is passed over as a whole and the base folder is tried. The scripts are the same for
    // both.
    if (auto found = check_designed_voice_files(*pack / kVenvPython, *pack / "models/Qwen3-TTS-12Hz-1.7B-VoiceDesign",
                                                *pack / "models/Qwen3-TTS-12Hz-1.7B-Base", scripts))
      return found;
  }
  return check_designed_voice_files(base / "tools/qwen-tts" / kVenvPython,
                                    base / "models/qwen-tts/Qwen3-TTS-12Hz-1.7B-VoiceDesign",
                                    base / "models/qwen-tts/Qwen3-TTS-12Hz-1.7B-Base", scripts);
}

std::optional<AiProcess> launch_voice_design_server(const DesignedVoiceInstall& install, const fs::path& voice_dir,
                                                    const VoiceConfig& config) {
  // A port already in use means no second server is started. The caller gets the same empty result
  // as for a failed start, so it has to probe the port itself to tell the two apart.
  if (probe_local_port(config.voice_design_port)) return std::nullopt;
  platform::process::Command command;
  command.program = display_path(install.python);
  command.args = {display_path(install.server_script),
                  "--port",
                  std::to_string(config.voice_design_port),
                  "--voice-dir",
                  display_path(voice_dir),
                  "--persona",
                  display_path(install.persona_file),
                  "--design-model",
                  display_path(install.design_model_dir),
                  "--base-model",
                  display_path(install.base_model_dir)};
  // Keeps the Hugging Face library off the network, so the models must already be on disk, and
  // makes Python's standard streams UTF-8 whatever the locale says.
  command.env = {{"HF_HUB_OFFLINE", "1"}, {"PYTHONIOENCODING", "utf-8"}};
  auto started = start_ai_process(std::move(command));
  if (!started) {
    base::log("[voice] ", "designed voice failed to start: {}", started.error());
    return std::nullopt;
  }
  base::log("[voice] ", "designed voice starting (first start designs the voice, a few minutes)");
  // Returned as soon as the process exists, unlike launch_whisper_server, because the first start
  // can take minutes. Readiness has to be probed later.
  return std::move(*started);
}

}  // namespace desktop
