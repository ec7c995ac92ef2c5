#pragma once
// What the voice thread is given when the capture thread starts it: the
// clients of the speech and language-model servers, the wake-word filter,
// the engine and the speech queue.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio_engine/handle.hpp"
#include "desktop/catalogue/audius.hpp"
#include "desktop/voice/wake_word.hpp"
#include "platform/shell/app.hpp"
#include "voice_core/capture.hpp"
#include "voice_core/intent_model.hpp"
#include "voice_core/speech.hpp"
#include "voice_core/stt.hpp"

namespace desktop {

struct VoiceThreadContext {
  voice_core::SpeechHandle speech;
  platform::shell::AppHandle app;
  std::shared_ptr<audio_engine::EngineHandle> engine;
  std::shared_ptr<const voice_core::WhisperClient> whisper;
  std::shared_ptr<const voice_core::IntentClient> intent;
  std::shared_ptr<const std::optional<WakeWordEngine>> wake_word;
  std::shared_ptr<AudiusClient> catalogue;
  // Starts the offline download of a liked track by key (the liked-track
  // downloads sit above this area).
  std::function<void(std::string key)> start_liked_download;
};

// The body of the voice thread that the capture thread starts.
voice_core::VoiceThreadBody make_voice_thread_body(VoiceThreadContext context);

}  // namespace desktop
