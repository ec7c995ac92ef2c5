#pragma once
// What a server says about the body it sends, as the probe's hint.
#include <optional>
#include <string_view>

namespace audio_engine {

// The container that a Content-Type names, as the file extension the probe
// takes for a hint ("mp3", "aac", "ogg", ...); none for a type that names no
// container we read (application/octet-stream, text/html, ...). Parameters
// and letter case do not matter.
std::optional<std::string_view> content_type_hint(std::string_view content_type);

}  // namespace audio_engine
