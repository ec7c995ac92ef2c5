#pragma once
// The body of the engine thread.
#include <filesystem>
#include <optional>

#include "audio_engine/handle.hpp"

namespace audio_engine {

struct EngineSpawn {
  mpsc::Receiver<EngineCommand> commands;
  EntryList entries;
  std::optional<std::filesystem::path> store_path;
  TrackResolver resolver;
  std::shared_ptr<std::atomic<std::uint64_t>> generation;
  EngineOptions options;
  std::shared_ptr<StateBoard> board;
};

// Runs until every engine handle is gone.
void engine_loop(EngineSpawn spawn);

}  // namespace audio_engine
