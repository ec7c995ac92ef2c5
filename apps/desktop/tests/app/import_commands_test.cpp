// An import job played by the real engine on the test output: which of its
// tracks become entries, and the context the engine answers.
#include "desktop/app/import_commands.hpp"

#include <gtest/gtest.h>

#include "app/app_test_support.hpp"
#include "app/test_engine.hpp"
#include "desktop/imports/vk_import.hpp"
#include "desktop/library/library_store.hpp"

namespace desktop {
namespace {

using namespace desktop::testing;
namespace ae = audio_engine;

// Builds a job of six tracks in mixed states, with real files in the cache for those that should
// be playable.
class ImportPlay : public AppTest {
 protected:
  AppDirs dirs() const { return app_dirs(app_); }
  void cached(const std::string& key) {
    fs::create_directories(audio_cache_dir());
    // The file is named after the track's key, which is how a ready track is matched to its audio.
    fs::copy_file(audio_engine::testing::Fixtures::get().tone_wav("import-tone.wav", 3, 8000, 1, 440),
                  audio_cache_dir() / (key + ".wav"), fs::copy_options::overwrite_existing);
  }
  // Tracks 1..6: 1 pending; 2, 3, 4 ready in "Rock"; 5 ready in "Разное" whose
  // file is gone; 6 ready in "Разное".
  std::vector<ImportTrack> tracks() {
    std::vector<ImportTrack> out;
    for (std::size_t i = 0; i < 6; ++i) {
      out.push_back(new_import_track(i, "Band", "Song " + std::to_string(i + 1)));
      out.back().folder = i < 4 ? "Rock" : "Разное";
      // The first track keeps the state it was created with and gets no key, so it stands for one
      // not yet downloaded.
      if (i == 0) continue;
      out.back().status = ImportStatus::Ready;
      out.back().key = "yt-k" + std::to_string(i + 1);
      out.back().thumbnail = "th" + std::to_string(i + 1);
      // Index 4 is track 5: it is marked ready and has a key, but no file is written for it.
      if (i != 4) cached(*out.back().key);
    }
    return out;
  }
  std::vector<std::string> titles(std::uint32_t from, std::optional<std::string> folder) {
    std::vector<std::string> out;
    for (const auto& entry : select_import_playback(tracks_, from, folder, dirs())) out.push_back(entry.track.title);
    return out;
  }
  // The initialiser also writes the cache files, so they are in place before a test body starts.
  std::vector<ImportTrack> tracks_ = tracks();
};

TEST_F(ImportPlay, WhichTracksPlay) {
  using T = std::vector<std::string>;
  EXPECT_EQ(titles(1, std::nullopt), (T{"Song 2", "Song 3", "Song 4", "Song 6"}));
  // The starting number counts from one over the whole list, skipped tracks included: 4 begins at
  // "Song 4", although that is the third playable track.
  EXPECT_EQ(titles(4, std::nullopt), (T{"Song 4", "Song 6"}));
  EXPECT_EQ(titles(7, std::nullopt), T{});
  EXPECT_EQ(titles(1, "Rock"), (T{"Song 2", "Song 3", "Song 4"}));
  // Folder names are compared exactly, so another case matches nothing and gives an empty list,
  // not an error.
  EXPECT_EQ(titles(1, "rock"), T{});
  // Track 5 is in this folder too and is marked ready, but without its file it is left out.
  EXPECT_EQ(titles(1, "Разное"), T{"Song 6"});

  auto entries = select_import_playback(tracks_, 1, std::nullopt, dirs());
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].track.genre, "ВКонтакте");
  EXPECT_EQ(entries[0].track.artwork_url, "th2");
  EXPECT_TRUE(entries[0].source.get_if<ae::PlaybackSource::BufferedFile>());
  // Every play gets fresh track ids.
  EXPECT_NE(entries[0].track.id, select_import_playback(tracks_, 1, std::nullopt, dirs())[0].track.id);
}

TEST_F(ImportPlay, TheEngineStartsTheJobsTracks) {
  TestEngine rig;
  ImportList job{"42", "J", 1, 2, {}, {}, tracks_};
  // play_import_job() is given just an id, so the job has to be stored first. err() yields "ok"
  // for a result without an error.
  ASSERT_EQ(err(upsert_library_row(data(), kImportsCollection, job.id, serialize_import_list(job))), "ok");
  auto reply = play_import_job(dirs(), *rig.engine, "42", std::string("Rock"), 3);
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_TRUE(reply->context.current_track);
  EXPECT_EQ(reply->context.current_track->title, "Song 3");
  // Starting at 3 within "Rock" leaves songs 3 and 4: the first becomes the current track and the
  // other is the one queued.
  EXPECT_EQ(rig.queue().size(), 1u);
  // Position 7 is past the six tracks, so nothing is left to play. The malformed id below gets a
  // different text, which keeps the two failures apart.
  EXPECT_EQ(err(play_import_job(dirs(), *rig.engine, "42", std::nullopt, 7)), "нет скачанных треков для воспроизведения");
  EXPECT_EQ(err(play_import_job(dirs(), *rig.engine, "4-2", std::nullopt, 1)), "некорректный идентификатор импорта");
}

}  // namespace
}  // namespace desktop
