#include "desktop/voice/voice_thread.hpp"

#include "base/log.hpp"

namespace desktop {

// Until utterances are transcribed and carried out, each one is noted and
// dropped, and capture listens again at once.
voice_core::VoiceThreadBody make_voice_thread_body(VoiceThreadContext context) {
  return [context = std::move(context)](voice_core::VoiceReceiver receiver,
                                        std::shared_ptr<std::atomic<bool>> voice_busy) mutable {
    while (auto message = receiver.recv()) {
      if (message->kind != voice_core::VoiceInput::Kind::Utterance) continue;
      base::log("[voice] ", "utterance of {} ms heard; not handled yet", message->samples.size() / 16);
      voice_busy->store(false);
    }
  };
}

}  // namespace desktop
