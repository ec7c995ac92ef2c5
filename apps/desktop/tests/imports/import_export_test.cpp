/*
 * Checks how an import job becomes files on disk and a saved playlist. The name tests compare
 * sanitize_file_name and export_file_name with exact results, because their limits count
 * characters as well as bytes. The other tests store a job through make_job, which also puts audio
 * into the cache, and then pass only the job's id to vk_export or vk_save_playlist. Repeated calls
 * are part of what is checked: a second export replaces its files, while a second save leaves the
 * playlist alone.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "desktop/imports/import_export.hpp"
#include "desktop/imports/vk_import.hpp"
#include "desktop/library/library_store.hpp"
#include "desktop/library/playlists.hpp"
#include "library/library_test_support.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using testing::err;
using testing::read_file;
using testing::write_file;

// Forbidden and control characters are replaced before the end is trimmed: "x.\t." becomes "x._.",
// and losing its last full stop leaves "x._". A name with nothing left becomes "_".
TEST(ImportExportNames, Sanitized) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/b: c?", "a_b_ c_"},
      {"AC/DC", "AC_DC"},
      {"...", "_"},
      {"  name . . ", "name ."},   // full stops, then white space, cut once
      {"x.\t.", "x._"},
      {"<>:\"\\|*", "_______"},
      {"tab\there\x7f", "tab_here_"},
      {"", "_"},
      {std::string(200, 'z'), std::string(110, 'z')},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(sanitize_file_name(cases[i].first), cases[i].second) << i;
  // Each letter takes two bytes, so the 120 letters are 240 bytes and the kept 110 are 220. A cut
  // at 110 bytes would leave only 55.
  std::string cyrillic;
  for (int i = 0; i < 120; ++i) cyrillic += "ж";
  std::string kept;
  for (int i = 0; i < 110; ++i) kept += "ж";
  EXPECT_EQ(sanitize_file_name(cyrillic), kept);  // characters, not bytes
}

// A repeat of `piece`, `times` over.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ImportExportNames, LongNamesInOtherScriptsStayWithinALinuxName) {
  // At most 250 bytes, cut between characters: 83 of three bytes, 62 of four.
  const std::pair<std::string, std::string> cases[] = {
      {repeat("漢", 100), repeat("漢", 83)},
      {repeat("😀", 70), repeat("😀", 62)},
      {"a" + repeat("😀", 70), "a" + repeat("😀", 62)},  // 249 bytes: the next one would pass the bound
      {repeat("ж", 120), repeat("ж", 110)},             // 220 bytes: the character bound holds first
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(sanitize_file_name(name), expected) << name;

  // The whole file name, extension included, leaves room for the copy's ".part".
  const ImportTrack track = new_import_track(0, "歌手", repeat("漢", 79));
  for (const char* audio : {"/x/k.m4a", "/x/k.opus", "/x/k"}) {
    const std::string name = export_file_name(track, 5, audio);
    EXPECT_LE(name.size(), 250u) << name;
    EXPECT_TRUE(base::text::is_valid_utf8(name)) << name;
    EXPECT_TRUE(name.starts_with("001 - 歌手 - 漢漢")) << name;
  }
  // The prefix is 15 bytes, 77 characters are 231 and ".m4a" is 4, which makes exactly 250. With
  // ".part" added that is 255, the longest name Linux file systems commonly take.
  EXPECT_EQ(export_file_name(track, 5, "/x/k.m4a"), "001 - 歌手 - " + repeat("漢", 77) + ".m4a");
}

// Places count from 0 and file names from 1, so place 6 gives 007. The width is three digits at
// least and grows with the number of tracks: 999 keeps three, 1000 needs four.
TEST(ImportExportNames, IndexWidthFollowsTheTrackCount) {
  ImportTrack track = new_import_track(6, "Artist", "Song");
  const std::pair<std::size_t, const char*> cases[] = {
      {5, "007 - Artist - Song.m4a"}, {42, "007 - Artist - Song.m4a"}, {999, "007 - Artist - Song.m4a"},
      {1000, "0007 - Artist - Song.m4a"}, {1500, "0007 - Artist - Song.m4a"}};
  for (const auto& [count, expected] : cases) EXPECT_EQ(export_file_name(track, count, "/x/k.m4a"), expected) << count;
  EXPECT_EQ(export_file_name(track, 5, "/x/k.opus"), "007 - Artist - Song.opus");
  // A cached file without an extension is exported as .m4a.
  EXPECT_EQ(export_file_name(track, 5, "/x/k"), "007 - Artist - Song.m4a");
  ImportTrack odd = new_import_track(0, "AC/DC", "a/b: c?");
  EXPECT_EQ(export_file_name(odd, 3, "/x/k.m4a"), "001 - AC_DC - a_b_ c_.m4a");
}

class ImportOutputs : public testing::StoresTest {
 protected:
  // A job of the given tracks; those with a key are ready, with their audio
  // in the cache unless `missing` names the key.
  std::string make_job(std::string name, std::vector<ImportTrack> tracks, const std::set<std::string>& missing = {}) {
    // Ids start at 501 and rise with each job of a test, so the "123" used below names no job.
    ImportList job{std::to_string(++next_id_), std::move(name), 1, 2, {}, {}, std::move(tracks)};
    for (ImportTrack& t : job.tracks) {
      if (!t.key) continue;
      t.status = ImportStatus::Ready;
      // The content names the key, so a test can tell from an exported file which cache entry it
      // was copied from.
      if (!missing.contains(*t.key)) write_file(audio_cache_dir() / (*t.key + ".m4a"), "audio of " + *t.key);
    }
    // Saving has to succeed here, since the functions under test get only the id and look the job
    // up themselves.
    EXPECT_EQ(err(save_import_job(app(), job, library())), "ok");
    return job.id;
  }
  static ImportTrack track(std::size_t place, std::string artist, std::string title, std::string folder,
                           std::optional<std::string> key) {
    ImportTrack t = new_import_track(place, artist, title);
    t.folder = std::move(folder);
    t.key = std::move(key);
    return t;
  }
  int next_id_ = 500;
};

// Of four tracks two are copied: the second has no key, and the third is ready but its audio is
// missing. Neither one makes the export fail, and the others keep their places in the job as
// numbers, 001 and 004.
TEST_F(ImportOutputs, ExportCopiesReadyTracksIntoTheirFolders) {
  base::testing::TempDir dest;
  const std::string id = make_job("My / List", {track(0, "AC/DC", "a/b: c?", "Rock", "yt-a"),
                                                track(1, "B", "Pending", "Rock", std::nullopt),
                                                track(2, "C", "Gone", "Разное · C", "yt-gone"),
                                                track(3, "D", "Song", "Разное · D", "au-d")},
                                 {"yt-gone"});
  auto copied = vk_export(app(), id, dest.path().string());
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, 2u);
  const fs::path folder = dest.path() / "My _ List";
  EXPECT_EQ(read_file(folder / "Rock" / "001 - AC_DC - a_b_ c_.m4a"), "audio of yt-a");
  EXPECT_EQ(read_file(folder / "Разное · D" / "004 - D - Song.m4a"), "audio of au-d");
  // Listing the whole tree shows what must be absent too: a folder for the track whose audio is
  // missing, and any partly copied file.
  std::vector<std::string> everything;
  for (const auto& entry : fs::recursive_directory_iterator(dest.path()))
    everything.push_back(fs::relative(entry.path(), dest.path()).string());
  std::sort(everything.begin(), everything.end());
  EXPECT_EQ(everything, (std::vector<std::string>{"My _ List", "My _ List/Rock", "My _ List/Rock/001 - AC_DC - a_b_ c_.m4a",
                                                  "My _ List/Разное · D", "My _ List/Разное · D/004 - D - Song.m4a"}));
  // Again: the same files replaced, the same count.
  write_file(audio_cache_dir() / "yt-a.m4a", "newer audio");
  copied = vk_export(app(), id, dest.path().string());
  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied, 2u);
  EXPECT_EQ(read_file(folder / "Rock" / "001 - AC_DC - a_b_ c_.m4a"), "newer audio");

  base::testing::TempDir empty_dest;
  // With no track to copy, not even the job's folder is made.
  const std::string nothing = make_job("...", {track(0, "A", "T", "A", std::nullopt)});
  EXPECT_EQ(err(vk_export(app(), nothing, empty_dest.path().string())), "ok");
  EXPECT_TRUE(fs::is_empty(empty_dest.path()));
  // A malformed id and a well-formed one that is unknown give different errors.
  EXPECT_EQ(err(vk_export(app(), "bad id", empty_dest.path().string())), "некорректный идентификатор импорта");
  EXPECT_EQ(err(vk_export(app(), "123", empty_dest.path().string())), "импорт не найден");
}

TEST_F(ImportOutputs, ExportOfLongNamesInOtherScriptsCopiesEveryTrack) {
  base::testing::TempDir dest;
  // The job's name is 360 bytes and the folder's 300, so both are cut to 83 characters, 249 bytes.
  // The second track shows that the export goes on after the long names.
  const std::string id = make_job(repeat("名", 120), {track(0, "歌手", repeat("漢", 79), repeat("夜", 100), "yt-a"),
                                                      track(1, "B", "Later", "Rock", "yt-b")});
  auto copied = vk_export(app(), id, dest.path().string());
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, 2u);
  const fs::path job_folder = dest.path() / repeat("名", 83);
  EXPECT_EQ(read_file(job_folder / repeat("夜", 83) / ("001 - 歌手 - " + repeat("漢", 77) + ".m4a")), "audio of yt-a");
  EXPECT_EQ(read_file(job_folder / "Rock" / "002 - B - Later.m4a"), "audio of yt-b");
}

TEST_F(ImportOutputs, ExportRefusesADestinationThatIsNoAbsolutePath) {
  const std::string id = make_job("J", {track(0, "A", "T", "A", "yt-a")});
  base::testing::TempDir cwd;
  const fs::path before = fs::current_path();
  // A relative destination would be resolved against the current folder, so an empty one is made
  // current and checked afterwards. "~" is not expanded and counts as relative.
  fs::current_path(cwd.path());
  for (const std::string dest : {"", "exports", "./exports", "~/Music"}) {
    EXPECT_EQ(err(vk_export(app(), id, dest)), "папка для экспорта должна быть задана полным путём: «" + dest + "»");
  }
  // The current folder belongs to the whole process, so it is put back before the temporary one is
  // removed.
  fs::current_path(before);
  EXPECT_TRUE(fs::is_empty(cwd.path()));
}

TEST_F(ImportOutputs, ExportFailsWithTheSystemsText) {
  base::testing::TempDir dest;
  const std::string id = make_job("J", {track(0, "A", "T", "A", "yt-a")});
  // A plain file already has the name of the job's folder, so nothing can be created beneath it.
  write_file(dest.path() / "J", "a file where the folder goes");
  // Position 0 means that the message begins with the system's text; what follows is left open.
  EXPECT_EQ(err(vk_export(app(), id, dest.path().string())).find("Not a directory"), 0u)
      << err(vk_export(app(), id, dest.path().string()));
}

TEST_F(ImportOutputs, SavedPlaylistHoldsEveryTrackAndIsMadeOnce) {
  ImportTrack pending = track(1, "B", "Later", "B", std::nullopt);
  // The playlist is expected to carry this value on as import_identity, which marks a track that
  // has no key yet.
  pending.source_identity = "sp#1";
  const std::string id = make_job("Mix", {track(0, "A", "T", "A", "yt-abc"), pending});
  auto made = vk_save_playlist(app(), id, library());
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, "import-" + id);
  Playlist playlist = (*store_of(playlists_)->lock())->playlists.at(0);
  EXPECT_EQ(playlist.name, "Mix");
  EXPECT_EQ(playlist.kind, "playlist");
  // Fails for an accent of 360 or more: 400 % 360 is 40, not 400.
  EXPECT_EQ(playlist.accent, playlist.accent % 360);
  ASSERT_EQ(playlist.tracks.size(), 2u);
  EXPECT_EQ(playlist.tracks[0].key, "yt-abc");
  // The key begins with "yt-", yet yt stays empty: the save does not derive one from the other.
  EXPECT_EQ(playlist.tracks[0].yt, std::nullopt);
  EXPECT_EQ(playlist.tracks[1].key, std::nullopt);
  EXPECT_EQ(playlist.tracks[1].import_identity, "sp#1");
  EXPECT_EQ(playlist.tracks[1].added_at, library().now_secs());

  // A second save leaves the playlist as it is, even when the job has grown.
  ImportList grown = *find_import_job(app(), id);
  grown.tracks.push_back(new_import_track(2, "C", "New"));
  ASSERT_EQ(err(save_import_job(app(), grown, library())), "ok");
  // Read after the grown job is saved and just before the second call, so an unchanged number
  // means that the call wrote nothing to the playlists.
  const auto playlists_revision = revision(kPlaylistsCollection);
  EXPECT_EQ(*vk_save_playlist(app(), id, library()), "import-" + id);
  EXPECT_EQ(revision(kPlaylistsCollection), playlists_revision);
  EXPECT_EQ((*store_of(playlists_)->lock())->playlists.at(0).tracks.size(), 2u);
}

TEST_F(ImportOutputs, SavedPlaylistLimitAndFailedWrite) {
  std::vector<ImportTrack> tracks;
  // One track over the limit; the pop_back below leaves exactly 2000, which is still accepted. The
  // tracks have no key, so make_job writes no audio for them.
  for (std::size_t i = 0; i < 2001; ++i) tracks.push_back(new_import_track(i, "A", "T"));
  const std::string too_long = make_job("Long", tracks);
  EXPECT_EQ(err(vk_save_playlist(app(), too_long, library())), "В плейлисте может быть не более 2000 треков");
  tracks.pop_back();
  const std::string longest = make_job("Longest", tracks);
  EXPECT_EQ(err(vk_save_playlist(app(), longest, library())), "ok");

  const std::string other = make_job("Other", {new_import_track(0, "A", "T")});
  // A store whose database cannot be opened: the write fails and the cache is put back.
  write_file(data() / "not-a-folder", "");
  {
    // The inner block releases the lock before vk_save_playlist runs, which needs the same store.
    auto store = store_of(playlists_)->lock();
    (*store)->data_dir = data() / "not-a-folder";
  }
  EXPECT_NE(err(vk_save_playlist(app(), other, library())), "ok");
  // Only "Longest" is left: the playlist whose write failed must not stay in memory.
  EXPECT_EQ((*store_of(playlists_)->lock())->playlists.size(), 1u);
  (*store_of(playlists_)->lock())->data_dir = data();
  // The data folder is valid again by now, so the error expected below comes from the store being
  // held and not from the write.
  testing::fail_holding(*store_of(playlists_));
  EXPECT_EQ(err(vk_save_playlist(app(), other, library())), "плейлисты заняты");
}

}  // namespace
}  // namespace desktop
