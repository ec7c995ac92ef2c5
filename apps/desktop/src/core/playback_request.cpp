/*
 * Keeps one cancel flag per thread, shared by pointer, so that code deep in a call can ask whether
 * its playback was called off.
 */
#include "desktop/core/playback_request.hpp"

#include <atomic>
#include <memory>
#include <utility>

namespace desktop {

namespace {
thread_local PlaybackRequest current_playback_request_slot;
}

PlaybackRequest make_playback_request() { return std::make_shared<std::atomic<bool>>(false); }

// Hands back the request it replaces, so that a caller can restore it.
PlaybackRequest set_playback_request(PlaybackRequest request) {
  return std::exchange(current_playback_request_slot, std::move(request));
}

PlaybackRequest current_playback_request() { return current_playback_request_slot; }

base::Result<void> check_playback_cancelled() {
  // A thread with no request set counts as not cancelled.
  if (current_playback_request_slot && current_playback_request_slot->load()) return base::fail(std::string(kPlaybackCancelled));
  return base::ok();
}

}  // namespace desktop
