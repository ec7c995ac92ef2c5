// Deferred tracks become playable once the application's resolver has
// fetched them; the engine thread never fetches itself. Workers get copies
// of what they need and answer by message, so they share nothing with the
// engine state.
#include <exception>

#include <fmt/format.h>

#include "base/thread.hpp"
#include "engine_state.hpp"

namespace audio_engine {

void complete_pending_load(EngineState& s, std::uint64_t ticket, const base::Uuid& id,
                           const base::Result<std::filesystem::path>& result) {
  if (!s.pending_load || s.pending_load->ticket != ticket || s.pending_load->track_id != id) return;
  s.pending_load.reset();
  ++s.revision;
  s.changed = true;

  if (!result) {
    s.error = result.error();
    s.playback_state = PlaybackState::Paused;
    s.resume_position = Duration::zero();
    return;
  }
  auto found = s.sources.find(id);
  if (found != s.sources.end())
    if (auto* deferred = std::get_if<PlaybackSource::Deferred>(&found->second.kind)) deferred->cached_path = *result;
  std::optional<Duration> resume = std::exchange(s.resume_position, std::nullopt);

  auto failed = [&](const EngineError& e) {
    s.error = format_engine_error(e);
    s.playback_state = PlaybackState::Paused;
  };
  if (found == s.sources.end()) return failed(EngineError{EngineError::NoTrackMatched{}});
  if (auto opened = open_source(s, found->second); !opened) return failed(EngineError{opened.error()});
  if (resume)
    if (auto sought = seek_output(s, *resume); !sought) return failed(EngineError{sought.error()});
  if (s.playback_state == PlaybackState::Paused) return;
  if (!s.output.sink) return failed(EngineError{BackendError{BackendError::NoTrackLoaded{}}});
  sink_play(*s.output.sink);
  begin_listen(s, id);
}

Fetcher::Fetcher(TrackResolver resolver) : resolver_(std::move(resolver)) {
  auto [in, out] = mpsc::channel<FetchResult>();
  results_in_ = std::move(in);
  results_ = std::move(out);
}

void Fetcher::take_results(EngineState& s) {
  while (auto r = results_.try_recv()) {
    if (r->kind == FetchResult::Kind::Load) {
      complete_pending_load(s, r->ticket, r->track_id, r->result);
    } else {
      prefetch_.reset();
      if (r->result) {
        if (s.pending_load && s.pending_load->track_id == r->track_id) {
          complete_pending_load(s, s.pending_load->ticket, r->track_id, r->result);
        } else if (auto found = s.sources.find(r->track_id); found != s.sources.end()) {
          if (auto* deferred = std::get_if<PlaybackSource::Deferred>(&found->second.kind))
            deferred->cached_path = *r->result;
        }
      }
    }
    publish_state(s);
  }
}

bool Fetcher::start_worker(FetchResult::Kind kind, std::uint64_t ticket, const base::Uuid& id, std::string reference,
                           const CancelFlag& cancel) {
  running_->fetch_add(1);
  auto body = [kind, ticket, id, reference = std::move(reference), cancel, resolver = resolver_,
               results = results_in_, running = running_]() mutable {
    // However the resolver ends, the count falls, so that later fetches
    // are not held back by a worker that failed.
    struct Done {
      std::atomic<int>& running;
      ~Done() { running.fetch_sub(1); }
    } done{*running};
    // A resolver that throws still answers: a load would otherwise stay
    // loading, and a fetch ahead would keep its slot for the rest of the run.
    // The panic then goes on to the thread's own report.
    auto failed = [&](std::string_view why) {
      results.send(FetchResult{kind, ticket, id, base::fail(fmt::format("Track fetch failed: {}", why))});
    };
    base::Result<std::filesystem::path> path;
    try {
      path = (*resolver)(std::move(reference), cancel);
    } catch (const std::exception& e) {
      failed(e.what());
      throw;
    } catch (...) {
      failed("unknown error");
      throw;
    }
    results.send(FetchResult{kind, ticket, id, std::move(path)});
  };
  auto thread = base::spawn_thread("", base::kDefaultStack, std::move(body));
  if (!thread) {
    // Tried again at the next iteration.
    running_->fetch_sub(1);
    return false;
  }
  thread->detach();
  return true;
}

void Fetcher::manage_workers(EngineState& s) {
  // B. The load the listener waits for.
  if (load_ && !(s.pending_load && s.pending_load->ticket == load_->ticket)) {
    load_->cancel->store(true);
    load_.reset();
  }
  if (s.pending_load && !load_) {
    const PendingLoad& p = *s.pending_load;
    bool fetched_ahead = prefetch_ && prefetch_->track_id == p.track_id;
    if (last_started_ticket_ != p.ticket && !fetched_ahead && running_->load() < 2 && resolver_) {
      auto cancel = std::make_shared<std::atomic<bool>>(false);
      if (start_worker(FetchResult::Kind::Load, p.ticket, p.track_id, p.reference, cancel)) {
        load_ = Worker{cancel, p.ticket, p.track_id};
        last_started_ticket_ = p.ticket;
      }
    }
  }

  // C. Fetching ahead, once per play context.
  if (last_context_ != s.context_id) {
    requested_.clear();
    last_context_ = s.context_id;
    if (prefetch_) {
      // It keeps its slot until its result has come back.
      prefetch_->cancel->store(true);
      return;
    }
  }
  if (prefetch_ || s.pending_load || running_->load() >= 2) return;
  if (s.playback_state != PlaybackState::Playing || !resolver_) return;
  for (auto& [id, reference] : upcoming_unfetched(s, 2)) {
    if (requested_.contains(id)) continue;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    if (start_worker(FetchResult::Kind::Prefetch, 0, id, std::move(reference), cancel)) {
      requested_.insert(id);
      prefetch_ = Worker{cancel, 0, id};
    }
    break;
  }
}

}  // namespace audio_engine
