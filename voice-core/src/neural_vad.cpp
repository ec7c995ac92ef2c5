// The Silero voice-activity model run by sherpa-onnx's C interface, loaded at
// run time. The library ships no header; the records below follow the
// layout of its public C API for the version we pin, and a library of any
// other version is refused, since a different layout would corrupt memory.
#include <dlfcn.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "base/log.hpp"
#include "voice_core/capture.hpp"

namespace voice_core {
namespace {

// Raise this only together with a check of the records below against that version's header. The
// comparison is for the exact string.
constexpr std::string_view kPinnedVersion = "2.0.3";
constexpr const char* kLibraryName = "libsherpa-onnx-c-api.so";

// One model family's settings, as the library reads them.
struct VadFamilyConfig {
  // Borrowed, not owned: the text must stay alive while the create call reads it.
  const char* model;
  float threshold;
  float min_silence_duration;
  float min_speech_duration;
  std::int32_t window_size;
  float max_speech_duration;
};

// Passed to the library by address, so the order and types of the fields are binding. ten_vad has
// to be there although it is not used, as the library reads a record of this full size.
struct VadConfig {
  VadFamilyConfig silero_vad;
  std::int32_t sample_rate;
  std::int32_t num_threads;
  const char* provider;
  std::int32_t debug;
  VadFamilyConfig ten_vad;
};

// Allocated by the library and given back through destroy_segment.
struct Segment {
  std::int32_t start;
  float* samples;
  std::int32_t n;
};

struct Vad;  // the library's detector, opaque

// The library handle and its entry points. load_sherpa publishes a filled copy only after every
// pointer was found and the version matched, so users of it need no null checks.
struct SherpaApi {
  void* library = nullptr;
  const char* (*version)() = nullptr;
  const Vad* (*create)(const VadConfig*, float) = nullptr;
  void (*destroy)(const Vad*) = nullptr;
  void (*accept)(const Vad*, const float*, std::int32_t) = nullptr;
  std::int32_t (*empty)(const Vad*) = nullptr;
  std::int32_t (*detected)(const Vad*) = nullptr;
  void (*pop)(const Vad*) = nullptr;
  void (*clear)(const Vad*) = nullptr;
  const Segment* (*front)(const Vad*) = nullptr;
  void (*destroy_segment)(const Segment*) = nullptr;
  void (*reset)(const Vad*) = nullptr;
};

// Looks up one symbol and casts it to the type of the slot. Nothing checks that the signature
// fits, so the declarations in SherpaApi must agree with the C interface.
template <class F>
bool bind(void* library, F& slot, const char* name) {
  slot = reinterpret_cast<F>(dlsym(library, name));
  return slot != nullptr;
}

// The library beside the model, else wherever the loader finds it. Loaded
// once for the process and never unloaded: ONNX Runtime keeps threads and
// globals that do not survive an unload.
const SherpaApi* load_sherpa(const std::filesystem::path& model_dir) {
  static std::mutex mutex;
  static std::optional<SherpaApi> loaded;
  // Failures are remembered too: after one unsuccessful attempt later calls return null at once,
  // even for another model directory.
  static bool tried = false;
  std::lock_guard lock(mutex);
  if (tried) return loaded ? &*loaded : nullptr;
  tried = true;
  // RTLD_NOW makes unresolved symbols fail here and not in the middle of a call. RTLD_LOCAL keeps
  // the library's symbols from being used to resolve those of other libraries.
  void* library = dlopen((model_dir / kLibraryName).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) library = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (!library) return nullptr;
  SherpaApi api;
  api.library = library;
  bool complete = bind(library, api.version, "SherpaOnnxGetVersionStr") &&
                  bind(library, api.create, "SherpaOnnxCreateVoiceActivityDetector") &&
                  bind(library, api.destroy, "SherpaOnnxDestroyVoiceActivityDetector") &&
                  bind(library, api.accept, "SherpaOnnxVoiceActivityDetectorAcceptWaveform") &&
                  bind(library, api.empty, "SherpaOnnxVoiceActivityDetectorEmpty") &&
                  bind(library, api.detected, "SherpaOnnxVoiceActivityDetectorDetected") &&
                  bind(library, api.pop, "SherpaOnnxVoiceActivityDetectorPop") &&
                  bind(library, api.clear, "SherpaOnnxVoiceActivityDetectorClear") &&
                  bind(library, api.front, "SherpaOnnxVoiceActivityDetectorFront") &&
                  bind(library, api.destroy_segment, "SherpaOnnxDestroySpeechSegment") &&
                  bind(library, api.reset, "SherpaOnnxVoiceActivityDetectorReset");
  if (!complete) {
    base::log("[vad] ", "{} lacks the voice-activity calls; using the energy detector", kLibraryName);
    return nullptr;
  }
  const char* version = api.version();
  // Checked before any record is passed to the library. The null test comes first, because a
  // string_view must not be built from a null pointer.
  if (!version || std::string_view(version) != kPinnedVersion) {
    base::log("[vad] ", "{} is version {}, not {}; using the energy detector", kLibraryName,
              version ? version : "unknown", kPinnedVersion);
    return nullptr;
  }
  loaded = api;
  return &*loaded;
}

// Owns one library detector and destroys it at the end. It keeps a reference to the API table,
// which is valid because load_sherpa holds that table in static storage. It does no locking of its
// own.
class SileroDetector : public NeuralDetector {
 public:
  SileroDetector(const SherpaApi& api, const Vad* vad) : api_(api), vad_(vad) {}
  ~SileroDetector() override { api_.destroy(vad_); }

  void accept(std::span<const float> chunk) override {
    api_.accept(vad_, chunk.data(), static_cast<std::int32_t>(chunk.size()));
  }
  bool detected() override { return api_.detected(vad_) != 0; }
  // Takes the oldest finished segment, or returns nullopt when none is waiting; call it until then
  // to drain the queue. A segment without samples gives an empty vector, which is different from
  // nullopt.
  std::optional<std::vector<float>> take_segment() override {
    if (api_.empty(vad_) != 0) return std::nullopt;
    std::vector<float> samples;
    if (const Segment* segment = api_.front(vad_)) {
      // The samples are copied because the next call frees the segment that holds them.
      if (segment->samples && segment->n > 0) samples.assign(segment->samples, segment->samples + segment->n);
      api_.destroy_segment(segment);
    }
    // front leaves the segment queued; without pop the next call would return it again.
    api_.pop(vad_);
    return samples;
  }
  void reset() override {
    api_.reset(vad_);
    // Segments already queued are dropped as well, so speech from before the reset is not handed
    // out later.
    api_.clear(vad_);
  }

 private:
  const SherpaApi& api_;
  const Vad* vad_;
};

}  // namespace

// Returns null when no model is given, the path is missing or a directory, the library cannot be
// used, or the detector cannot be created. Callers must be ready to work without it.
std::unique_ptr<NeuralDetector> create_neural_detector(const std::optional<std::filesystem::path>& model_path) {
  if (!model_path) return nullptr;
  std::error_code ec;
  // The error_code form reports an unreadable path through ec instead of throwing.
  auto status = std::filesystem::status(*model_path, ec);
  if (ec || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) return nullptr;
  const SherpaApi* api = load_sherpa(model_path->parent_path());
  if (!api) return nullptr;
  // A named string, so that the pointer from c_str() is still valid when create runs.
  const std::string model = model_path->string();
  VadConfig config{};
  // Values follow the field order: speech threshold 0.55, 0.7 s of silence to close a segment, at
  // least 0.15 s of speech, windows of 512 samples and at most 12 s of speech. At 16,000 samples a
  // second a window lasts 32 ms.
  config.silero_vad = VadFamilyConfig{model.c_str(), 0.55f, 0.7f, 0.15f, 512, 12.0f};
  config.sample_rate = 16000;
  config.num_threads = 1;
  config.provider = "cpu";
  config.debug = 0;
  config.ten_vad = VadFamilyConfig{nullptr, 0.0f, 0.0f, 0.0f, 0, 0.0f};
  const Vad* vad = api->create(&config, 8.0f);
  if (!vad) return nullptr;
  base::log("[vad] ", "Silero neural speech detector ready");
  // Ownership of vad passes to the wrapper, whose destructor releases it.
  return std::make_unique<SileroDetector>(*api, vad);
}

}  // namespace voice_core
