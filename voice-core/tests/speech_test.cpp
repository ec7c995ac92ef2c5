/*
 * Runs the speech thread against a fake voice server and a fake audio output, and checks what is
 * heard, asked for and logged. A test queues lines and tones through SpeechRig, the thread handles
 * them in order, and settle waits for a marker tone before results are read. The thread's waits
 * drive both the audio and the clock, so playback proceeds without real time passing. A generation
 * counter shared with the thread decides whether a queued line is still wanted when its turn
 * comes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "../../base/tests/log_capture.hpp"
#include "base/file.hpp"
#include "voice_core/speech.hpp"
#include "voice_fakes.hpp"

namespace {

using namespace voice_core;
using namespace voice_core::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Say = SpeechRequest::Say;
using Tone = SpeechRequest::Tone;

struct Heard {
  std::uint32_t hz;
  std::chrono::milliseconds length;
  friend bool operator==(const Heard&, const Heard&) = default;
};
// The beep is what a line that cannot be spoken turns into, and also what Tone{false} asks for.
// The earcon belongs to settle, so a test that queued one itself would confuse the count.
const Heard kBeep{880, 65ms};
const Heard kEarcon{330, 120ms};

// The speech thread over a clock-driven output (8 kHz mono, so that mono
// 8 kHz replies reach it sample for sample) and a tone recorder. Every wait
// of the thread lets the output take 80 frames and moves the thread's clock
// by the wait, so that its playback limit counts waits, not a loaded
// machine's seconds.
class SpeechRig {
 public:
  explicit SpeechRig(bool with_client = true, bool with_output = true) {
    auto [sender, receiver] = audio_engine::mpsc::channel<SpeechRequest>();
    handle_.sender = std::move(sender);
    std::optional<VoiceServerClient> client;
    if (with_client) client = server.client(dir.path());
    SpeechOutputDeps deps{.clock = &clock_};
    if (with_output) {
      deps.output = audio.factory();
    } else {
      // The factory itself succeeds in being called and returns an error, which is how a machine
      // without an audio device looks to the thread.
      deps.output = [] { return base::Result<std::unique_ptr<audio_engine::Output>>(base::fail("no device")); };
    }
    // Replacing the tone output means tones do not enter the written samples, so the sample checks
    // see speech alone.
    deps.tone = [this](std::uint32_t hz, std::chrono::milliseconds length) {
      std::lock_guard lock(mutex_);
      tones_.push_back({hz, length});
      changed_.notify_all();
    };
    deps.sleep = [this, with_output](std::chrono::milliseconds d) {
      {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(d);
        // The hook runs with mutex_ held. It may call say, tone and bump, which do not take that
        // lock, but calling on_sleep or settle from it would deadlock.
        if (on_sleep_) on_sleep_();
      }
      clock_.advance(d);
      // The output takes 80 frames, 10 ms at 8 kHz, however long the requested wait was.
      if (with_output) audio.advance(80);
    };
    // The thread starts last, once the callbacks and the members they use exist. The copied handle
    // shares its counters and flags with the rig, so a bump here is seen there.
    thread_ = std::thread([receiver = std::move(receiver), client = std::move(client), cells = handle_,
                           deps = std::move(deps)]() mutable {
      run_speech_thread(std::move(receiver), std::move(client), std::move(cells), std::move(deps));
    });
  }
  ~SpeechRig() {
    // The sender goes first because the thread runs until its channel closes. Joining here, before
    // the members are destroyed, keeps the server, the output and the mutex alive for as long as
    // the thread uses them.
    handle_.sender = {};
    thread_.join();
  }

  // A line is stamped with the generation current at this moment, so a later bump makes it stale
  // while a line queued after the bump is valid.
  void say(std::string text, std::optional<std::string> language = std::nullopt, std::uint64_t delay_ms = 0) {
    handle_.sender.send(SpeechRequest{Say{.text = std::move(text),
                                          .language = std::move(language),
                                          .delay_ms = delay_ms,
                                          .generation = handle_.speech_generation->load()}});
  }
  void tone(bool earcon) { handle_.sender.send(SpeechRequest{Tone{earcon}}); }
  void bump() { handle_.speech_generation->fetch_add(1); }
  // Runs on the speech thread at each of its waits.
  void on_sleep(std::function<void()> f) {
    std::lock_guard lock(mutex_);
    on_sleep_ = std::move(f);
  }

  // Queues an earcon as a marker and waits until it has sounded: everything
  // queued before has been handled. Returns the tones heard before it.
  std::vector<Heard> settle() {
    std::unique_lock lock(mutex_);
    const auto before = count_earcons();
    lock.unlock();
    tone(true);
    lock.lock();
    changed_.wait(lock, [&] { return count_earcons() > before; });
    // The marker is the newest tone and is cut off, and taken_ skips what earlier calls returned.
    // With a beep and then the marker recorded, the result is the beep alone and the next call
    // starts at index 2.
    std::vector<Heard> heard(tones_.begin() + static_cast<long>(taken_), tones_.end() - 1);
    taken_ = tones_.size();
    return heard;
  }

  std::vector<float> written() const { return audio.written(); }
  const SpeechHandle& handle() const { return handle_; }

  FakeVoiceServer server;
  TempDir dir;
  audio_engine::ManualClock audio{{8000, 1}};

 private:
  std::size_t count_earcons() const {
    return static_cast<std::size_t>(std::count(tones_.begin(), tones_.end(), kEarcon));
  }
  SpeechHandle handle_;
  base::ManualClock clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Heard> tones_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::function<void()> on_sleep_;
  std::size_t taken_ = 0;
  std::thread thread_;
};

// The run must be contiguous, but silence may surround it, since the output also records frames
// taken while no line plays.
bool contains_run(const std::vector<float>& heard, const std::vector<float>& run) {
  return std::search(heard.begin(), heard.end(), run.begin(), run.end()) != heard.end();
}

TEST(SpeechThread, PlaysTheWavFormsTheServerMaySend) {
  struct Case {
    const char* name;
    std::string wav;
    std::vector<float> heard;
  };
  // The samples are chosen so that they convert to exact fractions and can be compared without
  // tolerance. For 16 bits 16384 / 32768 is 0.5; for 8 bits 0xC0 is 192, and (192 - 128) / 128 is
  // 0.5 too.
  const Case cases[] = {
      {"pcm16", make_wav({}, pcm16({16384, -16384, 8192})), {0.5f, -0.5f, 0.25f}},
      // Unsigned bytes with 128 as silence play at their level.
      {"pcm8", make_wav({.bits = 8}, std::string("\xC0\x40\xA0", 3)), {0.5f, -0.5f, 0.25f}},
      {"float32", make_wav({.tag = 3, .bits = 32}, float32({0.75f, -0.125f, 0.5f})), {0.75f, -0.125f, 0.5f}},
      {"extensible", make_wav({.bits = 16, .extensible = true}, pcm16({-8192, 16384, 24576})),
       {-0.25f, 0.5f, 0.75f}},
  };
  for (const auto& c : cases) {
    SpeechRig rig;
    base::testing::LogCapture log;
    rig.server.set_speak(200, c.wav);
    rig.say("hello there", "en");
    EXPECT_EQ(rig.settle(), std::vector<Heard>{}) << c.name;
    EXPECT_TRUE(contains_run(rig.written(), c.heard)) << c.name;
    EXPECT_TRUE(log.lines().empty()) << c.name;
    EXPECT_FALSE(rig.handle().speaking_now->load());
    EXPECT_TRUE(rig.handle().quiet_until->lock_ignoring_poison()->has_value());
  }
}

TEST(SpeechThread, RepliesItCannotPlayBeep) {
  struct Case {
    const char* name;
    std::string wav;
    bool logged;
  };
  // Only a file that cannot be read as a wave is logged. A well-formed one of 24 bits or without
  // samples beeps quietly. The partial frame has three samples for two channels, which leaves half
  // a frame over.
  const Case cases[] = {
      {"24-bit", make_wav({.bits = 24}, std::string(6, '\x10')), false},
      {"random bytes", "\x13\x37 not a wave at all", true},
      {"no channels", make_wav({.channels = 0}, ""), true},
      {"rate 0", make_wav({.rate = 0}, pcm16({1})), true},
      {"partial frame", make_wav({.channels = 2}, pcm16({1, 2, 3})), true},
      {"no samples", make_wav({}, ""), false},
  };
  for (const auto& c : cases) {
    SpeechRig rig;
    base::testing::LogCapture log;
    rig.server.set_speak(200, c.wav);
    rig.say("hello there", "en");
    EXPECT_EQ(rig.settle(), std::vector<Heard>{kBeep}) << c.name;
    const std::vector<std::string> want =
        c.logged ? std::vector<std::string>{"[voice] the voice server returned an unreadable file"}
                 : std::vector<std::string>{};
    EXPECT_EQ(log.lines(), want) << c.name;
    // A failed attempt moves the quiet time all the same.
    EXPECT_TRUE(rig.handle().quiet_until->lock_ignoring_poison()->has_value()) << c.name;
  }
}

TEST(SpeechThread, ADamagedCachedLineIsRemovedSoTheNextOneAsksAgain) {
  SpeechRig rig;
  base::testing::LogCapture log;
  // A second client over the same folder resolves to the same cache path, so the damaged file lies
  // where the rig's own client will look.
  const auto same = rig.server.client(rig.dir.path());
  const auto cached = voice_cache_path(same, "hello there", "en");
  ASSERT_TRUE(base::write_file_atomic(cached, "RIFF broken"));
  rig.say("hello there", "en");
  EXPECT_EQ(rig.settle(), std::vector<Heard>{kBeep});
  // The cached file is tried first and no request replaces it within the same line: that line
  // beeps, and only the next one reaches the server.
  EXPECT_EQ(rig.server.count("/speak"), 0);
  EXPECT_FALSE(fs::exists(cached));
  rig.say("hello there", "en");
  EXPECT_EQ(rig.settle(), std::vector<Heard>{});
  EXPECT_EQ(rig.server.count("/speak"), 1);
}

TEST(SpeechThread, TheDesignedVoiceSpeaksRussianEnglishAndSpanishOnly) {
  struct Case {
    std::optional<std::string> language;
    const char* text;
    std::optional<std::string> asked;  // none: a beep, no request
  };
  // A given language is cut at "-" or "_" and compared without regard to case, and an empty one is
  // refused, not guessed. Without one the text decides: modern Russian letters including "ё" mean
  // Russian, anything else English, even the old Cyrillic letter U+0472.
  const Case cases[] = {
      {"en-US", "hello", "en"},   {"ru_RU", "привет", "ru"}, {"EN", "hello", "en"},
      {"ES", "hola", "es"},       {"de", "hallo", {}},       {"uk", "привіт", {}},
      {"pt-BR", "olá", {}},       {"", "hello", {}},         {{}, "Включи музыку", "ru"},
      {{}, "ёж", "ru"},           {{}, "Grüße", "en"},       {{}, "\u0472", "en"},
  };
  for (const auto& c : cases) {
    // A fresh rig means a fresh cache folder and server, so each spoken case must produce exactly
    // one request.
    SpeechRig rig;
    rig.say(c.text, c.language);
    const auto heard = rig.settle();
    if (c.asked) {
      EXPECT_EQ(heard, std::vector<Heard>{}) << c.text;
      ASSERT_EQ(rig.server.speak_bodies().size(), 1u) << c.text;
      EXPECT_NE(rig.server.speak_bodies()[0].find("\"language\":\"" + *c.asked + "\""), std::string::npos)
          << rig.server.speak_bodies()[0];
    } else {
      EXPECT_EQ(heard, std::vector<Heard>{kBeep}) << c.text;
      EXPECT_EQ(rig.server.count("/speak"), 0) << c.text;
    }
  }
}

TEST(SpeechThread, WithoutAServerOrADeviceLinesBeepAndNothingIsLogged) {
  base::testing::LogCapture log;
  {
    SpeechRig rig(/*with_client=*/false);
    rig.say("hello");
    rig.tone(false);
    EXPECT_EQ(rig.settle(), (std::vector<Heard>{kBeep, kBeep}));
    // Without a client nothing was attempted, so the quiet time stays unset, unlike after a reply
    // that failed to play.
    EXPECT_FALSE(rig.handle().quiet_until->lock_ignoring_poison()->has_value());
  }
  {
    SpeechRig rig(/*with_client=*/true, /*with_output=*/false);
    rig.say("hello");
    EXPECT_EQ(rig.settle(), std::vector<Heard>{kBeep});
    // With no device to play on, the thread does not even ask whether the server is ready.
    EXPECT_EQ(rig.server.count("/health"), 0);
  }
  {
    SpeechRig rig;
    rig.server.set_health(200, R"({"ready":false})");
    rig.say("hello");
    EXPECT_EQ(rig.settle(), std::vector<Heard>{kBeep});
    EXPECT_EQ(rig.server.count("/speak"), 0);
    EXPECT_FALSE(rig.handle().quiet_until->lock_ignoring_poison()->has_value());
  }
  {
    SpeechRig rig;
    rig.server.set_speak(503, "busy");
    // The inner capture receives this one expected line, so the outer one can still require that
    // nothing else was logged.
    base::testing::LogCapture inner;
    rig.say("hello");
    EXPECT_EQ(rig.settle(), std::vector<Heard>{kBeep});
    ASSERT_EQ(inner.lines().size(), 1u);
    EXPECT_TRUE(inner.lines()[0].starts_with("[voice] designed voice unavailable for this line: voice server: "))
        << inner.lines()[0];
  }
  EXPECT_TRUE(log.lines().empty());
}

TEST(SpeechThread, SupersededLinesStaySilentAndTonesStillSound) {
  SpeechRig rig;
  // Queued before the bump: skipped without a sound, the tone among them heard.
  // They are queued while the thread waits before a line, so that it cannot
  // start one of them before the bump.
  std::atomic<bool> queued{false};
  // The first wait belongs to the delay of "zero". The hook queues two lines and a tone, then
  // bumps, so "zero" and both new lines are stale by the time the wait ends. The flag makes later
  // waits do nothing.
  rig.on_sleep([&] {
    if (queued.load()) return;
    rig.say("one", "en");
    rig.tone(false);
    rig.say("two", "en");
    rig.bump();
    queued.store(true);
  });
  rig.say("zero", "en", 700);
  while (!queued.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(rig.settle(), std::vector<Heard>{kBeep});
  EXPECT_EQ(rig.server.count("/speak"), 0);

  // A bump during the pause before a line.
  rig.on_sleep([&] { rig.bump(); });
  rig.say("three", "en", 700);
  EXPECT_EQ(rig.settle(), std::vector<Heard>{});
  EXPECT_EQ(rig.server.count("/speak"), 0);

  // A bump while the line plays stops it at the next pass: no beep, and
  // far less than the line heard.
  rig.on_sleep({});
  // The line is 8000 samples long, one second at 8 kHz, all at 0.5 so that counting that value
  // measures how much of it was heard.
  rig.server.set_speak(200, make_wav({}, pcm16(std::vector<std::int16_t>(8000, 16384))));
  rig.on_sleep([&] { rig.bump(); });
  rig.say("four", "en");
  EXPECT_EQ(rig.settle(), std::vector<Heard>{});
  EXPECT_EQ(rig.server.count("/speak"), 1);
  const auto heard = rig.written();
  // Each wait plays 80 samples and the first one already bumps, so the count stays well below the
  // 2000 allowed here.
  EXPECT_LT(std::count(heard.begin(), heard.end(), 0.5f), 8000 / 4);

  // A line queued after the bump plays whole.
  rig.on_sleep({});
  rig.say("five", "en");
  EXPECT_EQ(rig.settle(), std::vector<Heard>{});
  const auto later = rig.written();
  // The output keeps all samples since the start, so what "four" left behind is added to the full
  // 8000 expected from "five".
  EXPECT_GE(std::count(later.begin(), later.end(), 0.5f), 8000 + std::count(heard.begin(), heard.end(), 0.5f));
}

TEST(SpeechThread, TheBuiltInToneSoundsOnTheSpeechStream) {
  auto [sender, receiver] = audio_engine::mpsc::channel<SpeechRequest>();
  audio_engine::ManualClock audio{{8000, 1}};
  // No tone callback is given here, so the thread makes the tone itself and writes it to the
  // output.
  SpeechOutputDeps deps{.output = audio.factory()};
  deps.sleep = [&](std::chrono::milliseconds) { audio.advance(80); };
  sender.send(SpeechRequest{Tone{false}});
  // Closing the channel before the call lets run_speech_thread handle the one queued request and
  // return on the test's own thread.
  sender = {};
  run_speech_thread(std::move(receiver), std::nullopt, SpeechHandle{}, std::move(deps));
  const auto written = audio.written();
  // 65 ms at 8 kHz, heard before the thread went on.
  ASSERT_GE(written.size(), 520u);
  EXPECT_GT(*std::max_element(written.begin(), written.end()), 0.2f);
}

}  // namespace
