#pragma once
// Where the designed voice (a Python speech server with two models) is
// installed, and its server's start. Two layouts are looked at: the voice
// pack that the installer puts into the data folder, then the workspace
// layout under the base folder. Nothing is cached: every caller looks anew.
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "desktop/voice/ai_process.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/paths.hpp"

namespace desktop {

struct DesignedVoiceInstall {
  std::filesystem::path python;
  std::filesystem::path server_script;
  std::filesystem::path persona_file;
  std::filesystem::path design_model_dir;
  std::filesystem::path base_model_dir;
  friend bool operator==(const DesignedVoiceInstall&, const DesignedVoiceInstall&) = default;
};

inline constexpr std::string_view kVoicePackFolder = "voice-pack";
inline constexpr std::string_view kDesignedVoiceScripts = "scripts/qwen-tts";

// The folders the lookup starts from; none where the shell cannot tell.
struct VoicePlaces {
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> resource_dir;
  static VoicePlaces of(const platform::shell::AppHandle& app);
};

// The voice runtime's base folder: the source tree in a developer build,
// else the resource folder.
std::filesystem::path voice_base_folder(const VoicePlaces& places);

// `voice-pack` in the data folder; neither created nor checked.
std::optional<std::filesystem::path> voice_pack_dir(const VoicePlaces& places);

// `scripts/qwen-tts` of the resource folder when its server.py is a file,
// else that of the base folder, unchecked.
std::filesystem::path designed_voice_scripts_dir(const VoicePlaces& places, const std::filesystem::path& base);

// The installation when the Python program, server.py, persona.txt and both
// models' config.json are files (links followed, folders refused).
std::optional<DesignedVoiceInstall> check_designed_voice_files(const std::filesystem::path& python,
                                                               const std::filesystem::path& design_model_dir,
                                                               const std::filesystem::path& base_model_dir,
                                                               const std::filesystem::path& scripts_dir);

// The voice pack when it is complete, else the workspace layout under `base`
// when that is; none at all when TAVILUNE_TTS is "piper" in any letter case.
std::optional<DesignedVoiceInstall> locate_designed_voice(
    const VoicePlaces& places, const std::filesystem::path& base,
    const platform::shell::EnvLookup& env = platform::shell::process_env);

// Starts the designed-voice server on the config's port with the voice
// folder, unless something already listens there. No readiness wait: the
// speech output asks the server's health itself.
std::optional<AiProcess> launch_voice_design_server(const DesignedVoiceInstall& install,
                                                    const std::filesystem::path& voice_dir,
                                                    const VoiceConfig& config);

}  // namespace desktop
