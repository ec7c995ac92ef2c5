// One track's analysis over real decoded audio files, a store in a temporary
// folder and models of a fake backend (the real runtime on the tiny test
// graphs where it says so); the models' lock, the diagnostic lines and the
// background jobs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <thread>

#include "base/clock.hpp"
#include "base/file.hpp"
#include "base/panic.hpp"
#include "clap_embed/mel.hpp"
#include "desktop/taste/vibe_analysis.hpp"
#include "fake_backend.hpp"
#include "fixtures.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"
#include "test_paths.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using audio_engine::VibeProfile;
using clap_embed::ClapError;
using clap_embed::ClapResult;
using clap_embed::OutputTensor;
using clap_embed::testing::float_output;
using clap_embed::testing::RecordedRun;
using Fixtures = audio_engine::testing::Fixtures;

// A vector of zeros with a single 1 at index `at`, which must be below n. Two such vectors have a
// dot product of 1 when their index is the same and 0 otherwise, which makes the similarity scores
// easy to predict.
std::vector<float> unit(std::size_t n, std::size_t at) {
  std::vector<float> v(n, 0.0f);
  v[at] = 1.0f;
  return v;
}

// The audio model answers `audio_embeds` = e0 (scaled); the text model answers
// e0 for every positive prompt and e1 for every negative one, so each axis
// scores tanh(4) × 0.5 + 0.5.
struct Analysis : ::testing::Test {
  // The folder is declared before the store because members are initialised in order and the store
  // loads from tmp.path().
  base::testing::TempDir tmp;
  std::unique_ptr<VibeStore> store = VibeStore::load(tmp.path());
  ModelsLock models;
  clap_embed::testing::FakeModels fake;
  base::ManualClock clock;
  std::vector<std::chrono::milliseconds> sleeps;
  int loads = 0;
  std::vector<fs::path> decoded;
  // The answer has length 3 on purpose: the tests expect unit(512, 0) in the store, so a result
  // kept without normalisation would show as 3 instead of 1.
  std::function<ClapResult<std::vector<OutputTensor>>(const RecordedRun&)> audio_answer = [](const RecordedRun&) {
    std::vector<float> e(512, 0.0f);
    e[0] = 3.0f;
    return std::vector{float_output("audio_embeds", e)};
  };
  std::function<ClapResult<std::vector<OutputTensor>>(const RecordedRun&)> text_answer;

  // tanh(4) is about 0.99933, so each of the three axes comes out at about 0.99966.
  const float high = std::tanh(4.0f) * 0.5f + 0.5f;

  void SetUp() override {
    text_answer = [this](const RecordedRun&) {
      // The current run is already in text_runs when the answer is asked for, so size() - 1 is its
      // index from zero. Even runs get e0 and odd runs e1, which relies on the prompts coming in
      // pairs, positive first.
      const std::size_t call = fake.text_runs->size() - 1;
      return std::vector{float_output("text_embeds", unit(512, call % 2))};
    };
  }

  // Puts the fake models in the slot as if a load had succeeded. The two lambdas look up
  // audio_answer and text_answer when a run happens, not here, so a test can change an answer
  // later without making new models.
  void load_fake_models() {
    auto held = models.lock_ignoring_poison();
    held->models.emplace(fake.make([this](const RecordedRun& r) { return audio_answer(r); },
                                   [this](const RecordedRun& r) { return text_answer(r); }));
  }

  // Builds the dependencies of one analysis around the fixture's own state. The lambdas hold a
  // pointer to the fixture, so the result must not outlive the test. Models are taken from the
  // slot and nothing is read from disk for them, while decoding is the real thing with the path
  // noted first.
  VibeAnalysis with() {
    return VibeAnalysis{
        .store = [this] { return store.get(); },
        .models = &models,
        .load_models =
            [this](ModelsSlot& slot) -> clap_embed::ClapModels* {
          // Counted before the slot is looked at, so loads == 0 proves that the loader was not
          // called at all.
          ++loads;
          if (slot.load_failed || !slot.models) return nullptr;
          return &*slot.models;
        },
        .clock = &clock,
        .sleep =
            [this](std::chrono::milliseconds d) {
              // The manual clock stands still unless it is advanced here. This lets the wait for a
              // busy lock reach its time limit at once instead of in real time.
              sleeps.push_back(d);
              clock.advance(d);
            },
        .decode =
            [this](const fs::path& path) {
              decoded.push_back(path);
              return decode_analysed_audio(path);
            },
    };
  }

  // The length is part of the file name, so tones of different lengths in the shared fixtures
  // folder do not replace one another.
  fs::path tone(double seconds) {
    return Fixtures::get().tone_wav("tone-" + std::to_string(seconds) + ".wav", seconds, 48000, 1);
  }
};

TEST_F(Analysis, StoresTheVibeAndTheEmbeddingOfAnalysedAudio) {
  load_fake_models();
  base::testing::LogCapture log;
  // The last argument tells whether this caller may load the models; with false it has to make do
  // with what the slot already holds.
  auto vibe = analyze_vibe_with(with(), "loc-1", tone(3.0), true);
  ASSERT_EQ(vibe, (VibeProfile{high, high, high}));
  EXPECT_EQ(store->vibe("loc-1"), vibe);
  EXPECT_EQ(store->embedding("loc-1"), unit(512, 0));
  // One record is a 2-byte key length, the key and 512 floats of 4 bytes: 2 + 2048 = 2050, plus
  // the 5 bytes of "loc-1".
  EXPECT_EQ(fs::file_size(tmp.path() / "embeddings.bin"), 2050u + 5u);
  // Three axes with one positive and one negative prompt give six text runs.
  EXPECT_EQ(fake.text_runs->size(), 6u);
  EXPECT_TRUE(log.lines().empty());

  // The model was given the log-mel of the file's decoded samples: a 3 s file
  // fills the window three times, the last second is silence.
  ASSERT_EQ(fake.audio_runs->size(), 1u);
  // The features are stored frame after frame, 64 mel values to a frame, so value b of frame t is
  // at t * 64 + b. With 1001 frames over a 10 s window, a frame comes every 10 ms.
  const auto& features = fake.audio_runs->front().floats;
  ASSERT_EQ(features.size(), 1001u * 64u);
  // Frame 450 is at 4.5 s, inside the second copy of the 3 s tone. Frame 1000 is at 10 s, past the
  // 9 s that three copies fill, and holds the floor value of -100 for silence.
  EXPECT_GT(features[450 * 64 + 10], -100.0f);
  EXPECT_EQ(features[1000 * 64 + 10], -100.0f);

  // Asked again, the store answers without opening the file.
  EXPECT_EQ(analyze_vibe_with(with(), "loc-1", tmp.path() / "no-such-file.mp3", true), vibe);
  // Still the one run from before: the second request did not reach the model.
  EXPECT_EQ(fake.audio_runs->size(), 1u);
}

TEST_F(Analysis, OnlyTheFirstEightSecondsAreDecoded) {
  load_fake_models();
  ASSERT_TRUE(analyze_vibe_with(with(), "long", tone(12.0), true).has_value());
  // 384000 samples once, then zeros: frames from 802 on see only zeros.
  const auto& features = fake.audio_runs->front().floats;
  // Frame 790 is at 7.9 s, just inside the 8 s that were decoded. Frames 791 to 801 are left out
  // of both checks because they lie around the edge, where a frame can still take in some of the
  // tone.
  EXPECT_GT(features[790 * 64 + 10], -100.0f);
  for (std::size_t t = 802; t < 1001; ++t) ASSERT_EQ(features[t * 64 + 10], -100.0f) << t;
}

TEST_F(Analysis, AStoredVibeWithoutEmbeddingIsAnalysedAgain) {
  load_fake_models();
  // 100 values are not the 512 a record needs, so the store takes the vibe and drops the
  // embedding. That is the state in which a key counts as not yet analysed.
  store->store_vibe_result("k", {0.1f, 0.1f, 0.1f}, unit(100, 0));  // no embedding kept
  EXPECT_EQ(analyze_vibe_with(with(), "k", tone(2.0), true), (VibeProfile{high, high, high}));
  EXPECT_EQ(store->vibe("k"), (VibeProfile{high, high, high}));
  // 2050 bytes plus the 1-byte key: exactly one record, written by the second analysis. The old
  // vibe of 0.1 has been replaced along with it.
  EXPECT_EQ(fs::file_size(tmp.path() / "embeddings.bin"), 2051u);
}

TEST_F(Analysis, UndecodableFilesAndMissingModelsGiveNothingWithoutALine) {
  base::testing::LogCapture log;
  const auto garbage = Fixtures::get().bytes("garbage.mp3", std::vector<std::uint8_t>(4000, 0x5a));
  load_fake_models();
  EXPECT_EQ(analyze_vibe_with(with(), "a", garbage, true), std::nullopt);
  EXPECT_EQ(analyze_vibe_with(with(), "b", tmp.path() / "missing.wav", true), std::nullopt);
  // Both files failed before the model stage, although loaded models were ready for them.
  EXPECT_EQ(fake.audio_runs->size(), 0u);

  // A failed models slot: nothing for every later analysis.
  models.lock_ignoring_poison()->models.reset();
  models.lock_ignoring_poison()->load_failed = true;
  EXPECT_EQ(analyze_vibe_with(with(), "c", tone(1.0), true), std::nullopt);
  // Earlier calls in this test have noted their paths too; the list is emptied so that the check
  // below speaks of the next call alone.
  decoded.clear();
  EXPECT_EQ(analyze_vibe_with(with(), "c", tone(1.0), false), std::nullopt);
  EXPECT_TRUE(decoded.empty());  // no models to wait for: the file is not opened

  // No store at all.
  auto no_store = with();
  no_store.store = [] { return nullptr; };
  EXPECT_EQ(analyze_vibe_with(no_store, "d", tone(1.0), true), std::nullopt);

  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(store->vibe("a"), std::nullopt);
  // The vibes file is created by the first stored result, so its absence shows that none of these
  // calls stored anything.
  EXPECT_FALSE(fs::exists(tmp.path() / "vibes.json"));
}

TEST_F(Analysis, WithoutMayLoadNothingIsLoadedAndABusyLockIsWaitedForUpTo1500ms) {
  // Models not loaded yet: this caller gives up without starting a load,
  // and without decoding a file it could not analyse.
  EXPECT_EQ(analyze_vibe_with(with(), "k", tone(1.0), false), std::nullopt);
  EXPECT_EQ(loads, 0);
  EXPECT_TRUE(decoded.empty());

  load_fake_models();
  // Two signals keep the threads in step: `taken` tells the test that the lock is held, and
  // `release` tells the holder to let go. Without the first, the analysis could get the lock
  // before the holder does and succeed.
  std::promise<void> taken, release;
  std::thread holder([&] {
    auto held = models.lock_ignoring_poison();
    taken.set_value();
    release.get_future().wait();
  });
  taken.get_future().wait();
  // A busy lock says nothing of the models: the file is decoded, then the
  // lock waited for.
  EXPECT_EQ(analyze_vibe_with(with(), "k", tone(1.0), false), std::nullopt);
  EXPECT_EQ(decoded.size(), 1u);
  // Retries every 20 ms while less than 1.5 s has passed (1.48 s still retries).
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(75, std::chrono::milliseconds(20)));
  // This has to come before join(), since the holder waits for the signal and would not end
  // without it.
  release.set_value();
  holder.join();

  // Free and loaded: used at once.
  sleeps.clear();
  EXPECT_EQ(analyze_vibe_with(with(), "k", tone(1.0), false), (VibeProfile{high, high, high}));
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(Analysis, ScoringFailuresWriteOneLineAndStoreNothing) {
  struct Case {
    std::string label;
    std::function<ClapResult<std::vector<OutputTensor>>(const RecordedRun&)> audio, text;
    std::string line;
  };
  // A copy of the working answer made by SetUp, for the cases in which the audio side is the one
  // that fails.
  const auto ok_text = text_answer;
  const Case cases[] = {
      {"audio output named otherwise",
       [](const RecordedRun&) { return std::vector{float_output("embeddings", unit(512, 0))}; }, ok_text,
       "[vibe] scoring failed for k: model returned no output tensors"},
      {"audio run fails",
       [](const RecordedRun&) -> ClapResult<std::vector<OutputTensor>> {
         // The words in front of the message come from the kind of error: a runtime error reads
         // "loading CLAP model: " even when it arises during a run, and a tokenizer error reads
         // "loading tokenizer: ".
         return std::unexpected(ClapError::runtime("out of memory"));
       },
       ok_text, "[vibe] scoring failed for k: loading CLAP model: out of memory"},
      {"a prompt fails", nullptr,
       [](const RecordedRun&) -> ClapResult<std::vector<OutputTensor>> {
         return std::unexpected(ClapError::tokenizer("bad ids"));
       },
       "[vibe] scoring failed for k: loading tokenizer: bad ids"},
      {"not a number",
       [](const RecordedRun&) { return std::vector{float_output("audio_embeds", std::vector<float>(512, NAN))}; },
       ok_text, "[vibe] scoring failed for k: the models gave a value that is not a finite number"},
  };
  const auto ok_audio = audio_answer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A case with no audio function of its own falls back to the working answer, so that its
    // failure comes from the text side.
    audio_answer = c.audio ? c.audio : ok_audio;
    auto saved_text = text_answer;
    text_answer = c.text;
    models.lock_ignoring_poison()->models.reset();
    load_fake_models();
    base::testing::LogCapture log;
    EXPECT_EQ(analyze_vibe_with(with(), "k", tone(1.0), true), std::nullopt);
    // The whole list is compared, so a second line for the same failure would fail the test as
    // well.
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(store->vibe("k"), std::nullopt);
    EXPECT_FALSE(fs::exists(tmp.path() / "embeddings.bin"));
    text_answer = saved_text;
  }
}

TEST_F(Analysis, AnAudioModelOf768ValuesStoresTheVibeOnly) {
  // Index 0 is set here as in the text model's e0, so the scores stay at `high` although the
  // vector is longer. The store keeps records of 512 values and therefore takes no embedding.
  audio_answer = [](const RecordedRun&) { return std::vector{float_output("audio_embeds", unit(768, 0))}; };
  load_fake_models();
  EXPECT_EQ(analyze_vibe_with(with(), "wide", tone(1.0), true), (VibeProfile{high, high, high}));
  EXPECT_EQ(store->vibe("wide"), (VibeProfile{high, high, high}));
  EXPECT_EQ(store->embedding("wide"), std::nullopt);
  EXPECT_FALSE(fs::exists(tmp.path() / "embeddings.bin"));
}

TEST_F(Analysis, APanicIsCaughtAndTheModelsLockStaysUsable) {
  audio_answer = [](const RecordedRun&) -> ClapResult<std::vector<OutputTensor>> { base::panic("model exploded"); };
  load_fake_models();
  base::testing::LogCapture log;
  EXPECT_EQ(analyze_vibe_with(with(), "k", tone(1.0), true), std::nullopt);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[vibe] analysis of k panicked; skipped"});
  // The panic unwound through the code holding the lock, which marks it as poisoned. The analysis
  // below still works because the mark does not keep it from taking the lock.
  EXPECT_TRUE(models.is_poisoned());

  // No new models are needed: the fake reads audio_answer at the next run.
  audio_answer = [](const RecordedRun&) { return std::vector{float_output("audio_embeds", unit(512, 0))}; };
  EXPECT_EQ(analyze_vibe_with(with(), "k", tone(1.0), true), (VibeProfile{high, high, high}));
}

TEST_F(Analysis, JobsRunInOrderWithAPauseAfterEachAndAFailureDoesNotStopThem) {
  load_fake_models();
  const auto garbage = Fixtures::get().bytes("garbage.ogg", std::vector<std::uint8_t>(3000, 0x11));
  const std::vector<VibeJob> jobs = {{"one", tone(1.0)}, {"two", garbage}, {"three", tone(2.0)}};
  std::vector<std::string> order;
  run_vibe_analysis_jobs(
      jobs,
      [&](const VibeJob& job) {
        order.push_back(job.key);
        (void)analyze_vibe_with(with(), job.key, job.path, true);
      },
      [&](std::chrono::milliseconds d) { sleeps.push_back(d); });
  EXPECT_EQ(order, (std::vector<std::string>{"one", "two", "three"}));
  // The pause follows the failed job and the last one too, hence three. The same list also
  // receives the sleeps of a lock wait, but the lock is free here, so only pauses are in it.
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(3, kJobPause));
  EXPECT_TRUE(store->analysed_vibe("one").has_value());
  EXPECT_FALSE(store->vibe("two").has_value());
  EXPECT_TRUE(store->analysed_vibe("three").has_value());

  // A second list over the same keys is served from the store.
  run_vibe_analysis_jobs(
      {{"one", tone(1.0)}, {"three", tone(2.0)}},
      [&](const VibeJob& job) { (void)analyze_vibe_with(with(), job.key, job.path, true); },
      [](std::chrono::milliseconds) {});
  // One run each for "one" and "three". The garbage file did not get as far as the model, and the
  // second list added none.
  EXPECT_EQ(fake.audio_runs->size(), 2u);
}

// ---- loading the models ----

struct ModelsFolder {
  // A complete models folder in a temporary place: two tiny graphs and a tokenizer under the file
  // names the loader looks for. A test can damage its own copy without touching the fixtures.
  // `tmp` comes first because `folder` is built from it.
  base::testing::TempDir tmp;
  fs::path folder = tmp.path() / "models" / "clap";
  ModelsFolder() {
    fs::create_directories(folder);
    for (const char* f : {clap_embed::kAudioModelFile, clap_embed::kTextModelFile})
      fs::copy_file(fs::path(CORVASH_CLAP_FIXTURES) / "models" / f, folder / f);
    fs::copy_file(CORVASH_CLAP_TEST_DATA "/tokenizer.json", folder / clap_embed::kTokenizerFile);
  }
  ModelsLocation where() const { return {folder, CORVASH_ONNXRUNTIME_LIBRARY}; }
};

TEST(ClapModels, LoadOnceFromTheFolderWithTheRealRuntime) {
  ModelsFolder f;
  ModelsSlot slot;
  base::testing::LogCapture log;
  auto* models = load_clap_models_from(slot, f.where());
  ASSERT_NE(models, nullptr);
  // The same address comes back, so the second call handed out the models in the slot and did not
  // build new ones.
  EXPECT_EQ(load_clap_models_from(slot, f.where()), models);
  EXPECT_TRUE(log.lines().empty());
  // The tiny graphs end to end.
  auto e = clap_embed::embed_audio(*models, std::vector<float>(48000, 0.2f));
  ASSERT_TRUE(e.has_value()) << e.error().text();
}

TEST(ClapModels, FailuresAreFinalAndOnlyALoadFailureWritesItsLine) {
  struct Case {
    std::string label;
    std::function<void(ModelsFolder&)> damage;
    // Just the start of the line is given, because for some cases the rest is the runtime's own
    // wording.
    std::optional<std::string> line_start;  // none: no line
  };
  const Case cases[] = {
      {"no audio model", [](ModelsFolder& f) { fs::remove(f.folder / clap_embed::kAudioModelFile); }, std::nullopt},
      {"audio model is a folder",
       [](ModelsFolder& f) {
         fs::remove(f.folder / clap_embed::kAudioModelFile);
         // A folder under the model's name exists but is no file. It has to count as an absent
         // model, without a line, so a plain check that the path exists would not be enough.
         fs::create_directory(f.folder / clap_embed::kAudioModelFile);
       },
       std::nullopt},
      {"garbage audio model",
       [](ModelsFolder& f) { (void)base::write_file_atomic(f.folder / clap_embed::kAudioModelFile, "garbage"); },
       "[vibe] CLAP model failed to load: loading CLAP model: "},
      {"no text model", [](ModelsFolder& f) { fs::remove(f.folder / clap_embed::kTextModelFile); },
       "[vibe] CLAP model failed to load: loading CLAP model: "},
      {"no tokenizer", [](ModelsFolder& f) { fs::remove(f.folder / clap_embed::kTokenizerFile); },
       "[vibe] CLAP model failed to load: loading tokenizer: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ModelsFolder f;
    c.damage(f);
    ModelsSlot slot;
    base::testing::LogCapture log;
    EXPECT_EQ(load_clap_models_from(slot, f.where()), nullptr);
    EXPECT_TRUE(slot.load_failed);
    // Mended now, still failed: no second try, no second line.
    ModelsFolder fresh;
    // The slot is the same but the folder is intact, so this would succeed if the failed mark were
    // not looked at before the files.
    EXPECT_EQ(load_clap_models_from(slot, fresh.where()), nullptr);
    const auto lines = log.lines();
    if (c.line_start) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_THAT(lines[0], ::testing::StartsWith(*c.line_start));
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }

  // No folder at all: failed, without a line and without looking at the
  // current folder.
  {
    ModelsSlot slot;
    base::testing::LogCapture log;
    bool runtime_asked = false;
    // Stands in for loading the runtime library and notes that it was asked. Its error would also
    // write a line, so both checks below would notice a load that went too far.
    const RuntimeLoader loader = [&](const std::string&) -> RuntimeLoader::result_type {
      runtime_asked = true;
      return std::unexpected(clap_embed::ClapError::runtime("asked"));
    };
    EXPECT_EQ(load_clap_models_from(slot, {fs::path(), ""}, loader), nullptr);
    EXPECT_TRUE(slot.load_failed);
    EXPECT_FALSE(runtime_asked);
    EXPECT_TRUE(log.lines().empty());
  }

  // A runtime library that cannot be loaded.
  ModelsFolder f;
  ModelsSlot slot;
  base::testing::LogCapture log;
  // The three model files are in place, but no library was copied into the folder, so the library
  // is the one thing that can fail.
  EXPECT_EQ(load_clap_models_from(slot, {f.folder, (f.folder / "libonnxruntime.so.1").string()}), nullptr);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0], ::testing::StartsWith("[vibe] CLAP model failed to load: loading CLAP model: cannot "
                                                    "load the ONNX Runtime library: " + f.folder.string()));
}

TEST(ClapModels, FolderAndRuntimeLibraryAreFoundWithoutChangingTheEnvironment) {
  base::testing::TempDir tmp;
  const auto workspace = tmp.path() / "ws";
  const auto resources = tmp.path() / "bin";
  fs::create_directories(workspace / "models" / "clap");
  const fs::path clap = fs::path("models") / "clap";
  using Env = std::map<std::string, std::string>;
  struct Case {
    std::optional<fs::path> workspace;
    base::Result<fs::path> resources;
    Env env;
    fs::path folder;
    std::string library;
  };
  // A workspace that holds models/clap wins; otherwise the program's resources folder is taken,
  // even though models/clap does not exist there in this test. If that folder is unknown, the
  // workspace path is returned although it is absent. The library lies beside the models unless
  // ORT_DYLIB_PATH names another. A variable that is set but empty gives the bare library name,
  // not the path in the folder.
  const Case cases[] = {
      {workspace, resources, {}, workspace / clap, (workspace / clap / "libonnxruntime.so.1").string()},
      {tmp.path() / "nothing", resources, {}, resources / clap, (resources / clap / "libonnxruntime.so.1").string()},
      {std::nullopt, resources, {{"ORT_DYLIB_PATH", "/opt/ort/libonnxruntime.so.1.31"}}, resources / clap,
       "/opt/ort/libonnxruntime.so.1.31"},
      {std::nullopt, resources, {{"ORT_DYLIB_PATH", ""}}, resources / clap, "libonnxruntime.so.1"},
      {tmp.path() / "nothing", base::fail("no executable"), {}, tmp.path() / "nothing" / clap,
       (tmp.path() / "nothing" / clap / "libonnxruntime.so.1").string()},
      // Nowhere to look: not the folder the program was started from.
      {std::nullopt, base::fail("no executable"), {}, fs::path(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.string());
    // The lookup is passed in, so each case has its own variables. A missing name gives nullopt,
    // which has to stay distinct from a variable set to an empty text.
    auto where = locate_clap_models(c.workspace, c.resources, [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(where.folder, c.folder);
    EXPECT_EQ(where.runtime_library, c.library);
  }
  // The process's own environment is only read.
  const char* before = std::getenv("ORT_DYLIB_PATH");
  (void)locate_clap_models(std::nullopt, resources);
  // This compares the two pointers, not the texts; both are null when the variable is not set.
  EXPECT_EQ(std::getenv("ORT_DYLIB_PATH"), before);
}

}  // namespace
}  // namespace desktop
