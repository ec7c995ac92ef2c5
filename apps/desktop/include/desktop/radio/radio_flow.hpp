#pragma once
// Endless radio runs: the start of a run (its first fresh track played, the
// context marked endless) and the flow that keeps it going on a thread of
// its own, downloading fresh, taste-fitting tracks while fewer than 8 wait
// in the engine's queue, until a newer play request or a context that is no
// longer endless ends it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "audio_engine/handle.hpp"
#include "audio_engine/player.hpp"
#include "base/result.hpp"
#include "desktop/catalogue/catalogue_sources.hpp"
#include "desktop/library/library_caches.hpp"
#include "desktop/library/library_records.hpp"
#include "desktop/catalogue/catalogue_streaming.hpp"
#include "desktop/radio/radio_seeds.hpp"
#include "desktop/taste/taste_core.hpp"
#include "desktop/taste/vibe_store.hpp"
#include "platform/shell/app.hpp"

namespace desktop {

// What a run plays with: the application (its folders, library and vibe
// store), the engine and the catalogue client that downloads fall back on.
struct RadioServices {
  platform::shell::AppHandle app;
  std::shared_ptr<const audio_engine::EngineHandle> engine;
  CatalogueClient client;
};

// A candidate's reference and cached audio file, or none after the
// resolver's own "[radio] " line.
using ResolvedCandidate = std::optional<std::pair<TrackRef, std::filesystem::path>>;

// The explore flow's copy of the listener's taste centres.
struct FlowTaste {
  std::vector<TasteCentre> centres;  // largest weight first
  std::vector<Embedding> negatives;
};

// What tests replace; the program runs with the defaults.
struct RadioParts {
  // The flow's waits: the queue is full or cannot be read, and a refill
  // found nothing.
  std::chrono::milliseconds queue_poll{500};
  std::chrono::milliseconds refill_wait{3000};
  std::function<void(std::chrono::milliseconds)> sleep = nullptr;  // null: the thread sleeps
  // null: resolve_youtube_candidate over the catalogue client's search.
  std::function<ResolvedCandidate(const MatchCandidate&)> resolve = nullptr;
  // The explore flow's taste worker (null: load_flow_taste).
  std::function<std::optional<FlowTaste>()> taste = nullptr;
  VibeStoreSlot& vibes = vibe_store_slot();
  Library library = {};
  CatalogueContext catalogue = {};
  // Also the clock that seeds every generator of the run.
  MixGathering gathering = {};
  // The voice request's genre streaming.
  StreamingOptions streaming = {};
  // Starts a worker nobody waits for (the flow and its two helpers); null:
  // a detached thread. Tests start and later join their own.
  std::function<void(std::string name, std::function<void()> body)> start_worker = nullptr;
};

inline constexpr std::size_t kFlowQueueFull = 8;

// Runs `body` by the parts' worker start; a worker that cannot start is
// logged under "[radio] " and never runs.
void start_radio_worker(const RadioParts& parts, std::string name, std::function<void()> body);

// The candidate's audio into the audio cache, by the parts' resolver.
ResolvedCandidate resolve_radio_candidate(const RadioServices& services, const RadioParts& parts,
                                          const MatchCandidate& candidate);
inline constexpr std::string_view kExploreLabel = "explore";

// ---- the flow ----

// What a flow owns from its start on.
struct RadioFlow {
  std::uint64_t run_number = 0;
  RadioServices services;
  std::vector<MatchCandidate> pool;  // tried front first
  std::vector<RadioSeed> seeds;
  std::vector<std::string> recent_ids;  // placed video ids, oldest first
  std::unordered_set<std::string> placed_keys;  // identity keys of placed tracks
  KnownTracks known;
  std::optional<std::string> source_label;  // "explore": taste fit, artist cap, re-checks
  bool known_relaxed = false;  // the start stopped filtering known tracks
  RadioParts parts = {};
};

// The run is current and the engine's context is endless; a state that
// cannot be read counts as endless.
bool is_flow_active(std::uint64_t run_number, const audio_engine::EngineHandle& engine);

// Runs until the run is over, then writes "[radio] run {} ended after {}
// added track(s)". Blocks its thread throughout.
void run_radio_flow(RadioFlow flow);

// How well an embedding fits: the best centre's dot product scaled by 0.85
// + 0.15 x its weight share, less half of the best positive dot product with
// a negative. 0 without a centre of positive weight.
float flow_fit(const FlowTaste& taste, std::span<const float> embedding);

// The taste model's centres and negatives (learned over the offline copies
// when it has to be rebuilt); none while it has no centres.
std::optional<FlowTaste> load_flow_taste(const platform::shell::AppHandle& app);

// ---- the start ----

inline constexpr std::string_view kNothingToPlayNext = "Не нашла, что поставить дальше. Проверьте интернет и yt-dlp.";
inline constexpr std::string_view kNoTrackLoaded = "Не удалось загрузить ни один трек";

// Takes a run number, plays the first fresh candidate (the prepared ones,
// else the first seed's mix with `extra`; with `explore` and nothing fresh,
// whatever passes the plain tests), marks the context endless and starts the
// flow with the rest. Answers the engine's reply to the play, also a refused
// one (an empty message and the state).
base::Result<audio_engine::VoiceContext> run_radio(const RadioServices& services, std::vector<RadioSeed> seeds,
                                                   std::vector<MatchCandidate> extra, KnownTracks known,
                                                   std::optional<std::string> label, bool explore,
                                                   std::vector<MatchCandidate> candidates,
                                                   const RadioParts& parts = {});

inline constexpr std::string_view kNoArtistGiven = "не указан исполнитель";

// The seeds of an artist radio and the first artist's candidates.
struct ArtistSeeds {
  std::vector<RadioSeed> seeds;
  std::vector<MatchCandidate> first;
};
ArtistSeeds artist_radio_seeds(const std::vector<std::string>& artists, const CatalogueContext& catalogue = {});

// The artist radio: seeds from the first artist's first two videos (1.0 and
// 0.7) and the first video of the second and third (0.5 each), the first
// artist's videos as extra candidates, nothing excluded as known.
base::Result<audio_engine::VoiceContext> start_artist_radio(const RadioServices& services,
                                                            const std::vector<std::string>& artists,
                                                            const RadioParts& parts = {});

}  // namespace desktop
