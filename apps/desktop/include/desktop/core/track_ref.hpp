#pragma once
// Track references: what names one playable track that is not yet a local
// file (a search result's source, an online catalogue's track), the credit of
// a freely licensed work, and the key a reference's audio is stored under.
// Every area stores or passes them; their JSON forms are the stored ones.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace desktop {

// The credit of a freely licensed work.
struct SourceCredit {
  std::string creator;
  std::string license;
  std::string page;
  friend bool operator==(const SourceCredit&, const SourceCredit&) = default;
};

// The base address of the public Audius interface, for catalogue tracks
// stored without one.
inline constexpr std::string_view kAudiusApiBase = "https://api.audius.co/v1";

// One track of an online catalogue as the catalogue search listed it.
struct OnlineTrack {
  std::string provider_id;
  std::string title;
  std::string artist;
  std::string genre;
  std::uint64_t duration = 0;
  std::optional<std::string> artwork_url;
  std::string api_base = std::string(kAudiusApiBase);
  bool needs_match = false;
  friend bool operator==(const OnlineTrack&, const OnlineTrack&) = default;
};

// A reference to one playable track that is not yet a local file.
struct TrackRef {
  std::string kind;
  std::string id;
  std::string title;
  std::string artist;
  std::optional<std::string> thumbnail;
  std::int64_t duration_secs = 0;
  std::optional<std::string> url;
  std::optional<OnlineTrack> online;
  std::optional<SourceCredit> source_credit;
  friend bool operator==(const TrackRef&, const TrackRef&) = default;
};

// The key that names a reference's audio and credit: "yt-" and the id for the
// kind "youtube" exactly, "au-" and the id for every other kind.
std::string track_ref_key(const TrackRef& ref);

}  // namespace desktop

template <>
struct base::json::Record<desktop::SourceCredit> {
  static constexpr std::string_view name = "SourceCredit";
  static constexpr auto fields = std::tuple{
      field("creator", &desktop::SourceCredit::creator),
      field("license", &desktop::SourceCredit::license),
      field("page", &desktop::SourceCredit::page),
  };
};

template <>
struct base::json::Record<desktop::OnlineTrack> {
  static constexpr std::string_view name = "OnlineTrack";
  static constexpr auto fields = std::tuple{
      field("provider_id", &desktop::OnlineTrack::provider_id),
      field("title", &desktop::OnlineTrack::title),
      field("artist", &desktop::OnlineTrack::artist),
      field("genre", &desktop::OnlineTrack::genre),
      field("duration", &desktop::OnlineTrack::duration),
      field("artwork_url", &desktop::OnlineTrack::artwork_url).or_default(),
      field("api_base", &desktop::OnlineTrack::api_base).or_default(),
      field("needs_match", &desktop::OnlineTrack::needs_match).or_default(),
  };
};

// Whatever may be left out of the object may also be left off the end of the
// array form.
template <>
struct base::json::Record<desktop::TrackRef> {
  static constexpr std::string_view name = "TrackRef";
  static constexpr auto fields = std::tuple{
      field("kind", &desktop::TrackRef::kind),
      field("id", &desktop::TrackRef::id),
      field("title", &desktop::TrackRef::title),
      field("artist", &desktop::TrackRef::artist),
      field("thumbnail", &desktop::TrackRef::thumbnail).or_default(),
      field("duration_secs", &desktop::TrackRef::duration_secs).or_default(),
      field("url", &desktop::TrackRef::url).or_default().skip_none(),
      field("online", &desktop::TrackRef::online).or_default(),
      field("source_credit", &desktop::TrackRef::source_credit).or_default().skip_none(),
  };
};
