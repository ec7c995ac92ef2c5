#pragma once
// The wake-word pre-filter: an outside keyword-spotting program (sherpa-onnx's
// keyword spotter or rustpotter) that may veto an utterance before it is
// transcribed. It only ever removes utterances: whenever the program cannot
// say clearly that the wake word is absent, the utterance passes.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/shell/paths.hpp"

namespace desktop {

struct KeywordSpotter {
  std::filesystem::path exe;
  std::filesystem::path encoder;
  std::filesystem::path decoder;
  std::filesystem::path joiner;
  std::filesystem::path tokens;
  std::filesystem::path keywords;
  friend bool operator==(const KeywordSpotter&, const KeywordSpotter&) = default;
};

struct Rustpotter {
  std::filesystem::path exe;
  std::vector<std::filesystem::path> models;  // at least one
  friend bool operator==(const Rustpotter&, const Rustpotter&) = default;
};

using WakeWordEngine = std::variant<KeywordSpotter, Rustpotter>;

inline constexpr std::string_view kWakeWordFolder = "models/wakeword";
inline constexpr std::string_view kKeywordSpotterProgram = "sherpa-onnx-keyword-spotter";
inline constexpr std::string_view kRustpotterProgram = "rustpotter-cli";

// A hung keyword tool would hold the voice thread for good: past this a run
// is killed and the utterance passes.
inline constexpr std::chrono::milliseconds kWakeWordRunLimit{10'000};

// The keyword spotter when it is on PATH and the folder holds its five model
// files (regular files, not links), else rustpotter when it is on PATH and
// the folder holds at least one model, else none.
std::optional<WakeWordEngine> select_wake_word_engine(
    const std::filesystem::path& folder, const platform::shell::EnvLookup& env = platform::shell::process_env);

// A rustpotter model: the extension (after the last "." that does not start
// the name) is "rpw" in any letter case.
bool is_rpw_model(std::string_view file_name);

// The rustpotter models in the folder, in listing order; none when it cannot
// be listed.
std::vector<std::filesystem::path> list_rpw_models(const std::filesystem::path& folder);

// True when the utterance in `wav` may go on to transcription.
bool wake_word_passes(const WakeWordEngine& engine, const std::filesystem::path& wav,
                      std::chrono::milliseconds run_limit = kWakeWordRunLimit);

}  // namespace desktop
