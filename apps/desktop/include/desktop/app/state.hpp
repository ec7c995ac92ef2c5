#pragma once
// The application state: what the setup step builds once, before the first
// command, and stores as the shell's managed state. Nothing here is replaced
// or torn down while the program runs.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/lock.hpp"
#include "base/random.hpp"
#include "base/result.hpp"
#include "audio_engine/handle.hpp"
#include "audio_engine/track.hpp"
#include "base/uuid.hpp"
#include "desktop/catalogue/audius.hpp"
#include "desktop/imports/vk_import.hpp"
#include "platform/http.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/paths.hpp"
#include "desktop/voice/voice_events.hpp"
#include "desktop/voice/voice_settings.hpp"
#include "voice_core/speech.hpp"

namespace desktop {

// The managed state every command that declares `state` receives. Its members
// are shared handles used concurrently by their holders; the state itself is
// never locked as a whole.
struct AppState {
  // The speech output's queue and its three shared cells.
  voice_core::SpeechHandle speech;
  std::shared_ptr<audio_engine::EngineHandle> engine = nullptr;
  std::shared_ptr<AudiusClient> audius = nullptr;
  std::shared_ptr<base::Mutex<VoiceDiagnostics>> voice_diagnostics = nullptr;
};

// ---- device identifier ----

inline constexpr std::string_view kDeviceIdFile = "device_id";

// The installation's identifier from `<data_dir>/device_id`, white space
// around it dropped. An unreadable or blank file gets a fresh random UUID
// (lower-case hyphenated, nothing after it); when writing it fails, the new
// identifier still serves this run.
std::string read_device_id(const std::filesystem::path& data_dir, base::Random& random = base::system_random());

// ---- the demo catalogue ----

// One piece of the demo catalogue: its file in the demo folder and the values
// its track is given.
struct DemoTrack {
  std::string_view file;
  std::string_view title;
  std::string_view genre;
  float energy;
  float darkness;
  float vocal_probability;
};

inline constexpr std::array<DemoTrack, 5> kDemoTracks = {{
    {"Boogie Party.mp3", "Boogie Party", "rock", 0.9f, 0.15f, 0.05f},
    {"Cloud Dancer.mp3", "Cloud Dancer", "electronic", 0.85f, 0.35f, 0.02f},
    {"Vibing Over Venus.mp3", "Vibing Over Venus", "jazz", 0.35f, 0.25f, 0.02f},
    {"Valse Gymnopedie.mp3", "Valse Gymnopedie", "classical", 0.15f, 0.3f, 0.0f},
    {"That Zen Moment.mp3", "That Zen Moment", "ambient", 0.1f, 0.5f, 0.0f},
}};

// The folder the build synthesised the demo pieces into, and the composer
// named as the artist of all five.
std::filesystem::path demo_folder();
std::string_view demo_composer();

// The track id of a demo piece: a version-4 form drawn from its file name, the
// same at every start. The restored session's entries of a piece then merge
// with the fresh catalogue by id instead of piling up beside it.
base::Uuid demo_track_id(std::string_view file);

// The engine's initial catalogue: one entry per row, in order, whose file's
// metadata can be read (the others are left out without a message), each with
// its piece's track id, the row's values, the composer as artist and the file
// as its source.
std::vector<audio_engine::LibraryEntry> build_demo_catalogue(const std::filesystem::path& folder);

// ---- the setup step ----

// True when TAVILUNE_SMOKE_DATA_DIR is set, to any value. The steps that smoke
// runs leave out each ask at the moment they are reached.
bool smoke_run(const platform::shell::EnvLookup& env = platform::shell::process_env);

// Builds every store, thread and managed state the commands rely on, in
// order. Runs once on the event-loop thread before the first command; an
// error ends the process (the shell panics with "Failed to setup app: …").
base::Result<void> build_app_state(const platform::shell::AppHandle& app);

}  // namespace desktop
