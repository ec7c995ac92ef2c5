/*
 * Plays an endless radio: the start finds and plays a first track, turns endless mode on and hands
 * the remaining candidates to a flow on a worker thread. The flow then works in passes, waiting
 * while the engine's queue is full and otherwise testing, resolving and queueing one candidate,
 * with a refill when its pool runs dry. Further mixes and the listener's taste are gathered by
 * side workers and reach the flow through channels, so its own state stays on one thread. The run
 * number ties these steps together, and the flow ends when its run is no longer current or endless
 * mode is off. Artist radio only finds seeds and then uses the same start.
 */
#include "desktop/radio/radio_flow.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <thread>
#include <unordered_map>

#include "base/log.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "desktop/core/play_runs.hpp"
#include "desktop/library/audio_cache.hpp"
#include "desktop/library/track_provenance.hpp"
#include "desktop/online/online_tracks.hpp"
#include "desktop/online/track_audio.hpp"
#include "desktop/taste/library_runs.hpp"
#include "desktop/taste/taste_learn.hpp"

namespace desktop {

namespace ae = audio_engine;

namespace {

// The same key labels a track's source and looks up its vibe and embedding, so its form must stay
// in step with the stored keys. A "youtube" reference with id abc gives "yt-abc"; any other kind
// gets "au-".
std::string source_key_of(const TrackRef& ref) {
  return fmt::format("{}-{}", ref.kind == "youtube" ? "yt" : "au", ref.id);
}

// Whether the candidate is still new to the listener, by what the library
// holds right now. Fresh beside the kept tracks and beside the listens is
// fresh beside both together: each test looks at the candidate alone or asks
// whether one of them knows it.
bool still_fresh(const RadioServices& services, const RadioParts& parts, KnownListens& listened,
                 const MatchCandidate& candidate) {
  BlacklistSlot& blacklist = parts.gathering.blacklist;
  return is_fresh_candidate(candidate, collect_kept_tracks(app_dirs(services.app), parts.library), blacklist) &&
         is_fresh_candidate(candidate, listened.current(parts.library.listens), blacklist);
}

void pause(const RadioParts& parts, std::chrono::milliseconds wait) {
  // A supplied sleep replaces the real one, which lets a caller control the waiting.
  if (parts.sleep) {
    parts.sleep(wait);
  } else {
    std::this_thread::sleep_for(wait);
  }
}

// Compares only the common length when the spans differ. Negative zero is the neutral start for
// float addition, so it cannot alter the sign of a zero sum.
float dot(std::span<const float> a, std::span<const float> b) {
  float sum = -0.0f;
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

// The flow's own state between passes.
class Flow {
 public:
  // Members are initialised in the order they are declared, so in_ must stay declared before
  // engine_, pool_ and random_, which read from it.
  explicit Flow(RadioFlow inputs)
      : in_(std::move(inputs)),
        engine_(*in_.services.engine),
        pool_(in_.pool.begin(), in_.pool.end()),
        random_(RadioRandom::from_clock(in_.parts.gathering.clock)) {
    // The pool now has its own copies, and the ones in the inputs are no longer needed.
    in_.pool.clear();
  }

  void run() {
    start_workers();
    while (pass()) {
    }
    base::log("[radio] ", "run {} ended after {} added track(s)", in_.run_number, added_);
  }

 private:
  bool exploring() const { return in_.source_label && *in_.source_label == kExploreLabel; }
  // Off when the start had to fall back on known music: rechecking would then reject the very
  // tracks it was forced to accept.
  bool rechecks() const { return exploring() && !in_.known_relaxed; }

  void start_workers() {
    auto [mix_sender, mix_receiver] = ae::mpsc::channel<std::vector<MatchCandidate>>();
    // Stored even if no worker is started, because each pass reads from the receiver without
    // testing that it is there.
    mix_ = std::move(mix_receiver);
    if (!in_.seeds.empty() && is_flow_active(in_.run_number, engine_)) {
      std::unordered_set<std::string> recent(in_.recent_ids.begin(), in_.recent_ids.end());
      // The worker may outlive this object, so it captures values and not the flow itself.
      // std::function needs a copyable callable, and the shared pointer meets that whatever the
      // sender allows.
      start_radio_worker(
          in_.parts, "radio-flow-mix",
          [seeds = in_.seeds, known = in_.known, recent = std::move(recent), gathering = in_.parts.gathering,
           sender = std::make_shared<ae::mpsc::Sender<std::vector<MatchCandidate>>>(std::move(mix_sender))] {
            (void)sender->send(gather_mix_candidates(seeds, {}, known, recent, gathering));
          });
    }
    auto [taste_sender, taste_receiver] = ae::mpsc::channel<std::optional<FlowTaste>>();
    taste_ = std::move(taste_receiver);
    if (exploring()) {
      start_radio_worker(
          in_.parts, "radio-flow-taste",
          [app = in_.services.app, taste = in_.parts.taste,
           sender = std::make_shared<ae::mpsc::Sender<std::optional<FlowTaste>>>(std::move(taste_sender))] {
            (void)sender->send(taste ? taste() : load_flow_taste(app));
          });
    }
  }

  // One pass; false once the run is over.
  bool pass() {
    if (!is_flow_active(in_.run_number, engine_)) return false;
    // The worker may also answer that there is no taste. The snapshot then stays empty and tracks
    // are not judged by it.
    if (auto answer = taste_->try_recv()) taste_snapshot_ = std::move(*answer);
    if (auto mix = mix_->try_recv()) {
      // The mix was gathered while passes went on, so candidates already waiting in the pool are
      // not added twice.
      std::unordered_set<std::string> waiting;
      for (const auto& candidate : pool_) waiting.insert(candidate.id);
      for (auto& candidate : *mix) {
        if (!waiting.contains(candidate.id)) pool_.push_back(std::move(candidate));
      }
    }
    auto queue = ae::request_queue_op(engine_, ae::QueueOp{ae::QueueOp::Get{}});
    // A failed queue request is handled like a full queue: wait, then let the next pass check
    // whether the run is still active.
    if (!queue || queue->queue.size() >= kFlowQueueFull) {
      pause(in_.parts, in_.parts.queue_poll);
      return true;
    }
    if (pool_.empty()) {
      refill();
      // The refill found nothing, so wait before asking again instead of repeating the same
      // searches in a tight loop.
      if (pool_.empty()) {
        pause(in_.parts, in_.parts.refill_wait);
        return true;
      }
    }
    MatchCandidate candidate = std::move(pool_.front());
    // Taken out before it is tried, so a rejected candidate does not come up again unless a later
    // mix brings it back.
    pool_.pop_front();
    return evaluate(candidate);
  }

  // New candidates from the mixes of up to three recently placed tracks
  // (of the newest ten) and the run's own seeds.
  void refill() {
    const std::size_t m = std::min<std::size_t>(10, in_.recent_ids.size());
    std::vector<std::string> drawn;
    // With no recent tracks the loop does not run, which also keeps the remainder below from
    // dividing by zero. The same track can be drawn twice, so fewer than three may result.
    for (std::size_t d = 0; d < std::min<std::size_t>(m, 3); ++d) {
      const std::size_t index = static_cast<std::size_t>(random_.next() % m);
      // Index 0 is the newest. With 25 recent tracks m is 10, so the draw covers positions 24 down
      // to 15.
      const std::string& id = in_.recent_ids[in_.recent_ids.size() - 1 - index];
      if (std::find(drawn.begin(), drawn.end(), id) == drawn.end()) drawn.push_back(id);
    }
    std::vector<RadioSeed> seeds;
    for (auto& id : drawn) seeds.push_back(RadioSeed{std::move(id), 1.0f});
    seeds.insert(seeds.end(), in_.seeds.begin(), in_.seeds.end());
    // All tracks placed in this run are excluded, not just the ten that can be drawn as seeds.
    const std::unordered_set<std::string> exclude(in_.recent_ids.begin(), in_.recent_ids.end());
    auto found = gather_mix_candidates(seeds, {}, in_.known, exclude, in_.parts.gathering);
    pool_.assign(std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    // The limit per artist applies between refills, so an artist who reached it can appear again
    // in the new pool.
    artist_counts_.clear();
  }

  // Tries one candidate; false once the run is over.
  bool evaluate(const MatchCandidate& candidate) {
    // Cheap tests come first because resolving is the slow step. The activity and freshness checks
    // are repeated after it, since the run may have ended or the listener may have heard the track
    // meanwhile. Each rejection returns true, which just moves on to the next candidate.
    const RadioServices& services = in_.services;
    if (rechecks() && !still_fresh(services, in_.parts, listened_, candidate)) return true;
    std::string key = make_track_key(candidate.title, candidate.artist);
    // Title and artist are compared as well as ids, so the same song under another id is not
    // placed twice.
    if (in_.placed_keys.contains(key)) return true;
    const std::string artist = base::text::to_lowercase(candidate.artist);
    if (taste_snapshot_) {
      auto count = artist_counts_.find(artist);
      // An artist's third track since the last refill is passed over, but only once a taste has
      // arrived.
      if (count != artist_counts_.end() && count->second >= 2) return true;
    }
    ResolvedCandidate resolved = resolve_radio_candidate(services, in_.parts, candidate);
    if (!resolved) return true;
    if (!is_flow_active(in_.run_number, engine_)) return false;
    if (rechecks() && !still_fresh(services, in_.parts, listened_, candidate)) return true;
    auto& [ref, audio] = *resolved;
    const std::string source_key = source_key_of(ref);
    if (taste_snapshot_ && !fits_taste(candidate, source_key)) return true;
    // Counted even while there is no taste, so the limit already knows the earlier tracks when one
    // arrives.
    ++artist_counts_[artist];
    if (in_.source_label) set_track_source(source_key, *in_.source_label);
    ae::Track track = register_online_track(ref, services.app, audio);
    auto queued = queue_add_guarded(engine_, in_.run_number, std::move(track),
                                    ae::PlaybackSource{ae::PlaybackSource::BufferedFile{audio}});
    // Only a track the engine accepted is marked as placed and can seed a refill. After a refusal
    // the next pass decides whether the run is over.
    if (queued) {
      in_.placed_keys.insert(std::move(key));
      in_.recent_ids.push_back(candidate.id);
      ++added_;
    }
    return true;
  }

  // A track without a stored vibe or embedding has never been analysed and
  // passes unjudged.
  bool fits_taste(const MatchCandidate& candidate, const std::string& source_key) {
    const auto& app = in_.services.app;
    if (!vibe_for_key(app, source_key, in_.parts.vibes)) return true;
    VibeStore* store = load_vibe_store(app, in_.parts.vibes);
    if (!store) return true;
    auto embedding = store->embedding(source_key);
    if (!embedding) return true;
    // A fit of 0.4 or more passes. From 0.28 up to 0.4 a track passes only on a draw below 0.15,
    // which lets in some less familiar music. So 0.45 passes, 0.30 depends on the draw and 0.20 is
    // rejected. The draw is made for each judged track, whatever its fit.
    const float fit = flow_fit(*taste_snapshot_, *embedding);
    const float draw = random_.next_unit();
    const bool exploring = draw < 0.15f && fit >= 0.28f;
    base::log("[flow] ", "{} - {}: fit {:.2f}{}", candidate.artist, candidate.title, fit,
              exploring ? " (exploring)" : "");
    return exploring || fit >= 0.4f;
  }

  RadioFlow in_;
  const ae::EngineHandle& engine_;
  std::deque<MatchCandidate> pool_;
  RadioRandom random_;
  // Both receivers are empty until start_workers fills them, so it has to run before the first
  // pass.
  std::optional<ae::mpsc::Receiver<std::vector<MatchCandidate>>> mix_;
  std::optional<ae::mpsc::Receiver<std::optional<FlowTaste>>> taste_;
  // While this is empty, neither the taste test nor the limit per artist applies.
  std::optional<FlowTaste> taste_snapshot_;
  // Keyed by the artist's name in lower case and cleared by each refill.
  std::unordered_map<std::string, std::size_t> artist_counts_;
  KnownListens listened_;
  std::uint64_t added_ = 0;
};

}  // namespace

// The thread is detached and nobody waits for it, so the body must keep alive whatever it uses. A
// failed start is only logged and the caller is not told. An empty name stands for the flow itself
// in that log line.
void start_radio_worker(const RadioParts& parts, std::string name, std::function<void()> body) {
  if (parts.start_worker) {
    parts.start_worker(std::move(name), std::move(body));
    return;
  }
  auto thread = base::spawn_thread(name, base::kDefaultStack, std::move(body));
  if (thread) {
    thread->detach();
  } else {
    base::log("[radio] ", "could not start {}: {}", name.empty() ? "the radio flow" : name, thread.error());
  }
}

ResolvedCandidate resolve_radio_candidate(const RadioServices& services, const RadioParts& parts,
                                          const MatchCandidate& candidate) {
  // A supplied resolver takes the place of the catalogue search entirely.
  if (parts.resolve) return parts.resolve(candidate);
  return resolve_youtube_candidate(app_dirs(services.app), catalogue_track_search(services.client), candidate);
}

// The run number is checked first, so an outdated run ends without asking the engine. An engine
// that gives no state counts as active, so one failed request does not stop the radio.
bool is_flow_active(std::uint64_t run_number, const ae::EngineHandle& engine) {
  if (!is_current_run(run_number)) return false;
  auto state = ae::request_player_state(engine);
  return !state || state->endless;
}

void run_radio_flow(RadioFlow flow) { Flow(std::move(flow)).run(); }

// Scores a track by its best match among the taste centres, less half its closest likeness to a
// disliked one. Take centres of weight 4 and 1, with factors 1.0 and 0.8875: products of 0.6 and
// 0.8 become 0.6 and 0.71, so the best is 0.71. A negative at 0.4 costs 0.2, leaving 0.51.
float flow_fit(const FlowTaste& taste, std::span<const float> embedding) {
  float w_max = 0.0f;
  for (const auto& centre : taste.centres) w_max = std::fmax(w_max, centre.weight);
  // Without a positive weight the division below would have no meaning. Zero is under both
  // thresholds of the flow, so such a track is rejected.
  if (taste.centres.empty() || !(w_max > 0.0f)) return 0.0f;
  // Starts at the lowest float and not at zero, so that a track unlike all centres keeps its
  // negative score.
  float best = std::numeric_limits<float>::lowest();
  for (const auto& centre : taste.centres) {
    best = std::fmax(best, dot(embedding, centre.embedding) * (0.85f + 0.15f * centre.weight / w_max));
  }
  float penalty = 0.0f;
  if (!taste.negatives.empty()) {
    float worst = std::numeric_limits<float>::lowest();
    for (const auto& negative : taste.negatives) worst = std::fmax(worst, dot(embedding, negative));
    // Only likeness counts: being opposite to the negatives does not raise the fit.
    penalty = 0.5f * std::fmax(0.0f, worst);
  }
  return best - penalty;
}

std::optional<FlowTaste> load_flow_taste(const platform::shell::AppHandle& app) {
  auto offline = list_offline_tracks(app_dirs(app));
  // A failed listing is treated as an empty one, and the model is still asked for.
  std::vector<SavedTrack> candidates = offline ? std::move(*offline) : std::vector<SavedTrack>{};
  base::SystemRandom random;
  auto model = load_taste_model(app, candidates, random);
  // A model without centres is reported as no taste. Passed on as it is, it would score each track
  // zero and the flow would reject all those it could judge.
  if (!model || model->centres.empty()) return std::nullopt;
  return FlowTaste{model->centres, model->negatives};
}

// ---- the start ----

base::Result<ae::VoiceContext> run_radio(const RadioServices& services, std::vector<RadioSeed> seeds,
                                         std::vector<MatchCandidate> extra, KnownTracks known,
                                         std::optional<std::string> label, bool explore,
                                         std::vector<MatchCandidate> candidates, const RadioParts& parts) {
  const ae::EngineHandle& engine = *services.engine;
  // Begun before the slow gathering, so the number stands for this start from the outset and goes
  // with the play, endless and queue requests that follow.
  const std::uint64_t run = begin_play_run();
  BlacklistSlot& blacklist = parts.gathering.blacklist;

  std::vector<MatchCandidate> fresh;
  for (const auto& candidate : candidates) {
    if (is_fresh_candidate(candidate, known, blacklist)) fresh.push_back(candidate);
  }
  // With a prepared candidate to play first, every seed is left to the flow.
  std::vector<RadioSeed> mix_seeds;
  std::vector<RadioSeed> flow_seeds = seeds;
  // Only the first seed is searched now, so the first track can start sooner; the flow's mix
  // worker takes the others.
  if (fresh.empty() && !seeds.empty()) {
    mix_seeds.push_back(seeds.front());
    flow_seeds.erase(flow_seeds.begin());
  }
  // Keeps what is already in the list in front and skips candidates whose id is there.
  auto append_new = [](std::vector<MatchCandidate>& to, std::vector<MatchCandidate> found) {
    std::unordered_set<std::string> ids;
    for (const auto& candidate : to) ids.insert(candidate.id);
    for (auto& candidate : found) {
      if (!ids.contains(candidate.id)) to.push_back(std::move(candidate));
    }
  };
  if (!mix_seeds.empty() || !extra.empty()) {
    append_new(fresh, gather_mix_candidates(mix_seeds, std::move(extra), known, {}, parts.gathering));
  }
  // Only an exploring start falls back on known music; others report that there is nothing to
  // play.
  const bool relaxed = fresh.empty() && explore;
  if (relaxed) {
    // Nothing new anywhere: known music is better than silence.
    known = new_known_tracks();
    for (const auto& candidate : candidates) {
      if (is_fresh_candidate(candidate, known, blacklist)) fresh.push_back(candidate);
    }
    // The seeds set aside for the flow are searched too, as this is the last chance to find a
    // first track. The blacklist still applies, and the emptied known set goes on to the flow.
    std::vector<RadioSeed> all = mix_seeds;
    all.insert(all.end(), flow_seeds.begin(), flow_seeds.end());
    if (!all.empty()) append_new(fresh, gather_mix_candidates(all, {}, known, {}, parts.gathering));
  }
  if (fresh.empty()) return base::fail(std::string(kNothingToPlayNext));

  const bool rechecks = explore && !relaxed;
  KnownListens listened;
  std::optional<ae::VoiceContext> played;
  std::unordered_set<std::string> placed_keys;
  std::vector<std::string> recent_ids;
  std::size_t next = 0;
  // The counter also advances after the track that played. If the third candidate plays, next is 3
  // and the flow's pool starts with the fourth; those that failed before it are dropped.
  for (; next < fresh.size() && !played; ++next) {
    const MatchCandidate& candidate = fresh[next];
    if (rechecks && !still_fresh(services, parts, listened, candidate)) continue;
    ResolvedCandidate resolved = resolve_radio_candidate(services, parts, candidate);
    if (!resolved) continue;
    // Asked again because resolving can take long enough for the library to change.
    if (rechecks && !still_fresh(services, parts, listened, candidate)) continue;
    auto& [ref, audio] = *resolved;
    if (label) set_track_source(source_key_of(ref), *label);
    ae::Track track = register_online_track(ref, services.app, audio);
    auto reply = play_entry_guarded(engine, run, std::move(track),
                                    ae::PlaybackSource{ae::PlaybackSource::BufferedFile{audio}});
    // A refusal by the engine ends the start instead of moving on to another candidate.
    if (!reply) return base::fail(std::move(reply.error()));
    placed_keys.insert(make_track_key(candidate.title, candidate.artist));
    recent_ids.push_back(candidate.id);
    played = std::move(*reply);
  }
  if (!played) return base::fail(std::string(kNoTrackLoaded));

  (void)send_guarded(engine, run, ae::msg::SetEndless{true});
  // Endless mode is requested before the flow starts, because the flow ends as soon as it sees
  // that mode off. The shared pointer makes the worker's body copyable, as std::function requires.
  auto flow = std::make_shared<RadioFlow>(RadioFlow{
      .run_number = run,
      .services = services,
      .pool = std::vector<MatchCandidate>(std::make_move_iterator(fresh.begin() + static_cast<std::ptrdiff_t>(next)),
                                          std::make_move_iterator(fresh.end())),
      .seeds = std::move(flow_seeds),
      .recent_ids = std::move(recent_ids),
      .placed_keys = std::move(placed_keys),
      .known = std::move(known),
      .source_label = std::move(label),
      .known_relaxed = relaxed,
      .parts = parts,
  });
  // The inputs are moved out of the shared holder, so this body can run only once. If the worker
  // cannot start, the first track still plays but nothing follows it.
  start_radio_worker(parts, "", [flow] { run_radio_flow(std::move(*flow)); });
  return std::move(*played);
}

ArtistSeeds artist_radio_seeds(const std::vector<std::string>& artists, const CatalogueContext& catalogue) {
  ArtistSeeds out;
  if (artists.empty()) return out;
  out.first = find_seed_candidates(artists[0], catalogue);
  // The first artist's top two results get weights 1.0 and 0.7, above the 0.5 of each further
  // artist.
  for (std::size_t i = 0; i < std::min<std::size_t>(2, out.first.size()); ++i) {
    out.seeds.push_back(RadioSeed{out.first[i].id, 1.0f - 0.3f * static_cast<float>(i)});
  }
  // Further artists add one seed each; past the third nobody is searched.
  for (std::size_t a = 1; a < std::min<std::size_t>(3, artists.size()); ++a) {
    auto found = find_seed_candidates(artists[a], catalogue);
    if (!found.empty()) out.seeds.push_back(RadioSeed{found.front().id, 0.5f});
  }
  return out;
}

// All results for the first artist are also offered as candidates, beside the mixes from the
// seeds. Without a label or the explore flag, this radio loads no taste and does no freshness
// rechecks.
base::Result<ae::VoiceContext> start_artist_radio(const RadioServices& services, const std::vector<std::string>& artists,
                                                  const RadioParts& parts) {
  if (artists.empty()) return base::fail(std::string(kNoArtistGiven));
  ArtistSeeds seeds = artist_radio_seeds(artists, parts.catalogue);
  // Reached only when none of the searched artists gave a seed, though the message names just the
  // first.
  if (seeds.seeds.empty()) return base::fail(fmt::format("Не нашла треков {}", artists[0]));
  // An artist radio may play what the listener already has.
  return run_radio(services, std::move(seeds.seeds), std::move(seeds.first), new_known_tracks(), std::nullopt, false,
                   {}, parts);
}

}  // namespace desktop
