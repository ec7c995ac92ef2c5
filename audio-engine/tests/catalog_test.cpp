/*
 * Tests the library scan against real files: ffmpeg makes short audio fixtures, which are copied
 * into a fresh folder under the names a case needs, and the folder is then scanned. The results
 * are checked as file names, track fields and captured log lines. The order in which a folder is
 * listed is not fixed, so the tests compare without order, sort first or look entries up by path.
 * Beyond formats and tags, they cover lengths, odd names, special files, links and loops.
 */
#include "audio_engine/catalog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "fixtures.hpp"

namespace audio_engine {
namespace {

namespace fs = std::filesystem;
using testing::Fixtures;
using testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// Tags every fixture of the tag tests carries.
Fixtures::Args tagged(std::string title, std::string artist, std::string genre) {
  // Each field is an ffmpeg option followed by its key=value argument.
  return {"-metadata", "title=" + title, "-metadata", "artist=" + artist, "-metadata", "genre=" + genre};
}

// The first list is taken by value, so the caller's own list stays unchanged.
Fixtures::Args with(Fixtures::Args a, const Fixtures::Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Half a second: the reader's whole-second length is 0, which counts as
// unknown and is accepted.
Fixtures::Args short_tone() { return Fixtures::tone(0.5, 44100, 1); }


// A fresh folder for one scan, inside the fixture folder.
fs::path scan_folder(const std::string& name) {
  fs::path dir = Fixtures::get().dir() / ("scan-" + name);
  // Clears what an earlier run left behind; stray files would show up in the results.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::vector<ScannedEntry> scan(const fs::path& dir) {
  std::vector<ScannedEntry> out;
  scan_library_dir(dir, out);
  return out;
}

// Only for entries that hold a LocalFile: the pointer from get_if is used without a check.
std::string path_of(const ScannedEntry& e) { return e.second.get_if<PlaybackSource::LocalFile>()->path.string(); }

std::vector<std::string> names(const std::vector<ScannedEntry>& found) {
  std::vector<std::string> out;
  for (const auto& e : found) out.push_back(fs::path(path_of(e)).filename().string());
  return out;
}

TEST(LibraryScan, ReadsEveryFormatOfTheExtensionSet) {
  auto& fx = Fixtures::get();
  const auto tags = tagged("Title", "Artist", "Genre");
  struct Format {
    std::string name;
    Fixtures::Args codec;
  };
  // An empty list leaves the codec to ffmpeg's choice for the extension. The .aac case also forces
  // the ADTS container.
  const Format formats[] = {
      {"a.mp3", {}},
      {"a.wav", {}},
      {"a.ogg", {"-c:a", "libvorbis"}},
      {"a.m4a", {"-c:a", "aac"}},
      {"a.aac", {"-c:a", "aac", "-f", "adts"}},
      {"a.wma", {"-c:a", "wmav2"}},
      {"a.flac", {}},
      {"a.opus", {"-c:a", "libopus"}},
      {"a.webm", {"-c:a", "libopus"}},
  };
  fs::path dir = scan_folder("formats");
  // The copies are all named "a", which makes the fallback title known in advance.
  for (const Format& f : formats) fs::copy_file(fx.ffmpeg("fmt-" + f.name, short_tone(), with(f.codec, tags)), dir / f.name);

  // Created before the scan, so that a skipped format would also show as a log line.
  LogCapture log;
  auto found = scan(dir);
  EXPECT_THAT(log.lines(), IsEmpty());
  std::vector<std::string> expected;
  for (const Format& f : formats) expected.push_back(f.name);
  EXPECT_THAT(names(found), UnorderedElementsAreArray(expected));
  for (const auto& [track, source] : found) {
    // ADTS has no tag of its own; everything else carries the three.
    if (path_of({track, source}).ends_with(".aac")) {
      // Without a title tag, the title is the file name without its extension.
      EXPECT_EQ(track.title, "a");
      continue;
    }
    EXPECT_EQ(track.title, "Title") << path_of({track, source});
    EXPECT_EQ(track.artist, "Artist") << path_of({track, source});
    EXPECT_EQ(track.genre, "Genre") << path_of({track, source});
  }
}

// The extension alone decides, in either case. "song.mp4" and "song" hold the same MP3 data as the
// accepted files and are still left out; ".mp3" is a bare name with no extension, and in
// "song.mp3.txt" only the last extension counts.
TEST(LibraryScan, WhichNamesAreTaken) {
  auto& fx = Fixtures::get();
  fs::path mp3 = fx.ffmpeg("names.mp3", short_tone());
  fs::path flac = fx.ffmpeg("names.flac", short_tone());
  fs::path dir = scan_folder("names");
  for (const char* name : {"Song.MP3", ".hidden.mp3", "song.mp4", "song", ".mp3", "song.mp3.txt"})
    fs::copy_file(mp3, dir / name);
  // Real FLAC data, so that the content fits the mixed-case extension.
  fs::copy_file(flac, dir / "song.Flac");

  auto found = scan(dir);
  EXPECT_THAT(names(found), UnorderedElementsAre("Song.MP3", ".hidden.mp3", "song.Flac"));
  for (const auto& e : found) {
    std::string name = fs::path(path_of(e)).filename().string();
    // The title is the name up to its last dot: "Song.MP3" gives "Song" and ".hidden.mp3" gives
    // ".hidden".
    EXPECT_EQ(e.first.title, name == ".hidden.mp3" ? ".hidden" : name.substr(0, name.rfind('.'))) << name;
  }
}

// Both limits belong to the range: 60 s and 600 s stay while 59 s and 601 s go. The half-second
// file gets in because its length reads as 0.
TEST(LibraryScan, LengthMustBeOneToTenMinutes) {
  auto& fx = Fixtures::get();
  fs::path dir = scan_folder("lengths");
  // Silent FLAC states its exact length and stays small.
  for (int seconds : {59, 60, 600, 601}) {
    std::string name = std::to_string(seconds) + "s.flac";
    fs::copy_file(fx.ffmpeg(name, {"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", std::to_string(seconds)}),
                  dir / name);
  }
  fs::copy_file(fx.ffmpeg("half.flac", short_tone()), dir / "half.flac");

  LogCapture log;
  auto found = scan(dir);
  EXPECT_THAT(names(found), UnorderedElementsAre("60s.flac", "600s.flac", "half.flac"));
  // Exactly two lines, so the accepted files, including the one of unknown length, must pass
  // silently.
  EXPECT_THAT(log.lines(),
              UnorderedElementsAre("[library] skipping " + (dir / "59s.flac").string() + " (59 s is outside 1-10 minutes)",
                                   "[library] skipping " + (dir / "601s.flac").string() +
                                       " (601 s is outside 1-10 minutes)"));
}

TEST(LibraryScan, TagFallbacksAndTrackFields) {
  auto& fx = Fixtures::get();
  fs::path dir = scan_folder("tags");
  // Cyrillic tags show that text outside ASCII comes through unchanged.
  fs::copy_file(fx.ffmpeg("tagged.flac", short_tone(), tagged("Звезда", "Кино", "Рок")), dir / "tagged.flac");
  // "-map_metadata -1" drops the source's metadata. The extra dot in the name checks that only the
  // last extension is cut from the title.
  fs::copy_file(fx.ffmpeg("bare.mp3", short_tone(), {"-map_metadata", "-1"}),
                dir / "no tags.v2.mp3");

  auto found = scan(dir);
  ASSERT_EQ(found.size(), 2u);
  // Sorted by path, "no tags.v2.mp3" comes before "tagged.flac", so the indexes below are fixed.
  std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return path_of(a) < path_of(b); });
  const Track& bare = found[0].first;
  EXPECT_EQ(bare.title, "no tags.v2");
  EXPECT_EQ(bare.artist, "Unknown Artist");
  EXPECT_EQ(bare.genre, "Local");
  const Track& named = found[1].first;
  EXPECT_EQ(named.title, "Звезда");
  EXPECT_EQ(named.artist, "Кино");
  EXPECT_EQ(named.genre, "Рок");
  for (const auto& [track, source] : found) {
    // Tagged and bare files start with the same vibe values; the tags play no part in them.
    EXPECT_EQ(track.vibe, (VibeProfile{0.5f, 0.4f, 0.5f}));
    EXPECT_FALSE(track.recording_id || track.source_key || track.artwork_url);
    // Version 4 is the random kind of UUID, which agrees with the check for new ids below.
    EXPECT_EQ(track.id.version(), 4);
  }
  EXPECT_EQ(path_of(found[1]), (dir / "tagged.flac").string()) << "the path as found";

  auto again = scan(dir);
  ASSERT_EQ(again.size(), 2u);
  // A set drops duplicates, so four members mean that the second scan reused no id from the first.
  std::set<base::Uuid> ids{found[0].first.id, found[1].first.id, again[0].first.id, again[1].first.id};
  EXPECT_EQ(ids.size(), 4u) << "every scan makes new ids";
}

// An encoder's main tag holds only its own name (ffmpeg writes an ID3v2 tag
// with TSSE, a Vorbis comment with ENCODER); a tag editor that writes ID3v1
// then leaves the fields in the other tag. A main tag that names the track
// is read as it stands.
TEST(LibraryScan, AMainTagThatNamesNothingGivesWayToTheOtherTag) {
  auto& fx = Fixtures::get();
  const Fixtures::Args id3v1 = {"id3", "-t", "Old Title", "-a", "Old Artist", "-g", "Rock"};
  struct Case {
    std::string name;
    fs::path file;
    std::string title, artist, genre;
  };
  // In the first two cases the main tag holds only the encoder's name, so the ID3v1 fields are
  // used. In the last two it names something and ID3v1 is ignored as a whole: the tags are not
  // merged field by field, which is why "artist only.mp3" gets "Local" and not "Rock".
  const Case cases[] = {
      {"encoded.mp3", fx.edited("v1-encoded.mp3", fx.ffmpeg("encoded.mp3", short_tone()), id3v1),
       "Old Title", "Old Artist", "Rock"},
      {"encoded.flac", fx.edited("v1-encoded.flac", fx.ffmpeg("encoded.flac", short_tone()), id3v1),
       "Old Title", "Old Artist", "Rock"},
      {"tagged.mp3",
       fx.edited("v1-tagged.mp3", fx.ffmpeg("v2-tagged.mp3", short_tone(), tagged("New", "Band", "Jazz")), id3v1),
       "New", "Band", "Jazz"},
      // An artist alone makes the main tag count: the title is the file's name.
      {"artist only.mp3",
       fx.edited("v1-artist.mp3", fx.ffmpeg("v2-artist.mp3", short_tone(), {"-metadata", "artist=Band"}), id3v1),
       "artist only", "Band", "Local"},
  };
  fs::path dir = scan_folder("main-tag");
  // The copy's name matters, because "artist only" is the title expected when the tag has none.
  for (const Case& c : cases) fs::copy_file(c.file, dir / c.name);

  auto found = scan(dir);
  // Checked before the lookups, so that an extra entry also fails the test.
  ASSERT_EQ(found.size(), std::size(cases));
  for (const Case& c : cases) {
    auto it = std::find_if(found.begin(), found.end(), [&](auto& e) { return path_of(e) == (dir / c.name).string(); });
    ASSERT_NE(it, found.end()) << c.name;
    EXPECT_EQ(it->first.title, c.title) << c.name;
    EXPECT_EQ(it->first.artist, c.artist) << c.name;
    EXPECT_EQ(it->first.genre, c.genre) << c.name;
  }
}

TEST(LibraryScan, NamesThatAreNotUtf8) {
  auto& fx = Fixtures::get();
  fs::path dir = scan_folder("utf8");
  // The byte E9 is an accented e in Latin-1. In UTF-8 it must be followed by continuation bytes,
  // so before a dot it is invalid.
  fs::path odd = dir / "caf\xe9.mp3";
  fs::copy_file(fx.ffmpeg("latin1.mp3", short_tone(), {"-map_metadata", "-1"}), odd);

  // Read alone, the file falls back to "Untitled"...
  auto one = read_library_file(odd);
  ASSERT_TRUE(one.has_value());
  // The file name is the usual fallback for a title, but this one is not valid text.
  EXPECT_EQ(one->first.title, "Untitled");

  // ...but the scan leaves it out, since such a path could not be saved.
  LogCapture log;
  EXPECT_THAT(scan(dir), IsEmpty());
  // The bytes EF BF BD are U+FFFD, the replacement character, put in place of the bad byte so that
  // the log line is valid UTF-8.
  EXPECT_THAT(log.lines(), ElementsAre("[library] skipping " + (dir / "caf\xef\xbf\xbd.mp3").string() +
                                       ": path contains invalid UTF-8 characters"));
}

// Opening a FIFO waits for a writer, a device may never end and a socket is
// no file at all: none is ever opened for reading.
TEST(LibraryScan, FilesThatAreNotRegularAreSkippedUnopened) {
  fs::path dir = scan_folder("not-regular");
  // Nobody opens the other end, so a scan that opened the FIFO for blocking reading would hang
  // here.
  ASSERT_EQ(::mkfifo((dir / "fifo.mp3").c_str(), 0600), 0);
  // The link leads to a device, so the check has to look at the target and not at the link.
  fs::create_symlink("/dev/zero", dir / "device.flac");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (dir / "socket.ogg").string();
  // sun_path is a small fixed array. Staying below its size leaves room for the closing zero,
  // which the zero-initialized address already holds.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  // Binding is what creates the socket file in the folder.
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  LogCapture log;
  EXPECT_THAT(scan(dir), IsEmpty());
  ::close(sock);
  std::vector<std::string> expected;
  for (const char* name : {"fifo.mp3", "device.flac", "socket.ogg"}) {
    expected.push_back("[library] skipping " + (dir / name).string() + ": not a regular file");
  }
  EXPECT_THAT(log.lines(), UnorderedElementsAreArray(expected));
}

TEST(LibraryScan, UnreadableFilesAreLoggedAndUnreadableFoldersIgnored) {
  fs::path dir = scan_folder("unreadable");
  { std::ofstream(dir / "garbage.mp3") << "this is not audio at all"; }
  // The link's target does not exist. It must neither stop the scan nor add a log line.
  fs::create_directory_symlink(dir / "missing-folder", dir / "dangling");

  LogCapture log;
  EXPECT_THAT(scan(dir), IsEmpty());
  auto lines = log.lines();
  // The single line belongs to the garbage file, which shows that the dangling link was passed
  // over silently.
  ASSERT_EQ(lines.size(), 1u);
  // Only the start is compared; the reason after the colon is left open.
  EXPECT_THAT(lines[0], ::testing::StartsWith("[library] skipping " + (dir / "garbage.mp3").string() + ": "));
  // A root that does not exist gives an empty result, not an error.
  EXPECT_THAT(scan(dir / "no-such-folder"), IsEmpty());
}

TEST(LibraryScan, FollowsLinksAndEndsOnLoops) {
  auto& fx = Fixtures::get();
  fs::path mp3 = fx.ffmpeg("loop.mp3", short_tone());
  fs::path root = scan_folder("loops");
  fs::path outside = scan_folder("loops-outside");
  fs::create_directories(root / "a/b");
  fs::copy_file(mp3, root / "top.mp3");
  fs::copy_file(mp3, root / "a/b/deep.mp3");
  fs::copy_file(mp3, outside / "linked.mp3");
  // With the next link this makes two loops: one from the bottom to the root, the other from the
  // bottom to "a". A scan that followed them without remembering folders would go round again and
  // again.
  fs::create_directory_symlink(root, root / "a/b/up");  // back to the top
  fs::create_directory_symlink(root / "a", root / "a/b/self-a");
  // A folder outside the root is scanned when a link inside leads to it.
  fs::create_directory_symlink(outside, root / "a/elsewhere");
  // A link to a file is an entry of its own, beside the file it points to.
  fs::create_symlink(root / "top.mp3", root / "a/link.mp3");

  auto found = scan(root);
  // Each name appears once, although the loops offer further paths to the same folders.
  EXPECT_THAT(names(found), UnorderedElementsAre("top.mp3", "deep.mp3", "linked.mp3", "link.mp3"));
}

TEST(LibraryScan, SubFolderEntriesStandWhereTheFolderWasMet) {
  auto& fx = Fixtures::get();
  fs::path mp3 = fx.ffmpeg("order.mp3", short_tone());
  fs::path root = scan_folder("order");
  // Three files each in "x", "y" and the root make the nine entries expected below.
  for (const char* sub : {"x", "y"}) {
    fs::create_directory(root / sub);
    for (int i = 0; i < 3; ++i) fs::copy_file(mp3, root / sub / (std::to_string(i) + ".mp3"));
  }
  for (int i = 0; i < 3; ++i) fs::copy_file(mp3, root / ("top" + std::to_string(i) + ".mp3"));

  // Whatever the listing order, each sub-folder's files come as one run.
  auto found = scan(root);
  ASSERT_EQ(found.size(), 9u);
  std::vector<std::string> runs;
  for (const auto& e : found) {
    std::string parent = fs::path(path_of(e)).parent_path().filename().string();
    // Folds neighbours with the same parent folder into one: entries from x, x, x, y, y, y give
    // the runs x, y, while x, y, x would count x twice.
    if (runs.empty() || runs.back() != parent) runs.push_back(parent);
  }
  // Only the sub-folders are counted. The root's own files may be split into several runs, since a
  // sub-folder can be met between them.
  EXPECT_EQ(std::count(runs.begin(), runs.end(), "x"), 1) << ::testing::PrintToString(runs);
  EXPECT_EQ(std::count(runs.begin(), runs.end(), "y"), 1) << ::testing::PrintToString(runs);
}

}  // namespace
}  // namespace audio_engine
