/*
 * Keeps the voice settings in process-wide cells and mirrors four of them in a JSON file.
 * apply_voice_settings fills the cells from settings already read and records the file path; until
 * then saves are refused. Setters write the file first and change their cell only afterwards, so a
 * failed save leaves the running value alone. The interface language lives in memory only.
 */
#include "desktop/voice/voice_settings.hpp"

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/lock.hpp"
#include "base/text.hpp"
#include "voice_core/capture.hpp"

namespace desktop {

namespace fs = std::filesystem;

namespace {

// Four switches and a device name; an older version let the name grow.
constexpr std::uint64_t kMaxSettingsBytes = 64 * 1024;

}  // namespace

VoiceSettingsFile read_voice_settings(const fs::path& file) {
  auto text = base::read_own_file(file, kMaxSettingsBytes, "[voice] ");
  // No readable text means the defaults, and nothing is set aside because there is no content to
  // keep.
  if (!text) return {};
  // One object: the record reader would also take the fields as an array.
  auto settings = base::text::trim_start(*text).starts_with('{')
                      ? base::json::from_str<VoiceSettingsFile>(*text)
                      : base::Result<VoiceSettingsFile>(base::fail("not a JSON object"));
  if (settings) return *settings;
  // The defaults stand, and the next setting saved must not take the file.
  base::set_aside(file, settings.error(), "[voice] ");
  return {};
}

namespace {

base::Mutex<std::string>& chosen_device_cell() {
  static base::Mutex<std::string> cell;
  return cell;
}
base::Mutex<std::string>& ui_language_cell() {
  static base::Mutex<std::string> cell;
  return cell;
}
// Empty until apply_voice_settings runs, which write_settings reports as an error.
base::SetOnce<fs::path>& settings_path() {
  static base::SetOnce<fs::path> path;
  return path;
}

// The file is written whole, so each save starts from the current cells to carry along the fields
// it does not change.
VoiceSettingsFile saved_cells() {
  return VoiceSettingsFile{
      .unprompted_remarks = unprompted_switch().load(),
      .mic_enabled = voice_core::mic_switch().load(),
      .push_to_talk = voice_core::push_to_talk_switch().load(),
      .input_device = chosen_input_device(),
  };
}

base::Result<void> write_settings(const VoiceSettingsFile& settings) {
  const fs::path* path = settings_path().get();
  if (!path) return base::fail("настройки недоступны");
  // Replaced whole: a torn write would reset all four at the next start.
  return base::write_file_atomic(*path, base::json::to_string(settings));
}

// A refused value never takes effect: the cell changes only once the file
// holds the new value.
base::Result<void> set_and_save(std::atomic<bool>& cell, bool VoiceSettingsFile::*field, bool value) {
  // The member pointer names the one field to change in the snapshot, which lets the three
  // switches share this function. It has to match `cell`, or the file and the running value would
  // disagree.
  VoiceSettingsFile settings = saved_cells();
  settings.*field = value;
  if (auto saved = write_settings(settings); !saved) return saved;
  cell.store(value);
  return base::ok();
}

}  // namespace

std::atomic<bool>& unprompted_switch() {
  static std::atomic<bool> on{false};
  return on;
}

// The temporary guard lasts to the end of the full expression, so the string is copied out while
// the lock is still held.
std::string chosen_input_device() { return *chosen_device_cell().lock_ignoring_poison(); }
std::string ui_language_code() { return *ui_language_cell().lock_ignoring_poison(); }

void apply_voice_settings(const VoiceSettingsFile& settings, const fs::path& file) {
  unprompted_switch().store(settings.unprompted_remarks);
  voice_core::mic_switch().store(settings.mic_enabled);
  voice_core::push_to_talk_switch().store(settings.push_to_talk);
  *chosen_device_cell().lock_ignoring_poison() = settings.input_device;
  voice_core::set_input_device_override(settings.input_device);
  // Set last, so a save cannot reach the file before all the cells hold its values.
  settings_path().set(file);
}

// Writes the cells as they stand and changes none of them.
base::Result<void> save_voice_settings() { return write_settings(saved_cells()); }

bool voice_settings_get() { return unprompted_switch().load(); }

base::Result<void> voice_settings_set_unprompted(bool enabled) {
  return set_and_save(unprompted_switch(), &VoiceSettingsFile::unprompted_remarks, enabled);
}

MicSettings mic_settings_get() {
  MicSettings settings;
  settings.enabled = voice_core::mic_switch().load();
  settings.push_to_talk = voice_core::push_to_talk_switch().load();
  auto device = chosen_device_cell().lock_ignoring_poison();
  settings.input_device = *device;
  settings.devices = voice_core::list_input_devices();
  return settings;
}

base::Result<void> mic_set_enabled(bool enabled) {
  return set_and_save(voice_core::mic_switch(), &VoiceSettingsFile::mic_enabled, enabled);
}

base::Result<void> mic_set_push_to_talk(bool on) {
  return set_and_save(voice_core::push_to_talk_switch(), &VoiceSettingsFile::push_to_talk, on);
}

void mic_talk(bool held) { voice_core::set_talk_pressed(held); }

base::Result<void> mic_set_device(const std::string& name) {
  // The limit is in bytes, so a Cyrillic letter counts as two. It is tested before anything is
  // written, so a refused name leaves both file and cell as they were.
  if (name.size() > kMaxInputDeviceBytes)
    return base::fail(fmt::format("имя устройства длиннее {} байт", kMaxInputDeviceBytes));
  VoiceSettingsFile settings = saved_cells();
  settings.input_device = name;
  // The same order as in set_and_save, written out here because this cell is a string behind a
  // mutex and not an atomic switch.
  if (auto saved = write_settings(settings); !saved) return saved;
  *chosen_device_cell().lock_ignoring_poison() = name;
  return base::ok();
}

// Not part of VoiceSettingsFile, so it has to be set again after each start.
void set_ui_language(const std::string& code) { *ui_language_cell().lock_ignoring_poison() = code; }

}  // namespace desktop
