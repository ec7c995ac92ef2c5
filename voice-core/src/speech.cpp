#include "voice_core/speech.hpp"

#include <cmath>
#include <numbers>

#include "audio_engine/backend/decode.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "voice_core/wav.hpp"

namespace voice_core {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kBeepHz = 880;
constexpr auto kBeepLength = 65ms;
constexpr std::uint32_t kEarconHz = 330;
constexpr auto kEarconLength = 120ms;
constexpr auto kPlaybackMargin = 5s;

class SpeechThread {
 public:
  SpeechThread(std::optional<VoiceServerClient> client, SpeechHandle cells, SpeechOutputDeps deps)
      : client_(std::move(client)), cells_(std::move(cells)), deps_(std::move(deps)) {
    cells_.sender = {};
  }

  void handle(const SpeechRequest::Tone& tone) {
    if (tone.earcon) {
      play_tone(kEarconHz, kEarconLength);
    } else {
      play_tone(kBeepHz, kBeepLength);
    }
  }

  void handle(const SpeechRequest::Say& say) {
    if (!current(say.generation)) return;
    const auto language = normalize_speech_language(say.language);
    if (say.delay_ms > 0) {
      deps_.sleep(std::chrono::milliseconds(say.delay_ms));
      if (!current(say.generation)) return;
    }
    const bool designed_voice = client_ && open_stream() &&
                                (!language || *language == "ru" || *language == "en" || *language == "es") &&
                                check_voice_server(*client_);
    if (designed_voice) {
      const std::string code = language ? *language : (has_basic_cyrillic(say.text) ? "ru" : "en");
      cells_.speaking_now->store(true);
      const bool spoken = speak_designed_line(say.text, code, say.generation);
      cells_.speaking_now->store(false);
      if (auto quiet = cells_.quiet_until->lock()) **quiet = deps_.clock->monotonic() + kQuietAfterSpeech;
      if (spoken) return;
    }
    if (current(say.generation)) play_tone(kBeepHz, kBeepLength);
  }

 private:
  // The stream opens at the first request that needs it rather than at
  // start: sound drivers that hold a single device (the dummy and disk
  // drivers) would otherwise refuse the music's own output while the idle
  // speech stream still holds the device. Without a device every line
  // beeps; that is no news worth a log line.
  bool open_stream() {
    if (stream_) return true;
    auto stream = audio_engine::OutputStream::open(deps_.output ? deps_.output : audio_engine::device_output_factory());
    if (stream) stream_.emplace(std::move(*stream));
    return stream_.has_value();
  }

  bool current(std::uint64_t generation) const { return generation == cells_.speech_generation->load(); }

  static bool has_basic_cyrillic(std::string_view text) {
    for (char32_t c : base::text::code_points(text)) {
      if ((c >= 0x0410 && c <= 0x044F) || c == 0x0401 || c == 0x0451) return true;
    }
    return false;
  }

  // True when the line was played to its end or stopped as superseded.
  bool speak_designed_line(const std::string& text, const std::string& language, std::uint64_t generation) {
    auto bytes = synthesize_line(*client_, text, language, false);
    if (!bytes) {
      base::log("[voice] ", "designed voice unavailable for this line: {}", bytes.error());
      return false;
    }
    auto header = read_wav_header(*bytes);
    if (!header) {
      base::log("[voice] ", "the voice server returned an unreadable file");
      // A cached copy of it would be handed back for ever; the next time
      // this line is asked for, the server is asked again.
      std::error_code ec;
      fs::remove(voice_cache_path(*client_, text, language), ec);
      return false;
    }
    auto samples = decode_wav_samples(*bytes, *header);
    if (samples.empty()) return false;
    return play(audio_engine::DecodedBuffer{.channels = header->format.channels,
                                            .sample_rate = header->format.sample_rate,
                                            .samples = std::move(samples)},
                generation);
  }

  // Plays the buffer to its end, or until the generation moves on when one
  // is given. False when no sink could be made.
  bool play(audio_engine::DecodedBuffer buffer, std::optional<std::uint64_t> generation) {
    auto sink = audio_engine::new_sink(stream_->mixer_handle());
    if (!sink) return false;
    const auto frames = buffer.samples.size() / buffer.channels;
    // An output that cannot restart its device never finishes a source; the
    // line's length and a margin bound the wait, so the queue goes on.
    const auto give_up = deps_.clock->monotonic() + std::chrono::milliseconds(frames * 1000 / buffer.sample_rate) +
                         kPlaybackMargin;
    audio_engine::sink_append(*sink, std::make_unique<audio_engine::DecodedBufferSource>(std::move(buffer)));
    while (audio_engine::sink_count(*sink) > 0) {
      if (generation && !current(*generation)) break;  // dropping the sink stops it at once
      if (deps_.clock->monotonic() > give_up) break;
      deps_.sleep(kSpeechPoll);
    }
    return true;
  }

  void play_tone(std::uint32_t hz, std::chrono::milliseconds length) {
    if (deps_.tone) return deps_.tone(hz, length);
    if (open_stream()) {
      const std::uint32_t rate = std::max<std::uint32_t>(stream_->format().sample_rate, 8000);
      if (play(sine(hz, length, rate), std::nullopt)) return;
    }
    deps_.sleep(length);
  }

  static audio_engine::DecodedBuffer sine(std::uint32_t hz, std::chrono::milliseconds length, std::uint32_t rate) {
    const std::size_t n = static_cast<std::size_t>(length.count()) * rate / 1000;
    // A few milliseconds of fade at both ends keep the tone from clicking.
    const std::size_t fade = std::min<std::size_t>(rate / 200, n / 2);
    audio_engine::DecodedBuffer tone{.channels = 1, .sample_rate = rate, .samples = std::vector<float>(n)};
    for (std::size_t i = 0; i < n; ++i) {
      float gain = 0.3f;
      if (i < fade) gain *= static_cast<float>(i) / static_cast<float>(fade);
      if (n - 1 - i < fade) gain *= static_cast<float>(n - 1 - i) / static_cast<float>(fade);
      tone.samples[i] = gain * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    }
    return tone;
  }

  std::optional<VoiceServerClient> client_;
  SpeechHandle cells_;
  SpeechOutputDeps deps_;
  std::optional<audio_engine::OutputStream> stream_;
};

}  // namespace

std::optional<std::string> normalize_speech_language(const std::optional<std::string>& language) {
  if (!language) return std::nullopt;
  std::string code = language->substr(0, language->find_first_of("_-"));
  return base::text::to_lowercase(code);
}

void run_speech_thread(audio_engine::mpsc::Receiver<SpeechRequest> requests, std::optional<VoiceServerClient> client,
                       SpeechHandle cells, SpeechOutputDeps deps) {
  SpeechThread thread(std::move(client), std::move(cells), std::move(deps));
  while (auto request = requests.recv()) {
    std::visit([&](const auto& r) { thread.handle(r); }, request->value);
  }
}

base::Result<void> spawn_speech_thread(audio_engine::mpsc::Receiver<SpeechRequest> requests,
                                       std::optional<VoiceServerClient> client, SpeechHandle cells) {
  cells.sender = {};
  // The receiver is move-only: it travels in a shared cell into the body.
  auto receiver = std::make_shared<audio_engine::mpsc::Receiver<SpeechRequest>>(std::move(requests));
  auto thread = base::spawn_thread("", base::kDefaultStack,
                                   [receiver, client = std::move(client), cells = std::move(cells)]() mutable {
                                     run_speech_thread(std::move(*receiver), std::move(client), std::move(cells));
                                   });
  if (!thread) return base::fail(thread.error());
  thread->detach();
  return base::ok();
}

}  // namespace voice_core
