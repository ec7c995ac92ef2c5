#pragma once
// Playback-request cancellation: the token that lets the engine stop work
// nobody waits for any more.
#include <string_view>
#include <utility>

#include "audio_engine/handle.hpp"
#include "base/result.hpp"

namespace desktop {

// The token of one playback request: the engine makes one for every track
// resolution it starts and sets it when a newer request replaces that one;
// the holders only read it. Every tool run, download and cache wait below a
// resolution job checks it through the calling thread's slot.
using PlaybackRequest = audio_engine::CancelFlag;

inline constexpr std::string_view kPlaybackCancelled = "Playback request cancelled";

// A token that is not cancelled.
PlaybackRequest make_playback_request();

// Puts `request` (or none, when null) in the calling thread's slot and gives
// back what the slot held, so that a job can put it back when it is done.
PlaybackRequest set_playback_request(PlaybackRequest request);

// The calling thread's token (none on a thread that never held one).
PlaybackRequest current_playback_request();

// Holds a token in the calling thread's slot and puts the slot's old content
// back when it goes, unwinding included.
class PlaybackRequestScope {
 public:
  explicit PlaybackRequestScope(PlaybackRequest token) : previous_(set_playback_request(std::move(token))) {}
  PlaybackRequestScope(const PlaybackRequestScope&) = delete;
  PlaybackRequestScope& operator=(const PlaybackRequestScope&) = delete;
  ~PlaybackRequestScope() { set_playback_request(std::move(previous_)); }

 private:
  PlaybackRequest previous_;
};

// "Playback request cancelled" when the calling thread's token is set; ok
// otherwise, also on a thread that never held one.
base::Result<void> check_playback_cancelled();

}  // namespace desktop
