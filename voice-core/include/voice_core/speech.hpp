#pragma once
// The assistant's voice: one long-lived thread takes spoken lines and tones
// from a queue, one at a time in queue order, and speaks each line with the
// designed voice or, when that cannot be used, a short beep. Producers hold a
// SpeechHandle; raising its generation silences every line queued before.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "audio_engine/backend/output.hpp"
#include "audio_engine/channel.hpp"
#include "base/clock.hpp"
#include "base/lock.hpp"
#include "base/result.hpp"
#include "voice_core/voice_server.hpp"

namespace voice_core {

struct SpeechRequest {
  struct Say {
    std::string text;  // passed to the voice server unchanged
    // An ISO-639-1 code, possibly with a region after "_" or "-"; none when
    // the producer does not know it.
    std::optional<std::string> language;
    std::uint64_t delay_ms = 0;    // a pause before the line
    std::uint64_t generation = 0;  // the speech generation when queued
    // The reply's prosody as the voice loop chooses it; speech output does
    // not use it (yet). Defaults: the fixed prosody.
    float rate = 0.93f;
    float second_value = 0.95f;
    float mood_number = 0.65f;
  };
  struct Tone {
    bool earcon = false;  // true: 330 Hz for 120 ms; false: the beep, 880 Hz for 65 ms
  };
  std::variant<Say, Tone> value;
};

using QuietUntil = base::Mutex<std::optional<std::chrono::steady_clock::time_point>>;

// What producers hold; copies share everything.
struct SpeechHandle {
  audio_engine::mpsc::Sender<SpeechRequest> sender;
  // True while the speech thread is busy with a designed-voice attempt;
  // written only by that thread.
  std::shared_ptr<std::atomic<bool>> speaking_now = std::make_shared<std::atomic<bool>>(false);
  // Read by producers when they queue a line; the voice loop adds 1 to
  // supersede everything queued before.
  std::shared_ptr<std::atomic<std::uint64_t>> speech_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  // 350 ms after the end of the most recent designed-voice attempt.
  std::shared_ptr<QuietUntil> quiet_until = std::make_shared<QuietUntil>();
};

// ---- the speech output thread ----

// What the thread plays on and waits with; tests put a clock-driven output,
// a tone recorder and a sleep of their own here.
struct SpeechOutputDeps {
  // Empty: the system's default sound device.
  audio_engine::OutputFactory output = {};
  // A tone of that pitch and length, returning once it has sounded. Empty:
  // a sine on the speech stream, or a sleep as long without one.
  std::function<void(std::uint32_t hz, std::chrono::milliseconds length)> tone = {};
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
  const base::Clock* clock = &base::system_clock();
};

inline constexpr std::chrono::milliseconds kSpeechPoll{15};
inline constexpr std::chrono::milliseconds kQuietAfterSpeech{350};

// The language the designed voice is asked for: the producer's, cut before
// its region and lower-cased (none when it gave none).
std::optional<std::string> normalize_speech_language(const std::optional<std::string>& language);

// The thread body: takes requests one at a time until every sender is gone.
// Only the handle's three cells are kept; its sender is dropped at once.
void run_speech_thread(audio_engine::mpsc::Receiver<SpeechRequest> requests, std::optional<VoiceServerClient> client,
                       SpeechHandle cells, SpeechOutputDeps deps = {});

// run_speech_thread on a thread of its own, never joined.
base::Result<void> spawn_speech_thread(audio_engine::mpsc::Receiver<SpeechRequest> requests,
                                       std::optional<VoiceServerClient> client, SpeechHandle cells);

}  // namespace voice_core
