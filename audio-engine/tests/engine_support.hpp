#pragma once
// An engine state driven by hand on the test's own thread: a manual-clock
// output, a manual wall clock and a seeded random source, so that a test
// calls the engine's operations and the playback tick in the order it wants.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "audio_engine/backend/playback.hpp"
#include "base/clock.hpp"
#include "base/random.hpp"
#include "engine_state.hpp"
#include "fixtures.hpp"

namespace audio_engine::testing {

inline constexpr OutputFormat kTestFormat{8000, 1};

// A mono tone file at the output's rate; the same name gives the same file.
inline std::filesystem::path tone_file(const std::string& name, double seconds, int frequency = 440) {
  return Fixtures::get().ffmpeg(name, Fixtures::tone(seconds, 8000, 1, frequency));
}

inline Track make_track(std::string title, std::string artist = "Artist", std::string genre = "pop",
                        VibeProfile vibe = {0.5f, 0.5f, 0.5f}) {
  Track t;
  t.id = base::Uuid::new_v4();
  t.title = std::move(title);
  t.artist = std::move(artist);
  t.genre = std::move(genre);
  t.vibe = vibe;
  return t;
}

inline PlaybackSource local(std::filesystem::path path) { return {PlaybackSource::LocalFile{std::move(path)}}; }
inline PlaybackSource deferred(std::string reference, std::optional<std::filesystem::path> cached = std::nullopt) {
  return {PlaybackSource::Deferred{std::move(reference), std::move(cached)}};
}

struct StateRig {
  ManualClock audio{kTestFormat};
  base::ManualClock wall{1'700'000'000'000};
  base::SeededRandom random{7};
  EngineState s{AudioBackend(*OutputStream::open(audio.factory()), *start_streaming_runtime()), random, wall};
  int publications = 0;

  StateRig() {
    s.state_listener = [this](const PlayerStateView&) { ++publications; };
  }

  // A catalog track with a local file source.
  base::Uuid add(const std::string& title, const std::filesystem::path& file, const std::string& artist = "Artist") {
    Track t = make_track(title, artist);
    take_entry(s, t, local(file));
    return t.id;
  }

  std::string title_of(const std::optional<base::Uuid>& id) const {
    if (!id) return "<none>";
    const Track* t = find_track(s, *id);
    return t ? t->title : "<unknown>";
  }

  std::vector<std::string> titles(const auto& ids) const {
    std::vector<std::string> out;
    for (const base::Uuid& id : ids) out.push_back(title_of(id));
    return out;
  }

  // Lets the output play `seconds` of audio.
  void play_for(double seconds) { audio.advance(static_cast<std::size_t>(seconds * kTestFormat.sample_rate)); }
};

}  // namespace audio_engine::testing

namespace audio_engine::testing {

// Draws that leave a Fisher-Yates shuffle of up to ten items in its order
// (each below(n) gives n - 1), so that what follows the shuffle shows alone.
class InOrderRandom final : public base::Random {
 public:
  void fill(std::span<std::uint8_t> out) override {
    // 2519 is one less than a multiple of every n up to 10.
    std::uint64_t v = 2519;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = i < 8 ? static_cast<std::uint8_t>(v >> (8 * i)) : 0;
  }
};

}  // namespace audio_engine::testing
