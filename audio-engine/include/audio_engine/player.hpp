#pragma once
// What the rest of the program sees of the player: copies built on the
// engine thread and handed out by value, as replies, as the context of every
// command reply and as the payload of the player-state event. One JSON form
// wherever they are written.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "audio_engine/track.hpp"
#include "base/json.hpp"
#include "base/uuid.hpp"

namespace audio_engine {

enum class PlaybackState { Idle, Playing, Paused };

struct PlayerStateView {
  bool loading = false;  // a deferred track is being fetched
  std::optional<std::string> error;
  std::optional<base::Uuid> context_id;
  std::uint64_t revision = 0;
  std::optional<Track> current_track;
  std::uint64_t queue_len = 0;
  float volume = 1.0f;
  PlaybackState playback_state = PlaybackState::Idle;
  bool shuffle = false;
  RepeatMode repeat = RepeatMode::Off;
  bool queue_ends = false;  // the current track is the last of a finished list
  bool bounded = false;
  bool endless = false;
  friend bool operator==(const PlayerStateView&, const PlayerStateView&) = default;
};

// The reply of every play and music command.
struct VoiceContext {
  std::string message;
  PlayerStateView context;
  friend bool operator==(const VoiceContext&, const VoiceContext&) = default;
};

// The reply of every queue operation. `queue` leaves out ids that have no
// catalog track, so it can be shorter than `context.queue_len`.
struct QueueState {
  std::vector<Track> queue;
  PlayerStateView context;
  friend bool operator==(const QueueState&, const QueueState&) = default;
};

struct PlaybackProgress {
  std::uint64_t position_ms = 0;
  std::optional<std::uint64_t> duration_ms;  // none while loading or when unknown
  friend bool operator==(const PlaybackProgress&, const PlaybackProgress&) = default;
};

enum class ListenReason { Finished, Skip, Switched };

// One ended play, as the listening log receives it.
struct ListenEvent {
  std::optional<std::uint64_t> duration_ms;
  std::string title;
  std::string artist;
  base::Uuid track_id;
  std::int64_t started_at = 0;  // unix seconds
  std::uint64_t listened_ms = 0;
  ListenReason reason = ListenReason::Finished;
  friend bool operator==(const ListenEvent&, const ListenEvent&) = default;
};

// "finished", "skip", "switched": the listening log's words.
std::string_view listen_reason_text(ListenReason reason);

}  // namespace audio_engine

template <>
struct base::json::Enum<audio_engine::PlaybackState> {
  static constexpr std::string_view name = "PlaybackState";
  static constexpr std::array values = {named("IDLE", audio_engine::PlaybackState::Idle),
                                        named("PLAYING", audio_engine::PlaybackState::Playing),
                                        named("PAUSED", audio_engine::PlaybackState::Paused)};
};

template <>
struct base::json::Record<audio_engine::PlayerStateView> {
  using T = audio_engine::PlayerStateView;
  static constexpr std::string_view name = "PlayerStateView";
  static constexpr bool no_array_form = true;
  static constexpr auto fields = std::tuple{
      field("loading", &T::loading),       field("error", &T::error),
      field("context_id", &T::context_id), field("revision", &T::revision),
      field("current_track", &T::current_track), field("queue_len", &T::queue_len),
      field("volume", &T::volume),         field("playback_state", &T::playback_state),
      field("shuffle", &T::shuffle),       field("repeat", &T::repeat),
      field("queue_ends", &T::queue_ends), field("bounded", &T::bounded),
      field("endless", &T::endless)};
};

template <>
struct base::json::Record<audio_engine::VoiceContext> {
  using T = audio_engine::VoiceContext;
  static constexpr std::string_view name = "VoiceContext";
  static constexpr bool no_array_form = true;
  static constexpr auto fields = std::tuple{field("message", &T::message), field("context", &T::context)};
};

template <>
struct base::json::Record<audio_engine::QueueState> {
  using T = audio_engine::QueueState;
  static constexpr std::string_view name = "QueueState";
  static constexpr bool no_array_form = true;
  static constexpr auto fields = std::tuple{field("queue", &T::queue), field("context", &T::context)};
};

template <>
struct base::json::Record<audio_engine::PlaybackProgress> {
  using T = audio_engine::PlaybackProgress;
  static constexpr std::string_view name = "PlaybackProgress";
  static constexpr bool no_array_form = true;
  static constexpr auto fields = std::tuple{field("position_ms", &T::position_ms),
                                            field("duration_ms", &T::duration_ms)};
};
