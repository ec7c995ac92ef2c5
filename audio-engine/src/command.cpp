#include "audio_engine/command.hpp"

#include <type_traits>

namespace audio_engine {

base::Result<MusicCommand> parse_music_command(std::string_view json) {
  return base::json::from_str<MusicCommand>(json);
}

base::Result<MusicCommand> music_command_from_value(const base::json::Value& json) {
  return base::json::from_value<MusicCommand>(json);
}

std::string write_music_command(const MusicCommand& command) { return base::json::to_string(command); }

std::string format_engine_error(const EngineError& error) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, BackendError>) return format_backend_error(e);
        else if constexpr (std::is_same_v<E, EngineError::CatalogEmpty>) return "catalog is empty";
        else if constexpr (std::is_same_v<E, EngineError::NoTrackMatched>) return "no track matched";
        else if constexpr (std::is_same_v<E, EngineError::NothingPlaying>) return "nothing is currently playing";
        else {
          static_assert(std::is_same_v<E, EngineError::EndOfList>);
          return "это последний трек в списке";
        }
      },
      error.value);
}

}  // namespace audio_engine
