#include "desktop/app/state.hpp"

#include <taglib/fileref.h>

#include "base/file.hpp"
#include "base/fnv.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "base/text.hpp"
#include "desktop/library/audio_cache.hpp"
#include "desktop/library/library_offline.hpp"
#include "desktop/library/library_store.hpp"
#include "desktop/app/liked_downloads.hpp"
#include "desktop/library/likes.hpp"
#include "desktop/library/listen_log.hpp"
#include "desktop/library/listen_sink.hpp"
#include "desktop/library/track_provenance.hpp"
#include "desktop/core/components.hpp"
#include "desktop/desk/tray.hpp"
#include "desktop/core/pinned_ytdlp.hpp"
#include "desktop/online/deferred_tracks.hpp"
#include "desktop/online/track_audio.hpp"
#include "desktop/radio/charts.hpp"
#include "desktop/radio/for_you.hpp"
#include "desktop/taste/clap_models.hpp"
#include "desktop/taste/taste_evolve.hpp"
#include "desktop/voice/designed_voice.hpp"
#include "desktop/voice/voice_startup.hpp"
#include "desktop/voice/streak_remark.hpp"
#include "platform/shell/paths.hpp"
#include "voice_core/memory.hpp"

namespace desktop {

namespace fs = std::filesystem;

// ---- device identifier ----

std::string read_device_id(const fs::path& data_dir, base::Random& random) {
  (void)base::create_dirs(data_dir);
  const auto file = data_dir / kDeviceIdFile;
  // An identifier is 36 characters; anything much longer is no identifier.
  constexpr std::uint64_t kMaxDeviceIdBytes = 4096;
  if (auto text = base::read_own_file(file, kMaxDeviceIdBytes, "[listens] ")) {
    auto id = base::text::trim(*text);
    if (!id.empty()) return std::string(id);
  }
  auto id = base::Uuid::new_v4(random).to_string();
  (void)base::write_file_atomic(file, id);
  return id;
}

// ---- the demo catalogue ----

fs::path demo_folder() { return CORVASH_DEMO_DIR; }
std::string_view demo_composer() { return CORVASH_DEMO_COMPOSER; }

namespace {

// Only whether the file's metadata can be read matters: the track's values
// come from the row. (The engine's library reader would refuse the demo
// pieces for their length, which suits a music folder but not these.) Reading the stream properties too makes TagLib look for
// real audio frames, so a file that merely has the right name is refused.
bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  TagLib::FileRef file(path.c_str(), true, TagLib::AudioProperties::Fast);
  return !file.isNull() && file.tag() != nullptr && file.audioProperties() != nullptr &&
         file.audioProperties()->sampleRate() > 0;
}

}  // namespace

base::Uuid demo_track_id(std::string_view file) {
  base::SeededRandom random(base::fnv1a_64(file));
  return base::Uuid::new_v4(random);
}

std::vector<audio_engine::LibraryEntry> build_demo_catalogue(const fs::path& folder) {
  std::vector<audio_engine::LibraryEntry> entries;
  for (const auto& row : kDemoTracks) {
    auto path = folder / row.file;
    if (!metadata_readable(path)) continue;
    entries.push_back(audio_engine::LibraryEntry{
        .track = {.recording_id = std::nullopt,
                  .source_key = std::nullopt,
                  .id = demo_track_id(row.file),
                  .title = std::string(row.title),
                  .artist = std::string(demo_composer()),
                  .genre = std::string(row.genre),
                  .vibe = {row.energy, row.darkness, row.vocal_probability},
                  .artwork_url = std::nullopt},
        .source = {audio_engine::PlaybackSource::LocalFile{std::move(path)}},
    });
  }
  return entries;
}

// ---- the setup step ----

bool smoke_run(const platform::shell::EnvLookup& env) {
  return env(platform::shell::kSmokeDirVariable).has_value();
}

base::Result<void> build_app_state(const platform::shell::AppHandle& app) {
  // 1. Not in smoke runs: the background installation of the pinned yt-dlp,
  //    with the application handle in the installer's slot.
  if (!smoke_run()) {
    APP_HANDLE.set(app);
    spawn_ytdlp_install();
  }

  // 2.
  auto data_dir = app.data_dir();
  if (!data_dir) return base::fail(data_dir.error());

  // 3-6. The library: migration, then the blacklist, likes and plays, and
  //      playlists stores, each failure ending the step with its text.
  if (auto loaded = load_library_stores(*data_dir); !loaded) return loaded;
  remove_dead_downloads(app_dirs(app));
  narrow_cache_folders(app_dirs(app));

  // 7. The device identifier, for the listening log.
  if (auto dir = app.data_dir()) {
    auto device_id = read_device_id(*dir);
    set_listen_log(ListenLogStore{*dir / kListensCollection, std::move(device_id)});
  }

  // 8. The charts' stored lists.
  if (auto dir = app.data_dir()) set_charts_cache_path(*dir / kChartsCacheFile);

  // 9. The voice settings into their cells, the input device also to the
  //    capture's override, and the file's path for save_voice_settings.
  if (auto dir = app.data_dir()) {
    const auto file = *dir / kVoiceSettingsFile;
    apply_voice_settings(read_voice_settings(file), file);
  }

  // 10. Not in smoke runs: the embedding warm-up thread, then the
  //     mechanism-evolution thread.
  if (!smoke_run()) {
    auto warm_up = base::spawn_thread("clap-warm-up", base::kDefaultStack, [app] { warm_clap_models(app); });
    if (warm_up) warm_up->detach();
    else base::log("[vibe] ", "could not start the model warm-up: {}", warm_up.error());
    auto evolve = base::spawn_thread("taste-evolve", base::kDefaultStack, [app] { evolve_mechanisms(app); });
    if (evolve) evolve->detach();
    else base::log("[taste] ", "could not start the mechanism evolution: {}", evolve.error());
  }
  // 11. The voice's base folder: the workspace root in a developer build,
  //     else the resource folder beside the executable.
  const fs::path voice_base = voice_base_folder(VoicePlaces::of(app));

  // 12.
  auto catalogue = build_demo_catalogue(demo_folder());

  // 13.
  auto audius = std::make_shared<AudiusClient>();

  // 14. The engine, with the session store in the data directory and, when
  //     the data directory is known, the resolver of its deferred tracks.
  std::optional<std::filesystem::path> session_store;
  audio_engine::TrackResolver resolver;
  if (auto dir = app.data_dir()) {
    session_store = *dir / "playback.sqlite3";
    resolver = make_track_resolver(app_dirs(app), catalogue_track_search(audius));
  }
  auto engine = audio_engine::spawn_engine(std::move(catalogue), std::move(session_store), std::move(resolver));

  // 15. A failure to send or to emit is ignored.
  (void)audio_engine::send_engine_command(
      *engine, audio_engine::msg::SetStateListener{[app](const audio_engine::PlayerStateView& view) {
        (void)emit_player_state(app, view);
      }});
  // The track keys and pick labels follow what the engine still holds.
  follow_engine_tracks(ProvenancePruning{.held = engine_held_tracks(engine)});
  // 16. The assistant's memory; without a data directory it lives in the
  //     process only.
  if (auto dir = app.data_dir()) voice_core::load_memory(*dir / "conversation.json");
  // 17. Not in smoke runs, and only when a designed voice is installed: its
  //     client of the data directory (with the phrase prewarm). Without one
  //     every line beeps.
  std::optional<voice_core::VoiceServerClient> voice_server;
  if (!smoke_run()) {
    auto places = VoicePlaces::of(app);
    if (places.data_dir && locate_designed_voice(places, voice_base))
      voice_server = voice_core::start_designed_voice(*places.data_dir);
  }

  // 18. The speech queue and its cells (not speaking, generation 0, no quiet
  //     time yet).
  auto [speech_sender, speech_receiver] = audio_engine::mpsc::channel<voice_core::SpeechRequest>();
  voice_core::SpeechHandle speech{.sender = std::move(speech_sender)};

  // 19. The speech output, in every run, before the voice start-up.
  if (auto started = voice_core::spawn_speech_thread(std::move(speech_receiver), std::move(voice_server), speech);
      !started) {
    base::log("[voice] ", "could not start the speech output: {}", started.error());
  }

  // 20.
  auto voice_diagnostics = std::make_shared<base::Mutex<VoiceDiagnostics>>();

  // 21. The engine's listen listener. Of the voice it reads whether the
  //     assistant is there, the remark switch, the interface language, the
  //     listening and memory notes, and it speaks a streak's remark.
  {
    ListenSinkVoice voice;
    voice.available = [diagnostics = voice_diagnostics] { return diagnostics->lock_ignoring_poison()->available; };
    voice.remarks_enabled = [] { return unprompted_switch().load(); };
    voice.ui_language = [] { return ui_language_code(); };
    voice.listening_notes = voice_core::get_listening_notes;
    voice.memory_notes = voice_core::collect_memory_notes;
    voice.speak_streak_remark = [speech, app](StreakRemark remark) { speak_streak_remark(speech, app, remark); };
    auto sink = std::make_shared<ListenSink>(std::move(voice));
    (void)audio_engine::send_engine_command(
        *engine, audio_engine::msg::SetListenListener{[sink](std::vector<audio_engine::ListenEvent> events) {
          sink->record_listens(std::move(events));
        }});
  }
  // 22. Not in smoke runs: the "voice-startup" thread.
  if (!smoke_run()) {
    VoiceStartupInputs inputs{.app = app,
                              .speech = speech,
                              .engine = engine,
                              .catalogue = audius,
                              .diagnostics = voice_diagnostics,
                              .start_liked_download = [app, audius](std::string key) {
                                spawn_liked_download(app, catalogue_track_search(audius), std::move(key));
                              }};
    if (auto started = spawn_voice_startup(std::move(inputs), VoiceConfig{.base_folder = voice_base}); !started)
      return base::fail(fmt::format("spawning voice startup thread: {}", started.error()));
  }

  // 23.
  auto audius_for_restore = audius;
  // The tray and the media keys reach the engine through its own managed
  // entry: the desk sits below the application state.
  app.manage(engine);
  app.manage(std::make_shared<AppState>(AppState{
      .speech = std::move(speech),
      .engine = std::move(engine),
      .audius = std::move(audius),
      .voice_diagnostics = std::move(voice_diagnostics),
  }));

  // 24. Not in smoke runs: the liked-download restore and the preparation
  //     of the for-you radio's first tracks, each on a thread of its own.
  if (!smoke_run()) {
    auto restore = base::spawn_thread("", base::kDefaultStack, [app, audius = audius_for_restore] {
      restore_liked_downloads(app, catalogue_track_search(audius));
    });
    if (restore) restore->detach();
    auto prefetch = base::spawn_thread("", base::kDefaultStack, [app, audius = audius_for_restore] {
      prefetch_flow_tracks(RadioServices{app, nullptr, audius});
    });
    if (prefetch) prefetch->detach();
  }

  // 25.
  app.manage(std::make_shared<ImportJobs>());

  // 26.
  if (auto tray = build_tray(app); !tray) return tray;

  // 27. Not in smoke runs; it reports its own failures.
  if (!smoke_run()) register_media_keys(app);
  return base::ok();
}

}  // namespace desktop
