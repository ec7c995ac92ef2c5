// Fan-edit clips as the now-playing view asks for them: a clip found for the
// song, its video's bytes through `kelo call`, and its sound checked against
// the song's offline copy, all through a fake yt-dlp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "../../apps/desktop/tests/online/clip_sound.hpp"
#include "kelo_harness.hpp"
#include "platform/testkit/fake_program.hpp"

namespace e2e {
namespace {

using platform::testkit::FakeProgram;
using ::testing::HasSubstr;

constexpr std::uint32_t kRate = 22050;

std::string clip_search_answer() {
  // clip 5 + video 3: three good clips, so one search is enough.
  nlohmann::json entries = nlohmann::json::array();
  for (const char* id : {"clipA", "clipB", "clipC"}) {
    entries.push_back({{"id", id}, {"title", "falling stars clip video"}, {"channel", "Fan Cuts"}, {"duration", 20}});
  }
  return nlohmann::json{{"entries", entries}}.dump();
}

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(EditClips, AClipIsFoundDownloadedAndCheckedAgainstTheSong) {
  TempDir data;
  // Left by earlier runs: one whose program has ended, one of a copy still
  // running (this test's own process stands in for it).
  const fs::path edits = data.path() / "caches" / "edits";
  write(edits / "oldClip-999999999.mp4", "stale");
  const std::string live = "liveClip-" + std::to_string(::getpid()) + ".mp4";
  write(edits / live, "being written");
  fs::create_directories(edits / "folder");

  const auto song = desktop::testing::percussive_song(60.0, kRate, 5);
  const std::string video = std::string("\0\0\0\x18" "ftypmp42\r\n", 14) + std::string(5000, '\x80');
  FakeProgram tool("yt-dlp");
  tool.answer({.out = clip_search_answer()});                                       // edit_clip_find
  tool.answer({.file = video});                                                     // edit_clip_bytes
  tool.answer({.file = desktop::testing::wav_bytes(song, kRate, 2)});               // offline_save
  tool.answer({.file = desktop::testing::wav_bytes(desktop::testing::cut(song, kRate, 17.3, 20.0), kRate)});
  Kelo kelo({.data_dir = data.path(), .env = {{"TAVILUNE_YTDLP", tool.path().string()}}});
  // Left by an earlier run that had the same pid, as a container's runs often do.
  write(edits / ("sameClip-" + std::to_string(kelo.pid()) + ".mp4"), "stale too");

  auto found = kelo.call("edit_clip_find", R"j({"artist":"Nova Band","title":"Falling Stars (Official Video)"})j");
  ASSERT_EQ(found.status, 200) << found.body;
  const auto clip = nlohmann::json::parse(found.body);
  EXPECT_THAT(clip["id"].get<std::string>(), ::testing::AnyOf("clipA", "clipB", "clipC"));
  EXPECT_EQ(clip["title"], "falling stars clip video");
  EXPECT_EQ(tool.calls().at(0).back(), "ytsearch10:Nova Band falling stars edit #shorts");
  EXPECT_EQ(read_file(kelo.dir() / "edit_seen.json"),
            (nlohmann::json{{"nova band|falling stars official video", clip["id"]}}.dump()));

  // The bytes reach standard output as the tool saved them.
  auto bytes = kelo.client({"call", "edit_clip_bytes", R"({"id":"clipB"})"});
  EXPECT_EQ(bytes.exit_code, 0) << bytes.err;
  EXPECT_EQ(bytes.out, video);
  EXPECT_EQ(tool.calls().at(1).back(), "https://www.youtube.com/watch?v=clipB");
  // The first download emptied the folder of what no running program writes.
  EXPECT_EQ(names_in(edits), (std::vector<std::string>{"folder", live}));

  auto saved = kelo.call("offline_save", R"({"item":{"kind":"youtube","id":"song60","title":"Falling Stars",)"
                                         R"("artist":"Nova Band","thumbnail":null,"duration_secs":60},"alternates":null})");
  ASSERT_EQ(saved.status, 200) << saved.body;

  // The playing track is known by artist and title, spelt another way.
  auto synced = kelo.call("edit_clip_sync",
                          R"({"trackId":"t-1","artist":"nova band","title":"FALLING STARS!","clipId":"clipB"})");
  ASSERT_EQ(synced.status, 200) << synced.body;
  const auto sync = nlohmann::json::parse(synced.body);
  EXPECT_EQ(sync["verifiable"], true);
  EXPECT_EQ(sync["matched"], true);
  EXPECT_NEAR(sync["offset_ms"].get<double>(), 17300.0, 256.0 / 11025.0 * 1000.0);
  EXPECT_THAT(synced.body, ::testing::StartsWith(R"({"verifiable":true,"matched":true,"offset_ms":)"));
  EXPECT_THAT(synced.body, HasSubstr(R"(,"beat_ms":)"));
  EXPECT_EQ(names_in(edits), (std::vector<std::string>{"folder", live}));

  auto unknown = kelo.call("edit_clip_sync",
                           R"({"trackId":"t-2","artist":"Someone","title":"Else","clipId":"clipB"})");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, R"({"verifiable":false,"matched":false,"offset_ms":0,"beat_ms":null})");
  EXPECT_EQ(tool.calls().size(), 4u);
  EXPECT_EQ(kelo.terminate(), 0);
}

TEST(EditClips, ArgumentsAndTheSitesRefusal) {
  struct Case {
    std::string command;
    std::string args;
    std::string reply;
  };
  const Case cases[] = {
      {"edit_clip_find", R"({"artist":"A"})",
       "invalid args `title` for command `edit_clip_find`: command edit_clip_find missing required key title"},
      {"edit_clip_find", R"({"artist":1,"title":"T"})",
       "invalid args `artist` for command `edit_clip_find`: invalid type: integer `1`, expected a string"},
      {"edit_clip_bytes", "{}",
       "invalid args `id` for command `edit_clip_bytes`: command edit_clip_bytes missing required key id"},
      {"edit_clip_sync", R"({"trackId":"t","artist":"A","title":"T"})",
       "invalid args `clipId` for command `edit_clip_sync`: command edit_clip_sync missing required key clipId"},
  };
  FakeProgram tool("yt-dlp");
  tool.answer({.exit_code = 1, .err = "ERROR: [youtube] Sign in to confirm you’re not a bot"});
  Kelo kelo({.env = {{"TAVILUNE_YTDLP", tool.path().string()}}});
  for (const auto& c : cases) {
    auto reply = kelo.call(c.command, c.args);
    EXPECT_EQ(reply.status, 400) << c.command;
    EXPECT_EQ(reply.body, nlohmann::json(c.reply).dump()) << c.command;
  }
  EXPECT_TRUE(tool.calls().empty());

  // The site's refusal fails that search and turns the next clip commands away.
  auto refused = kelo.client({"call", "edit_clip_find", R"({"artist":"A","title":"T"})"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "yt-dlp завершился с ошибкой: ERROR: [youtube] Sign in to confirm you’re not a bot\n");
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"edit_clip_bytes", R"({"id":"abc"})"},
           {"edit_clip_sync", R"({"trackId":"t","artist":"A","title":"T","clipId":"abc"})"}}) {
    auto paused = kelo.client({"call", command, args});
    EXPECT_EQ(paused.exit_code, 1) << command;
    EXPECT_EQ(paused.err, "YouTube просит не торопиться: эдиты на паузе на несколько минут\n") << command;
  }
  EXPECT_EQ(tool.calls().size(), 1u);
  EXPECT_EQ(kelo.terminate(), 0);
}

}  // namespace
}  // namespace e2e
