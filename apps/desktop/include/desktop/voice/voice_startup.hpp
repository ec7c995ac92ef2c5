#pragma once
// The voice assistant's start-up, on a thread of its own so that the program
// is usable at once: the speech and language-model servers started (or
// found running, or given by address), the designed voice started, the
// clients and the wake-word filter chosen, the capture thread started, and
// the outcome recorded and reported. The thread then keeps the servers and
// the capture alive for the life of the program.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio_engine/handle.hpp"
#include "base/lock.hpp"
#include "base/result.hpp"
#include "desktop/catalogue/audius.hpp"
#include "desktop/voice/ai_process.hpp"
#include "desktop/voice/voice_events.hpp"
#include "platform/shell/app.hpp"
#include "voice_core/capture.hpp"
#include "voice_core/speech.hpp"

namespace desktop {

struct VoiceStartupInputs {
  platform::shell::AppHandle app;
  voice_core::SpeechHandle speech;
  std::shared_ptr<audio_engine::EngineHandle> engine;
  std::shared_ptr<AudiusClient> catalogue;
  std::shared_ptr<base::Mutex<VoiceDiagnostics>> diagnostics;
  std::function<void(std::string key)> start_liked_download;
};

// What the start-up keeps, and what it decided.
struct VoiceServices {
  std::vector<AiProcess> servers;  // started here, in start order
  std::optional<voice_core::CaptureHandle> capture;
  bool outside = false;  // the servers were given by address
  std::string whisper_url;
  std::string llama_url;
};

// Every step up to the report; the caller keeps the result alive.
VoiceServices bring_up_voice_services(const VoiceStartupInputs& inputs, const VoiceConfig& config,
                                      voice_core::AudioInput& input = voice_core::system_audio_input());

// The "voice-startup" thread: bring_up_voice_services, then holds what it
// started until the program ends.
base::Result<void> spawn_voice_startup(VoiceStartupInputs inputs, VoiceConfig config);

// Removes the private folder of the utterance files that the start-up made;
// when the program ends in order.
void remove_voice_recordings_folder();

}  // namespace desktop
