// The Spotify import's preview of a 20 000-song export against 5 000 offline
// copies (the file read and digested, the library read and indexed, every
// song looked up, the reply written as JSON), beside python3 only parsing the
// same file with its json module.
//
//   spotify_preview [ROUNDS]
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "desktop/imports/spotify_import.hpp"
#include "desktop/library/library_migrate.hpp"
#include "desktop/library/library_store.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Both kSongs / kPlaylists (1000 songs a list) and kSongs / kCopies (every fourth song) must
// divide evenly, or the export and the copies no longer cover the whole range.
constexpr int kSongs = 20000;
constexpr int kCopies = 5000;
constexpr int kPlaylists = 20;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Needs at least one sample; an even count yields the upper middle one.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Songs of 2 000 artists; every fourth song has an offline copy.
std::string artist_of(int i) { return fmt::format("Artist {}", i % 2000); }
// The title alone is unique to a song, while each artist name comes back every 2000 songs.
std::string title_of(int i) { return fmt::format("Song number {}", i); }

// Builds the JSON by hand, which works because the generated names hold no character that needs
// escaping.
std::string make_export() {
  std::string out = R"({"tracks":[],"playlists":[)";
  const int per_list = kSongs / kPlaylists;
  for (int p = 0; p < kPlaylists; ++p) {
    out += fmt::format(R"({}{{"name":"List {}","description":null,"uri":"spotify:playlist:l{}","items":[)",
                       p ? "," : "", p, p);
    for (int s = 0; s < per_list; ++s) {
      // Numbers songs across lists so that none repeats: list 3, place 5 is song 3005, by Artist
      // 1005.
      const int i = p * per_list + s;
      out += fmt::format(R"({}{{"track":{{"trackName":"{}","artistName":"{}","trackUri":"spotify:track:t{}"}},)"
                         R"("localTrack":null}})",
                         s ? "," : "", title_of(i), artist_of(i), i);
    }
    out += "]}";
  }
  return out + "]}";
}

// The offline copies written straight into the collection, one transaction,
// with their audio files present.
bool seed_offline(const fs::path& data) {
  // The library has to be migrated before rows can go into library_rows.
  if (!desktop::migrate_library(data)) return false;
  fs::create_directories(data / "offline");
  auto db = desktop::open_library_db(data);
  // Without the one transaction, each of the 5000 inserts would commit on its own. An early return
  // below skips the COMMIT, and main then stops.
  if (!db || !db->exec("BEGIN")) return false;
  for (int c = 0; c < kCopies; ++c) {
    // Copy 3 takes the title and artist of song 12, the last one (4999) those of song 19996, so
    // every copy has its counterpart in the export.
    const int i = c * (kSongs / kCopies);
    const std::string key = fmt::format("yt-copy{}", c);
    desktop::SavedTrack copy{key, title_of(i), artist_of(i), "https://i.example/" + key, 200, std::nullopt};
    if (!db->execute("INSERT INTO library_rows VALUES('offline',?1,?2,?3)", key, static_cast<std::int64_t>(c),
                     base::json::to_string(copy)))
      return false;
    // Three bytes stand in for the audio; the temporary stream closes the file at the end of the
    // statement.
    std::ofstream(data / "offline" / (key + ".mp3")) << "ID3";
  }
  return db->exec("COMMIT").has_value();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::stoi(argv[1]) : 5;
  base::testing::TempDir root;
  const fs::path data = root.path() / "data", cache = root.path() / "cache";
  const fs::path file = root.path() / "Playlist1.json";
  // The unnamed stream is flushed and closed here, so the export is complete on disk before either
  // reader opens it.
  std::ofstream(file, std::ios::binary) << make_export();
  if (!seed_offline(data)) {
    std::fprintf(stderr, "could not seed the library\n");
    return 1;
  }
  // Points the import at the temporary directories in place of the user's own.
  desktop::AppDirs dirs{[data] { return base::Result<fs::path>(data); },
                        [cache] { return base::Result<fs::path>(cache); }};
  desktop::BlacklistSlot blacklist;  // none blocked

  std::vector<double> ours, peer;
  std::size_t reply_bytes = 0, matched = 0;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    auto preview = desktop::preview_spotify_export(dirs, file.string(), blacklist);
    if (!preview) {
      std::fprintf(stderr, "preview failed: %s\n", preview.error().c_str());
      return 1;
    }
    // Writing the reply belongs to the measured time; counting the matches comes after the clock
    // has been read.
    const std::string reply = base::json::to_string(*preview);
    ours.push_back(seconds_since(start));
    reply_bytes = reply.size();
    // Reset each round, so the printed figure is the last round's count and not a sum. A song
    // counts once if its entry is non-empty.
    matched = 0;
    for (const auto& list : preview->lists)
      for (const auto& m : list.matches) matched += !m.empty();

    // With -c, sys.argv[0] is "-c" itself, so the file is sys.argv[1].
    const std::string command = "python3 -c 'import json,sys; json.load(open(sys.argv[1]))' " + file.string();
    start = Clock::now();
    // The peer's time includes starting the shell and the interpreter, not only the parse.
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "python3 failed\n");
      return 1;
    }
    peer.push_back(seconds_since(start));
  }
  const double a = median(ours), b = median(peer);
  std::printf("%d songs in %d lists (%.1f MiB) against %d offline copies, %zu songs matched, reply %.1f MiB; "
              "median of %d\n",
              kSongs, kPlaylists, fs::file_size(file) / 1048576.0, kCopies, matched, reply_bytes / 1048576.0, rounds);
  std::printf("preview_spotify_export + reply: %.1f ms\n", a * 1000);
  std::printf("python3 json.load:              %.1f ms\n", b * 1000);
  // Below 1 means the preview was quicker than python3's parse.
  std::printf("ours / peer: %.2f\n", a / b);
  return 0;
}
