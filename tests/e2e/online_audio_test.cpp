// Online tracks as a user meets them: a deferred track of a saved session
// that is fetched through (a fake) yt-dlp and played, and liked tracks kept
// for offline play with their "like-download" events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/sqlite.hpp"
#include "kelo_harness.hpp"
#include "platform/process.hpp"
#include "platform/testkit/fake_program.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using platform::testkit::FakeProgram;
using platform::testkit::ScriptedProgram;
using ::testing::HasSubstr;

// The live (not zombie) processes of a process group.
std::vector<pid_t> group_members(pid_t group) {
  std::vector<pid_t> members;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(paren + 2));
    char state = 0;
    pid_t parent = 0, pgrp = 0;
    if (!(fields >> state >> parent >> pgrp)) continue;
    if (pgrp == group && state != 'Z' && state != 'X') members.push_back(std::stoi(name));
  }
  return members;
}

// Three seconds of a tone, as a FLAC file's bytes.
std::string tone_flac(const fs::path& dir) {
  const fs::path file = dir / "tone.flac";
  platform::process::Command sox{.program = "sox", .args = {"-n", "-r", "44100", "-c", "2", file.string(), "synth", "3", "sine", "440"}};
  auto child = platform::process::spawn(sox);
  EXPECT_TRUE(child && child->wait().success()) << "sox could not make the tone";
  return read_file(file);
}

// A saved session whose only entry, the current one, is a deferred video.
void save_deferred_session(const fs::path& data, const std::string& video_id) {
  auto db = base::sqlite::Connection::open(data / "playback.sqlite3");
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE(db->exec("CREATE TABLE playback_session (id INTEGER PRIMARY KEY CHECK(id=1), "
                       "schema_version INTEGER NOT NULL, payload TEXT NOT NULL)"));
  const std::string reference = R"({\"kind\":\"youtube\",\"id\":\")" + video_id +
                                R"(\",\"title\":\"Far Song\",\"artist\":\"Far Band\",\"thumbnail\":null,\"duration_secs\":3,\"online\":null})";
  const std::string id = "6f1c2d3e-4b5a-4c6d-8e7f-901a2b3c4d5e";
  const std::string payload =
      R"({"context_id":"0b9e1c4a-2f3d-4e5f-8a6b-7c8d9e0f1a2b","queue_original":null,"entries":[{"track":{"recording_id":null,)"
      R"("source_key":"yt-)" + video_id + R"(","id":")" + id +
      R"(","title":"Far Song","artist":"Far Band","genre":"Не указан","vibe":{"energy":0.55,"darkness":0.45,"vocal_probability":0.55},)"
      R"("artwork_url":null},"source":{"Deferred":{"reference":")" + reference +
      R"(","cached_path":null}}}],"current":")" + id +
      R"(","queue":[],"history":[],"position_ms":0,"volume":1.0,"repeat":"OFF","shuffle":false})";
  ASSERT_TRUE(db->execute("INSERT INTO playback_session(id,schema_version,payload) VALUES(1,1,?1)", payload));
}

TEST(OnlineAudio, ADeferredTrackOfARestoredSessionIsFetchedAndPlays) {
  TempDir data;
  FakeProgram tool("yt-dlp");
  tool.answer({.file = tone_flac(data.path())});
  save_deferred_session(data.path(), "vidFar_01");
  Kelo kelo({.data_dir = data.path(), .env = {{"TAVILUNE_YTDLP", tool.path().string()}}});

  auto resumed = kelo.call("run_command", R"({"command":{"action":"RESUME"}})");
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  // The fetch runs on the engine's own thread: wait until the track plays.
  std::string state;
  eventually([&] {
    state = kelo.call("get_state").body;
    return state.find(R"("loading":false)") != std::string::npos &&
           state.find(R"("playback_state":"PLAYING")") != std::string::npos;
  });
  EXPECT_THAT(state, HasSubstr(R"("title":"Far Song")"));
  EXPECT_THAT(state, HasSubstr(R"("playback_state":"PLAYING")"));
  EXPECT_THAT(state, HasSubstr(R"("loading":false)"));
  auto first = position_of(kelo.call("get_progress").body);
  EXPECT_TRUE(eventually([&] { return position_of(kelo.call("get_progress").body) > first; }))
      << "the position stays at " << first;

  ASSERT_EQ(tool.calls().size(), 1u);
  EXPECT_EQ(tool.calls()[0].back(), "https://www.youtube.com/watch?v=vidFar_01");
  EXPECT_TRUE(fs::exists(data.path() / "caches" / "audio-hq-v2" / "yt-vidFar_01.flac"));
  EXPECT_THAT(kelo.call("cache_stats").body, HasSubstr(R"("cache_files":1,)"));
  EXPECT_EQ(kelo.terminate(), 0);
}

TEST(OnlineAudio, ALikedTrackIsDownloadedOnceWithItsEvents) {
  TempDir scratch;
  FakeProgram tool("yt-dlp");
  tool.answer({.file = tone_flac(scratch.path())});
  Kelo kelo({.env = {{"TAVILUNE_YTDLP", tool.path().string()}}});
  kelo.watch_events();

  auto liked = kelo.call("like_toggle", R"({"title":"Song","artist":"Band","sourceKey":"yt-likedVid"})");
  ASSERT_EQ(liked.status, 200) << liked.body;
  auto changed = kelo.wait_event("library-changed");
  ASSERT_TRUE(changed);
  // The end event follows the library change.
  auto ended = [&] {
    for (const auto& e : kelo.events()) {
      if (e.find(R"("downloading":false)") != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(eventually(ended));
  std::vector<std::string> downloads;
  for (const auto& e : kelo.events()) {
    if (e.find("like-download") != std::string::npos) downloads.push_back(e);
  }
  EXPECT_THAT(downloads, ::testing::ElementsAre(
                             R"({"event":"like-download","payload":{"key":"band|song","downloading":true,"error":null}})",
                             R"({"event":"like-download","payload":{"key":"band|song","downloading":false,"error":null}})"));
  EXPECT_EQ(*changed, R"({"event":"library-changed","payload":null})");
  EXPECT_TRUE(fs::exists(kelo.dir() / "offline" / "yt-likedVid.flac"));

  // Asked again, it is already kept: nothing is fetched.
  auto again = kelo.call("like_download", R"({"key":"band|song"})");
  EXPECT_EQ(again.body, "null");
  EXPECT_EQ(tool.calls().size(), 1u);
  EXPECT_EQ(kelo.call("like_download", "{}").body,
            R"("invalid args `key` for command `like_download`: command like_download missing required key key")");
  EXPECT_EQ(kelo.terminate(), 0);
}

TEST(OnlineAudio, MissingLikedCopiesAreDownloadedOnRequest) {
  Kelo kelo;
  kelo.watch_events();
  // Nothing can be found for it yet: its audio is in no store.
  auto liked = kelo.call("like_toggle", R"({"title":"Other","artist":"Band","sourceKey":"au-1234"})");
  ASSERT_EQ(liked.status, 200) << liked.body;
  ASSERT_TRUE(kelo.wait_event("like-download"));
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : kelo.events()) {
      if (e.find(R"("downloading":false)") != std::string::npos) return true;
    }
    return false;
  }));
  EXPECT_EQ(kelo.call("likes_download_missing").body, "[]");

  // Once its audio is in the cache, the missing copy is made.
  const fs::path cached = kelo.dir() / "caches" / "audio-hq-v2" / "au-1234.mp3";
  fs::create_directories(cached.parent_path());
  std::ofstream(cached, std::ios::binary) << "ID3\x04 audio";
  auto missing = kelo.call("likes_download_missing");
  ASSERT_EQ(missing.status, 200) << missing.body;
  EXPECT_EQ(missing.body,
            R"([{"key":"au-1234","title":"Other","artist":"Band","thumbnail":null,"duration_secs":0}])");
  EXPECT_TRUE(fs::exists(kelo.dir() / "offline" / "au-1234.mp3"));
  EXPECT_EQ(kelo.terminate(), 0);
}

TEST(OnlineAudio, ALikedTrackWhoseDownloadFailedIsFetchedByTheMissingCopiesRequest) {
  TempDir scratch;
  FakeProgram tool("yt-dlp");
  // The download at the like fails for good; every later run (the
  // resolver's searches, which then find nothing, and the next download)
  // succeeds.
  tool.answer({.exit_code = 1, .err = "ERROR: [youtube] failVid: Private video"});
  tool.answer({.file = tone_flac(scratch.path())});
  Kelo kelo({.env = {{"TAVILUNE_YTDLP", tool.path().string()}}});
  kelo.watch_events();

  auto liked = kelo.call("like_toggle", R"({"title":"Lost","artist":"Band","sourceKey":"yt-failVid"})");
  ASSERT_EQ(liked.status, 200) << liked.body;
  std::optional<std::string> ended;
  eventually([&] {
    for (const auto& e : kelo.events()) {
      if (e.find(R"("downloading":false)") != std::string::npos) ended = e;
    }
    return ended.has_value();
  });
  ASSERT_TRUE(ended);
  EXPECT_THAT(*ended, HasSubstr("Private video"));
  EXPECT_FALSE(fs::exists(kelo.dir() / "offline" / "yt-failVid.flac"));

  auto missing = kelo.call("likes_download_missing");
  ASSERT_EQ(missing.status, 200) << missing.body;
  EXPECT_EQ(missing.body,
            R"([{"key":"yt-failVid","title":"Lost","artist":"Band","thumbnail":null,"duration_secs":0}])");
  EXPECT_TRUE(fs::exists(kelo.dir() / "offline" / "yt-failVid.flac"));
  EXPECT_EQ(tool.calls().back().back(), "https://www.youtube.com/watch?v=failVid");
  EXPECT_EQ(kelo.terminate(), 0);
}

TEST(OnlineAudio, AKilledProgramLeavesNoDownloadRunningAndTheNextStartClearsItsTemporaryFiles) {
  TempDir data;
  FakeProgram tool("yt-dlp");
  tool.answer({.sleep = 60s});
  const fs::path cache = data.path() / "caches" / "audio-hq-v2";
  const fs::path left = cache / "yt-deadVid.0b9e1c4a-2f3d-4e5f-8a6b-7c8d9e0f1a2b.dl.audio";
  {
    Kelo kelo({.data_dir = data.path(), .env = {{"TAVILUNE_YTDLP", tool.path().string()}}});
    auto liked = kelo.call("like_toggle", R"({"title":"Song","artist":"Band","sourceKey":"yt-deadVid"})");
    ASSERT_EQ(liked.status, 200) << liked.body;
    ASSERT_TRUE(eventually([&] { return tool.running(0); })) << "the download never started";
    // What a download of the killed run leaves behind.
    fs::create_directories(cache);
    std::ofstream(left, std::ios::binary) << "half a download";
    ::kill(kelo.pid(), SIGKILL);
    kelo.wait_exit();
  }
  // The parent-death signal reaches the tool as the program dies.
  EXPECT_TRUE(eventually([&] { return !tool.running(0); })) << "the tool outlived the program";
  if (tool.running(0)) ::kill(-*tool.pid(0), SIGKILL);

  // The killed run's channel file would pass for the new run's.
  fs::remove(data.path() / "ipc.json");
  Kelo again({.data_dir = data.path()});
  EXPECT_EQ(again.call("get_state").status, 200);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_EQ(again.terminate(), 0);
}

TEST(OnlineAudio, AKilledProgramTakesTheToolsOwnChildrenWithIt) {
  // yt-dlp hands the download to a child of its own (ffmpeg); this one
  // appends to the output file until it is killed.
  ScriptedProgram tool("yt-dlp",
                       "o=''; prev=''\n"
                       "for a in \"$@\"; do [ \"$prev\" = -o ] && o=$a; prev=$a; done\n"
                       "( while :; do echo x >> \"$o\"; sleep 0.05; done ) &\n"
                       "echo $! > \"$d/writer.pid\"\n"
                       "wait\n");
  Kelo kelo({.env = {{"TAVILUNE_YTDLP", tool.path().string()}}});
  auto liked = kelo.call("like_toggle", R"({"title":"Song","artist":"Band","sourceKey":"yt-deadVid"})");
  ASSERT_EQ(liked.status, 200) << liked.body;
  ASSERT_TRUE(eventually([&] { return fs::exists(tool.dir() / "writer.pid"); })) << "the download never started";
  ASSERT_TRUE(tool.pid(0));
  const pid_t group = *tool.pid(0);
  ASSERT_FALSE(group_members(group).empty());
  ::kill(kelo.pid(), SIGKILL);
  kelo.wait_exit();

  // Gone within moments, while the cache it writes into is still there; the
  // limit only keeps a failure from hanging.
  std::vector<pid_t> left;
  eventually([&] {
    left = group_members(group);
    return left.empty();
  });
  EXPECT_THAT(left, ::testing::IsEmpty()) << "the tool's group outlived the program";
  if (!left.empty()) ::kill(-group, SIGKILL);
}

}  // namespace
}  // namespace e2e
