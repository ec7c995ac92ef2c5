#pragma once
// "What song is this?": ten seconds from the microphone, an acoustic
// fingerprint from the fpcalc tool, the AcoustID lookup, and the spoken
// answer naming the best match.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "platform/shell/paths.hpp"
#include "voice_core/capture.hpp"
#include "voice_core/recording.hpp"

namespace desktop {

inline constexpr std::string_view kAcoustidHost = "api.acoustid.org";
inline constexpr std::string_view kFpcalcPath = "tools/chromaprint/fpcalc";
inline constexpr std::chrono::seconds kIdentifyRecording{10};
// fpcalc gets this long, then it is killed.
inline constexpr std::chrono::milliseconds kFpcalcLimit{30'000};
inline constexpr std::size_t kMaxAcoustidBody = std::size_t{1} << 20;

struct SongMatch {
  std::optional<std::string> artist = std::nullopt;  // the recording's artists joined with ", "
  std::optional<std::string> title = std::nullopt;
  friend bool operator==(const SongMatch&, const SongMatch&) = default;
};

struct IdentifyError {
  enum class Kind { RecordingFailed, FpcalcNotFound, FpcalcFailed, LookupFailed };
  Kind kind;
  std::string detail;
  friend bool operator==(const IdentifyError&, const IdentifyError&) = default;
};
std::string describe_identify_error(const IdentifyError& error);

// A match, none, or why not.
using IdentifyOutcome = std::expected<std::optional<SongMatch>, IdentifyError>;

// ---- the lookup answer ----

struct AcoustidArtist {
  std::string name;
};
struct AcoustidRecording {
  std::optional<std::string> title = std::nullopt;
  std::vector<AcoustidArtist> artists = {};
};
struct LookupResult {
  float score = 0.0f;
  std::vector<AcoustidRecording> recordings = {};
};
struct LookupResponse {
  std::string status;
  std::vector<LookupResult> results;
};

// The highest-scored result that has recordings (a tie goes to the later
// one), its first recording; none when no result has one.
std::optional<SongMatch> choose_song_match(const LookupResponse& response);

struct Fingerprint {
  std::uint32_t duration = 0;
  std::string fingerprint;
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};
// The DURATION= and FINGERPRINT= lines of fpcalc's output, the later of a
// kind winning; none when either is missing.
std::optional<Fingerprint> read_fpcalc_output(std::string_view output);

// What an identification works with; tests put a recording of their own and
// a short limit here.
struct IdentifyParts {
  std::function<voice_core::CaptureResult<std::vector<float>>()> record = [] {
    return voice_core::record_microphone(kIdentifyRecording);
  };
  platform::shell::EnvLookup env = platform::shell::process_env;
  std::filesystem::path temp_root = voice_core::temp_root();
  std::chrono::milliseconds fpcalc_limit = kFpcalcLimit;
};

IdentifyOutcome identify_song(const std::filesystem::path& fpcalc, const IdentifyParts& parts = {});

// The answer to speak, in Russian when the heard text holds a Russian
// letter; every failure is logged once and answered.
std::string identify_song_by_voice(std::string_view heard, const std::filesystem::path& base_folder,
                                   const IdentifyParts& parts = {});

}  // namespace desktop

template <>
struct base::json::Record<desktop::AcoustidArtist> {
  using T = desktop::AcoustidArtist;
  static constexpr std::string_view name = "Artist";
  static constexpr auto fields = std::tuple{field("name", &T::name)};
};
template <>
struct base::json::Record<desktop::AcoustidRecording> {
  using T = desktop::AcoustidRecording;
  static constexpr std::string_view name = "Recording";
  static constexpr auto fields = std::tuple{field("title", &T::title), field("artists", &T::artists).or_default()};
};
template <>
struct base::json::Record<desktop::LookupResult> {
  using T = desktop::LookupResult;
  static constexpr std::string_view name = "LookupResult";
  static constexpr auto fields =
      std::tuple{field("score", &T::score).or_default(), field("recordings", &T::recordings).or_default()};
};
template <>
struct base::json::Record<desktop::LookupResponse> {
  using T = desktop::LookupResponse;
  static constexpr std::string_view name = "LookupResponse";
  static constexpr auto fields = std::tuple{field("status", &T::status), field("results", &T::results)};
};
