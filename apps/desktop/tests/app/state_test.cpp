// The start-up's readings: the device identifier, the voice settings and the
// demo catalogue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "desktop/app/state.hpp"
#include "library/library_test_support.hpp"

namespace desktop {
namespace {

using testing::read_file;
using testing::write_file;

// The form of a random UUID: a 4 opens the third group, and the fourth opens with 8, 9, a or b.
// MatchesRegex compares the whole string, so stray whitespace around the identifier would fail
// too.
constexpr const char* kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// Whatever is left after trimming is used as it stands: "abc" is kept though it is no UUID. Only a
// missing, empty or blank file leads to a fresh identifier.
TEST(DeviceId, StoredIdentifierIsTrimmedAndABlankOneReplaced) {
  struct Case {
    std::optional<std::string> stored;  // none: no file
    std::optional<std::string> used;    // none: a fresh identifier
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"abc\n", "abc"},
      {" \t67e55044-10b1-426f-9247-bb680e5fe0c8\r\n", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {"  \n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<no file>"));
    // A new folder for each case, so an identifier written by one case cannot be read by the next.
    base::testing::TempDir tmp;
    const auto file = tmp.path() / "device_id";
    if (c.stored) write_file(file, *c.stored);
    const auto id = read_device_id(tmp.path());
    if (c.used) {
      EXPECT_EQ(id, *c.used);
      // Trimming affects only the value returned; the file keeps its whitespace, as "abc\n" does
      // here.
      EXPECT_EQ(read_file(file), *c.stored);
    } else {
      EXPECT_THAT(id, ::testing::MatchesRegex(kUuid));
      // The fresh identifier is written exactly as returned, with no newline, so the next start
      // can read the same one.
      EXPECT_EQ(read_file(file), id);
    }
  }
}

TEST(DeviceId, MissingFolderIsCreatedAndAnUnwritableOneStillGivesAnIdentifier) {
  base::testing::TempDir tmp;
  const auto id = read_device_id(tmp.path() / "a" / "b");
  // Both missing levels, "a" and "b", are created on the way to the file.
  EXPECT_EQ(read_file(tmp.path() / "a" / "b" / "device_id"), id);

  // A regular file stands where the folder should be, so nothing can be stored under it, yet the
  // caller still gets a well-formed identifier.
  write_file(tmp.path() / "plain", "a file where the folder should be");
  EXPECT_THAT(read_device_id(tmp.path() / "plain"), ::testing::MatchesRegex(kUuid));
}

TEST(VoiceSettings, FileIsReadWholeOrNotAtAll) {
  // The values stand in the order unprompted_remarks, mic_enabled, push_to_talk, input_device. The
  // microphone is the only switch that is on by default, which is why many cases set it to false:
  // a result still showing true proves the file was rejected.
  const VoiceSettingsFile defaults{false, true, false, ""};
  struct Case {
    std::optional<std::string> text;  // none: no file
    VoiceSettingsFile expected;
  };
  // A field that is absent keeps its default and an unknown one is ignored, but a repeated key, a
  // null, a wrong type or text after the object rejects the whole file. The last case holds a
  // device name of 8 << 20, or 8,388,608, characters.
  const Case cases[] = {
      {std::nullopt, defaults},
      {R"({"mic_enabled": false})", {false, false, false, ""}},
      {R"({"unprompted_remarks":true,"mic_enabled":true,"push_to_talk":true,"input_device":"USB Mic"})",
       {true, true, true, "USB Mic"}},
      // One object only, not the fields as an array.
      {R"([true, false, true, "Headset"])", defaults},
      {R"([true])", defaults},
      {R"({"input_device":"Jack","volume":3,"extra":{"a":[1]}})", {false, true, false, "Jack"}},
      {" \n{\"push_to_talk\": true}\n\t", {false, true, true, ""}},
      // Any defect gives all four defaults, even beside good values.
      {R"({"mic_enabled": false, "mic_enabled": false})", defaults},
      {R"({"mic_enabled": false} x)", defaults},
      {R"({"mic_enabled": false}{})", defaults},
      {R"({"mic_enabled": false, "push_to_talk": "yes"})", defaults},
      {R"({"mic_enabled": null})", defaults},
      {R"([true, false, true, "Headset", 5])", defaults},
      {R"("mic")", defaults},
      {"", defaults},
      {R"({"mic_enabled": false)", defaults},
      // An older version saved any device name it was given.
      {R"({"mic_enabled": false, "input_device": ")" + std::string(8 << 20, 'd') + R"("})", defaults},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters, or the case with the huge device name would fill the trace.
    SCOPED_TRACE(c.text.value_or("<no file>").substr(0, 80));
    base::testing::TempDir tmp;
    const auto file = tmp.path() / "voice_settings.json";
    if (c.text) write_file(file, *c.text);
    EXPECT_EQ(read_voice_settings(file), c.expected);
  }
}

TEST(DemoCatalogue, EveryBuiltPieceBecomesATrackInTableOrder) {
  const auto entries = build_demo_catalogue(demo_folder());
  // Must hold before the loop, which uses one index for both the entries and the table.
  ASSERT_EQ(entries.size(), kDemoTracks.size());
  std::set<base::Uuid> ids;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& [track, source] = entries[i];
    const auto& row = kDemoTracks[i];
    EXPECT_EQ(track.title, row.title);
    EXPECT_EQ(track.genre, row.genre);
    EXPECT_EQ(track.artist, demo_composer());
    // The outer parentheses keep the commas inside the braces from being taken as separators of
    // macro arguments.
    EXPECT_EQ(track.vibe, (audio_engine::VibeProfile{row.energy, row.darkness, row.vocal_probability}));
    EXPECT_EQ(track.id.version(), 4);
    EXPECT_FALSE(track.recording_id || track.source_key || track.artwork_url);
    ASSERT_NE(source.get_if<audio_engine::PlaybackSource::LocalFile>(), nullptr);
    EXPECT_EQ(source.get_if<audio_engine::PlaybackSource::LocalFile>()->path, demo_folder() / row.file);
    ids.insert(track.id);
  }
  // The set drops duplicates, so equal sizes mean that no two pieces share an id.
  EXPECT_EQ(ids.size(), entries.size());
}

// The ids have the version of random ones but are derived from the file name, so building the
// catalogue twice gives the same id for each piece.
TEST(DemoCatalogue, EachPieceKeepsItsIdAcrossStarts) {
  const auto first = build_demo_catalogue(demo_folder());
  const auto second = build_demo_catalogue(demo_folder());
  ASSERT_EQ(first.size(), second.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].track.id, second[i].track.id);
    EXPECT_EQ(first[i].track.id, demo_track_id(kDemoTracks[i].file));
  }
}

// Three kinds of damage are tried: a file that is gone, one that holds no audio, and a directory
// under a piece's name. Each costs only its own row, and the remaining pieces keep the table's
// order.
TEST(DemoCatalogue, PiecesWhoseTagsCannotBeReadAreLeftOut) {
  base::testing::TempDir tmp;
  for (const auto& row : kDemoTracks) {
    std::filesystem::copy_file(demo_folder() / row.file, tmp.path() / row.file);
  }
  std::filesystem::remove(tmp.path() / kDemoTracks[0].file);
  write_file(tmp.path() / kDemoTracks[2].file, "not audio at all");
  std::filesystem::remove(tmp.path() / kDemoTracks[4].file);
  std::filesystem::create_directory(tmp.path() / kDemoTracks[4].file);

  std::vector<std::string> titles;
  for (const auto& entry : build_demo_catalogue(tmp.path())) titles.push_back(entry.track.title);
  EXPECT_THAT(titles, ::testing::ElementsAre("Cloud Dancer", "Valse Gymnopedie"));

  // A missing folder gives an empty catalogue rather than an exception.
  EXPECT_TRUE(build_demo_catalogue(tmp.path() / "absent").empty());
}

}  // namespace
}  // namespace desktop
