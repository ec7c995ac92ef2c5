/*
 * Tests microphone capture from choosing a device to the finished utterance and its WAV file. A
 * scripted input stands in for the hardware in the device and failure tests, constant-level chunks
 * drive the segmenter poll by poll, and SDL's disk driver feeds a generated tone through the real
 * capture path. The device override, log sink and environment are process-wide, so small guard
 * objects put them back when a test ends. The tests of the neural detector on speech are skipped
 * when the model or the tools that make the phrase are absent.
 */
#include "voice_core/capture.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "voice_core/recording.hpp"
#include "test_paths.hpp"

namespace voice_core {
namespace {

namespace fs = std::filesystem;
namespace aio = platform::audio_io;
using K = CaptureError::Kind;

// Environment lookups from a table; a missing key is unset.
platform::shell::EnvLookup env_of(std::map<std::string, std::string> values) {
  // The table moves into the closure, so the lookup stays valid after the argument is gone.
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// Log lines written while it lives.
struct LogCapture {
  // Guards `lines`, since capture and voice threads may log while the test reads.
  std::mutex mutex;
  std::vector<std::string> lines;
  base::LogSink previous;
  LogCapture() {
    // The sink holds a pointer to this object, so it must stay where it is until the destructor
    // has put the previous sink back. Meanwhile the previous sink receives nothing.
    previous = base::set_log_sink([this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    });
  }
  ~LogCapture() { base::set_log_sink(previous); }
  // Returns copies in the order written, so the caller can compare them without holding the lock.
  std::vector<std::string> starting(std::string_view prefix) {
    std::lock_guard lock(mutex);
    std::vector<std::string> found;
    for (auto& l : lines)
      if (l.starts_with(prefix)) found.push_back(l);
    return found;
  }
};

// The override is process-wide; every test that sets it leaves none behind.
struct OverrideGuard {
  ~OverrideGuard() { set_input_device_override(std::nullopt); }
};

// A platform of our own making: a device list, a configuration and streams
// that fail or run as told.
struct FakeInput : AudioInput {
  // Untouched, the fake lists no devices, has no default one, and offers 16 kHz mono floats
  // without errors. A test changes just the step it is about.
  base::Result<std::vector<InputDevice>> listed = std::vector<InputDevice>{};
  std::optional<InputDevice> fallback;
  base::Result<InputConfig> config = InputConfig{16000, 1, SampleFormat::F32};
  // A text set here makes the matching call fail with exactly that text.
  std::optional<std::string> build_error, start_error;
  bool unplug_on_start = false;

  base::Result<std::vector<InputDevice>> devices() override { return listed; }
  std::optional<InputDevice> default_device() override { return fallback; }
  base::Result<InputConfig> default_config(const InputDevice&) override { return config; }

  struct FakeStream : Stream {
    // A plain pointer back to the fake, which therefore has to outlive its streams.
    FakeInput* owner;
    aio::StreamErrorCallback error;
    base::Result<void> start() override {
      if (owner->start_error) return base::fail(*owner->start_error);
      // The error is raised from inside start(), on the caller's thread, so it has been reported
      // by the time start() returns, and start() still succeeds.
      if (owner->unplug_on_start) error(aio::kDeviceGoneText);
      return base::ok();
    }
  };
  base::Result<std::unique_ptr<Stream>> build_stream(const InputDevice&, const InputConfig&, aio::RawCaptureCallback,
                                                     aio::StreamErrorCallback error) override {
    // The capture callback is dropped, so a fake stream delivers no audio; tests that need sound
    // use the disk driver.
    if (build_error) return base::fail(*build_error);
    auto stream = std::make_unique<FakeStream>();
    stream->owner = this;
    stream->error = std::move(error);
    return std::unique_ptr<Stream>(std::move(stream));
  }
};

InputDevice named(int index, const char* name) {
  // A null name stands for a device whose name cannot be read.
  return InputDevice{index, name ? std::optional<std::string>(name) : std::nullopt};
}

// ---- device choice ----

TEST(SelectInputDevice, OverrideThenVariableThenDefault) {
  OverrideGuard guard;
  FakeInput input;
  // The longer "USB Mic Pro" is listed before the exact "usb mic", so the table can tell a search
  // for the first device containing the wish from one that prefers an exact name.
  input.listed = std::vector<InputDevice>{named(0, "USB Mic Pro"), named(1, nullptr), named(2, "usb mic"),
                                          named(3, "Built-in Audio Analog Stereo")};
  input.fallback = named(3, "Built-in Audio Analog Stereo");
  struct Case {
    // An empty `saved` clears the override; `chosen` holds either the expected device index or the
    // expected error.
    std::optional<std::string> saved;
    std::map<std::string, std::string> env;
    CaptureResult<int> chosen;
  };
  const Case cases[] = {
      // Trimmed and lower-cased; the first listed hit wins over an exact one.
      {"  USB MIC ", {}, 0},
      {"analog", {}, 3},
      {std::nullopt, {{"TAVILUNE_INPUT_DEVICE", " Built-in "}}, 3},
      {std::nullopt, {{"TAVILUNE_INPUT_DEVICE", "pro"}}, 0},
      // A saved choice that matches nothing does not fall back to the variable.
      {"Headset", {{"TAVILUNE_INPUT_DEVICE", "usb"}}, std::unexpected(CaptureError{K::DeviceNotFound, "headset"})},
      // Blank saved names are no override; blank or non-UTF-8 variables no wish.
      {"   ", {{"TAVILUNE_INPUT_DEVICE", "pro"}}, 0},
      {std::nullopt, {{"TAVILUNE_INPUT_DEVICE", "   "}}, 3},
      {std::nullopt, {{"TAVILUNE_INPUT_DEVICE", "\xff"}}, 3},
      {std::nullopt, {}, 3},
  };
  for (const auto& c : cases) {
    // Set anew for each row, so no choice carries over from the row before.
    set_input_device_override(c.saved);
    auto chosen = select_input_device(input, env_of(c.env));
    SCOPED_TRACE(c.saved.value_or("(none)"));
    // Fatal on a mismatch, because the lines below read the value or the error according to this
    // answer.
    ASSERT_EQ(chosen.has_value(), c.chosen.has_value());
    if (chosen) EXPECT_EQ(chosen->index, *c.chosen);
    else EXPECT_EQ(chosen.error(), c.chosen.error());
  }
}

TEST(SelectInputDevice, AnUnreadableNameNeverMatches) {
  OverrideGuard guard;
  FakeInput input;
  input.listed = std::vector<InputDevice>{named(0, nullptr), named(1, "Webcam Mic")};
  set_input_device_override("mic");
  auto chosen = select_input_device(input, env_of({}));
  ASSERT_TRUE(chosen);
  // The unnamed device comes first, so this also shows that it is passed over and does not end the
  // search.
  EXPECT_EQ(chosen->index, 1);
}

TEST(SelectInputDevice, NoDeviceAndFailedEnumeration) {
  OverrideGuard guard;
  FakeInput input;
  // An empty list together with no default device gives the plain "none available" error.
  auto none = select_input_device(input, env_of({}));
  ASSERT_FALSE(none);
  EXPECT_EQ(describe_capture_error(none.error()), "no input audio device available");

  input.listed = base::fail(aio::backend_error_text("no sound server"));
  // A wish is given so that the list has to be searched and its failure comes to light.
  auto failed = select_input_device(input, env_of({{"TAVILUNE_INPUT_DEVICE", "usb"}}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(describe_capture_error(failed.error()),
            "failed to enumerate input audio devices: A backend-specific error has occurred: no sound server");
}

TEST(InputDeviceOverride, BlankIsAbsentAndTextIsKeptAsGiven) {
  OverrideGuard guard;
  set_input_device_override(" USB Mic ");
  // The blanks around the name are kept here; the selection table above shows them being trimmed
  // when a device is looked up.
  EXPECT_EQ(input_device_override(), " USB Mic ");
  set_input_device_override("   ");
  EXPECT_EQ(input_device_override(), std::nullopt);
  set_input_device_override("");
  EXPECT_EQ(input_device_override(), std::nullopt);
}

TEST(InputDeviceNames, UnnamedDevicesAreLeftOutAndCannotBeChosen) {
  OverrideGuard guard;
  FakeInput input;
  input.listed = std::vector<InputDevice>{named(0, nullptr), named(1, "USB Mic"), named(2, "Line In")};
  input.fallback = named(0, nullptr);
  EXPECT_EQ(list_input_devices(input), (std::vector<std::string>{"USB Mic", "Line In"}));

  // A default device exists here, but without a name it is reported in the same words as no device
  // at all.
  auto unnamed = get_input_device_name(input, env_of({}));
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(describe_capture_error(unnamed.error()), "no input audio device available");
  EXPECT_EQ(get_input_device_name(input, env_of({{"TAVILUNE_INPUT_DEVICE", "line"}})), "Line In");

  input.listed = base::fail(std::string("gone"));
  // A failed listing gives an empty list, not an error, so a caller of this function cannot tell
  // the two apart.
  EXPECT_TRUE(list_input_devices(input).empty());
}

TEST(CaptureErrorText, EveryVariant) {
  const std::pair<CaptureError, const char*> cases[] = {
      {{K::NoInputDevice, ""}, "no input audio device available"},
      {{K::EnumerateDevices, "x"}, "failed to enumerate input audio devices: x"},
      {{K::DeviceNotFound, "usb"}, "input audio device matching 'usb' was not found"},
      {{K::DefaultConfig, "x"}, "failed to query the default input config: x"},
      {{K::BuildStream, "x"}, "failed to build the input stream: x"},
      {{K::StartStream, "x"}, "failed to start the input stream: x"},
      {{K::UnsupportedSampleFormat, "I32"}, "unsupported input sample format: I32"},
  };
  // The detail text is used by each kind but NoInputDevice, which has nothing to add.
  for (const auto& [error, text] : cases) EXPECT_EQ(describe_capture_error(error), text);
}

// ---- push-to-talk ----

TEST(TalkKey, OnlyTheReleaseOfAHeldKeyStoresATime) {
  // The key state is process-wide, so the test first brings it to "not held", whatever ran before,
  // and reads the stored time after that.
  set_talk_pressed(false);
  auto before = talk_released_ms();
  set_talk_pressed(false);  // not held: nothing stored
  EXPECT_EQ(talk_released_ms(), before);
  set_talk_pressed(true);
  // A second press while the key is down, as key repeat produces, leaves it held.
  set_talk_pressed(true);
  EXPECT_TRUE(talk_key_held());
  // Taken before the release, so the stored time must lie between this reading and one taken
  // afterwards.
  auto floor = talk_clock_ms();
  set_talk_pressed(false);
  auto released = talk_released_ms();
  EXPECT_FALSE(talk_key_held());
  EXPECT_GE(released, floor);
  EXPECT_LE(released, talk_clock_ms());
  set_talk_pressed(false);
  EXPECT_EQ(talk_released_ms(), released);
}

// ---- conversion ----

template <class T>
std::vector<std::byte> bytes_of(std::initializer_list<T> values) {
  std::vector<std::byte> out(values.size() * sizeof(T));
  // Copies the values as they lie in memory, in the host's byte order, to form the kind of raw
  // block the converter takes.
  std::memcpy(out.data(), std::data(values), out.size());
  return out;
}

TEST(SampleConversion, DeviceFormatsToFloats) {
  std::vector<float> out;
  // The three calls append to one vector, so indices 0 to 2 hold the signed samples, 3 to 5 the
  // unsigned ones and 6 to 8 the floats.
  append_converted(out, SampleFormat::I16, bytes_of<std::int16_t>({32767, -32768, 0}));
  append_converted(out, SampleFormat::U16, bytes_of<std::uint16_t>({0, 65535, 32768}));
  append_converted(out, SampleFormat::F32, bytes_of<float>({0.25f, -2.0f, std::nanf("")}));
  ASSERT_EQ(out.size(), 9u);
  EXPECT_EQ(out[0], 1.0f);
  // Signed samples are divided by 32767 and not clamped, so the lowest value ends slightly below
  // -1.
  EXPECT_EQ(out[1], -32768.0f / 32767.0f);
  EXPECT_EQ(out[2], 0.0f);
  EXPECT_EQ(out[3], -1.0f);
  EXPECT_EQ(out[4], 1.0f);
  // Unsigned samples spread 0 to 65535 over -1 to 1, which has no exact middle: 32768 comes out
  // near 0.000015, hence a range instead of an equality.
  EXPECT_GT(out[5], 0.0f);
  EXPECT_LT(out[5], 0.0001f);
  EXPECT_EQ(out[6], 0.25f);
  // Floats outside -1 to 1 pass through unchanged.
  EXPECT_EQ(out[7], -2.0f);
  EXPECT_EQ(out[8], 0.0f);  // a NaN is silence
}

TEST(SampleConversion, DownmixAndResample) {
  // An incomplete last frame is still divided by the full channel count: 1 and 3 give 2, and the
  // lone 5 gives 5 / 2 = 2.5.
  EXPECT_EQ(downmix_to_mono(std::vector<float>{1, 3, 5}, 2), (std::vector<float>{2.0f, 2.5f}));
  EXPECT_EQ(downmix_to_mono(std::vector<float>{1, 3, 5}, 1), (std::vector<float>{1, 3, 5}));
  EXPECT_TRUE(downmix_to_mono({}, 2).empty());

  // Doubling the rate reads at positions 0, 0.5, 1 and 1.5. The second falls halfway between the
  // samples, and the last, past the end, repeats the final sample.
  EXPECT_EQ(resample_to_16k(std::vector<float>{0, 1}, 8000), (std::vector<float>{0.0f, 0.5f, 1.0f, 1.0f}));
  EXPECT_TRUE(resample_to_16k({}, 44100).empty());
  EXPECT_EQ(resample_to_16k(std::vector<float>{0.1f, 0.2f}, 16000), (std::vector<float>{0.1f, 0.2f}));
  struct Case {
    std::size_t in;
    std::uint32_t rate;
    std::size_t out;
  };
  // The length is rounded down: 1102 * 16000 / 11025 is about 1599.3 and gives 1599, while two
  // samples at 48 kHz make less than one and give none.
  for (auto c : {Case{1102, 11025, 1599}, Case{1103, 11025, 1600}, Case{2, 48000, 0}, Case{3, 48000, 1},
                 Case{4410, 44100, 1600}}) {
    EXPECT_EQ(resample_to_16k(std::vector<float>(c.in, 0.5f), c.rate).size(), c.out) << c.in << " at " << c.rate;
  }
  // From 48 kHz every third sample is taken unchanged.
  EXPECT_EQ(resample_to_16k(std::vector<float>{1, 2, 3, 4, 5, 6}, 48000), (std::vector<float>{1, 4}));
}

// ---- the per-poll step ----

const InputConfig kMono16k{16000, 1, SampleFormat::F32};

// 1600 samples are 100 ms at 16 kHz, one poll's worth. With a constant value the chunk's level
// equals that value, so tests can set the level directly.
std::vector<float> chunk(float value, std::size_t n = 1600) { return std::vector<float>(n, value); }

struct PollRun {
  std::vector<std::pair<VoiceInput::Kind, std::size_t>> sent;  // kind, samples
  // Keeps counting across calls of feed(), so the positions in `started_at` and `ended_at` are
  // numbered from 1 over the whole test.
  int polls = 0;
  std::vector<int> started_at, ended_at;
};

void feed(CaptureSegmenter& segmenter, PollRun& run, float value, int count, const PollGates& gates = {}) {
  for (int i = 0; i < count; ++i) {
    ++run.polls;
    for (auto& m : segmenter.poll(chunk(value), kMono16k, gates)) {
      run.sent.emplace_back(m.kind, m.samples.size());
      (m.kind == VoiceInput::Kind::SpeechStarted ? run.started_at : run.ended_at).push_back(run.polls);
    }
  }
}

// A threshold of 0.05 without calibration or debug output. Together with a null detector this
// makes the outcome depend on the chunk levels alone.
const VadSettings kFixed{0.05f, false, false};

TEST(CaptureStep, PreRollStartAndEnd) {
  CaptureSegmenter segmenter(kFixed, nullptr);
  PollRun run;
  feed(segmenter, run, 0.01f, 8);  // more quiet than the pre-roll holds
  feed(segmenter, run, 0.3f, 5);
  feed(segmenter, run, 0.01f, 6);
  // Polls 1 to 8 are quiet and 9 to 13 loud. Speech starts at the second loud chunk in a row, poll
  // 10, and the quiet run from poll 14 reaches seven at poll 20.
  EXPECT_EQ(run.started_at, (std::vector<int>{10}));
  EXPECT_TRUE(run.ended_at.empty());
  feed(segmenter, run, 0.01f, 1);  // the seventh quiet chunk in a row ends it
  ASSERT_EQ(run.ended_at, (std::vector<int>{20}));
  // 5 quiet chunks before the first loud one, 5 loud, 7 quiet.
  EXPECT_EQ(run.sent.back().second, (5u + 5u + 7u) * 1600u);
}

TEST(CaptureStep, ALoneLoudChunkStaysInThePreRoll) {
  CaptureSegmenter segmenter(kFixed, nullptr);
  PollRun run;
  feed(segmenter, run, 0.01f, 3);
  feed(segmenter, run, 0.3f, 1);
  feed(segmenter, run, 0.01f, 4);
  EXPECT_TRUE(run.sent.empty());
  // These are polls 9 and 10. The first still goes into the pre-roll as its sixth chunk; the
  // second starts the speech and is the single chunk added in the sum below.
  feed(segmenter, run, 0.3f, 2);
  feed(segmenter, run, 0.01f, 7);
  ASSERT_EQ(run.ended_at.size(), 1u);
  // The pre-roll's six: the lone loud chunk, four quiet, the first loud one.
  EXPECT_EQ(run.sent.back().second, (6u + 1u + 7u) * 1600u);
}

TEST(CaptureStep, ContinuousSpeechIsCutAtOneHundredChunks) {
  CaptureSegmenter segmenter(kFixed, nullptr);
  PollRun run;
  feed(segmenter, run, 0.3f, 100);
  EXPECT_EQ(run.started_at, (std::vector<int>{2}));
  ASSERT_EQ(run.ended_at, (std::vector<int>{100}));
  // The limit counts the first chunk too, although it came in through the pre-roll. At 100 ms a
  // chunk, one utterance holds at most ten seconds.
  EXPECT_EQ(run.sent.back().second, 100u * 1600u);
  feed(segmenter, run, 0.3f, 2);  // a new one begins at once
  // After the cut two loud chunks in a row are needed again, so the next start comes at poll 102,
  // not 101.
  EXPECT_EQ(run.started_at, (std::vector<int>{2, 102}));
}

TEST(CaptureStep, ALevelEqualToTheThresholdIsQuiet) {
  // 0.5 squared, summed and averaged, is exact in floats.
  CaptureSegmenter segmenter({0.5f, false, false}, nullptr);
  PollRun run;
  feed(segmenter, run, 0.5f, 10);
  EXPECT_TRUE(run.sent.empty());
  EXPECT_EQ(chunk_level(chunk(0.5f)), 0.5f);
  // An empty chunk has level 0, where a plain average would divide by zero.
  EXPECT_EQ(chunk_level({}), 0.0f);
}

TEST(CaptureStep, CalibrationFromTheFifteenthChunk) {
  LogCapture log;
  struct Case {
    float fourth;
    float threshold;
  };
  for (auto c : {Case{0.004f, 0.02f}, Case{0.001f, 0.012f}, Case{0.5f, 0.05f}}) {
    CaptureSegmenter segmenter(VadSettings{}, nullptr);
    PollRun run;
    // Three chunks at half the level and twelve at the full one make fifteen, the number
    // calibration waits for. The three low ones must not decide the result.
    feed(segmenter, run, c.fourth * 0.5f, 3);
    feed(segmenter, run, c.fourth, 12);
    // A level of 0.004 gives 0.02, five times as much. The other two rows would give 0.005 and 2.5
    // by that factor, but come out as 0.012 and 0.05, so the result is held within bounds.
    EXPECT_NEAR(segmenter.threshold(), c.threshold, 1e-6) << c.fourth;
  }
  auto lines = log.starting("[vad] automatically calibrated threshold=");
  EXPECT_EQ(lines, (std::vector<std::string>{"[vad] automatically calibrated threshold=0.0200",
                                             "[vad] automatically calibrated threshold=0.0120",
                                             "[vad] automatically calibrated threshold=0.0500"}));

  // The fifteenth chunk is judged with the new threshold already.
  CaptureSegmenter segmenter(VadSettings{}, nullptr);
  PollRun run;
  feed(segmenter, run, 0.001f, 13);
  // Poll 14 is judged against 0.02 and is quiet; poll 15 sets 0.012 and is itself loud, and poll
  // 16 completes the pair. Were the new threshold used one chunk later, speech would start at 17.
  feed(segmenter, run, 0.015f, 3);  // quiet against 0.02, loud against 0.012
  EXPECT_EQ(run.started_at, (std::vector<int>{16}));
}

TEST(VadSettingsFromEnvironment, ThresholdAndDebug) {
  struct Case {
    std::map<std::string, std::string> env;
    VadSettings settings;
  };
  // A threshold variable that is readable but unusable, such as "abc", 0 or " 0.3", keeps the
  // default 0.02 yet still turns calibration off. One that is not UTF-8 counts as unset and leaves
  // it on. Large values are taken as they are, and the debug variable needs only to exist.
  const Case cases[] = {
      {{}, {0.02f, true, false}},
      {{{"TAVILUNE_VAD_THRESHOLD", "abc"}}, {0.02f, false, false}},
      {{{"TAVILUNE_VAD_THRESHOLD", "0"}}, {0.02f, false, false}},
      {{{"TAVILUNE_VAD_THRESHOLD", "-1"}}, {0.02f, false, false}},
      {{{"TAVILUNE_VAD_THRESHOLD", " 0.3"}}, {0.02f, false, false}},
      {{{"TAVILUNE_VAD_THRESHOLD", "0.3"}}, {0.3f, false, false}},
      {{{"TAVILUNE_VAD_THRESHOLD", "7"}}, {7.0f, false, false}},
      {{{"TAVILUNE_VAD_THRESHOLD", "\xff"}}, {0.02f, true, false}},
      {{{"TAVILUNE_VAD_DEBUG", ""}}, {0.02f, true, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_vad_settings(env_of(c.env)), c.settings);
}

TEST(CaptureStep, DebugLogsEveryLevelThatPassesTheGates) {
  LogCapture log;
  CaptureSegmenter segmenter({0.05f, false, true}, nullptr);
  PollRun run;
  feed(segmenter, run, 0.25f, 2);
  feed(segmenter, run, 0.25f, 1, PollGates{.mic_on = false});
  // Three chunks were fed, but the one that met the switched-off microphone leaves no line.
  EXPECT_EQ(log.starting("[vad] rms="), (std::vector<std::string>{"[vad] rms=0.2500", "[vad] rms=0.2500"}));
}

TEST(CaptureStep, GatesDropWhatIsUnfinished) {
  CaptureSegmenter segmenter(kFixed, nullptr);
  PollRun run;
  feed(segmenter, run, 0.3f, 3);
  feed(segmenter, run, 0.3f, 1, PollGates{.mic_on = false});
  // Ten quiet chunks would end an utterance in progress. None comes, because the closed gate threw
  // away the speech that had started.
  feed(segmenter, run, 0.01f, 10);
  EXPECT_EQ(run.started_at.size(), 1u);
  EXPECT_TRUE(run.ended_at.empty());

  // Push-to-talk: within 700 ms of the release polls go on as usual.
  std::uint64_t now = 1699;
  // The lambda reads `now` by reference, so changing the variable later moves the clock for gates
  // already built. At 1699 the release is 699 ms old and the gate is still open.
  PollGates released{.push_to_talk = true, .released_ms = 1000, .now_ms = [&] { return now; }};
  feed(segmenter, run, 0.3f, 3, released);
  feed(segmenter, run, 0.01f, 7, released);
  EXPECT_EQ(run.ended_at.size(), 1u);
  feed(segmenter, run, 0.3f, 3, released);
  // Exactly 700 ms after the release the gate is closed, so the speech begun on the line above is
  // dropped and the ungated quiet that follows has nothing to end.
  now = 1700;
  feed(segmenter, run, 0.01f, 7, released);
  feed(segmenter, run, 0.01f, 7);
  EXPECT_EQ(run.ended_at.size(), 1u);
  // The clock still says 700 ms, so it is the held key alone that opens this gate.
  PollGates held{.push_to_talk = true, .talk_held = true, .released_ms = 1000, .now_ms = [&] { return now; }};
  feed(segmenter, run, 0.3f, 3, held);
  feed(segmenter, run, 0.01f, 7, held);
  EXPECT_EQ(run.ended_at.size(), 2u);

  // Busy: discarded, and speech starts over once it clears.
  feed(segmenter, run, 0.3f, 3);
  feed(segmenter, run, 0.3f, 5, PollGates{.voice_busy = true});
  feed(segmenter, run, 0.01f, 7);
  EXPECT_EQ(run.ended_at.size(), 2u);
  // An empty poll changes nothing.
  EXPECT_TRUE(segmenter.poll({}, kMono16k, PollGates{.mic_on = false}).empty());
}

TEST(CaptureStep, DeviceSamplesAreDownmixedAndResampled) {
  CaptureSegmenter segmenter(kFixed, nullptr);
  const InputConfig stereo48k{48000, 2, SampleFormat::I16};
  std::vector<VoiceInput> sent;
  for (int i = 0; i < 9; ++i) {
    // 9600 values are 4800 stereo frames, 100 ms at 48 kHz, and become 1600 mono samples. They are
    // floats already, so the configured I16 format plays no part in this step.
    auto out = segmenter.poll(chunk(i < 2 ? 0.3f : 0.0f, 9600), stereo48k, {});
    for (auto& m : out) sent.push_back(std::move(m));
  }
  ASSERT_EQ(sent.size(), 2u);
  // Two loud and seven quiet chunks make nine. The first loud one came in through the pre-roll, so
  // nothing is lost at the start.
  EXPECT_EQ(sent[1].samples.size(), 9u * 1600u);
  EXPECT_EQ(sent[1].samples.front(), 0.3f);
}

// ---- the model's place ----

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the X's in place, so it needs a writable string that lives until the result
    // has been copied into `path`.
    std::string pattern = (fs::temp_directory_path() / "capture-test-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

void touch(const fs::path& file) {
  // Creates the missing parent folders first; opening the file would not.
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
}

TEST(VadModelPath, BaseFirstThenTheResourceFolder) {
  TempDir base, resources;
  const auto in_base = base.path / "models/vad/silero_vad.onnx";
  const auto in_resources = resources.path / "models/vad/silero_vad.onnx";
  // With no model in either place, the resource path is the answer even though nothing is there.
  EXPECT_EQ(resolve_vad_model_path(base.path, resources.path), in_resources);
  // If the resource folder itself cannot be determined, the path under the base folder is
  // returned.
  EXPECT_EQ(resolve_vad_model_path(base.path, base::fail(std::string("unknown"))), in_base);
  fs::create_directories(in_base);  // a folder of that name is no model
  touch(in_resources);
  EXPECT_EQ(resolve_vad_model_path(base.path, resources.path), in_resources);
  // The empty folder has to go before a file can take its name. With a model in both places the
  // base folder then wins.
  fs::remove(in_base);
  touch(in_base);
  EXPECT_EQ(resolve_vad_model_path(base.path, resources.path), in_base);
}

// ---- the capture thread ----

// What the voice thread got, and whether it has ended.
struct VoiceLog {
  // Guards all the fields below, which the voice thread writes and the test reads.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<VoiceInput::Kind> kinds;
  std::vector<std::size_t> sizes;
  bool ended = false;

  VoiceThreadBody body() {
    // The closure points at this object, so the log must be declared before the capture handle and
    // outlive the thread.
    return [this](VoiceReceiver receiver, std::shared_ptr<std::atomic<bool>>) {
      // recv() blocks without the lock held, so the test can look at the fields between messages.
      // It comes back empty once the sending side is gone, which ends the loop.
      while (auto message = receiver.recv()) {
        std::lock_guard lock(mutex);
        kinds.push_back(message->kind);
        sizes.push_back(message->samples.size());
        changed.notify_all();
      }
      std::lock_guard lock(mutex);
      ended = true;
      changed.notify_all();
    };
  }
  template <class P>
  bool wait(P done) {
    // The predicate runs with the lock held: it may read the fields directly but must not lock the
    // mutex itself.
    std::unique_lock lock(mutex);
    // Only a hang ends this wait.
    return changed.wait_for(lock, std::chrono::minutes(2), [&] { return done(*this); });
  }
};

TEST(CaptureThread, FailuresToOpenTheMicrophone) {
  OverrideGuard guard;
  struct Case {
    std::function<void(FakeInput&)> setup;
    const char* text;
  };
  // The rows follow the order of opening: find a device, query its configuration, check the
  // format, build the stream, start it.
  const Case cases[] = {
      {[](FakeInput&) {}, "no input audio device available"},
      {[](FakeInput& f) { f.config = base::fail(std::string(aio::kDeviceGoneText)); },
       "failed to query the default input config: The requested device is no longer available. For example, it "
       "has been unplugged."},
      {[](FakeInput& f) { f.config = InputConfig{0, 2, SampleFormat::I16}; },
       "failed to query the default input config: A backend-specific error has occurred: sample rate 0"},
      {[](FakeInput& f) { f.config = InputConfig{48000, 2, SampleFormat::I32}; },
       "unsupported input sample format: I32"},
      {[](FakeInput& f) { f.build_error = "The requested stream configuration is not supported by the device."; },
       "failed to build the input stream: The requested stream configuration is not supported by the device."},
      {[](FakeInput& f) { f.start_error = std::string(aio::kStreamDeviceGoneText); },
       "failed to start the input stream: the device associated with the stream is no longer available"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    FakeInput input;
    // The first row is the one about having no device. The others need one, or they would fail at
    // that step and not reach their own.
    if (i > 0) input.fallback = named(0, "Mic");
    cases[i].setup(input);
    VoiceLog voice;
    auto handle = spawn_capture_thread(std::nullopt, voice.body(), input);
    ASSERT_FALSE(handle);
    EXPECT_EQ(describe_capture_error(handle.error()), cases[i].text);
    // No voice thread is left behind.
    EXPECT_TRUE(voice.wait([](VoiceLog& v) { return v.ended; }));
  }
}

TEST(CaptureThread, AnUnpluggedDeviceIsReportedOnceAndTheLoopRunsOn) {
  LogCapture log;
  FakeInput input;
  input.fallback = named(0, "Mic");
  input.unplug_on_start = true;
  VoiceLog voice;
  {
    auto handle = spawn_capture_thread(std::nullopt, voice.body(), input);
    ASSERT_TRUE(handle);
    // Safe to check at once: the stream reports the error while it is being started, and
    // spawn_capture_thread returns after that.
    EXPECT_EQ(log.starting("audio input stream error: "),
              (std::vector<std::string>{
                  "audio input stream error: The requested device is no longer available. For example, it has been "
                  "unplugged."}));
    EXPECT_EQ(log.starting("[voice] input device: "), (std::vector<std::string>{"[voice] input device: Mic"}));
  }
  // The inner block has ended, so the handle is gone and the thread has been waited for; no
  // waiting is needed here.
  std::lock_guard lock(voice.mutex);
  EXPECT_TRUE(voice.ended);  // the release joined the voice thread too
}

// The raw file SDL's disk driver plays into the microphone: 48 kHz stereo s16.
void write_tone_file(const fs::path& file, double silence_s, double tone_s, double after_s, double level) {
  std::ofstream out(file, std::ios::binary);
  auto frames = [](double s) { return static_cast<long>(s * 48000); };
  auto put = [&](double v) {
    // Each value is written twice, once for the left and once for the right channel.
    auto s = static_cast<std::int16_t>(v * 32767.0);
    out.write(reinterpret_cast<const char*>(&s), 2);
    out.write(reinterpret_cast<const char*>(&s), 2);
  };
  for (long i = 0; i < frames(silence_s); ++i) put(0);
  // A sine's peak is its RMS level times the square root of 2, so level 0.3 needs a peak of about
  // 0.42. This lets tests compare `level` with measured RMS values and thresholds.
  for (long i = 0; i < frames(tone_s); ++i) put(level * std::sqrt(2.0) * std::sin(2 * M_PI * 440 * i / 48000.0));
  for (long i = 0; i < frames(after_s); ++i) put(0);
}

// Sets environment variables for one test and puts back what was there.
struct EnvGuard {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  void set(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    // The old value is copied before setenv, which may invalidate the pointer from getenv.
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name, value.c_str(), 1);
  }
  ~EnvGuard() {
    // Restored in reverse, so a variable set twice ends with the value it had before the first
    // change.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
      else unsetenv(it->first.c_str());
    }
  }
};

// SDL's disk driver as the microphone, playing in the raw file `in.raw` of
// `dir`: silence, a 440 Hz tone of `level`, silence.
void disk_microphone(EnvGuard& env, const fs::path& dir, double silence_s, double tone_s, double after_s,
                     double level) {
  write_tone_file(dir / "in.raw", silence_s, tone_s, after_s, level);
  // SDL reads these when it opens its audio, so they have to be set before capture begins.
  env.set("SDL_AUDIODRIVER", "disk");
  env.set("SDL_DISKAUDIOFILEIN", (dir / "in.raw").string());
}

TEST(CaptureThread, DiskDriverToneBecomesOneUtterance) {
  TempDir dir;
  EnvGuard env;
  // The three seconds of silence after the tone are needed: an utterance ends only after a run of
  // quiet chunks or at its length limit.
  disk_microphone(env, dir.path, 1.0, 2.0, 3.0, 0.3);
  // A fixed threshold far below the tone's level of 0.3 keeps calibration out of the result.
  env.set("TAVILUNE_VAD_THRESHOLD", "0.05");
  // Both switches are process-wide gates; set otherwise, they could drop the tone before it
  // reaches the segmenter.
  mic_switch() = true;
  push_to_talk_switch() = false;
  VoiceLog voice;
  {
    auto handle = spawn_capture_thread(std::nullopt, voice.body());
    ASSERT_TRUE(handle) << describe_capture_error(handle.error());
    // Waits inside the block, because leaving it releases the handle and stops the capture.
    ASSERT_TRUE(voice.wait([](VoiceLog& v) { return v.kinds.size() >= 2; }));
  }
  std::lock_guard lock(voice.mutex);
  ASSERT_EQ(voice.kinds, (std::vector<VoiceInput::Kind>{VoiceInput::Kind::SpeechStarted, VoiceInput::Kind::Utterance}));
  // About two seconds of tone with the pre-roll and the quiet tail.
  EXPECT_GT(voice.sizes[1], 2u * 16000u);
  // The tone is 2 s long; half a second of pre-roll and 0.7 s of quiet bring it to about 3.2 s,
  // well within the 4 s bound.
  EXPECT_LT(voice.sizes[1], 4u * 16000u);
  EXPECT_TRUE(voice.ended);
}

// SDL's own capture devices, counting the bytes their streams hand over.
struct CountingInput : AudioInput {
  // Each call is passed on to the system input; only the data callback is wrapped, to count bytes.
  AudioInput& system = system_audio_input();
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t bytes = 0;

  base::Result<std::vector<InputDevice>> devices() override { return system.devices(); }
  std::optional<InputDevice> default_device() override { return system.default_device(); }
  base::Result<InputConfig> default_config(const InputDevice& device) override {
    return system.default_config(device);
  }
  base::Result<std::unique_ptr<Stream>> build_stream(const InputDevice& device, const InputConfig& config,
                                                     aio::RawCaptureCallback data,
                                                     aio::StreamErrorCallback error) override {
    auto counted = [this, data = std::move(data)](std::span<const std::byte> block) {
      // Handed on before it is counted, so when wait_for() returns the recorder already has those
      // bytes.
      data(block);
      std::lock_guard lock(mutex);
      bytes += block.size();
      changed.notify_all();
    };
    return system.build_stream(device, config, std::move(counted), std::move(error));
  }
  bool wait_for(std::size_t wanted) {
    std::unique_lock lock(mutex);
    // Only a hang ends this wait.
    return changed.wait_for(lock, std::chrono::minutes(2), [&] { return bytes >= wanted; });
  }
};

TEST(RecordMicrophone, TheDiskDriverIsRecordedAsMono16kHz) {
  TempDir dir;
  EnvGuard env;
  // A second of silence, then two of a 440 Hz tone at level 0.3.
  disk_microphone(env, dir.path, 1.0, 2.0, 0.0, 0.3);
  CountingInput input;
  std::vector<std::chrono::seconds> waits;
  // This callback takes the place of the real wait. It notes the length asked for, which must be
  // the full ten seconds, and returns as soon as the sound has arrived.
  auto recorded = record_microphone(std::chrono::seconds(10), input, [&](std::chrono::seconds length) {
    waits.push_back(length);
    // In place of the ten seconds: until the whole file has come in.
    EXPECT_TRUE(input.wait_for(3 * 48000 * 2 * sizeof(std::int16_t)));
  });
  ASSERT_TRUE(recorded) << describe_capture_error(recorded.error());
  EXPECT_EQ(waits, std::vector<std::chrono::seconds>{std::chrono::seconds(10)});

  const std::vector<float>& samples = *recorded;
  // Three seconds at 48 kHz must come out as at least three seconds at 16 kHz.
  ASSERT_GE(samples.size(), 3u * 16000u);
  const auto rms = [&](std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / double(to - from));
  };
  // The tone begins at sample 16000. Both windows stay 1000 samples clear of the edges, so a small
  // shift from block boundaries or resampling does not upset the levels.
  EXPECT_LT(rms(0, 15000), 0.001);
  EXPECT_NEAR(rms(17000, 47000), 0.3, 0.03);
  // 440 Hz is 880 crossings of zero in a second.
  int crossings = 0;
  // 16000 neighbouring pairs, one second of sound, all taken from inside the tone. A wrong rate or
  // mixed-up channels would change the count.
  for (std::size_t i = 17001; i < 33001; ++i) crossings += (samples[i - 1] < 0) != (samples[i] < 0);
  EXPECT_NEAR(crossings, 880, 8);
}

// ---- the neural detector ----

fs::path sherpa_model() { return fs::path(CORVASH_SHERPA_DIR) / kVadModelPath; }

// A spoken phrase from espeak-ng as 16 kHz mono floats, between silences.
std::optional<std::vector<float>> spoken_phrase(const fs::path& dir) {
  auto wav = dir / "phrase.wav", raw = dir / "phrase.f32";
  // espeak-ng writes the phrase at its own rate; sox turns it into raw 32-bit floats at 16 kHz
  // with 1 s of silence before and 2 s after, the silence a detector needs to see speech end.
  std::string make = "espeak-ng -w '" + wav.string() + "' 'turn the music up a little please' && sox '" +
                     wav.string() + "' -t raw -r 16000 -c 1 -e floating-point -b 32 '" + raw.string() +
                     "' pad 1 2";
  // A missing tool shows as a non-zero exit status, and the calling tests then skip themselves.
  if (std::system(make.c_str()) != 0) return std::nullopt;
  std::ifstream in(raw, std::ios::binary);
  std::vector<float> samples;
  float x;
  while (in.read(reinterpret_cast<char*>(&x), sizeof x)) samples.push_back(x);
  return samples;
}

// Busy from poll `busy_from` until 1.5 s before the end.
std::vector<VoiceInput> feed_phrase(CaptureSegmenter& segmenter, const std::vector<float>& phrase,
                                    std::size_t busy_from = SIZE_MAX) {
  std::vector<VoiceInput> sent;
  // Rounded up, so a shorter last part counts as a poll: 40000 samples make 25 polls.
  const std::size_t polls = (phrase.size() + 1599) / 1600;
  for (std::size_t at = 0, poll = 0; at < phrase.size(); at += 1600, ++poll) {
    std::vector<float> part(phrase.begin() + at, phrase.begin() + std::min(phrase.size(), at + 1600));
    // Fifteen polls of 100 ms are the 1.5 s. With the default `busy_from` no poll is busy, since
    // the number is never reached.
    PollGates gates{.voice_busy = poll >= busy_from && poll + 15 < polls};
    for (auto& m : segmenter.poll(std::move(part), kMono16k, gates)) sent.push_back(std::move(m));
  }
  return sent;
}

TEST(NeuralDetector, ASpokenPhraseIsOneUtterance) {
  if (!fs::exists(sherpa_model())) GTEST_SKIP() << "scripts/setup fetches the detector";
  TempDir dir;
  auto phrase = spoken_phrase(dir.path);
  if (!phrase) GTEST_SKIP() << "espeak-ng and sox make the phrase";
  LogCapture log;
  auto detector = create_neural_detector(sherpa_model());
  ASSERT_NE(detector, nullptr);
  EXPECT_EQ(log.starting("[vad] "), (std::vector<std::string>{"[vad] Silero neural speech detector ready"}));
  CaptureSegmenter segmenter(kFixed, std::move(detector));
  auto sent = feed_phrase(segmenter, *phrase);
  // One start and one utterance: the pauses between the words must not split the phrase.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].kind, VoiceInput::Kind::SpeechStarted);
  EXPECT_EQ(sent[1].kind, VoiceInput::Kind::Utterance);
  EXPECT_GT(sent[1].samples.size(), 16000u / 2);
}

TEST(NeuralDetector, AGateResetDropsTheSpeechHeardSoFar) {
  if (!fs::exists(sherpa_model())) GTEST_SKIP() << "scripts/setup fetches the detector";
  TempDir dir;
  auto phrase = spoken_phrase(dir.path);
  if (!phrase) GTEST_SKIP() << "espeak-ng and sox make the phrase";
  // Fails the test if the detector did not load, since the energy method would answer a different
  // question.
  CaptureSegmenter segmenter(kFixed, create_neural_detector(sherpa_model()));
  ASSERT_TRUE(segmenter.neural());
  // Busy from the middle of the phrase (which starts after 1 s) into the
  // silence after it.
  auto sent = feed_phrase(segmenter, *phrase, 14);
  // A SpeechStarted sent before the gate closed is fine; a finished utterance would mean that the
  // detector kept sound from before the reset.
  for (auto& m : sent) EXPECT_NE(m.kind, VoiceInput::Kind::Utterance) << m.samples.size();
}

// The library is loaded once per process, so the check runs in a fresh one.
TEST(NeuralDetector, ALibraryOfAnotherVersionIsRefused) {
  // The threadsafe style starts the test program anew for the child, so the library has not been
  // loaded there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with 0 only if no detector was made and the refusal is its one "[vad]" line.
  // The lines also go to stderr, where a failure shows them.
  EXPECT_EXIT(
      {
        TempDir dir;
        fs::copy_file(CORVASH_FAKE_SHERPA, dir.path / "libsherpa-onnx-c-api.so");
        std::ofstream(dir.path / "silero_vad.onnx") << "model";
        LogCapture log;
        const bool refused = create_neural_detector(dir.path / "silero_vad.onnx") == nullptr;
        const auto lines = log.starting("[vad] ");
        for (const auto& line : lines) std::fprintf(stderr, "%s\n", line.c_str());
        std::_Exit(refused && lines == std::vector<std::string>{"[vad] libsherpa-onnx-c-api.so is version 1.12.0, "
                                                                 "not 2.0.3; using the energy detector"}
                       ? 0
                       : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(NeuralDetector, NoModelMeansTheEnergyDetector) {
  TempDir dir;
  // A null result is what CaptureSegmenter is given in the tests above to judge by energy, so
  // these are fallbacks and not fatal errors.
  EXPECT_EQ(create_neural_detector(std::nullopt), nullptr);
  EXPECT_EQ(create_neural_detector(dir.path / "missing.onnx"), nullptr);
  EXPECT_EQ(create_neural_detector(dir.path), nullptr);  // a folder
}

// ---- the recording ----

TEST(VoiceWav, HeaderAndSamples) {
  TempDir dir;
  auto file = dir.path / "u.wav";
  ASSERT_TRUE(write_voice_wav(file, std::vector<float>{1.5f, -0.5f, 0.0f}));
  std::ifstream in(file, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The RIFF size 42 is 36 header bytes plus 6 of samples; 0x3e80 is 16000 Hz and 0x7d00 the 32000
  // bytes per second that go with it. The first sample, 1.5, is limited to 0x7fff, and -0.5 is
  // stored as 0xc001.
  const unsigned char golden[] = {'R', 'I', 'F', 'F', 42, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                  16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0x3e, 0, 0, 0x00, 0x7d, 0, 0,
                                  2, 0, 16, 0, 'd', 'a', 't', 'a', 6, 0, 0, 0,
                                  0xff, 0x7f, 0x01, 0xc0, 0, 0};
  EXPECT_EQ(bytes, std::vector<unsigned char>(std::begin(golden), std::end(golden)));
  EXPECT_EQ(wav_sample(1.5f), 32767);
  // -0.5 * 32767 is -16383.5 and is cut toward zero. Out-of-range input is limited to plus or
  // minus 32767, so -32768 is not produced, and NaN becomes silence.
  EXPECT_EQ(wav_sample(-0.5f), -16383);
  EXPECT_EQ(wav_sample(-2.0f), -32767);
  EXPECT_EQ(wav_sample(std::nanf("")), 0);
  EXPECT_EQ(wav_sample(-std::numeric_limits<float>::infinity()), -32767);
  // Missing folders are not created; the write reports failure.
  EXPECT_FALSE(write_voice_wav(dir.path / "no/such/folder/u.wav", {}));
}

// A folder of the recordings' kind, as a run leaves it; `lock` none: no lock file.
fs::path left_folder(const fs::path& root, const std::string& name, std::optional<std::string> lock) {
  const fs::path dir = root / name;
  fs::create_directory(dir);
  // An empty string still creates the file, which lets the table tell "no lock file" from "lock
  // file with nothing in it".
  if (lock) std::ofstream(dir / kHeldDirLock) << *lock;
  // Gives the folder some content, so removing it has to be recursive.
  std::ofstream(dir / "tavilune-utterance-1-0.wav") << "RIFF";
  return dir;
}

TEST(HeldTempDir, OnlyFoldersThatNoRunningProgramHoldsAreRemoved) {
  TempDir root, elsewhere;
  auto held = HeldTempDir::make(root.path);
  ASSERT_TRUE(held) << held.error();
  std::string pid;
  std::ifstream(held->path() / kHeldDirLock) >> pid;
  // The holder writes its process id into the lock file, which is why an empty one is read as a
  // folder still being made.
  EXPECT_EQ(pid, std::to_string(::getpid()));
  struct Case {
    fs::path dir;
    bool removed;
  };
  // Just one row is removed: it has the expected prefix, lies directly in the searched folder, and
  // its lock file has content but no holder. Each other row misses one of these.
  const Case cases[] = {
      {held->path(), false},  // this program's own, locked
      {left_folder(root.path, "tavilune-voice-left01", "4242"), true},
      // Being made this moment: the lock file is not there yet, or not locked and written yet.
      {left_folder(root.path, "tavilune-voice-making", std::nullopt), false},
      {left_folder(root.path, "tavilune-voice-emptyl", ""), false},
      {left_folder(root.path, "other-voice-left01", "4242"), false},
      {left_folder(elsewhere.path, "tavilune-voice-target", "4242"), false},
  };
  // A link of that name is not followed.
  fs::create_directory_symlink(elsewhere.path / "tavilune-voice-target", root.path / "tavilune-voice-linked");
  remove_abandoned_temp_dirs(root.path);
  // The link's target is among the rows, so following the link would show here as a folder gone
  // missing.
  for (const Case& c : cases) EXPECT_EQ(fs::exists(c.dir), !c.removed) << c.dir;
  EXPECT_TRUE(fs::is_symlink(root.path / "tavilune-voice-linked"));

  // Copied out first, because the assignment below changes what `held` refers to.
  const fs::path own = held->path();
  EXPECT_TRUE(fs::exists(own / kHeldDirLock));
  *held = HeldTempDir::make(root.path).value();
  EXPECT_FALSE(fs::exists(own)) << "a folder goes with its holder";
  const fs::path next = held->path();
  // Replacing the value with an error destroys the folder object inside, which must delete its
  // folder just as the assignment above did.
  held = base::fail(std::string("gone"));
  EXPECT_FALSE(fs::exists(next));
}

}  // namespace
}  // namespace voice_core
