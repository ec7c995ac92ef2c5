// Import jobs: reading a 100 000-line export, listing 500 stored jobs of 200
// tracks, exporting a job's 1 000 ready tracks (100 MiB), and playing a
// 2 000-track job to PLAYING beside the playlist saved from it.
//
//   bench_imports [--fixtures=DIR] [benchmark flags]
//
// With --fixtures the files are made in DIR (once; a later run reuses them)
// so that bench/imports_vs_tools.sh can give awk, sqlite3 and cp -r the very
// files measured here.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/random.hpp"
#include "desktop/app/import_commands.hpp"
#include "desktop/app/playlist_play.hpp"
#include "desktop/core/play_runs.hpp"
#include "desktop/imports/import_export.hpp"
#include "desktop/imports/import_sources.hpp"
#include "desktop/imports/vk_import.hpp"
#include "desktop/library/library_migrate.hpp"
#include "desktop/library/library_store.hpp"
#include "desktop/library/likes.hpp"
#include "desktop/library/listen_log.hpp"
#include "desktop/library/playlists.hpp"
#include "first_sound.hpp"
#include "fixture_dir.hpp"
#include "platform/shell.hpp"

namespace {

namespace fs = std::filesystem;
namespace ae = audio_engine;
using namespace desktop;

constexpr std::size_t kExportLines = 100'000;
constexpr std::size_t kStoredJobs = 500;
constexpr std::size_t kJobTracks = 200;
constexpr std::size_t kExportedTracks = 1'000;
constexpr std::size_t kExportedFileBytes = 100 * 1024;  // 1 000 of them: 100 MiB
constexpr std::size_t kPlayedTracks = 2'000;

template <class T>
void require(const base::Result<T>& r) {
  if (!r) throw std::runtime_error(r.error());
}

using bench::fixture_root;

// A data folder as a smoke run lays it out: the database, caches/ below it.
struct DataDir {
  fs::path path;
  platform::shell::Shell shell;
  explicit DataDir(fs::path p) : path(std::move(p)), shell(config(path)) {}
  static platform::shell::ShellConfig config(const fs::path& data) {
    platform::shell::ShellConfig c;
    c.env = [dir = data.string()](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == platform::shell::kSmokeDirVariable) return dir;
      return std::nullopt;
    };
    return c;
  }
  AppDirs dirs() const { return app_dirs(shell.handle()); }
  fs::path cache() const { return path / "caches" / "audio-hq-v2"; }
};

// ---- the export text ----

// Lists of 1 000 numbered "Artist - Title" lines, each under a heading and a
// separator line, as a pasted VK export reads.
const fs::path& export_file() {
  static const fs::path path = [] {
    fs::path p = fixture_root() / "export.txt";
    if (fs::exists(p)) return p;
    std::string text;
    for (std::size_t i = 0, lines = 0; lines < kExportLines; ++i) {
      if (i % 1000 == 0) {
        text += fmt::format("Плейлист {}\n-----\n", i / 1000);
        lines += 2;
        continue;
      }
      text += fmt::format("{}. Исполнитель {} - Песня номер {}\n", i % 1000, i % 997, i);
      ++lines;
    }
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }();
  return path;
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void BM_ParseTrackList(benchmark::State& state) {
  const std::string text = read_whole(export_file());
  std::size_t tracks = 0;
  for (auto _ : state) {
    auto lists = parse_track_list(text, "export.txt");
    tracks = 0;
    for (const auto& l : lists) tracks += l.tracks.size();
    benchmark::DoNotOptimize(lists);
  }
  state.SetLabel(fmt::format("{} lines, {} tracks", kExportLines, tracks));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseTrackList)->Unit(benchmark::kMillisecond);

// ---- stored jobs ----

ImportTrack job_track(std::size_t job, std::size_t i, ImportStatus status) {
  ImportTrack t = new_import_track(i, fmt::format("Исполнитель {}", (job * 7 + i) % 40),
                                   fmt::format("Песня {} из списка {}", i, job));
  t.status = status;
  t.folder = fmt::format("Исполнитель {}", (job * 7 + i) % 40);
  if (status == ImportStatus::Ready) {
    t.key = fmt::format("yt-j{}t{}", job, i);
    t.thumbnail = fmt::format("https://i.ytimg.com/vi/j{}t{}/hqdefault.jpg", job, i);
    t.duration_secs = 180 + static_cast<std::int64_t>(i % 120);
  }
  if (status == ImportStatus::Failed) t.error = "ничего не найдено";
  return t;
}

// Half ready, one in ten failed, the rest pending.
ImportStatus status_of(std::size_t i) {
  return i % 2 == 0 ? ImportStatus::Ready : i % 10 == 1 ? ImportStatus::Failed : ImportStatus::Pending;
}

const DataDir& stored_jobs() {
  static const DataDir data = [] {
    const fs::path dir = fixture_root() / "jobs";
    if (!fs::exists(dir / kLibraryFile)) {
      fs::create_directories(dir);
      require(migrate_library(dir));
      auto db = open_library_db(dir);
      if (!db) throw std::runtime_error(db.error());
      // One transaction: 500 separate commits would wait for 500 fsyncs.
      if (auto r = db->execute("BEGIN"); !r) throw std::runtime_error(r.error());
      for (std::size_t j = 0; j < kStoredJobs; ++j) {
        ImportList job;
        job.id = fmt::format("{}", 1'700'000'000'000'000'000ull + j * 1'000'003);
        job.name = fmt::format("Список {}", j);
        job.created_at = 1'700'000'000 + j * 60;
        job.min_folder_tracks = 3;
        job.source = fmt::format("/home/user/Downloads/export{}.txt", j);
        for (std::size_t i = 0; i < kJobTracks; ++i) job.tracks.push_back(job_track(j, i, status_of(i)));
        require(insert_library_row(*db, kImportsCollection, job.id, static_cast<std::int64_t>(j),
                                   serialize_import_list(job)));
      }
      require(bump_collection_revision(*db, kImportsCollection));
      if (auto r = db->execute("COMMIT"); !r) throw std::runtime_error(r.error());
    }
    return DataDir(dir);
  }();
  return data;
}

void BM_VkList(benchmark::State& state) {
  const auto& data = stored_jobs();
  const AppDirs dirs = data.dirs();
  ImportJobs jobs;
  std::size_t listed = 0;
  for (auto _ : state) {
    auto summaries = vk_list(dirs, jobs);
    if (!summaries) {
      state.SkipWithError(summaries.error().c_str());
      break;
    }
    listed = summaries->size();
    benchmark::DoNotOptimize(summaries);
  }
  state.SetLabel(fmt::format("{} jobs of {} tracks", listed, kJobTracks));
}
BENCHMARK(BM_VkList)->Unit(benchmark::kMillisecond);

// ---- export ----

constexpr std::string_view kExportJobId = "1700000000000000001";

// One job of 1 000 ready tracks, each with a stored file of 100 KiB.
const DataDir& export_job() {
  static const DataDir data = [] {
    const fs::path dir = fixture_root() / "export";
    const fs::path cache = dir / "caches" / "audio-hq-v2";
    if (!fs::exists(dir / kLibraryFile)) {
      fs::create_directories(cache);
      require(migrate_library(dir));
      ImportList job;
      job.id = kExportJobId;
      job.name = "Экспорт";
      job.created_at = 1'700'000'000;
      base::SeededRandom random(7);
      std::string bytes(kExportedFileBytes, '\0');
      for (std::size_t i = 0; i < kExportedTracks; ++i) {
        ImportTrack t = job_track(0, i, ImportStatus::Ready);
        t.folder = fmt::format("Исполнитель {}", i % 40);
        random.fill(std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
        std::ofstream(cache / (*t.key + ".m4a"), std::ios::binary) << bytes;
        job.tracks.push_back(std::move(t));
      }
      require(upsert_library_row(dir, kImportsCollection, job.id, serialize_import_list(job)));
    }
    return DataDir(dir);
  }();
  return data;
}

void BM_VkExport(benchmark::State& state) {
  const auto& data = export_job();
  const fs::path dest = fixture_root() / "exported";
  std::uint64_t copied = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dest);
    fs::create_directories(dest);
    state.ResumeTiming();
    auto r = vk_export(data.dirs(), std::string(kExportJobId), dest.string());
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    copied = *r;
  }
  fs::remove_all(dest);
  state.SetLabel(fmt::format("{} files", copied));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * copied * kExportedFileBytes));
}
BENCHMARK(BM_VkExport)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- playing a job and its playlist ----

// Two seconds of a 440 Hz tone, 22 050 Hz mono 16-bit.
std::string tone_wav() {
  constexpr std::uint32_t rate = 22050, frames = rate * 2;
  std::string out;
  const auto u32 = [&](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](std::uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
  out += "RIFF";
  u32(36 + frames * 2);
  out += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  out += "data";
  u32(frames * 2);
  for (std::uint32_t i = 0; i < frames; ++i)
    u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(8000 * std::sin(6.283185307 * 440.0 * i / rate))));
  return out;
}

constexpr std::string_view kPlayJobId = "1700000000000000002";

// The library stores of the playing benchmark, set up on its data folder.
struct PlayStores {
  LikesSlot likes;
  BlacklistSlot blacklist;
  PlaylistSlot playlists;
  ListenLogSlot listens;
  base::SeededRandom random{3};
  Library library() { return Library{likes, blacklist, playlists, listens, base::system_clock(), random}; }
};

// A job of 2 000 ready tracks (hard links of one short tone, so that the
// folder stays small) and the playlist saved from it.
struct PlayFixture {
  DataDir data{fixture_root() / "play"};
  PlayStores stores;
  first_sound::Engine engine;
  std::string playlist_id;

  PlayFixture() {
    const fs::path dir = data.path;
    if (!fs::exists(dir / kLibraryFile)) {
      fs::create_directories(data.cache());
      require(migrate_library(dir));
      const fs::path tone = dir / "tone.wav";
      std::ofstream(tone, std::ios::binary) << tone_wav();
      ImportList job;
      job.id = kPlayJobId;
      job.name = "Воспроизведение";
      job.created_at = 1'700'000'000;
      for (std::size_t i = 0; i < kPlayedTracks; ++i) {
        ImportTrack t = job_track(1, i, ImportStatus::Ready);
        fs::create_hard_link(tone, data.cache() / (*t.key + ".wav"));
        job.tracks.push_back(std::move(t));
      }
      require(upsert_library_row(dir, kImportsCollection, job.id, serialize_import_list(job)));
    }
    fs::create_directories(dir / "playlist_covers");
    set_likes_cache(LikesCache{dir / "likes.json", dir / "plays.json", {}, {}}, stores.likes);
    set_blacklist_store(BlacklistStore{dir / "blacklist.json", {}}, stores.blacklist);
    set_listen_log(ListenLogStore{dir / "listens.jsonl", "bench"}, stores.listens);
    auto saved = load_collection<Playlist>(dir, kPlaylistsCollection);
    if (!saved) throw std::runtime_error(saved.error());
    set_playlist_store(PlaylistStore{dir, std::move(*saved)}, stores.playlists);
    auto id = vk_save_playlist(data.dirs(), std::string(kPlayJobId), stores.library());
    if (!id) throw std::runtime_error(id.error());
    playlist_id = *id;
  }

  // Polls the engine until it plays; false after 20 s.
  bool wait_playing() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      auto view = ae::request_player_state(*engine.handle);
      if (view && view->playback_state == ae::PlaybackState::Playing && !view->loading) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  }
  // Untimed between runs: no run filling, nothing playing.
  void stop() {
    end_play_runs();
    (void)ae::request_run_command(*engine.handle, ae::MusicCommand{ae::MusicCommand::Pause{}});
  }
};

// One for the whole process, never destroyed: a playlist run's worker keeps
// the shell's handle and may still be queueing when its run has ended.
PlayFixture& play_fixture() {
  static auto* fixture = new PlayFixture();
  return *fixture;
}

// Each iteration: one start, then the wait for PLAYING.
template <class Play>
void time_to_playing(benchmark::State& state, PlayFixture& f, Play play) {
  for (auto _ : state) {
    if (auto played = play(); !played) {
      state.SkipWithError(played.error().c_str());
      break;
    }
    if (!f.wait_playing()) {
      state.SkipWithError("not playing within 20 s");
      break;
    }
    state.PauseTiming();
    f.stop();
    state.ResumeTiming();
  }
  state.SetLabel(fmt::format("{} tracks", kPlayedTracks));
}

void BM_VkPlayToPlaying(benchmark::State& state) {
  PlayFixture& f = play_fixture();
  time_to_playing(state, f, [&] {
    return play_import_job(f.data.dirs(), *f.engine.handle, std::string(kPlayJobId), std::nullopt, std::nullopt);
  });
}
BENCHMARK(BM_VkPlayToPlaying)->Unit(benchmark::kMillisecond)->UseRealTime();

// vk_play's part before the engine: the job read and every stored file looked up.
void BM_SelectImportPlayback(benchmark::State& state) {
  PlayFixture& f = play_fixture();
  for (auto _ : state) {
    auto job = find_import_job(f.data.dirs(), std::string(kPlayJobId));
    if (!job) {
      state.SkipWithError(job.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(select_import_playback(job->tracks, 1, std::nullopt, f.data.dirs()));
  }
  state.SetLabel(fmt::format("{} tracks", kPlayedTracks));
}
BENCHMARK(BM_SelectImportPlayback)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlaylistPlayToPlaying(benchmark::State& state) {
  PlayFixture& f = play_fixture();
  const TrackSearch search;  // every entry is stored: nothing is searched
  time_to_playing(state, f, [&] {
    return start_playlist_run(f.data.shell.handle(), f.engine.handle, search, f.playlist_id, false, false,
                              f.stores.playlists, f.stores.random);
  });
}
BENCHMARK(BM_PlaylistPlayToPlaying)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest = bench::take_fixtures_flag(argc, argv);
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  if (bench::fixtures_flag()) {
    // The files the peers read, made before anything is timed.
    (void)export_file();
    (void)stored_jobs();
    (void)export_job();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The engine thread and a playlist run's worker may still be running: end
  // the process without the destructors of what they use.
  end_play_runs();
  if (!bench::fixtures_flag()) {
    std::error_code ec;
    fs::remove_all(fixture_root(), ec);
  }
  std::fflush(nullptr);
  std::_Exit(0);
}
