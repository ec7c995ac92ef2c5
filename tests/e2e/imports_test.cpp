// Import jobs as the front end makes and handles them: pasted text, export
// files found in the Downloads folder, CSV and Spotify files.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/json.hpp"
#include "kelo_harness.hpp"

namespace e2e {
namespace {

// A body that is not JSON fails the test without stopping it, and the caller goes on with a
// default Value.
base::json::Value parse(const HttpReply& reply) {
  auto value = base::json::parse(reply.body);
  EXPECT_TRUE(value) << reply.body;
  return value ? *value : base::json::Value();
}

// A value that is not a string becomes "?", so a wrong type shows up as a failed comparison and
// not as a null dereference.
std::string text_of(const base::json::Value& v) { return v.as_string() ? *v.as_string() : "?"; }

// Parent folders are made on demand, which is how Downloads comes to exist. The temporary stream
// closes at the end of the statement, so the text is on disk before the next call to the program.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own empty home and
// its own running program, and job counts do not carry over.
class Imports : public ::testing::Test {
 protected:
  // HOME replaces the harness's own value because env is applied last. The harness sets no
  // XDG_CONFIG_HOME, so without this entry one from the user's environment would reach the
  // program.
  Imports() : kelo_(KeloOptions{.env = {{"HOME", home_.path().string()},
                                        {"XDG_CONFIG_HOME", (home_.path() / "config").string()}}}) {}
  fs::path downloads() const { return home_.path() / "Downloads"; }

  // Must stay declared before kelo_: its path is used to build kelo_'s options, and members are
  // destroyed in reverse order, so the program ends before its home goes.
  TempDir home_;
  Kelo kelo_;
};

TEST_F(Imports, PastedTextBecomesAJobThatCanBeShownRegroupedAndDeleted) {
  // The underlined first line becomes the job's name. The tracks mix "1." with "2)" and a hyphen
  // with a long dash, and all three lines still count as tracks.
  auto made = kelo_.call("import_from_text", R"({"text":"Rock\n---\n1. A - B\n2) C — D\n3. A - E\n"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const auto summaries = parse(made);
  ASSERT_EQ(summaries.as_array()->size(), 1u);
  const std::string id = text_of(summaries[0]["id"]);
  EXPECT_EQ(text_of(summaries[0]["name"]), "Rock");
  EXPECT_EQ(summaries[0]["running"], base::json::Value(false));
  EXPECT_EQ(summaries[0]["total"], base::json::Value(3u));

  auto job = parse(kelo_.call("vk_get", R"({"id":")" + id + R"("})"));
  // A has two tracks and gets a folder of its own; C has one and goes to a shared "Разное" folder
  // labelled with its letter.
  EXPECT_EQ(text_of(job["tracks"][0]["folder"]), "A");
  EXPECT_EQ(text_of(job["tracks"][1]["folder"]), "Разное · C");
  EXPECT_EQ(text_of(job["tracks"][1]["status"]), "pending");

  // With a minimum of one track, C's single track is enough for its own folder, so the job now has
  // the two folders A and C.
  auto regrouped = kelo_.call("vk_regroup", R"({"id":")" + id + R"(","minFolderTracks":1})");
  ASSERT_EQ(regrouped.status, 200) << regrouped.body;
  EXPECT_EQ(text_of(parse(regrouped)["tracks"][1]["folder"]), "C");
  EXPECT_EQ(parse(kelo_.call("vk_list"))[0]["folders"], base::json::Value(2u));

  EXPECT_EQ(kelo_.call("vk_delete", R"({"id":")" + id + R"("})").body, "null");
  EXPECT_EQ(kelo_.call("vk_list").body, "[]");
  EXPECT_EQ(kelo_.call("vk_get", R"({"id":")" + id + R"("})").body, R"("импорт не найден")");
}

TEST_F(Imports, PastedTextIsNamedAsGivenOrMoiSpisokWhenTheNameIsBlank) {
  // The first of each pair is a JSON fragment put right after the text member, which is why it
  // begins with a comma: ,"name":"Road" gives {"text":"A - B\nC - D","name":"Road"}. An empty
  // fragment leaves the key out.
  const std::pair<const char*, const char*> cases[] = {
      {"", "Мой список"},                      // no name at all
      {R"(,"name":null)", "Мой список"},
      {R"(,"name":"")", "Мой список"},
      {R"(,"name":" \t\n ")", "Мой список"},
      {R"(,"name":"\u3000\u00a0")", "Мой список"},  // wide and no-break spaces are blank too
      {R"(,"name":"  Road  ")", "  Road  "},        // kept as given, spaces and all
      {R"(,"name":"Road")", "Road"},
  };
  for (const auto& [name, expected] : cases) {
    // Names the fragment in any failure below, since the checks are the same for each case.
    SCOPED_TRACE(name);
    auto made = kelo_.call("import_from_text", std::string(R"({"text":"A - B\nC - D")") + name + "}");
    ASSERT_EQ(made.status, 200) << made.body;
    const auto summaries = parse(made);
    ASSERT_EQ(summaries.as_array()->size(), 1u);
    EXPECT_EQ(text_of(summaries[0]["name"]), expected);
    // The stored job carries the same name.
    auto job = parse(kelo_.call("vk_get", R"({"id":")" + text_of(summaries[0]["id"]) + R"("})"));
    EXPECT_EQ(text_of(job["name"]), expected);
  }
}

TEST_F(Imports, ArgumentsAndBodyErrors) {
  // Each case is a command with its arguments and the message expected back. The case with -1 also
  // names a file, /x, yet the reply is about the argument and not about reading the file.
  const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
      {{"import_from_text", "{}"}, "invalid args `text` for command `import_from_text`: command import_from_text missing required key text"},
      {{"import_from_text", R"({"text":"nothing"})"}, "Не нашла треков вида «Исполнитель — Название». Вставьте по одному треку на строку."},
      {{"import_from_text", R"({"text":"A - B","name":5})"}, "invalid args `name` for command `import_from_text`: invalid type: integer `5`, expected a string"},
      {{"vk_import_file", R"({"path":"/nonexistent/list.txt"})"}, "не удалось прочитать файл: No such file or directory (os error 2)"},
      {{"vk_import_file", R"({"path":"/x","minFolderTracks":-1})"}, "invalid args `minFolderTracks` for command `vk_import_file`: invalid value: integer `-1`, expected u64"},
      {{"vk_get", R"({"id":"a-b"})"}, "некорректный идентификатор импорта"},
      {{"vk_get", "{}"}, "invalid args `id` for command `vk_get`: command vk_get missing required key id"},
      {{"vk_regroup", R"({"id":"1"})"}, "invalid args `minFolderTracks` for command `vk_regroup`: command vk_regroup missing required key minFolderTracks"},
      {{"vk_delete", R"({"id":"ж"})"}, "некорректный идентификатор импорта"},
  };
  for (const auto& [call, expected] : cases) {
    auto reply = kelo_.call(call.first, call.second);
    EXPECT_EQ(reply.status, 400) << call.first << " " << call.second;
    // The error body is itself a JSON string, so it is parsed before it is compared with the plain
    // text.
    EXPECT_EQ(text_of(parse(reply)), expected) << call.first << " " << call.second;
  }
}

TEST_F(Imports, ExportFilesFoundImportedAndNoLongerListed) {
  EXPECT_EQ(kelo_.call("vk_find_exports").body, "[]");  // no Downloads folder yet
  // A title underlined with === and eight numbered tracks make up the export; the notes file
  // beside it has no track lines and must not be listed.
  std::string list = "Мой плейлист\n===\n";
  for (int i = 1; i <= 8; ++i) list += std::to_string(i) + ". Artist " + std::to_string(i) + " — Song\n";
  write(downloads() / "vk.txt", list);
  write(downloads() / "notes.txt", "just some notes, nothing else to read here\n");

  auto found = parse(kelo_.call("vk_find_exports"));
  ASSERT_EQ(found.as_array()->size(), 1u) << base::json::to_string(found);
  EXPECT_EQ(text_of(found[0]["file_name"]), "vk.txt");
  // Each playlist is a pair of its name and its number of tracks.
  EXPECT_EQ(base::json::to_string(found[0]["playlists"]), R"([["Мой плейлист",8]])");

  // The path goes back exactly as the search reported it. Once imported, the file is no longer
  // offered, though it is still in the folder.
  auto imported = kelo_.call("vk_import_file", R"({"path":")" + text_of(found[0]["path"]) + R"("})");
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(text_of(parse(imported)[0]["name"]), "Мой плейлист");
  EXPECT_EQ(kelo_.call("vk_find_exports").body, "[]");

  // The quotes keep the comma of "One, Two" inside one field, and the artists "A;B" come back as
  // "A, B". The job takes its name from the file, without the extension.
  write(home_.path() / "songs.csv", "Track Name,Artist Name(s)\n\"One, Two\",A;B\nThree,C\n");
  auto csv = parse(kelo_.call("vk_import_file", R"({"path":")" + (home_.path() / "songs.csv").string() + R"("})"));
  ASSERT_EQ(csv.as_array()->size(), 1u);
  EXPECT_EQ(text_of(csv[0]["name"]), "songs");
  auto csv_job = parse(kelo_.call("vk_get", R"({"id":")" + text_of(csv[0]["id"]) + R"("})"));
  EXPECT_EQ(text_of(csv_job["tracks"][0]["artist"]), "A, B");
  EXPECT_EQ(text_of(csv_job["tracks"][0]["title"]), "One, Two");

  // The top-level tracks become one job, the liked songs, and each entry of playlists another, so
  // this file gives two. The two lists name their fields differently: artist and track in one,
  // artistName and trackName in the other.
  write(home_.path() / "Spotify.json",
        R"({"tracks":[{"artist":"A","track":"B","uri":"spotify:track:1"}],)"
        R"("playlists":[{"name":"Mix","items":[{"track":{"trackName":"T","artistName":"R"},"localTrack":null}]}]})");
  auto spotify = parse(kelo_.call("vk_import_file", R"({"path":")" + (home_.path() / "Spotify.json").string() + R"("})"));
  ASSERT_EQ(spotify.as_array()->size(), 2u);
  EXPECT_EQ(text_of(spotify[0]["name"]), "Spotify · Любимые песни");
  EXPECT_EQ(text_of(spotify[1]["name"]), "Mix");
  // One job from the text file, one from the CSV and two from Spotify make four.
  EXPECT_EQ(parse(kelo_.call("vk_list")).as_array()->size(), 4u);
}

}  // namespace
}  // namespace e2e
