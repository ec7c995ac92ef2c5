// The engine tracks every track builder makes: the default vibe by genre, and
// the stored vibe of a key from the process's vibe store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.hpp"
#include "desktop/taste/library_runs.hpp"
#include "desktop/taste/vibe_store.hpp"
#include "platform/shell.hpp"
#include "temp_dir.hpp"

namespace desktop {
namespace {

TEST(NewEngineTrack, DefaultVibeFollowsTheGenreWords) {
  struct Case {
    std::string genre;
    float energy;
  };
  const Case cases[] = {
      {"Hip-Hop", 0.82f},  {"HIP-HOP", 0.82f},       {"techno", 0.82f},   {"Deep House", 0.82f},
      {"dance", 0.82f},    {"metal", 0.82f},         {"trap", 0.82f},     {"acoustic rock", 0.82f},
      {"Ambient", 0.28f},  {"classical", 0.28f},     {"Lo-Fi beats", 0.28f}, {"acoustic", 0.28f},
      {"", 0.55f},         {"Не указан", 0.55f},     {"jazz", 0.55f},     {"hip hop", 0.55f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.genre);
    const auto t = new_engine_track("Title", "Artist", c.genre, std::nullopt);
    EXPECT_EQ(t.vibe, (audio_engine::VibeProfile{c.energy, 0.45f, 0.55f}));
    EXPECT_EQ(t.genre, c.genre);
  }
}

TEST(NewEngineTrack, FieldsAreCopiedAndTheIdIsFresh) {
  const auto a = new_engine_track("Song", "Band", "Rock", std::string("https://img/1.jpg"));
  const auto b = new_engine_track("Song", "Band", "Rock", std::nullopt);
  EXPECT_EQ(a.title, "Song");
  EXPECT_EQ(a.artist, "Band");
  EXPECT_EQ(a.artwork_url, "https://img/1.jpg");
  EXPECT_EQ(b.artwork_url, std::nullopt);
  EXPECT_EQ(a.source_key, std::nullopt);
  EXPECT_EQ(a.recording_id, std::nullopt);
  EXPECT_EQ(a.id.version(), 4);
  EXPECT_NE(a.id, b.id);
}

TEST(VibeForKey, AnswersFromTheStoreOfTheDataDirectory) {
  base::testing::TempDir data;
  ASSERT_TRUE(base::write_file_atomic(data.path() / "vibes.json", R"({"loc-1":[0.9,0.1,0.25]})"));
  platform::shell::ShellConfig config;
  config.env = [dir = data.path().string()](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == platform::shell::kSmokeDirVariable) return dir;
    return std::nullopt;
  };
  platform::shell::Shell shell(config);
  const auto app = shell.handle();
  // A slot of this test's own: the process's store may belong to another
  // test's data directory already.
  VibeStoreSlot slot;

  EXPECT_EQ(vibe_for_key(app, "loc-1", slot), (audio_engine::VibeProfile{0.9f, 0.1f, 0.25f}));
  EXPECT_EQ(vibe_for_key(app, "loc-2", slot), std::nullopt);
  // The same store from then on: a stored result is seen at once.
  load_vibe_store(app, slot)->store_vibe_result("loc-2", {0.5f, 0.5f, 0.5f}, std::vector<float>(512, 0.0f));
  EXPECT_EQ(vibe_for_key(app, "loc-2", slot), (audio_engine::VibeProfile{0.5f, 0.5f, 0.5f}));
  EXPECT_EQ(snapshot_embeddings(app, slot).size(), 1u);
}

}  // namespace
}  // namespace desktop
