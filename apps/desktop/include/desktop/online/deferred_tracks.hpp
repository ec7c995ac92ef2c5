#pragma once
// The deferred-track resolver: the body of the job the engine starts for a
// deferred entry, and the engine's resolver made of it.
#include <filesystem>
#include <string>

#include "audio_engine/handle.hpp"
#include "base/result.hpp"
#include "desktop/core/playback_request.hpp"

namespace desktop {

struct AppDirs;
struct TrackSearch;

// The body of one resolution the engine starts for a deferred entry: with
// `token` in the calling thread's slot for its whole run (what the slot held
// before is put back on every path), `reference` is read as a TrackRef and
// its audio fetched. Gives the local file, or the cancellation text, the JSON
// reader's message or the download's own text.
base::Result<std::filesystem::path> resolve_track_ref_job(std::string reference, PlaybackRequest token,
                                                          const AppDirs& app, const TrackSearch& search);

// The engine's resolver: resolve_track_ref_job over these folders and
// catalogue services, callable from any thread.
audio_engine::TrackResolver make_track_resolver(AppDirs app, TrackSearch search);

}  // namespace desktop
