#pragma once
// The voice and microphone settings: the process-wide cells the capture loop
// and the remark trigger read, `voice_settings.json` that keeps four of them
// across runs, and the commands that change them.
#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace desktop {

inline constexpr std::string_view kVoiceSettingsFile = "voice_settings.json";
// A saved microphone name is at most this long: device names are short, and
// the file is read whole at every start.
inline constexpr std::size_t kMaxInputDeviceBytes = 512;

struct VoiceSettingsFile {
  bool unprompted_remarks = false;
  bool mic_enabled = true;
  bool push_to_talk = false;
  std::string input_device;
  friend bool operator==(const VoiceSettingsFile&, const VoiceSettingsFile&) = default;
};

// The file's values, each missing one at its default. A file that is not one
// JSON object, a repeated key, a value of another type or anything after the
// object gives all four defaults.
VoiceSettingsFile read_voice_settings(const std::filesystem::path& file);

// ---- the cells ----

// Whether the assistant remarks on skip and replay streaks on her own.
std::atomic<bool>& unprompted_switch();
// The saved microphone name; empty for the system's default device. A new
// choice is what the next start opens.
std::string chosen_input_device();
// The front end's interface language, for the unprompted remarks.
std::string ui_language_code();

// The setup's step: the file's values into the cells (the device name also
// to the capture's override), then the file's path for saving.
void apply_voice_settings(const VoiceSettingsFile& settings, const std::filesystem::path& file);

// Writes the four saved cells to the file, replacing it whole; fails with
// "настройки недоступны" before the setup has given the path.
base::Result<void> save_voice_settings();

// ---- commands ----

struct MicSettings {
  bool enabled = true;
  bool push_to_talk = false;
  std::string input_device;
  std::vector<std::string> devices;
  friend bool operator==(const MicSettings&, const MicSettings&) = default;
};

// Each setter changes its cell only once the file holds the new value; a
// refused one (the write's error) changes nothing.
bool voice_settings_get();
base::Result<void> voice_settings_set_unprompted(bool enabled);
MicSettings mic_settings_get();
base::Result<void> mic_set_enabled(bool enabled);
base::Result<void> mic_set_push_to_talk(bool on);
void mic_talk(bool held);
// Longer names than kMaxInputDeviceBytes are refused.
base::Result<void> mic_set_device(const std::string& name);
void set_ui_language(const std::string& code);

}  // namespace desktop

template <>
struct base::json::Record<desktop::VoiceSettingsFile> {
  using T = desktop::VoiceSettingsFile;
  static constexpr std::string_view name = "VoiceSettings";
  static constexpr auto fields = std::tuple{
      field("unprompted_remarks", &T::unprompted_remarks).or_default(),
      field("mic_enabled", &T::mic_enabled).or_default(),
      field("push_to_talk", &T::push_to_talk).or_default(),
      field("input_device", &T::input_device).or_default(),
  };
};

template <>
struct base::json::Record<desktop::MicSettings> {
  using T = desktop::MicSettings;
  static constexpr std::string_view name = "MicSettings";
  static constexpr auto fields = std::tuple{
      field("enabled", &T::enabled),
      field("push_to_talk", &T::push_to_talk),
      field("input_device", &T::input_device),
      field("devices", &T::devices),
  };
};
