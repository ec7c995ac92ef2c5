// The start-up warm-up of the embedding models: it loads them once under the
// models' lock, and finds nothing to do once they are loaded or turned off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.hpp"
#include "desktop/taste/clap_models.hpp"
#include "fake_backend.hpp"
#include "log_capture.hpp"
#include "platform/shell.hpp"
#include "temp_dir.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;

// Both callbacks answer with a "not asked" error, so these models can fill a slot without any
// model file but never produce an embedding; the tests need only their presence and address.
clap_embed::ClapModels fake_models() {
  clap_embed::testing::FakeModels fake;
  const auto none = [](const clap_embed::testing::RecordedRun&) -> clap_embed::ClapResult<std::vector<clap_embed::OutputTensor>> {
    return std::unexpected(clap_embed::ClapError::runtime("not asked"));
  };
  return fake.make(none, none);
}

// A folder whose models would fail to load, with a line, were they read.
struct DamagedFolder {
  base::testing::TempDir tmp;
  // Members are initialised in declaration order, so `tmp` has to stay above `folder`, whose path
  // is built from it.
  fs::path folder = tmp.path() / "models" / "clap";
  DamagedFolder() {
    fs::create_directories(folder);
    (void)base::write_file_atomic(folder / clap_embed::kAudioModelFile, "garbage");
  }
};

TEST(ClapWarmUp, LoadedOrTurnedOffModelsAreNotLookedForAgain) {
  for (bool loaded : {true, false}) {
    SCOPED_TRACE(loaded ? "loaded" : "turned off");
    ModelsSlot slot;
    if (loaded) slot.models.emplace(fake_models());
    else slot.load_failed = true;
    // Null when turned off and the address of the slot's own models when loaded, so the one
    // comparison below covers both cases.
    const auto* before = slot.models ? &*slot.models : nullptr;
    DamagedFolder damaged;
    // Two traces would give away a fresh attempt: this flag, set when the loader is called, and a
    // line in the log. The loader's error also keeps such an attempt from succeeding.
    bool runtime_asked = false;
    const RuntimeLoader loader = [&](const std::string&) -> RuntimeLoader::result_type {
      runtime_asked = true;
      return std::unexpected(clap_embed::ClapError::runtime("asked"));
    };
    base::testing::LogCapture log;
    EXPECT_EQ(load_clap_models_from(slot, {damaged.folder, "libonnxruntime.so.1"}, loader), before);
    EXPECT_FALSE(runtime_asked);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(slot.load_failed, !loaded);
  }
}

TEST(ClapWarmUp, ReturnsAtOnceUnderALockWhoseModelsAreLoadedOrTurnedOff) {
  platform::shell::Shell shell(platform::shell::ShellConfig{});
  for (bool loaded : {true, false}) {
    SCOPED_TRACE(loaded ? "loaded" : "turned off");
    ModelsLock lock;
    {
      // The guard ends with this block. The same thread takes the lock again just below, and would
      // wait on itself if the guard were still held.
      auto held = lock.lock_ignoring_poison();
      if (loaded) held->models.emplace(fake_models());
      else held->load_failed = true;
    }
    const auto* before = [&] {
      auto held = lock.lock_ignoring_poison();
      return held->models ? &*held->models : nullptr;
    }();
    base::testing::LogCapture log;
    warm_clap_models(shell.handle(), lock);
    auto held = lock.lock_ignoring_poison();
    EXPECT_EQ(held->models ? &*held->models : nullptr, before);
    EXPECT_EQ(held->load_failed, !loaded);
    EXPECT_TRUE(log.lines().empty());
  }
}

}  // namespace
}  // namespace desktop
