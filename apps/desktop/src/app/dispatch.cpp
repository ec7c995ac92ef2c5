/*
 * Routes a command, given by name, to the function that answers it, and keeps synchronous commands
 * off one another's data. command_table() holds the rows; dispatch() looks the name up and gives
 * an asynchronous row to the runtime and a synchronous one to SyncLanes. There a small pool of
 * threads takes calls from one queue under one mutex and runs them side by side unless their rows
 * name a common store, so that separation is only as good as the stores each row lists. Payload
 * reads single arguments from a call's JSON body. The functions at the end answer the voice status
 * rows.
 */
#include "desktop/app/dispatch.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "desktop/library/blacklist.hpp"
#include "desktop/app/chart_commands.hpp"
#include "desktop/app/commands.hpp"
#include "desktop/core/components.hpp"
#include "desktop/app/folder_import.hpp"
#include "desktop/app/offline_commands.hpp"
#include "desktop/app/offline_play.hpp"
#include "desktop/app/online_commands.hpp"
#include "desktop/app/playlist_play.hpp"
#include "desktop/app/radio_commands.hpp"
#include "desktop/app/stream_list_play.hpp"
#include "desktop/app/track_resolver.hpp"
#include "desktop/app/search_commands.hpp"
#include "desktop/app/liked_downloads.hpp"
#include "desktop/library/likes.hpp"
#include "desktop/library/listen_log.hpp"
#include "desktop/desk/pets.hpp"
#include "desktop/app/import_commands.hpp"
#include "desktop/imports/import_export.hpp"
#include "desktop/imports/import_links.hpp"
#include "desktop/imports/import_sources.hpp"
#include "desktop/imports/import_worker.hpp"
#include "desktop/imports/spotify_import.hpp"
#include "desktop/imports/vk_import.hpp"
#include "desktop/library/listener_time.hpp"
#include "desktop/library/play_stats.hpp"
#include "desktop/library/playlists.hpp"
#include "desktop/library/audio_cache.hpp"
#include "desktop/online/edit_video.hpp"
#include "voice_core/memory.hpp"
#include "desktop/voice/voice_pack.hpp"
#include "desktop/voice/voice_settings.hpp"

namespace desktop {

namespace dispatch {

// Gives every failure in Payload::find one form that names both the argument and the command, such
// as "invalid args `id` for command `queue_jump`: " followed by the reason.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// Has three outcomes that callers must keep apart: an error (bytes payload, bad JSON, or this key
// given twice), nullptr (the key is absent), and a pointer to the value. The pointer leads into
// parsed_, so it must not be used after this Payload is gone.
base::Result<const base::json::Value*> Payload::find(std::string_view key) {
  if (call_.raw) {
    return base::fail(invalid_args(
        key, call_.name,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", call_.name, key)));
  }
  // The body is parsed at the first lookup and the result kept, failure included. A command with
  // five arguments parses once, and after a bad body each lookup reports the same parse error
  // under its own key.
  if (!parsed_) {
    // A call without a body carries no arguments, like an empty object.
    if (base::text::trim(call_.body).empty()) {
      parsed_.emplace(base::json::Value(base::json::Object{}));
    } else {
      // Every object keeps a key given twice, so that the argument's reader
      // refuses it at whatever depth it stands.
      parsed_.emplace(base::json::parse_keeping_duplicates(call_.body));
    }
  }
  if (!*parsed_) return base::fail(invalid_args(key, call_.name, parsed_->error()));
  const auto* object = (*parsed_)->as_object();
  // Valid JSON that is no object, such as [1] or "x", counts as a body without arguments: each key
  // is simply absent, and the caller decides whether it could do without it.
  if (!object) return nullptr;
  const base::json::Value* found = nullptr;
  for (const auto& [name, value] : *object) {
    if (name != key) continue;
    // The scan goes on after the first match just to find a second one. Only the key asked for is
    // checked: with {"a":1,"a":2,"b":3} a lookup of b succeeds and a lookup of a fails.
    if (found) return base::fail(invalid_args(key, call_.name, base::json::errors::duplicate_field(key).text()));
    found = &value;
  }
  return found;
}

// Builds the name index over the rows. The index holds positions in commands_, so the rows must
// not be reordered or removed afterwards. A repeated name panics at once, since otherwise one of
// the two rows could never be reached.
CommandTable::CommandTable(std::vector<Command> commands) : commands_(std::move(commands)) {
  for (std::size_t i = 0; i < commands_.size(); ++i) {
    if (!index_.emplace(commands_[i].name, i).second) {
      base::panic(fmt::format("command {} is in the table twice", commands_[i].name));
    }
  }
}

// The pointer leads into commands_ and is kept by queued calls and spawned tasks, so the table has
// to outlive the calls it dispatches.
const Command* CommandTable::find(std::string_view name) const {
  auto found = index_.find(name);
  return found == index_.end() ? nullptr : &commands_[found->second];
}

namespace {

// The synchronous commands' lanes: the calls that share a store run one
// after the other, in the order they came, and a call waits for no call of
// other stores. A few threads, started as calls need them, serve every
// store. Calls of a grouped command that wait one behind the other on their
// stores run as one, so that they share one commit.
class SyncLanes {
 public:
  // Queues the call and sees to it that a thread will come for it: a running one, an idle one, a
  // new one, or in the last resort the caller itself. The call is queued before readiness is
  // judged, so that its turn behind earlier calls of its stores is already counted.
  void submit(const Command* command, CommandCall call) {
    std::unique_lock lock(mutex_);
    waiting_.push_back(Waiting{command, std::move(call)});
    if (find_ready_locked() == waiting_.end()) return;  // a running call's worker comes to it
    if (idle_ > 0) {
      // Woken workers look through the queue themselves, so one that finds nothing left to take
      // just goes back to waiting.
      wake_.notify_all();
      return;
    }
    // Failing to start a thread does not matter while any worker exists, because serve() looks at
    // the queue again before it waits. A new thread cannot look too early either: it needs the
    // mutex that is still held here.
    if (start_worker_locked() || workers_ > 0) return;
    // Without a thread the lane is the caller, as before it had one.
    Waiting only = std::move(waiting_.back());
    // With no workers nothing else can be left in the queue, as earlier calls were taken out again
    // right here, so the last entry is this call. The lock is released before the run, so that
    // other callers can submit meanwhile.
    waiting_.pop_back();
    lock.unlock();
    run_one(*only.command, only.call);
  }

 private:
  struct Waiting {
    const Command* command;
    CommandCall call;
  };

  // More than there are stores, so that every store can have a call running.
  static constexpr std::size_t kMaxWorkers = 9;

  // False means that no thread was added, because the limit is reached or the system refused one.
  // The waiting call stays in the queue in both cases, and the caller of this method has to know
  // who will run it.
  bool start_worker_locked() {
    if (workers_ >= kMaxWorkers) return false;
    auto thread = base::spawn_thread("sync-commands", base::kDefaultStack, [this] { serve(); });
    if (!thread) {
      base::log("[shell] ", "cannot start a synchronous commands' thread: {}", thread.error());
      return false;
    }
    thread->detach();  // the lanes live as long as the process
    // Counted while the mutex is held, before the new thread can enter its loop. Workers do not
    // end, so the count only grows.
    ++workers_;
    return true;
  }

  // The first waiting call whose stores neither a running call nor an
  // earlier waiting call holds.
  std::deque<Waiting>::iterator find_ready_locked() {
    // Starts from the stores in use and adds those of each call passed over, which keeps the order
    // within a store. Say likes is busy and the queue holds a call on likes and playlists, then
    // one on playlists, then one on pets. The first is blocked; the second is too, although
    // playlists is free, because the first came before it; the pets call is returned. Without the
    // added stores, a call on several stores could be overtaken again and again.
    Stores blocked = busy_;
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (!it->command->stores.shares(blocked)) return it;
      blocked = blocked | it->command->stores;
    }
    return waiting_.end();
  }

  // Takes the ready call, with the later calls of its grouped command that no
  // call of its stores stands between.
  std::vector<CommandCall> take_locked(std::deque<Waiting>::iterator ready) {
    // Read before the erase below, which makes the iterator invalid.
    const Command* command = ready->command;
    std::vector<CommandCall> calls;
    calls.push_back(std::move(ready->call));
    auto it = waiting_.erase(ready);
    // Gathers only for a row that has a run_together function; other rows get their single call
    // back. Take a queue of plays_record A, pets_list, plays_record B, likes_list, plays_record C.
    // A is taken, pets_list is stepped over because it shares no store, B joins A, and likes_list
    // ends the search because it uses the likes store. C stays behind it, so likes_list sees the
    // plays A and B but not C.
    while (command->run_together && it != waiting_.end()) {
      if (it->command == command) {
        calls.push_back(std::move(it->call));
        // Erasing from a deque invalidates its iterators, so the walk has to go on from the one
        // that erase returns.
        it = waiting_.erase(it);
      } else if (it->command->stores.shares(command->stores)) {
        break;
      } else {
        ++it;
      }
    }
    return calls;
  }

  static void run_one(const Command& command, const CommandCall& call) {
    // An exception that left this function on a worker would leave the thread's own function too
    // and end the whole process, so a failing command must stop here.
    try {
      command.run(call);
    } catch (...) {
      // The call's responder, dropped unanswered, tells its client.
      base::report_current_exception();
    }
  }

  static void run(const Command& command, const std::vector<CommandCall>& calls) {
    // A single call takes the plain path, grouped row or not. run_together therefore gets two
    // calls or more, and is not touched for rows that have none, since take_locked gathers no
    // second call for them.
    if (calls.size() == 1) return run_one(command, calls.front());
    try {
      command.run_together(calls);
    } catch (...) {
      base::report_current_exception();
    }
  }

  // The loop of one worker. The mutex is held throughout, except during the wait and while
  // commands run, so finding a call, taking it and marking its stores happen as one step for the
  // other threads.
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      auto ready = find_ready_locked();
      if (ready == waiting_.end()) {
        // The queue was searched under the same lock that the wait releases, so a call submitted
        // in between cannot be missed. A wake-up promises nothing, hence the new search after it.
        ++idle_;
        wake_.wait(lock);
        --idle_;
        continue;
      }
      const Command* command = ready->command;
      // Kept apart: once the call is answered its table may be gone.
      const Stores stores = command->stores;
      std::vector<CommandCall> calls = take_locked(ready);
      // Must happen before the lock is released, or another worker could pick a call of the same
      // stores and run it beside this one.
      busy_ = Stores{busy_.bits | stores.bits};
      // A call of other stores may be ready beside this one.
      if (find_ready_locked() != waiting_.end()) {
        if (idle_ > 0) {
          wake_.notify_all();
        } else {
          // The result can be ignored: if no thread can be added, this worker or another one finds
          // the call when it has finished its own.
          start_worker_locked();
        }
      }
      lock.unlock();
      // The command's row may be used up to the end of this call, but not after it; from here on
      // only the copied stores are needed.
      run(*command, calls);
      calls.clear();  // the responders go before the stores are free
      lock.lock();
      // Clearing all of these bits frees nobody else's store, because a call is taken only when it
      // shares none with the running ones.
      busy_ = Stores{busy_.bits & ~stores.bits};
      // Several calls may become ready at once. When playlists_list ends, for example, a waiting
      // playlist_create and a waiting plays_record can both go: this worker takes one in its next
      // round and a woken one takes the other.
      if (idle_ > 0) wake_.notify_all();
    }
  }

  // Guards all the fields below; methods whose names end in _locked expect the caller to hold it.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Waiting> waiting_;
  Stores busy_;  // the stores of the calls running now
  std::size_t workers_ = 0;
  // Workers now in the wait. It decides between waking a thread and starting one, and is changed
  // only under the mutex.
  std::size_t idle_ = 0;
};

// One set of lanes serves the whole process, so calls from different CommandTables are kept apart
// by their stores as well.
SyncLanes& sync_lanes() {
  static SyncLanes* lanes = new SyncLanes();  // never destroyed: its threads run to the end
  return *lanes;
}

}  // namespace

// False means that the name is unknown and nothing was run. True means only that the call was
// accepted: it may still be waiting in a lane or running, and its outcome, good or bad, reaches
// the client through the responder.
bool CommandTable::dispatch(CommandCall call, platform::Runtime& runtime) const {
  const Command* command = find(call.name);
  if (!command) return false;
  if (command->mode == Mode::Sync) {
    sync_lanes().submit(command, std::move(call));
    return true;
  }
  // Copied out first, because the call itself moves into the task on the next line and the error
  // path still needs a way to answer.
  auto responder = call.responder;
  runtime.spawn([command, call = std::move(call)] { command->run(call); })
      .then([responder](base::Result<void> done) {
        // Only a failure is answered here; on success this callback sends nothing.
        if (!done) responder.error(std::move(done.error()));
      });
  return true;
}

// The table is built at the first call and then shared, so a name listed twice panics at that
// moment. The string given to arg is the key looked up in the JSON body, so it must match the
// client's spelling, and the args must stand in the order of the function's parameters.
const CommandTable& command_table() {
  // One row per command, in runs by the module that holds the command's
  // body (the comment over each run names it as <area>/<module>), the areas
  // bottom first. A command joins when its body is built: add its row to its
  // module's run, for example
  //
  //   sync_command("likes_list", [] { return likes_list(); }).on(kLikesStore),
  //   sync_command("like_toggle", [](auto&... a) { return like_toggle(a...); },
  //                arg<std::string>("title"), arg<std::string>("artist"),
  //                arg<std::optional<std::string>>("thumbnail"),
  //                arg<std::optional<std::string>>("trackId"), arg<std::optional<std::string>>("sourceKey"))
  //       .on(kLikesStore | kBlacklistStore),
  //   async_command("blacklist_add", ..., kApp, arg<std::optional<std::string>>("key"), ...),
  //
  // A synchronous row names every store its body reads or changes (a store
  // whose lock it takes counts), so that two bodies that share no store
  // share no lock either.
  //
  // A name that is not here is answered "Command … not found" by the shell.
  static const CommandTable table({
      // core/components
      async_command("components_status", components_status, kApp),
      async_command("components_install", components_install, kApp),

      // library/blacklist
      sync_command("blacklist_list", [] { return blacklist_list(); }).on(kBlacklistStore),
      async_command("blacklist_add", blacklist_add, kApp, arg<std::optional<std::string>>("key"),
                    arg<std::string>("title"), arg<std::string>("artist"),
                    arg<std::optional<std::string>>("thumbnail")),
      sync_command("blacklist_remove", blacklist_remove, arg<std::string>("id")).on(kBlacklistStore),

      // library/likes
      sync_command("likes_list", [] { return likes_list(); }).on(kLikesStore),

      // library/play_stats
      grouped_sync_command(
          "plays_record", plays_record,
          [](std::vector<std::tuple<std::string, std::string>> played) {
            // Turns the arguments of all gathered calls into one list, in the order the calls
            // came, for a single record_plays. Three waiting calls give one list of three pairs,
            // and a song played twice stays in it twice.
            std::vector<std::pair<std::string, std::string>> plays;
            plays.reserve(played.size());
            for (auto& [title, artist] : played) plays.emplace_back(std::move(title), std::move(artist));
            return record_plays(plays);
          },
          arg<std::string>("title"), arg<std::string>("artist")).on(kLikesStore),
      sync_command("plays_list", [] { return plays_list(); }).on(kLikesStore),

      // library/listen_log
      sync_command("listens_summary", [] { return listens_summary(); }).on(kListensStore),

      // library/listener_time
      sync_command("listen_set_timezone", listen_set_timezone, arg<std::int32_t>("minutes")).on(kListensStore),

      // library/playlists
      // The totals beside each playlist are read from the play counts and the listens.
      sync_command("playlists_list", [] { return playlists_list(); })
          .on(kPlaylistsStore | kLikesStore | kListensStore),
      sync_command("playlist_get", playlist_get, arg<std::string>("id"))
          .on(kPlaylistsStore | kLikesStore | kListensStore),
      sync_command("playlist_create", playlist_create, arg<std::string>("name"), arg<std::string>("kind"))
          .on(kPlaylistsStore),
      sync_command("playlist_update", playlist_update, arg<std::string>("id"),
                   arg<std::optional<std::string>>("name"), arg<std::optional<std::string>>("description"),
                   arg<std::optional<std::string>>("kind"), arg<std::optional<std::string>>("visibility"),
                   arg<std::optional<std::uint32_t>>("accent")).on(kPlaylistsStore),
      sync_command("playlist_delete", playlist_delete, arg<std::string>("id")).on(kPlaylistsStore),
      sync_command("playlist_add", playlist_add, arg<std::string>("id"), arg<std::vector<PlaylistTrack>>("tracks"))
          .on(kPlaylistsStore),
      sync_command("playlist_remove", playlist_remove, arg<std::string>("id"), arg<std::uint64_t>("index"))
          .on(kPlaylistsStore),
      sync_command("playlist_move", playlist_move, arg<std::string>("id"), arg<std::uint64_t>("from"),
                   arg<std::uint64_t>("to")).on(kPlaylistsStore),
      sync_command("playlist_set_cover", playlist_set_cover, arg<std::string>("id"),
                   arg<std::optional<std::string>>("dataUrl")).on(kPlaylistsStore),
      sync_command("playlist_share_code", playlist_share_code, arg<std::string>("id")).on(kPlaylistsStore),
      sync_command("playlist_import_code", playlist_import_code, arg<std::string>("code")).on(kPlaylistsStore),

      // library/audio_cache
      async_command("cache_stats", cache_stats, kApp),
      async_command("cache_clear", cache_clear, kApp),

      // online/edit_video
      async_command("edit_clip_find", edit_clip_find, kApp, arg<std::string>("artist"), arg<std::string>("title")),
      async_command("edit_clip_bytes", edit_clip_bytes, kApp, arg<std::string>("id")),
      async_command("edit_clip_sync", edit_clip_sync, kApp, arg<std::string>("trackId"), arg<std::string>("artist"),
                    arg<std::string>("title"), arg<std::string>("clipId")),

      // imports/import_links
      async_command(
          "import_from_link",
          [](const AppHandle& app, std::string url) {
            return run_player_task([app, url = std::move(url)] { return import_from_link(app_dirs(app), url); },
                                   kImportTaskFailed);
          },
          kApp, arg<std::string>("url")),

      // imports/import_sources
      async_command(
          "import_from_text",
          [](const AppHandle& app, std::string text, std::optional<std::string> name) {
            // The strings are moved into the closure because this lambda's parameters are gone
            // once it has returned the task. The other rows that use run_player_task do the same.
            return run_player_task([app, text = std::move(text), name = std::move(name)] {
              return import_from_text(app_dirs(app), text, name);
            }, "");
          },
          kApp, arg<std::string>("text"), arg<std::optional<std::string>>("name")),

      // imports/spotify_import
      async_command(
          "spotify_import_preview",
          [](const AppHandle& app, std::string path) {
            return run_player_task([app, path = std::move(path)] { return preview_spotify_export(app_dirs(app), path); },
                                   "");
          },
          kApp, arg<std::string>("path")),
      async_command(
          "spotify_import_candidates",
          [](std::string artist, std::string title) {
            return run_player_task([artist = std::move(artist), title = std::move(title)] {
              // The candidates ask only the all-source search, never Audius.
              return find_spotify_candidates(catalogue_track_search(nullptr), artist, title);
            }, "");
          },
          arg<std::string>("artist"), arg<std::string>("title")),
      async_command(
          "spotify_import_confirm",
          [](const AppHandle& app, ImportJobs& jobs, std::string path, std::string version, std::string list_id,
             std::vector<Selection> selections) {
            // app is copied but jobs is held by reference, so the ImportJobs object has to outlive
            // the task. The closure is mutable so that the selections can be moved on instead of
            // copied.
            return run_player_task([app, &jobs, path = std::move(path), version = std::move(version),
                                    list_id = std::move(list_id), selections = std::move(selections)]() mutable {
              return spotify_import_confirm(app_dirs(app), jobs, path, version, list_id, std::move(selections));
            }, "");
          },
          kApp, kJobs, arg<std::string>("path"), arg<std::string>("version"), arg<std::string>("listId"),
          arg<std::vector<Selection>>("selections")),

      // imports/vk_import
      async_command(
          "vk_import_file",
          [](const AppHandle& app, std::string path, std::optional<std::uint64_t> min_folder_tracks) {
            return run_player_task([app, path = std::move(path), min_folder_tracks] {
              return vk_import_file(app_dirs(app), path, min_folder_tracks);
            }, "");
          },
          kApp, arg<std::string>("path"), arg<std::optional<std::uint64_t>>("minFolderTracks")),
      sync_command("vk_find_exports", [](const AppHandle& app) { return vk_find_exports(app_dirs(app)); }, kApp)
          .on(kImportsStore),
      sync_command("vk_list", [](const AppHandle& app, ImportJobs& jobs) { return vk_list(app_dirs(app), jobs); }, kApp,
                   kJobs).on(kImportsStore),
      sync_command("vk_get", [](const AppHandle& app, const std::string& id) { return vk_get(app_dirs(app), id); },
                   kApp, arg<std::string>("id")).on(kImportsStore),
      sync_command(
          "vk_delete",
          [](const AppHandle& app, ImportJobs& jobs, const std::string& id) { return vk_delete(app_dirs(app), jobs, id); },
          kApp, kJobs, arg<std::string>("id")).on(kImportsStore),
      sync_command(
          "vk_regroup",
          [](const AppHandle& app, const std::string& id, std::uint64_t min_folder_tracks) {
            return vk_regroup(app_dirs(app), id, min_folder_tracks);
          },
          kApp, arg<std::string>("id"), arg<std::uint64_t>("minFolderTracks")).on(kImportsStore | kPlaylistsStore),

      // imports/import_worker
      sync_command(
          "vk_start",
          [](const AppHandle& app, AppState& state, ImportJobs& jobs, const std::string& id, bool retry_failed) {
            // The imports store is held only until vk_start returns; whatever goes on after that
            // is not covered by the lane.
            return vk_start(import_runner(app, state.audius), jobs, id, retry_failed);
          },
          kApp, kState, kJobs, arg<std::string>("id"), arg<bool>("retryFailed")).on(kImportsStore),
      sync_command("vk_cancel", [](ImportJobs& jobs, const std::string& id) { vk_cancel(jobs, id); }, kJobs,
                   arg<std::string>("id")).on(kImportsStore),

      // imports/import_export
      async_command(
          "vk_export",
          [](const AppHandle& app, std::string id, std::string dest) {
            return run_player_task([app, id = std::move(id), dest = std::move(dest)] {
              return vk_export(app_dirs(app), id, dest);
            }, kExportTaskFailed);
          },
          kApp, arg<std::string>("id"), arg<std::string>("dest")),
      sync_command("vk_save_playlist",
                   [](const AppHandle& app, const std::string& id) { return vk_save_playlist(app_dirs(app), id); },
                   kApp, arg<std::string>("id")).on(kImportsStore | kPlaylistsStore),

      // voice/voice_settings
      sync_command("voice_settings_get", voice_settings_get).on(kVoiceStore),
      sync_command("voice_settings_set_unprompted", voice_settings_set_unprompted, arg<bool>("enabled"))
          .on(kVoiceStore),
      sync_command("mic_settings_get", mic_settings_get).on(kVoiceStore),
      sync_command("mic_set_enabled", mic_set_enabled, arg<bool>("enabled")).on(kVoiceStore),
      sync_command("mic_set_push_to_talk", mic_set_push_to_talk, arg<bool>("on")).on(kVoiceStore),
      sync_command("mic_talk", mic_talk, arg<bool>("held")).on(kVoiceStore),
      sync_command("mic_set_device", mic_set_device, arg<std::string>("name")).on(kVoiceStore),
      sync_command("set_ui_language", set_ui_language, arg<std::string>("code")).on(kVoiceStore),

      // voice/voice_events
      sync_command("voice_latency_recent", voice_latency_recent).on(kVoiceStore),

      // voice/voice_pack
      sync_command("voice_pack_status", voice_pack_status_command, kApp).on(kVoicePackStore),
      sync_command("voice_pack_install", voice_pack_install_command, kApp).on(kVoicePackStore),

      // voice_core/memory
      sync_command("voice_memory_get", [] { return voice_core::snapshot_memory(); }).on(kVoiceStore),
      sync_command("voice_memory_clear",
                   []() -> base::Result<voice_core::MemorySnapshot> {
                     // A failed clear is reported as an error and no snapshot is taken. After a
                     // good one the client gets the memory as it now stands, without a second
                     // call, and no other command of the voice store can run in between.
                     if (auto cleared = voice_core::clear_memory(); !cleared) return base::fail(cleared.error());
                     return voice_core::snapshot_memory();
                   }).on(kVoiceStore),

      // desk/pets
      sync_command("pets_list", pets_list, kApp).on(kPetsStore),
      sync_command("pets_open_folder", [](const AppHandle& app) { return pets_open_folder(app); }, kApp).on(kPetsStore),

      // app/commands
      async_command("get_library", get_library, kState),
      async_command("get_state", get_state, kState),
      async_command("set_speed", set_speed, kState, arg<float>("speed")),
      async_command("get_progress", get_progress, kState),
      async_command("run_command", run_command, kState, arg<audio_engine::MusicCommand>("command"),
                    arg<std::optional<base::Uuid>>("commandId")),
      async_command("get_queue", get_queue, kState),
      async_command("queue_remove", queue_remove, kState, arg<base::Uuid>("id")),
      async_command("queue_move", queue_move, kState, arg<std::uint64_t>("from"), arg<std::uint64_t>("to")),
      async_command("queue_jump", queue_jump, kState, arg<base::Uuid>("id")),

      // app/dispatch
      sync_command("get_voice_status", get_voice_status, kState).on(kVoiceStore),
      sync_command("get_voice_diagnostics", get_voice_diagnostics, kState).on(kVoiceStore),
      sync_command("test_voice_feedback", test_voice_feedback, kState).on(kVoiceStore),

      // app/search_commands
      async_command("search_online", search_online, kState, arg<std::string>("query")),
      async_command("search_youtube", search_youtube, arg<std::string>("query"),
                    arg<std::optional<std::uint64_t>>("expectedDurationSecs")),
      async_command("search_catalogue_source", search_catalogue_source, arg<std::string>("query"),
                    arg<CatalogueSource>("source")),

      // app/online_commands
      async_command("queue_online", queue_online, kApp, kState, arg<TrackRef>("item"), arg<bool>("next")),
      async_command("queue_youtube", queue_youtube, kApp, kState, arg<TrackRef>("item"), arg<bool>("next")),
      async_command("play_online", play_online, kState, arg<OnlineTrack>("track")),
      async_command("prefetch_online", prefetch_online, kApp, kState, arg<TrackRef>("item")),
      async_command("play_search_results", play_search_results, kApp, kState, arg<std::vector<TrackRef>>("tracks"),
                    arg<std::uint64_t>("startIndex")),
      async_command("play_youtube", play_youtube, kApp, kState, arg<std::string>("id"), arg<std::string>("title"),
                    arg<std::string>("artist"), arg<std::optional<std::string>>("thumbnail")),

      // app/liked_downloads
      sync_command("like_toggle", like_toggle, kApp, arg<std::string>("title"), arg<std::string>("artist"),
                   arg<std::optional<std::string>>("thumbnail"), arg<std::optional<std::string>>("trackId"),
                   arg<std::optional<std::string>>("sourceKey"))
          .on(kLikesStore | kBlacklistStore),  // a like lifts the track's block
      async_command("likes_download_missing", likes_download_missing, kApp),
      async_command("like_download", like_download, kApp, arg<std::string>("key")),

      // app/playlist_play
      async_command("playlist_play", playlist_play, kApp, kState, arg<std::string>("id"), arg<bool>("shuffle")),
      async_command("playlist_random", playlist_random, kApp, kState, arg<std::string>("id")),

      // app/offline_commands
      async_command("offline_save", offline_save, kApp, kState, arg<TrackRef>("item"),
                    arg<std::optional<std::vector<TrackRef>>>("alternates")),
      async_command("offline_remove", offline_remove, kApp, arg<std::string>("key")),
      async_command("offline_list", offline_list, kApp),
      async_command("offline_info", offline_info, kApp),

      // app/offline_play
      async_command("play_offline", play_offline, kApp, kState, arg<std::string>("key")),
      async_command("play_offline_list", play_offline_list, kApp, kState, arg<std::vector<std::string>>("keys"),
                    arg<std::optional<std::uint64_t>>("startIndex")),
      async_command("play_library_run", play_library_run, kApp, kState, arg<std::vector<std::string>>("keys")),

      // app/radio_commands
      async_command("play_for_you", play_for_you, kApp, kState),
      async_command("start_radio", start_radio, kApp, kState, arg<std::vector<std::string>>("artists")),
      async_command("radio_stations", radio_stations_command, arg<std::string>("country")),
      async_command("play_station", play_station_command, kState, arg<std::string>("url"), arg<std::string>("name"),
                    arg<std::optional<std::string>>("logo"), arg<std::vector<std::string>>("tags")),

      // app/stream_list_play
      async_command("play_stream_list", play_stream_list, kState, arg<std::vector<OnlineTrack>>("tracks")),

      // app/track_resolver
      async_command("play_tracks", play_tracks, kApp, kState, arg<std::vector<OnlineTrack>>("tracks")),

      // app/folder_import
      async_command("import_music_folder", import_music_folder, kApp, kState, arg<std::string>("folder")),

      // app/chart_commands
      async_command("get_trending", get_trending, kState, arg<std::optional<std::string>>("genre")),
      async_command("get_country_chart", get_country_chart, arg<std::string>("country")),
      async_command("get_country_previews", get_country_previews, arg<std::vector<std::string>>("countries")),
      async_command("play_chart", play_chart, kApp, kState, arg<std::optional<std::string>>("country"),
                    arg<std::optional<std::string>>("genre")),
      async_command("get_lyrics", get_lyrics, arg<std::string>("title"), arg<std::string>("artist"),
                    arg<std::optional<std::uint64_t>>("durationSecs")),

      // app/import_commands
      async_command("vk_play", vk_play, kApp, kState, arg<std::string>("id"), arg<std::optional<std::string>>("folder"),
                    arg<std::optional<std::uint32_t>>("fromIndex")),
  });
  return table;
}

}  // namespace dispatch

// The shell's way into the table; it passes on false for an unknown name, which the shell then
// answers itself.
bool dispatch_command(platform::shell::CommandCall call) {
  return dispatch::command_table().dispatch(std::move(call));
}

// Returns a copy made under the lock, so the caller can read it without holding anything.
VoiceDiagnostics get_voice_diagnostics(AppState& state) {
  if (auto diagnostics = state.voice_diagnostics->lock()) return **diagnostics;
  // A writer failed midway: the flags are single values, the device name may
  // be half written.
  auto diagnostics = state.voice_diagnostics->lock_ignoring_poison();
  // Only the two flags are taken over; the device name is left empty, so a caller cannot tell this
  // case from a device without a name.
  return VoiceDiagnostics{diagnostics->available, diagnostics->ai_ready, ""};
}

std::string test_voice_feedback(AppState& state) {
  // Neither sound is waited for; without speech output both are dropped.
  (void)state.speech.sender.send(voice_core::SpeechRequest{voice_core::SpeechRequest::Tone{.earcon = false}});
  // The text is fixed in Russian and tagged "ru" to match, whatever interface language is set. It
  // is sent after the tone.
  speak_line(state.speech, "Голосовое управление работает", "ru", kFixedProsody);
  return "voice feedback queued";
}

std::string get_voice_status(AppState& state) {
  // Both flags false (before the start-up has reported) is "idle" too.
  auto diagnostics = get_voice_diagnostics(state);
  // Only ai_ready without available gives "unavailable". With available set the answer is "idle",
  // whether ai_ready is set or not.
  return diagnostics.ai_ready && !diagnostics.available ? "unavailable" : "idle";
}

}  // namespace desktop
