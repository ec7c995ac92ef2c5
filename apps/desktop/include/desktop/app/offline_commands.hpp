#pragma once
// The offline-copy commands: keep a track for offline play (the named track,
// else one of the alternatives sent along, else a catalogue search), remove a
// copy, list the copies, and describe the offline folder. The first three
// answer with the whole offline list after the change.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "desktop/app/state.hpp"
#include "desktop/library/library_caches.hpp"
#include "desktop/library/library_offline.hpp"
#include "desktop/library/library_records.hpp"
#include "desktop/online/track_audio.hpp"
#include "platform/runtime.hpp"
#include "platform/shell/app.hpp"

namespace desktop {

inline constexpr std::string_view kOfflineSaveTaskFailed = "offline save task failed: ";

// Alternates examined at most, and how far an alternate's length may be from
// the named track's.
inline constexpr std::size_t kOfflineAlternatesBudget = 4;
inline constexpr std::int64_t kAlternateDurationSlack = 12;

struct OfflineInfo {
  std::string dir;
  std::uint64_t json_files = 0;   // offline entries whose audio file is there
  std::uint64_t audio_files = 0;  // audio files directly in the offline folder
  friend bool operator==(const OfflineInfo&, const OfflineInfo&) = default;
};

// Keeps `item` (or the exact match it asks for) as an offline copy; when its
// download fails for any reason but the disk, the first four alternates that
// are the same song of about the same length are tried in turn, then the
// resolver searches for the song. A reference that check_track_ref refuses
// (a key outside letters, digits, "-" and "_", an id too long, nothing to
// fetch it by) is refused before any download when it is the item, with the
// check's text, and passed over when it is an alternate.
base::Result<std::vector<SavedTrack>> save_offline_copy(const AppDirs& app, const TrackSearch& search,
                                                        const TrackRef& item, const std::vector<TrackRef>& alternates,
                                                        BlacklistSlot& blacklist = blacklist_slot());

// Counts the folder's own audio files (not those of its subfolders) and the
// entries whose audio is there; the folders are created when missing.
base::Result<OfflineInfo> describe_offline_folder(const AppDirs& app);

platform::Task<base::Result<std::vector<SavedTrack>>> offline_save(const platform::shell::AppHandle& app,
                                                                    AppState& state, TrackRef item,
                                                                    std::optional<std::vector<TrackRef>> alternates);
platform::Task<base::Result<std::vector<SavedTrack>>> offline_remove(const platform::shell::AppHandle& app,
                                                                      std::string key);
platform::Task<base::Result<std::vector<SavedTrack>>> offline_list(const platform::shell::AppHandle& app);
platform::Task<base::Result<OfflineInfo>> offline_info(const platform::shell::AppHandle& app);

}  // namespace desktop

template <>
struct base::json::Record<desktop::OfflineInfo> {
  static constexpr std::string_view name = "OfflineInfo";
  static constexpr auto fields = std::tuple{
      field("dir", &desktop::OfflineInfo::dir),
      field("json_files", &desktop::OfflineInfo::json_files),
      field("audio_files", &desktop::OfflineInfo::audio_files),
  };
};
