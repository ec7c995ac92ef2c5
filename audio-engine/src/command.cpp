/*
 * Converts music commands to and from JSON, and renders commands and engine errors as readable
 * text. Parsing and serializing go straight through the JSON library, and the display form walks
 * the field declarations that library keeps for each action, so a field added to a record shows up
 * in the display text as well. An action without a record is shown by its bare name, looked up by
 * its position in the variant. Nothing here keeps state between calls.
 */
#include "audio_engine/command.hpp"

#include <array>
#include <cmath>
#include <tuple>
#include <type_traits>

#include "base/text.hpp"

namespace audio_engine {

base::Result<MusicCommand> parse_music_command(const base::json::Value& json) {
  return base::json::from_value<MusicCommand>(json);
}

base::Result<MusicCommand> parse_music_command_text(std::string_view json) {
  return base::json::from_str<MusicCommand>(json);
}

std::string serialize_music_command(const MusicCommand& command) { return base::json::to_string(command); }

namespace {

// The display form's values, one overload per member type.
std::string shown(float f) {
  // NaN compares false with everything, so it is tested first; the formatter below then sees
  // finite values only.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
  return base::json::format_f32(f);
}
std::string shown(const std::string& s) { return base::text::quoted_debug(s); }
std::string shown(std::uint64_t n) { return std::to_string(n); }
std::string shown(std::uint32_t n) { return std::to_string(n); }
std::string shown(bool b) { return b ? "true" : "false"; }
std::string shown(TrackReference) { return "CurrentTrack"; }
std::string shown(RepeatMode mode) {
  switch (mode) {
    case RepeatMode::Off: return "Off";
    case RepeatMode::Track: return "Track";
    case RepeatMode::Queue: return "Queue";
  }
  return "Off";
}
// Recurses into the overload for T, so an optional holding the integer 7 gives "Some(7)" and an
// empty one "None". Overloads for float, bool and the integers must stay declared above this
// template: built-in types get no argument-dependent lookup when it is instantiated.
template <class T>
std::string shown(const std::optional<T>& v) {
  return v ? "Some(" + shown(*v) + ")" : "None";
}
std::string shown(const VibeFilters& f) {
  return "VibeFilters { energy_delta: " + shown(f.energy_delta) + ", darkness_delta: " + shown(f.darkness_delta) +
         ", instrumental_probability_min: " + shown(f.instrumental_probability_min) + ", genre: " + shown(f.genre) +
         " }";
}

// The fields of the record declaration name the members and their order.
template <class A>
std::string shown_action(const A& action) {
  std::string out(base::json::Record<A>::name);
  out += " { ";
  bool first = true;
  // The comma fold runs left to right, so members appear in the order of the tuple; `first` drops
  // the separator before the first one, as in "Name { a: 1, b: 2 }".
  std::apply(
      [&](const auto&... field) {
        ((out += (first ? "" : ", "), out += field.key, out += ": ", out += shown(action.*(field.member)),
          first = false),
         ...);
      },
      base::json::Record<A>::fields);
  return out + " }";
}

template <class A>
constexpr bool has_members = base::json::HasRecord<A>;

// Indexed by the variant's index, so the order must match the alternatives of the action: index 2
// is "Pause". Alternatives shown through their record hold a slot too, or all names after them
// would shift.
constexpr std::array<std::string_view, 19> kDeclaredNames = {
    "Play",  "PlaySimilar", "Pause",      "Resume",  "Next",   "Previous",   "Seek",
    "SetVolume", "ChangeVolume", "Like",   "Unlike", "QueueAdd", "QueueClear", "Shuffle",
    "Repeat", "ChangeVibe", "StartRadio", "GetTrackInfo", "IdentifySong"};

}  // namespace

std::string display_music_command(const MusicCommand& command) {
  return std::visit(
      [&](const auto& action) -> std::string {
        using A = std::decay_t<decltype(action)>;
        if constexpr (has_members<A>) return shown_action(action);
        else return std::string(kDeclaredNames[command.action.index()]);
      },
      command.action);
}

std::string format_engine_error(const EngineError& error) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, BackendError>) return format_backend_error(e);
        else if constexpr (std::is_same_v<E, EngineError::CatalogEmpty>) return "catalog is empty";
        else if constexpr (std::is_same_v<E, EngineError::NoTrackMatched>) return "no track matched";
        else if constexpr (std::is_same_v<E, EngineError::NothingPlaying>) return "nothing is currently playing";
        else {
          // Makes a new error alternative fail to compile here until it is given a text of its
          // own.
          static_assert(std::is_same_v<E, EngineError::EndOfList>);
          return "это последний трек в списке";
        }
      },
      error.value);
}

}  // namespace audio_engine
