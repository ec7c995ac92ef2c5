/*
 * Describes a player command as a variant of small structs and maps it to and from JSON with
 * compile-time tables. Decoding enters through the codec of MusicCommand, which hands over to the
 * union of its action; the "action" text there picks the alternative, and that alternative's
 * record lists the keys to read. Encoding takes the same path in the other direction. A new
 * command therefore needs its struct, a place in the variant and an entry in the union, plus a
 * record when it has fields.
 */
#pragma once
// The one player-command vocabulary (front end, voice assistant, tray and
// media keys all speak it) and the engine's error type, whose text is the
// error text of every engine reply.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "audio_engine/errors.hpp"
#include "audio_engine/track.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace audio_engine {

enum class TrackReference { CurrentTrack };

// Unset fields do not filter.
struct VibeFilters {
  std::optional<float> energy_delta;
  std::optional<float> darkness_delta;
  std::optional<float> instrumental_probability_min;
  std::optional<std::string> genre;
  // Unset filters compare equal to each other. A NaN delta is unequal even to itself, so a command
  // holding one differs from its own copy.
  friend bool operator==(const VibeFilters&, const VibeFilters&) = default;
};

// Each alternative is a type of its own, even when it holds nothing, so the variant's index alone
// tells Pause from Resume.
struct MusicCommand {
  struct Play {
    std::optional<std::string> query;
    // The variant can be compared only if each alternative can, which is why the empty structs
    // below declare this operator too.
    friend bool operator==(const Play&, const Play&) = default;
  };
  struct PlaySimilar {
    std::optional<TrackReference> reference;
    VibeFilters filters;
    friend bool operator==(const PlaySimilar&, const PlaySimilar&) = default;
  };
  struct Pause {
    friend bool operator==(const Pause&, const Pause&) = default;
  };
  struct Resume {
    friend bool operator==(const Resume&, const Resume&) = default;
  };
  struct Next {
    friend bool operator==(const Next&, const Next&) = default;
  };
  struct Previous {
    friend bool operator==(const Previous&, const Previous&) = default;
  };
  struct Seek {
    // Unsigned, so a position before the start cannot be expressed; 5000 is five seconds in.
    std::uint64_t position_ms = 0;
    friend bool operator==(const Seek&, const Seek&) = default;
  };
  struct SetVolume {
    float volume = 0.0f;
    friend bool operator==(const SetVolume&, const SetVolume&) = default;
  };
  struct ChangeVolume {
    float delta = 0.0f;
    friend bool operator==(const ChangeVolume&, const ChangeVolume&) = default;
  };
  struct Like {
    friend bool operator==(const Like&, const Like&) = default;
  };
  struct Unlike {
    friend bool operator==(const Unlike&, const Unlike&) = default;
  };
  struct QueueAdd {
    std::optional<TrackReference> reference;
    VibeFilters filters;
    // This initial value serves commands built in code. For JSON without the key, the or_default
    // mark in the record below decides.
    std::uint32_t count = 1;
    friend bool operator==(const QueueAdd&, const QueueAdd&) = default;
  };
  struct QueueClear {
    friend bool operator==(const QueueClear&, const QueueClear&) = default;
  };
  struct Shuffle {
    bool enabled = false;
    friend bool operator==(const Shuffle&, const Shuffle&) = default;
  };
  struct Repeat {
    RepeatMode mode = RepeatMode::Off;
    friend bool operator==(const Repeat&, const Repeat&) = default;
  };
  struct ChangeVibe {
    VibeFilters filters;
    friend bool operator==(const ChangeVibe&, const ChangeVibe&) = default;
  };
  struct StartRadio {
    std::optional<TrackReference> reference;
    friend bool operator==(const StartRadio&, const StartRadio&) = default;
  };
  struct GetTrackInfo {
    friend bool operator==(const GetTrackInfo&, const GetTrackInfo&) = default;
  };
  struct IdentifySong {
    friend bool operator==(const IdentifySong&, const IdentifySong&) = default;
  };

  // The order is fixed: the engine dispatches on it.
  using Action = std::variant<Play, PlaySimilar, Pause, Resume, Next, Previous, Seek, SetVolume, ChangeVolume, Like,
                              Unlike, QueueAdd, QueueClear, Shuffle, Repeat, ChangeVibe, StartRadio, GetTrackInfo,
                              IdentifySong>;

  // A default-constructed command is not empty: the variant starts with its first alternative, so
  // it holds Play without a query.
  Action action;
  // Two commands are equal when they hold the same alternative with equal fields: Seek at 5000
  // differs from Seek at 6000 and from Pause.
  friend bool operator==(const MusicCommand&, const MusicCommand&) = default;
};

// Reads a command the shell has already parsed from a front-end call's
// arguments; the error is the JSON reader's message. A key given twice is
// refused only where the value kept it (base::json::parse_keeping_duplicates).
base::Result<MusicCommand> parse_music_command(const base::json::Value& json);
// Reads {"action":"SEEK","position_ms":5000} from text; only white space may
// follow the object.
base::Result<MusicCommand> parse_music_command_text(std::string_view json);
// Compact, "action" first; the run-once check compares these texts.
std::string serialize_music_command(const MusicCommand& command);
// One line for diagnostics: Pause, Repeat { mode: Track },
// Play { query: Some("jazz") }.
std::string display_music_command(const MusicCommand& command);

// The four empty structs carry no data because the type alone fixes their reply text; only a
// BackendError brings details of its own.
struct EngineError {
  struct CatalogEmpty {};
  struct NoTrackMatched {};
  struct NothingPlaying {};
  struct EndOfList {};

  std::variant<BackendError, CatalogEmpty, NoTrackMatched, NothingPlaying, EndOfList> value;
};

// The reply text: "catalog is empty", "no track matched", "nothing is
// currently playing", "это последний трек в списке", or the backend's text.
std::string format_engine_error(const EngineError& error);

}  // namespace audio_engine

// The specialisations stand outside audio_engine because they belong to templates of base::json,
// and they must be declared before anything instantiates the codec for these types.
template <>
struct base::json::Enum<audio_engine::TrackReference> {
  static constexpr std::string_view name = "TrackReference";
  // The array takes its length from its entries, so a further enumerator needs an entry here to
  // have a JSON name.
  static constexpr std::array values = {named("CURRENT_TRACK", audio_engine::TrackReference::CurrentTrack)};
};

// Only the set filters are written.
template <>
struct base::json::Record<audio_engine::VibeFilters> {
  using T = audio_engine::VibeFilters;
  static constexpr std::string_view name = "VibeFilters";
  static constexpr bool no_array_form = true;
  // With only the genre set to jazz the object is {"genre":"jazz"}; with nothing set it is {}.
  static constexpr auto fields = std::tuple{
      field("energy_delta", &T::energy_delta).skip_none(), field("darkness_delta", &T::darkness_delta).skip_none(),
      field("instrumental_probability_min", &T::instrumental_probability_min).skip_none(),
      field("genre", &T::genre).skip_none()};
};

// Writes the record of one command struct. The field list is variadic because the commas between
// fields would otherwise split it into separate macro arguments, and the alias T lets each field
// be written as &T::name whichever struct is meant. #Type turns Play into the name "Play".
#define AUDIO_ENGINE_COMMAND_RECORD(Type, ...)                            \
  template <>                                                             \
  struct base::json::Record<audio_engine::MusicCommand::Type> {           \
    using T = audio_engine::MusicCommand::Type;                           \
    static constexpr std::string_view name = #Type;                       \
    static constexpr auto fields = std::tuple{__VA_ARGS__};               \
  }

// Without a query the command is written as {"action":"PLAY"}, with no query key.
AUDIO_ENGINE_COMMAND_RECORD(Play, field("query", &T::query).skip_none());
// The reference lacks skip_none, so its key is not left out when unset, unlike the query above.
// The filters may be missing from the input.
AUDIO_ENGINE_COMMAND_RECORD(PlaySimilar, field("reference", &T::reference), field("filters", &T::filters).or_default());
AUDIO_ENGINE_COMMAND_RECORD(Seek, field("position_ms", &T::position_ms));
AUDIO_ENGINE_COMMAND_RECORD(SetVolume, field("volume", &T::volume));
AUDIO_ENGINE_COMMAND_RECORD(ChangeVolume, field("delta", &T::delta));
AUDIO_ENGINE_COMMAND_RECORD(QueueAdd, field("reference", &T::reference), field("filters", &T::filters).or_default(),
                            field("count", &T::count).or_default());
AUDIO_ENGINE_COMMAND_RECORD(Shuffle, field("enabled", &T::enabled));
AUDIO_ENGINE_COMMAND_RECORD(Repeat, field("mode", &T::mode));
AUDIO_ENGINE_COMMAND_RECORD(ChangeVibe, field("filters", &T::filters).or_default());
AUDIO_ENGINE_COMMAND_RECORD(StartRadio, field("reference", &T::reference));

#undef AUDIO_ENGINE_COMMAND_RECORD

template <>
struct base::json::Union<audio_engine::MusicCommand::Action> {
  using C = audio_engine::MusicCommand;
  static constexpr std::string_view name = "MusicCommand";
  static constexpr std::string_view tag = "action";
  // Entries follow the order of the alternatives in Action; keep the two lists in step. Structs
  // with fields go in as record and need a specialisation above, empty ones as unit. The texts are
  // the external format: renaming one changes what senders must write and what serialised commands
  // compare equal to.
  static constexpr auto variants = std::tuple{
      record<C::Play>("PLAY"),           record<C::PlaySimilar>("PLAY_SIMILAR"),
      unit<C::Pause>("PAUSE"),           unit<C::Resume>("RESUME"),
      unit<C::Next>("NEXT"),             unit<C::Previous>("PREVIOUS"),
      record<C::Seek>("SEEK"),           record<C::SetVolume>("SET_VOLUME"),
      record<C::ChangeVolume>("CHANGE_VOLUME"), unit<C::Like>("LIKE"),
      unit<C::Unlike>("UNLIKE"),         record<C::QueueAdd>("QUEUE_ADD"),
      unit<C::QueueClear>("QUEUE_CLEAR"), record<C::Shuffle>("SHUFFLE"),
      record<C::Repeat>("REPEAT"),       record<C::ChangeVibe>("CHANGE_VIBE"),
      record<C::StartRadio>("START_RADIO"), unit<C::GetTrackInfo>("GET_TRACK_INFO"),
      unit<C::IdentifySong>("IDENTIFY_SONG")};
};

// The wrapping struct adds no level to the JSON: a Pause reads and writes as {"action":"PAUSE"},
// not as an object nested under a second "action" key.
template <>
struct base::json::Codec<audio_engine::MusicCommand> {
  using Action = audio_engine::MusicCommand::Action;
  static Status decode(Decoder& d, audio_engine::MusicCommand& out) { return Codec<Action>::decode(d, out.action); }
  static void encode(Encoder& e, const audio_engine::MusicCommand& v) { Codec<Action>::encode(e, v.action); }
};
