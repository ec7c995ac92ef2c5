#pragma once
// Playing what a spoken request names: the first video-site match that can
// be fetched at once, with the radio flow going on from the other matches;
// else genre and mood streaming, else the engine's own command.
//
// It runs on the voice thread and blocks until it has an answer.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio_engine/command.hpp"
#include "audio_engine/handle.hpp"
#include "audio_engine/player.hpp"
#include "base/result.hpp"
#include "desktop/catalogue/catalogue_streaming.hpp"
#include "desktop/radio/radio_flow.hpp"
#include "platform/shell/app.hpp"

namespace desktop {

// The search path when there is a query (a newer play request meanwhile
// answers the engine's state with an empty message, also before any
// fallback), then stream_genre_request with the query, then `command` run
// by the engine. Both fallbacks failing: "online playback failed: {};
// offline fallback failed: {}".
base::Result<audio_engine::VoiceContext> play_voice_query(const platform::shell::AppHandle& app,
                                                          const CatalogueClient& client,
                                                          std::shared_ptr<const audio_engine::EngineHandle> engine,
                                                          const audio_engine::MusicCommand& command,
                                                          std::optional<std::string_view> query,
                                                          const RadioParts& parts = {});

}  // namespace desktop
