/*
 * Maps an HTTP Content-Type value to a short container hint such as "mp3" or "m4a" by searching a
 * fixed table, and gives none for a type the table lacks.
 */
#include "audio_engine/backend/format_hint.hpp"

#include <array>
#include <utility>

#include "base/text.hpp"

namespace audio_engine {

std::optional<std::string_view> content_type_hint(std::string_view content_type) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes = {{
      {"audio/mpeg", "mp3"},      {"audio/mp3", "mp3"},       {"audio/mpeg3", "mp3"},    {"audio/x-mpeg", "mp3"},
      {"audio/aac", "aac"},       {"audio/aacp", "aac"},      {"audio/x-aac", "aac"},    {"audio/x-aacp", "aac"},
      {"application/ogg", "ogg"}, {"audio/ogg", "ogg"},       {"audio/x-ogg", "ogg"},    {"audio/opus", "ogg"},
      {"audio/flac", "flac"},     {"audio/x-flac", "flac"},   {"audio/mp4", "m4a"},      {"audio/x-m4a", "m4a"},
      {"audio/webm", "webm"},     {"audio/wav", "wav"},       {"audio/x-wav", "wav"},    {"audio/wave", "wav"},
  }};
  // Parameters after the first semicolon are cut off before the compare, so "Audio/OGG;
  // codecs=opus" matches "audio/ogg" and yields "ogg". With no semicolon, find returns npos and
  // substr keeps the whole value.
  const std::string_view type = base::text::trim(content_type.substr(0, content_type.find(';')));
  for (const auto& [name, hint] : kTypes) {
    if (base::text::eq_ignore_ascii_case(type, name)) return hint;
  }
  return std::nullopt;
}

}  // namespace audio_engine
