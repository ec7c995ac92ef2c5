// An import job run as a user runs one: two pasted tracks found through a
// stand-in yt-dlp, downloaded, reported track by track, then played,
// exported and saved as a playlist.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "kelo_harness.hpp"
#include "platform/process.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Binary mode keeps the bytes as stored, so two FLAC files can be compared as whole strings. A
// file that cannot be opened reads as an empty string and raises no error.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Song {
  std::string artist;
  std::string title;
  std::string id;
};

// A yt-dlp that finds one video per song (by default "Song A" → vidA,
// "Song B" → vidB) on the video site, nothing on SoundCloud, and downloads
// every video as the same FLAC tone.
class SongTool {
 public:
  // Puts the tone, one search answer per song and the script that picks between them into dir_.
  // Song texts go into the JSON and the shell script unescaped, so they must hold no quotes or
  // backslashes.
  explicit SongTool(const std::vector<Song>& songs = {{"Band A", "Song A", "vidA"}, {"Band B", "Song B", "vidB"}}) {
    const fs::path tone = dir_.path() / "tone.flac";
    platform::process::Command sox{.program = "sox",
                                   .args = {"-n", "-r", "44100", "-c", "2", tone.string(), "synth", "3", "sine", "440"}};
    auto child = platform::process::spawn(sox);
    EXPECT_TRUE(child && child->wait().success()) << "sox could not make the tone";
    const std::string d = dir_.path().string();
    std::ostringstream searches;
    for (const Song& song : songs) {
      // For vidA the single entry has the title "Band A - Song A" and the channel "Band A". The
      // stream is a temporary, so the file is complete when the statement ends.
      std::ofstream(dir_.path() / (song.id + ".json"))
          << R"({"entries":[{"id":")" << song.id << R"(","title":")" << song.artist << " - " << song.title
          << R"(","channel":")" << song.artist << R"(","duration":200,"view_count":10,)"
          << R"("webpage_url":"https://www.youtube.com/watch?v=)" << song.id << R"("}]})";
      // One branch of the shell's case: for "Song A" it matches an argument that begins with
      // ytsearch10: and has Song A anywhere after it. The first match wins, so a title contained
      // in a later song's title would take that song's searches too.
      searches << "  ytsearch10:*\"" << song.title << "\"*) cat '" << d << "/" << song.id << ".json' ;;\n";
    }
    std::ofstream script(dir_.path() / "yt-dlp");
    // The loop remembers the argument before the current one, so the word after -o becomes out,
    // and the final argument, a search or a video address, ends up in last. With "-o x.flac URL",
    // out is x.flac and last is URL.
    script << "#!/bin/sh\n"
              "out=''; prev=''\n"
              "for a; do [ \"$prev\" = -o ] && out=\"$a\"; prev=\"$a\"; last=\"$a\"; done\n"
              "echo \"$last\" >> '" << d << "/calls'\n"
              "case \"$last\" in\n"
           << searches.str()
           << "  https://www.youtube.com/watch*) cp '" << d << "/tone.flac' \"$out\" ;;\n"
              "  *) echo '{\"entries\":[]}' ;;\n"
              "esac\n";
    // The script must be flushed and closed before it is run: Linux refuses to execute a file that
    // is still open for writing.
    script.close();
    ::chmod((dir_.path() / "yt-dlp").c_str(), 0755);
  }
  std::string path() const { return (dir_.path() / "yt-dlp").string(); }
  fs::path tone() const { return dir_.path() / "tone.flac"; }

 private:
  // The script names its files by this directory, so the tests declare the SongTool before the
  // Kelo that uses it, and it is destroyed after the program has ended.
  TempDir dir_;
};

// Bad JSON marks the test as failed and shows the text, but the test goes on with a default Value.
base::json::Value parse(const std::string& text) {
  auto v = base::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : base::json::Value();
}

TEST(ImportRun, PastedTracksAreFoundDownloadedPlayedExportedAndSaved) {
  SongTool tool;
  // The harness applies env after its own defaults, so this path replaces the absent yt-dlp it
  // would name otherwise.
  Kelo kelo({.env = {{"TAVILUNE_YTDLP", tool.path()}}});
  // Subscribing comes before vk_start, so that no event of the run is missed.
  kelo.watch_events();
  auto made = kelo.call("import_from_text", R"({"text":"Band A - Song A\nBand B - Song B\n","name":"Two"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id = *parse(made.body)[0]["id"].as_string();

  EXPECT_EQ(kelo.call("vk_start", R"({"id":")" + id + R"(","retryFailed":false})").body, "null");
  EXPECT_EQ(kelo.call("vk_start", R"({"id":")" + id + R"(","retryFailed":true})").body, "null");  // one run only
  EXPECT_THAT(kelo.call("vk_list").body, HasSubstr(R"("running":true)"));

  // The events of each track up to the last one of the run.
  std::vector<base::json::Value> progress;
  // Each pass reads the whole event list from its start, so progress is rebuilt and not added to.
  // 600 passes of 100 ms give the run about a minute.
  for (int i = 0; i < 600; ++i) {
    progress.clear();
    bool finished = false;
    for (const std::string& e : kelo.events()) {
      auto v = parse(e);
      if (v["event"] != base::json::Value("vk-progress")) continue;
      progress.push_back(v["payload"]);
      finished = finished || v["payload"]["finished"] == base::json::Value(true);
    }
    if (finished) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(progress.empty());
  const base::json::Value& last = progress.back();
  EXPECT_EQ(last["finished"], base::json::Value(true)) << base::json::to_string(last);
  EXPECT_EQ(last["ready"], base::json::Value(2u)) << base::json::to_string(last);
  EXPECT_EQ(last["paused"], base::json::Value());
  int working = 0, ready = 0;
  for (const auto& p : progress) {
    working += p["status"] == base::json::Value("working");
    // The event that ends the run is left out, so a ready status repeated in it is not counted as
    // a third.
    ready += p["status"] == base::json::Value("ready") && p["finished"] == base::json::Value(false);
  }
  EXPECT_EQ(working, 2);
  EXPECT_EQ(ready, 2);
  // The entry goes right after the last event.
  eventually([&] { return kelo.call("vk_list").body.find(R"("running":true)") == std::string::npos; });
  EXPECT_THAT(kelo.call("vk_list").body, HasSubstr(R"("ready":2,"failed":0,"folders":1)"));

  auto job = parse(kelo.call("vk_get", R"({"id":")" + id + R"("})").body);
  EXPECT_EQ(job["tracks"][0]["key"], base::json::Value("yt-vidA"));
  EXPECT_EQ(job["tracks"][1]["key"], base::json::Value("yt-vidB"));

  auto played = kelo.call("vk_play", R"({"id":")" + id + R"(","fromIndex":2})");
  ASSERT_EQ(played.status, 200) << played.body;
  EXPECT_THAT(played.body, HasSubstr(R"("title":"Song B")"));
  EXPECT_THAT(played.body, HasSubstr(R"("genre":"ВКонтакте")"));
  EXPECT_EQ(kelo.call("vk_play", R"({"id":")" + id + R"(","folder":"nope"})").body,
            R"("нет скачанных треков для воспроизведения")");

  TempDir dest;
  auto exported = kelo.call("vk_export", R"({"id":")" + id + R"(","dest":")" + dest.path().string() + R"("})");
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(exported.body, "2");
  // The fake tool serves this one tone for both videos, so both exported files must equal it byte
  // for byte. Their paths show the layout: job name, folder, then a three-digit position before
  // artist and title.
  const std::string tone = slurp(tool.tone());
  EXPECT_EQ(slurp(dest.path() / "Two" / "Разное · B" / "001 - Band A - Song A.flac"), tone);
  EXPECT_EQ(slurp(dest.path() / "Two" / "Разное · B" / "002 - Band B - Song B.flac"), tone);

  auto saved = kelo.call("vk_save_playlist", R"({"id":")" + id + R"("})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, "\"import-" + id + "\"");
  auto playlist = kelo.call("playlist_get", R"({"id":"import-)" + id + R"("})");
  EXPECT_THAT(playlist.body, HasSubstr(R"("key":"yt-vidA")"));
  EXPECT_THAT(playlist.body, HasSubstr(R"("key":"yt-vidB")"));

  // Each call lacks a required argument: retryFailed, id, dest and id in turn.
  const std::pair<const char*, const char*> errors[] = {
      {"vk_start", R"({"id":"1"})"}, {"vk_cancel", "{}"}, {"vk_export", R"({"id":"1"})"}, {"vk_save_playlist", "{}"}};
  for (const auto& [command, args] : errors) EXPECT_EQ(kelo.call(command, args).status, 400) << command;
  EXPECT_EQ(kelo.call("vk_cancel", R"({"id":"1"})").body, "null");
  EXPECT_EQ(kelo.terminate(), 0);
}

// A Linux file name stops at 255 bytes: a title of 79 characters of three
// bytes each is within the 110 characters a name keeps, not within the bytes.
TEST(ImportRun, ALongTitleInAnotherScriptIsExportedAndSoAreTheTracksAfterIt) {
  // The title alone takes 79 × 3 = 237 bytes. "001 - 歌手 - " adds 15 and ".flac" 5, which makes
  // 257, over the limit of 255.
  std::string title;
  for (int i = 0; i < 79; ++i) title += "夜";
  SongTool tool({{"歌手", title, "vidCJK"}, {"Band B", "Song B", "vidB"}});
  Kelo kelo({.env = {{"TAVILUNE_YTDLP", tool.path()}}});
  auto made = kelo.call("import_from_text", R"({"text":"歌手 - )" + title + R"(\nBand B - Song B\n","name":"Ночь"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id = *parse(made.body)[0]["id"].as_string();
  ASSERT_EQ(kelo.call("vk_start", R"({"id":")" + id + R"(","retryFailed":false})").status, 200);
  std::string listed;
  for (int i = 0; i < 600; ++i) {
    listed = kelo.call("vk_list").body;
    if (listed.find(R"("running":false)") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_THAT(listed, HasSubstr(R"("ready":2,"failed":0)"));

  TempDir dest;
  auto exported = kelo.call("vk_export", R"({"id":")" + id + R"(","dest":")" + dest.path().string() + R"("})");
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(exported.body, "2");
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dest.path()))
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order; sorting puts the name that starts with 001 first.
  std::sort(names.begin(), names.end());
  // Both names are indexed next, so a wrong count has to stop the test. In the first, 76
  // characters are 228 bytes and 15 + 228 + 5 = 248, or 253 with ".part"; a 77th character would
  // bring that to 256.
  ASSERT_EQ(names.size(), 2u);
  // Cut to 248 bytes, on a character boundary, with room for the ".part" of the copy.
  EXPECT_EQ(names[0], "001 - 歌手 - " + title.substr(0, 76 * 3) + ".flac");
  EXPECT_EQ(names[1], "002 - Band B - Song B.flac");

  // Nor anywhere the program was started from.
  for (const std::string dest_arg : {"", "exports"}) {
    auto refused = kelo.call("vk_export", R"({"id":")" + id + R"(","dest":")" + dest_arg + R"("})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "\"папка для экспорта должна быть задана полным путём: «" + dest_arg + "»\"");
  }
  EXPECT_FALSE(fs::exists(kelo.dir() / "exports"));
  EXPECT_FALSE(fs::exists(kelo.dir() / "Ночь"));
  EXPECT_EQ(kelo.terminate(), 0);
}

}  // namespace
}  // namespace e2e
