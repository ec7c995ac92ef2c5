// A local music folder imported into a real engine's catalog: files made at
// test time with real tags, the keys of the listening log, the vibes of the
// store, and the folders that hold nothing to import.
#include "desktop/app/folder_import.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/library/track_provenance.hpp"
#include "desktop/taste/vibe_store.hpp"
#include "fixtures.hpp"
#include "app/app_test_support.hpp"
#include "app/test_engine.hpp"

namespace desktop {
namespace {

using namespace desktop::testing;
namespace ae = audio_engine;
using Fixtures = audio_engine::testing::Fixtures;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The key depends on the path's text alone; none of these files exists. It is "loc-" followed by
// sixteen hex digits, so short hashes are padded with zeros.
TEST(LocalLibraryKey, HashOfTheLowerCasedPath) {
  struct Case {
    std::string path;
    std::string key;
  };
  const Case cases[] = {
      {"", "loc-cbf29ce484222325"},      // the offset basis itself
      {"a", "loc-af63dc4c8601ec8c"},
      {"A", "loc-af63dc4c8601ec8c"},
      {"/ahaa", "loc-0091864665f45121"},  // leading zeros are kept
      {"/AHAA", "loc-0091864665f45121"},
  };
  for (const auto& c : cases) EXPECT_EQ(local_library_key(c.path), c.key) << c.path;

  // Lower-casing covers Cyrillic letters as well as Latin ones, and the extension is part of the
  // hashed text.
  EXPECT_EQ(local_library_key("/Музыка/Ёлка.FLAC"), local_library_key("/музыка/ёлка.flac"));
  EXPECT_NE(local_library_key("/music/a.mp3"), local_library_key("/music/b.mp3"));
  // A broken byte counts as the replacement character.
  EXPECT_EQ(local_library_key("/m/\xff.mp3"), local_library_key("/m/\xef\xbf\xbd.mp3"));
}

// Tagged tones, 8 kHz mono so that a minute encodes quickly.
fs::path tagged(const std::string& name, double seconds, const std::string& title, const std::string& artist) {
  // The name carries an ordinary audio extension even for files that end up without one; place()
  // gives them their final name when it copies them.
  return Fixtures::get().ffmpeg(name, Fixtures::tone(seconds, 8000, 1),
                                {"-metadata", "title=" + title, "-metadata", "artist=" + artist});
}

void place(const fs::path& from, const fs::path& to) {
  // copy_file does not create missing folders and throws when the target's folder is absent, so
  // the parents are made first.
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

class FolderImport : public AppTest {
 protected:

  base::Result<std::vector<ae::Track>> import(const fs::path& folder) {
    return import_music_folder_into(app_, *engine, folder.string());
  }

  TestEngine rig;
  // Taken from rig, so rig has to be declared above it.
  std::shared_ptr<ae::EngineHandle> engine = rig.engine;
  base::testing::TempDir music;
};

TEST_F(FolderImport, TaggedFilesJoinTheCatalogWithTheirKeys) {
  // The tones last 61 seconds to land just inside the accepted range of 1 to 10 minutes; the 30
  // second one falls below it.
  place(tagged("long.mp3", 61, "Long Song", "The Band"), music / "Long.mp3");
  place(tagged("loud.flac", 61, "Loud Song", "Other Band"), music / "deep/LOUD.FLAC");
  place(tagged("short.ogg", 30, "Short Song", "The Band"), music / "short.ogg");
  place(tagged("hidden.flac", 61, "Hidden", "Nobody"), music / ".flac");
  place(tagged("bare.mp3", 61, "Bare", "Nobody"), music / "bare");
  std::ofstream(music / "notes.txt") << "not audio";

  // The catalog held a track before: the reply is the whole catalog.
  auto before = import(music.path() / "deep");
  ASSERT_TRUE(before) << before.error();
  // Capturing starts after the first import, so the log holds the lines of the second one alone.
  LogCapture log;
  auto catalog = import(music.path());
  ASSERT_TRUE(catalog) << catalog.error();

  std::vector<std::string> titles;
  for (const auto& t : *catalog) titles.push_back(t.title);
  // The file in "deep" was imported twice, once by itself and once with the whole folder, hence
  // two entries. "LOUD.FLAC" shows that the extension is matched in any case. ".flac" and "bare"
  // have no extension in the filesystem library's sense and are passed over.
  EXPECT_THAT(titles, UnorderedElementsAre("Loud Song", "Loud Song", "Long Song"));
  // The track from the first import keeps its place and its contents; new tracks are added behind
  // it.
  EXPECT_EQ(catalog->front(), before->front());
  // One line in total: the file of unsuitable length is reported, while the text file and the two
  // without an extension are skipped silently.
  EXPECT_THAT(log.lines(), ElementsAre(::testing::HasSubstr("short.ogg (30 s is outside 1-10 minutes)")));

  for (const auto& track : *catalog) {
    const fs::path file = track.title == "Long Song" ? music / "Long.mp3" : music / "deep/LOUD.FLAC";
    // The key is looked up by the track's id, because the track's own source_key stays empty for
    // local files, as the next check shows.
    EXPECT_EQ(lookup_recording_source(track.id), std::optional(local_library_key(file))) << track.title;
    EXPECT_EQ(track.source_key, std::nullopt);
    EXPECT_EQ(track.genre, "Local");
    EXPECT_EQ(track.vibe, (ae::VibeProfile{0.5f, 0.4f, 0.5f}));  // no models: the scan's vibe
  }
}

TEST_F(FolderImport, ImportingAgainAddsTheFilesAgain) {
  place(tagged("again.m4a", 61, "Again", "The Band"), music / "again.m4a");
  ASSERT_TRUE(import(music.path()));
  auto twice = import(music.path());
  ASSERT_TRUE(twice) << twice.error();
  ASSERT_EQ(twice->size(), 2u);
  EXPECT_NE((*twice)[0].id, (*twice)[1].id);
  // Two entries with different ids lead to the same key, since the key comes from the path and
  // both entries come from one file.
  EXPECT_EQ(lookup_recording_source((*twice)[0].id), lookup_recording_source((*twice)[1].id));
}

TEST_F(FolderImport, AStoredVibeIsTheTracksVibe) {
  const fs::path file = music / "known.opus";
  place(tagged("known.opus", 61, "Known", "The Band"), file);
  VibeStore* store = load_vibe_store(app_);
  ASSERT_NE(store, nullptr);
  const ae::VibeProfile stored{0.9f, 0.2f, 0.1f};
  std::vector<float> embedding(kStoredEmbeddingSize, 0.0f);
  embedding[0] = 1.0f;
  // The entry is stored before the import and under the key the import will compute for this path.
  // Its values differ from the scan's 0.5, 0.4, 0.5, so a match can only come from the store.
  store->store_vibe_result(local_library_key(file), stored, embedding);

  auto catalog = import(music.path());
  ASSERT_TRUE(catalog) << catalog.error();
  ASSERT_EQ(catalog->size(), 1u);
  EXPECT_EQ(catalog->front().vibe, stored);
}

TEST_F(FolderImport, NothingToImportNamesTheFolderAsGiven) {
  std::ofstream(music / "notes.txt") << "not audio";
  place(tagged("hidden2.flac", 61, "Hidden", "Nobody"), music / "sub/.flac");
  base::testing::TempDir empty;
  // A folder that does not exist, an empty one, and one whose files are all unusable give the same
  // error. The trailing slash in the last shows that the text is not normalised.
  const std::string cases[] = {
      (empty.path() / "missing").string(),
      empty.path().string(),
      music.path().string() + "/",
  };
  for (const auto& folder : cases) {
    auto r = import_music_folder_into(app_, *engine, folder);
    EXPECT_EQ(err(r), "no supported audio files found in " + folder);
  }
  // The engine itself is asked for its catalog, to show that the failed imports left nothing
  // behind.
  auto catalog = ae::request_engine<std::vector<ae::Track>>(
      *engine, [](auto reply) { return ae::msg::GetLibrary{std::move(reply)}; });
  EXPECT_TRUE(catalog && catalog->empty());
}

}  // namespace
}  // namespace desktop
