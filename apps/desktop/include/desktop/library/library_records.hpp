#pragma once
// The stored records of the library: the JSON forms of liked tracks, play
// statistics, blocked tracks, offline entries and the import jobs (the track
// references and source credits they hold are in core/track_ref.hpp).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "desktop/core/track_ref.hpp"

namespace desktop {

// A liked track; `key` is the identity key of its title and artist.
struct Liked {
  std::string key;
  std::string title;
  std::string artist;
  std::optional<std::string> thumbnail;
  std::uint64_t at = 0;
  std::optional<std::string> source_key;
  friend bool operator==(const Liked&, const Liked&) = default;
};

// The play statistics of one track.
struct PlayStat {
  std::string key;
  std::string title;
  std::string artist;
  std::uint32_t plays = 0;
  std::uint64_t last = 0;
  friend bool operator==(const PlayStat&, const PlayStat&) = default;
};

// A blacklisted track.
struct Blocked {
  std::string id;
  std::optional<std::string> key;
  std::string title;
  std::string artist;
  std::optional<std::string> thumbnail;
  friend bool operator==(const Blocked&, const Blocked&) = default;
};

// The first blocked entry that names the track: by the same source key when
// both have one, else (and also when the keys differ) by the same identity key.
const Blocked* find_same_track(std::span<const Blocked> blocked, const std::optional<std::string>& key,
                               std::string_view title, std::string_view artist);

// An offline entry: the track whose audio lies in the offline folder as
// <key>.<ext>.
struct SavedTrack {
  std::string key;
  std::string title;
  std::string artist;
  std::optional<std::string> thumbnail;
  std::int64_t duration_secs = 0;
  std::optional<SourceCredit> source_credit;
  friend bool operator==(const SavedTrack&, const SavedTrack&) = default;
};

enum class ImportStatus { Pending, Working, Ready, Failed };

// One track of an import job.
struct ImportTrack {
  std::uint32_t index = 0;
  std::string artist;
  std::string title;
  ImportStatus status = ImportStatus::Pending;
  std::optional<std::string> key;
  std::optional<std::string> thumbnail;
  std::int64_t duration_secs = 0;
  std::optional<std::string> error;
  std::string folder;
  std::optional<std::string> source_identity;
  std::optional<TrackRef> preferred;
  friend bool operator==(const ImportTrack&, const ImportTrack&) = default;
};

// An import job, one row of the collection "imports" under its id.
struct ImportList {
  std::string id;
  std::string name;
  std::uint64_t created_at = 0;
  std::uint64_t min_folder_tracks = 0;
  std::optional<std::string> source;
  std::optional<std::string> description;
  std::vector<ImportTrack> tracks;
  friend bool operator==(const ImportList&, const ImportList&) = default;
};

// The job's JSON text: the payload of its row and the reply of the job commands.
std::string serialize_import_list(const ImportList& job);

// The artist an import track gets when its list names none.
inline constexpr std::string_view kUnknownImportArtist = "Неизвестный исполнитель";
// The folder of a track before its job's first grouping.
inline constexpr std::string_view kMiscFolder = "Разное";

// A new "pending" track for the pair at the 0-based `place` of its list: a
// blank artist becomes "Неизвестный исполнитель", the title is kept as given.
ImportTrack new_import_track(std::size_t place, std::string_view artist, std::string_view title);

// The short form of a job that listings and the importing commands answer.
struct ImportSummary {
  std::string id;
  std::string name;
  std::uint64_t total = 0;
  std::uint64_t ready = 0;
  std::uint64_t failed = 0;
  std::uint64_t folders = 0;
  std::uint64_t created_at = 0;
  bool running = false;
  friend bool operator==(const ImportSummary&, const ImportSummary&) = default;
};

// `running` is the caller's: whether a worker is registered for the job.
ImportSummary summarize_import_job(const ImportList& job, bool running);

// One artist and title pair of a list, artist first.
struct ArtistTitle {
  std::string artist;
  std::string title;
  friend bool operator==(const ArtistTitle&, const ArtistTitle&) = default;
};

// A named list as an importer read it; job creation turns it into a job.
struct ParsedList {
  std::string name;
  std::vector<ArtistTitle> tracks;
  friend bool operator==(const ParsedList&, const ParsedList&) = default;
};

}  // namespace desktop

template <>
struct base::json::Record<desktop::Liked> {
  static constexpr std::string_view name = "Liked";
  static constexpr auto fields = std::tuple{
      field("key", &desktop::Liked::key),
      field("title", &desktop::Liked::title),
      field("artist", &desktop::Liked::artist),
      field("thumbnail", &desktop::Liked::thumbnail),
      field("at", &desktop::Liked::at),
      field("source_key", &desktop::Liked::source_key).or_default(),
  };
};

template <>
struct base::json::Record<desktop::PlayStat> {
  static constexpr std::string_view name = "PlayStat";
  static constexpr auto fields = std::tuple{
      field("key", &desktop::PlayStat::key),     field("title", &desktop::PlayStat::title),
      field("artist", &desktop::PlayStat::artist), field("plays", &desktop::PlayStat::plays),
      field("last", &desktop::PlayStat::last),
  };
};

template <>
struct base::json::Record<desktop::Blocked> {
  static constexpr std::string_view name = "Blocked";
  static constexpr auto fields = std::tuple{
      field("id", &desktop::Blocked::id),         field("key", &desktop::Blocked::key),
      field("title", &desktop::Blocked::title),   field("artist", &desktop::Blocked::artist),
      field("thumbnail", &desktop::Blocked::thumbnail),
  };
};

template <>
struct base::json::Record<desktop::SavedTrack> {
  static constexpr std::string_view name = "SavedTrack";
  static constexpr auto fields = std::tuple{
      field("key", &desktop::SavedTrack::key),
      field("title", &desktop::SavedTrack::title),
      field("artist", &desktop::SavedTrack::artist),
      field("thumbnail", &desktop::SavedTrack::thumbnail),
      field("duration_secs", &desktop::SavedTrack::duration_secs),
      field("source_credit", &desktop::SavedTrack::source_credit).or_default().skip_none(),
  };
};

template <>
struct base::json::Enum<desktop::ImportStatus> {
  static constexpr std::string_view name = "ImportStatus";
  static constexpr std::array values = {
      named("pending", desktop::ImportStatus::Pending),
      named("working", desktop::ImportStatus::Working),
      named("ready", desktop::ImportStatus::Ready),
      named("failed", desktop::ImportStatus::Failed),
  };
};

template <>
struct base::json::Record<desktop::ImportTrack> {
  static constexpr std::string_view name = "ImportTrack";
  static constexpr auto fields = std::tuple{
      field("index", &desktop::ImportTrack::index),
      field("artist", &desktop::ImportTrack::artist),
      field("title", &desktop::ImportTrack::title),
      field("status", &desktop::ImportTrack::status),
      field("key", &desktop::ImportTrack::key),
      field("thumbnail", &desktop::ImportTrack::thumbnail),
      field("duration_secs", &desktop::ImportTrack::duration_secs),
      field("error", &desktop::ImportTrack::error),
      field("folder", &desktop::ImportTrack::folder),
      field("source_identity", &desktop::ImportTrack::source_identity).or_default().skip_none(),
      field("preferred", &desktop::ImportTrack::preferred).or_default().skip_none(),
  };
};

template <>
struct base::json::Record<desktop::ImportList> {
  static constexpr std::string_view name = "ImportList";
  static constexpr auto fields = std::tuple{
      field("id", &desktop::ImportList::id),
      field("name", &desktop::ImportList::name),
      field("created_at", &desktop::ImportList::created_at),
      field("min_folder_tracks", &desktop::ImportList::min_folder_tracks),
      field("source", &desktop::ImportList::source),
      field("description", &desktop::ImportList::description).skip_none(),
      field("tracks", &desktop::ImportList::tracks),
  };
};

template <>
struct base::json::Record<desktop::ImportSummary> {
  using T = desktop::ImportSummary;
  static constexpr std::string_view name = "ImportSummary";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),         field("name", &T::name),       field("total", &T::total),
      field("ready", &T::ready),   field("failed", &T::failed),   field("folders", &T::folders),
      field("created_at", &T::created_at), field("running", &T::running),
  };
};
