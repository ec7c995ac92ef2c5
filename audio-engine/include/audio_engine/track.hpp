#pragma once
// The engine's interface records: what every caller hands the engine as a
// track and where its audio comes from. Their JSON form is also the form the
// player state and the saved session use.
#include <filesystem>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "base/json.hpp"
#include "base/json/base_types.hpp"
#include "base/uuid.hpp"

namespace audio_engine {

enum class RepeatMode { Off, Track, Queue };

// Each a fraction from 0 to 1 (not checked).
struct VibeProfile {
  float energy = 0.0f;
  float darkness = 0.0f;
  float vocal_probability = 0.0f;
  friend bool operator==(const VibeProfile&, const VibeProfile&) = default;
};

struct Track {
  std::optional<base::Uuid> recording_id;  // carried unchanged for the library
  std::optional<std::string> source_key;   // library key, e.g. "loc-…"
  base::Uuid id;                           // unique within the catalog
  std::string title;
  std::string artist;
  std::string genre;
  VibeProfile vibe;
  std::optional<std::string> artwork_url;
  friend bool operator==(const Track&, const Track&) = default;
};

// Where a redirect of a network source may lead: the rule its address was
// accepted under. Not in the JSON form: network sources are never saved.
enum class RedirectRule {
  AnyWeb,       // any http or https address (a station the user chose)
  PublicHttps,  // https with a DNS name only (an address resolved from the web)
};

struct PlaybackSource {
  struct LocalFile {
    std::filesystem::path path;
    friend bool operator==(const LocalFile&, const LocalFile&) = default;
  };
  // Audio the application's resolver must fetch first; `cached_path` is the
  // file it returned, once known.
  struct Deferred {
    std::string reference;
    std::optional<std::filesystem::path> cached_path;
    friend bool operator==(const Deferred&, const Deferred&) = default;
  };
  struct HttpUrl {  // streamed with range requests
    std::string url;
    RedirectRule redirects = RedirectRule::AnyWeb;
    friend bool operator==(const HttpUrl&, const HttpUrl&) = default;
  };
  struct HttpBuffered {  // fetched whole, decoded from memory
    std::string url;
    RedirectRule redirects = RedirectRule::AnyWeb;
    friend bool operator==(const HttpBuffered&, const HttpBuffered&) = default;
  };
  struct BufferedFile {  // decoded by a background thread into a buffer
    std::filesystem::path path;
    friend bool operator==(const BufferedFile&, const BufferedFile&) = default;
  };
  struct Live {  // internet radio
    std::string url;
    friend bool operator==(const Live&, const Live&) = default;
  };
  using Kind = std::variant<LocalFile, Deferred, HttpUrl, HttpBuffered, BufferedFile, Live>;

  Kind kind;

  template <class T>
  const T* get_if() const { return std::get_if<T>(&kind); }
  friend bool operator==(const PlaybackSource&, const PlaybackSource&) = default;
};

struct LibraryEntry {
  Track track;
  PlaybackSource source;
  friend bool operator==(const LibraryEntry&, const LibraryEntry&) = default;
};

}  // namespace audio_engine

template <>
struct base::json::Enum<audio_engine::RepeatMode> {
  static constexpr std::string_view name = "RepeatMode";
  static constexpr std::array values = {named("OFF", audio_engine::RepeatMode::Off),
                                        named("TRACK", audio_engine::RepeatMode::Track),
                                        named("QUEUE", audio_engine::RepeatMode::Queue)};
};

template <>
struct base::json::Record<audio_engine::VibeProfile> {
  using T = audio_engine::VibeProfile;
  static constexpr std::string_view name = "VibeProfile";
  static constexpr bool no_array_form = true;
  static constexpr auto fields = std::tuple{field("energy", &T::energy), field("darkness", &T::darkness),
                                            field("vocal_probability", &T::vocal_probability)};
};

template <>
struct base::json::Record<audio_engine::Track> {
  using T = audio_engine::Track;
  static constexpr std::string_view name = "Track";
  static constexpr bool no_array_form = true;
  static constexpr auto fields = std::tuple{
      field("recording_id", &T::recording_id), field("source_key", &T::source_key), field("id", &T::id),
      field("title", &T::title),   field("artist", &T::artist),         field("genre", &T::genre),
      field("vibe", &T::vibe),     field("artwork_url", &T::artwork_url)};
};

template <>
struct base::json::Record<audio_engine::PlaybackSource::Deferred> {
  using T = audio_engine::PlaybackSource::Deferred;
  static constexpr std::string_view name = "Deferred";
  static constexpr bool no_array_form = true;
  static constexpr auto fields = std::tuple{field("reference", &T::reference), field("cached_path", &T::cached_path)};
};

// {"LocalFile":"/music/a.mp3"}, {"Deferred":{"reference":…,"cached_path":null}}
template <>
struct base::json::Union<audio_engine::PlaybackSource::Kind> {
  using S = audio_engine::PlaybackSource;
  static constexpr std::string_view name = "PlaybackSource";
  static constexpr auto variants = std::tuple{
      newtype("LocalFile", &S::LocalFile::path),       record<S::Deferred>("Deferred"),
      newtype("HttpUrl", &S::HttpUrl::url),            newtype("HttpBuffered", &S::HttpBuffered::url),
      newtype("BufferedFile", &S::BufferedFile::path), newtype("Live", &S::Live::url)};
};

template <>
struct base::json::Codec<audio_engine::PlaybackSource> {
  using Kind = audio_engine::PlaybackSource::Kind;
  static Status decode(Decoder& d, audio_engine::PlaybackSource& out) { return Codec<Kind>::decode(d, out.kind); }
  static void encode(Encoder& e, const audio_engine::PlaybackSource& v) { Codec<Kind>::encode(e, v.kind); }
};

template <>
struct base::json::Record<audio_engine::LibraryEntry> {
  using T = audio_engine::LibraryEntry;
  static constexpr std::string_view name = "LibraryEntry";
  static constexpr bool no_array_form = true;
  static constexpr auto fields = std::tuple{field("track", &T::track), field("source", &T::source)};
};
