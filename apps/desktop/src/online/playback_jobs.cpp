/*
 * Runs yt-dlp for playback and ties each run to a request that can be cancelled. A request is a
 * shared flag kept in a slot of the current thread; resolve_track_ref_job installs it, and the
 * code below it on that thread polls it through check_playback_cancelled. run_ytdlp starts the
 * tool once with a deadline, and run_ytdlp_download calls it for one player client after another
 * within a common time budget. A separate once-only purge clears clip files left by processes that
 * have ended.
 */
#include "desktop/online/playback_jobs.hpp"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "desktop/imports/vk_import.hpp"
#include "desktop/library/library_offline.hpp"
#include "desktop/online/pinned_ytdlp.hpp"
#include "desktop/online/track_audio.hpp"
#include "platform/process.hpp"

namespace desktop {

namespace fs = std::filesystem;
namespace proc = platform::process;
using namespace std::chrono_literals;

// ---- playback-request cancellation ----

namespace {
// One slot per thread: work handed to another thread doesn't see the request unless it is
// installed there too.
thread_local PlaybackRequest current_playback_request;
}

PlaybackRequest make_playback_request() { return std::make_shared<std::atomic<bool>>(false); }

// Hands back the request that was installed before, so that the caller can restore it later.
PlaybackRequest set_playback_request(PlaybackRequest request) {
  return std::exchange(current_playback_request, std::move(request));
}

// A thread with no request installed counts as not cancelled, so the same code can run outside
// playback.
base::Result<void> check_playback_cancelled() {
  if (current_playback_request && current_playback_request->load()) return base::fail(std::string(kPlaybackCancelled));
  return base::ok();
}

// ---- the deferred-track resolver ----

namespace {

// Holds a token in the thread's slot and puts the slot's old content back
// when it goes, unwinding included.
class TokenInstalled {
 public:
  // Installing and saving happen in one step: the member is initialised with what the slot held
  // before.
  explicit TokenInstalled(PlaybackRequest token) : previous_(set_playback_request(std::move(token))) {}
  // A copy would restore the slot a second time, so copying is ruled out.
  TokenInstalled(const TokenInstalled&) = delete;
  TokenInstalled& operator=(const TokenInstalled&) = delete;
  ~TokenInstalled() { set_playback_request(std::move(previous_)); }

 private:
  PlaybackRequest previous_;
};

}  // namespace

// The token is installed first, so the check here and those made during the download all look at
// this request. The parsing comes after the check, and a request cancelled while it was queued
// ends without any work.
base::Result<fs::path> resolve_track_ref_job(std::string reference, PlaybackRequest token, const AppDirs& app,
                                             const TrackSearch& search) {
  TokenInstalled installed(std::move(token));
  if (auto live = check_playback_cancelled(); !live) return base::fail(std::move(live.error()));
  auto ref = base::json::from_str<TrackRef>(reference);
  if (!ref) return base::fail(std::move(ref.error()));
  auto downloaded = download_track_ref(*ref, app, search);
  if (!downloaded) return base::fail(std::move(downloaded.error()));
  return std::move(downloaded->path);
}

audio_engine::TrackResolver make_track_resolver(AppDirs app, TrackSearch search) {
  // The function owns its copies of app and search, so it can be called after the maker's caller
  // has gone. Each call borrows them by reference only while it runs.
  return std::make_shared<const std::function<base::Result<fs::path>(std::string, audio_engine::CancelFlag)>>(
      [app = std::move(app), search = std::move(search)](std::string reference, audio_engine::CancelFlag token) {
        return resolve_track_ref_job(std::move(reference), std::move(token), app, search);
      });
}

// ---- the runner ----

namespace {

constexpr std::string_view kYoutubeWebHost = "www.youtube.com";
// Upper bound on how long a running tool goes on before a cancellation or a passed deadline is
// noticed.
constexpr auto kPollInterval = 50ms;

// The value of a setting that is set, valid UTF-8 and not blank.
std::optional<std::string> setting(const char* name) {
  // Blank and malformed values count as unset. The text comes back untrimmed, so callers that want
  // it trimmed do that themselves.
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string_view text(value);
  if (!base::text::is_valid_utf8(text) || base::text::trim(text).empty()) return std::nullopt;
  return std::string(text);
}

// The order of preference is the user's setting, then the pinned release, then the bare name,
// which is left to the system to find.
std::string ytdlp_program() {
  // The user's own program, spaces and all.
  if (auto own = setting("TAVILUNE_YTDLP")) return *own;
  if (auto pinned = find_pinned_ytdlp()) return pinned->string();
  return "yt-dlp";
}

// The probe starts a process, so its answer is kept for the life of this one. A node installed
// later is noticed only after a restart.
bool node_runtime_available() {
  static std::once_flag once;
  static bool available = false;
  std::call_once(once, [] { available = probe_node_runtime(); });
  return available;
}

// The caller's arguments must come last: run_ytdlp_download ends its list with "--" and the
// address, and an option placed after that would be read as another address. The extra 8 reserved
// places cover the four option pairs added here.
std::vector<std::string> ytdlp_arguments(const std::vector<std::string>& args) {
  std::vector<std::string> all;
  all.reserve(args.size() + 8);
  if (node_runtime_available()) all.insert(all.end(), {"--js-runtimes", "node"});
  if (auto browser = setting("TAVILUNE_COOKIES_FROM_BROWSER")) {
    all.insert(all.end(), {"--cookies-from-browser", std::string(base::text::trim(*browser))});
  }
  if (auto cookies = setting("TAVILUNE_COOKIES")) {
    all.insert(all.end(), {"--cookies", std::string(base::text::trim(*cookies))});
  }
  all.insert(all.end(), {"--socket-timeout", "20"});
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// The kind matters to run_ytdlp_download: a Start error ends its loop at once, as another player
// client can't help when the tool itself doesn't start. A Run error may lead to another try.
std::unexpected<YtdlpError> start_error(std::string text) {
  return std::unexpected(YtdlpError{YtdlpError::Kind::Start, std::move(text)});
}
std::unexpected<YtdlpError> run_error(std::string text) {
  return std::unexpected(YtdlpError{YtdlpError::Kind::Run, std::move(text)});
}

bool cancelled() { return !check_playback_cancelled(); }

}  // namespace

// True only if node could be started and exited with success; a failed spawn gives false without
// waiting.
bool probe_node_runtime() {
  auto child = proc::spawn(proc::Command{.program = "node", .args = {"--version"}});
  return child && child->wait().success();
}

// Returns the tool's standard output on success. Otherwise the error text holds its trimmed error
// output, the cancellation text or the timeout. The deadline counts from the moment the tool has
// started.
std::expected<std::string, YtdlpError> run_ytdlp(const std::vector<std::string>& args,
                                                 std::chrono::milliseconds deadline) {
  // Checked before the spawn, so a request that is already cancelled starts no process.
  if (cancelled()) return run_error(std::string(kPlaybackCancelled));
  proc::Command command{
      .program = ytdlp_program(),
      .args = ytdlp_arguments(args),
      .stdin_mode = proc::Input::Null,
      .stdout_mode = proc::Output::collect(),
      .stderr_mode = proc::Output::collect(),
  };
  auto child = proc::spawn(command);
  if (!child) {
    // ENOENT means that the program wasn't found. If no installation is running one is begun, and
    // either way the listener is told to try again instead of waiting here.
    if (child.error().error_number == ENOENT) {
      if (YTDLP_INSTALL_RUNNING.load()) {
        return start_error("yt-dlp ещё скачивается — попробуйте запустить трек ещё раз через полминуты");
      }
      spawn_ytdlp_install();
      return start_error(
          "yt-dlp не найден: устанавливаю его автоматически — повторите через минуту, либо установите вручную "
          "(pip install yt-dlp) или укажите путь в TAVILUNE_YTDLP");
    }
    return start_error(fmt::format("не удалось запустить yt-dlp: {}", base::os_error_text(child.error().error_number)));
  }

  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Destroying the child kills its whole group (the tool's own helpers
    // too) and stops the readers.
    if (cancelled()) return run_error(std::string(kPlaybackCancelled));
    // Looked at before the deadline, so a tool that ended just as time ran out still counts as
    // finished.
    if (auto status = child->try_wait()) {
      if (!status->code && !status->signal) {
        // Someone else reaped the tool; its outcome is lost.
        return run_error(fmt::format("yt-dlp: {}", base::os_error_text(ECHILD)));
      }
      auto output = child->read_output();
      if (status->success()) return std::move(output.out);
      return run_error(fmt::format("yt-dlp завершился с ошибкой: {}",
                                   base::text::trim(base::text::from_utf8_lossy(output.err))));
    }
    // The message shows whole seconds, rounded down: a deadline of 90500 ms reads as 90.
    if (std::chrono::steady_clock::now() - start > deadline) {
      return run_error(fmt::format("yt-dlp не ответил за {} секунд",
                                   std::chrono::duration_cast<std::chrono::seconds>(deadline).count()));
    }
    // Wakes early when the tool ends; the checks above come round at least
    // every poll interval.
    (void)child->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kPollInterval));
  }
}

// Only letters, digits, "-" and "_" are let through, so an id can't add parameters to the address:
// "abc&list=x" is refused, and so is an empty id. The length isn't checked.
base::Result<std::string> youtube_watch_url(std::string_view id) {
  bool valid = !id.empty();
  for (char c : id) {
    valid = valid && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_');
  }
  if (!valid) return base::fail("Некорректный идентификатор видео");
  return fmt::format("https://{}/watch?v={}", kYoutubeWebHost, id);
}

std::string format_clip_read_error(std::string_view cause) {
  return fmt::format("не удалось прочитать клип: {}", cause);
}

namespace {

// The pid in a clip file's name "<id>-<pid>.<ext>", when it has one.
std::optional<pid_t> clip_file_pid(const fs::path& file) {
  // Only the last dash counts: "my-song-4321.mp4" gives 4321. "song-12a.mp4" gives nothing,
  // because the digits must reach the end of the stem. Zero is refused as well, since kill takes 0
  // to mean the caller's whole process group.
  std::string stem = file.stem().string();
  auto dash = stem.rfind('-');
  if (dash == std::string::npos || dash + 1 == stem.size()) return std::nullopt;
  long pid = 0;
  auto [end, ec] = std::from_chars(stem.data() + dash + 1, stem.data() + stem.size(), pid);
  if (ec != std::errc() || end != stem.data() + stem.size() || pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Signal 0 delivers nothing and only tests whether the process exists. EPERM means that it does
// but belongs to someone else.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

// The flag shared by the whole process. A purge given another flag runs independently of this one.
std::once_flag& edits_purge_once() {
  static std::once_flag once;
  return once;
}

// Callers that arrive while the purge runs wait for it to end, and later ones do nothing. A folder
// that can't be opened ends it quietly, but the flag is still used up.
void purge_edits_folder_once(const fs::path& folder, std::once_flag& once) {
  std::call_once(once, [&folder] {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path& file = it->path();
      // Files of live processes stay, this one's included. A file with no pid in its name has no
      // known owner and goes.
      if (auto pid = clip_file_pid(file); pid && process_alive(*pid)) continue;
      // unlink refuses folders, which stay.
      (void)::unlink(file.c_str());
    }
  });
}

// ---- the download ----

namespace {

// These must be lower case, since they are looked for in lowered text. They mark failures that
// another player client won't cure.
constexpr std::array<std::string_view, 8> kPermanentFailures = {
    "video unavailable",   "private video",       "confirm your age",         "age-restricted",
    "has been removed",    "has been terminated", "available in your country", "members-only",
};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Once per process, the first failure that looks like the video site
// blocking the tool makes sure the pinned release is in place.
void ensure_pinned_release() {
  static std::atomic<bool> ensured{false};
  // exchange returns the old value, so even with several threads failing together just one gets
  // past this line.
  if (ensured.exchange(true)) return;
  if (find_pinned_ytdlp()) {
    base::log_line("[yt-dlp] installed pinned release is intact; a newer release needs a signed app update");
  } else {
    spawn_ytdlp_install();
  }
}

// A missing or unreadable file counts as empty, because file_size then sets the error code.
bool non_empty_file(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return !ec && size > 0;
}

}  // namespace

// Lowers the text itself, so callers may pass it in any case. resolve_track_audio uses the same
// test to decide which error to show.
bool is_ytdlp_rate_limited(std::string_view text) {
  const std::string lower = base::text::to_lowercase(text);
  return contains(lower, "not a bot") || contains(lower, "429") || contains(lower, "too many requests");
}

// Tries the player clients in order until one leaves a non-empty file. All of them share one
// budget, and an empty client entry means a run without extractor arguments. On failure the first
// error is reported, not the last.
base::Result<void> run_ytdlp_download(std::string_view url, const fs::path& output_path,
                                      const std::vector<std::string>& format_args,
                                      std::string_view missing_file_text,
                                      const std::vector<std::optional<std::string>>& player_clients,
                                      std::chrono::milliseconds budget) {
  const std::string output = base::text::from_utf8_lossy(output_path.string());
  // Anything already at this path has to go, or the file check after a run could take old bytes
  // for a new download.
  remove_quietly(output_path);
  const auto budget_end = std::chrono::steady_clock::now() + budget;
  std::optional<std::string> first_failure;

  for (const auto& client : player_clients) {
    // A cancellation during a run comes back as an ordinary run error, and this check stops the
    // loop before the next client is started.
    if (auto live = check_playback_cancelled(); !live) return live;
    const auto now = std::chrono::steady_clock::now();
    if (now >= budget_end) break;
    // Each run may use all that is left: with a budget of 120 seconds and a first failure after
    // 30, the second client gets 90.
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(budget_end - now);

    std::vector<std::string> args = format_args;
    args.insert(args.end(), {"--ignore-config", "--no-playlist", "--no-warnings", "--no-part", "--no-continue",
                             "--force-overwrites", "--concurrent-fragments", "4", "-o", output});
    if (client) args.insert(args.end(), {"--extractor-args", *client});
    // Everything after "--" is an address, whatever it begins with.
    args.insert(args.end(), {"--", std::string(url)});

    auto ran = run_ytdlp(args, remaining);
    if (ran) {
      // The tool reporting success without leaving a usable file ends the whole attempt; the
      // remaining clients aren't tried.
      if (non_empty_file(output_path)) return base::ok();
      remove_quietly(output_path);
      return base::fail(std::string(missing_file_text));
    }
    remove_quietly(output_path);

    bool stop = ran.error().kind == YtdlpError::Kind::Start;
    if (!stop) {
      const std::string& text = ran.error().text;
      if (is_ytdlp_rate_limited(text) || contains(text, "403") || contains(text, "HTTP Error 4")) ensure_pinned_release();
      const std::string lower = base::text::to_lowercase(text);
      // Signs of a passing refusal outweigh the permanent phrases. A text holding both "not a bot"
      // and "video unavailable" still moves on to the next client.
      if (is_ytdlp_rate_limited(lower) || contains(lower, "try again later") ||
          contains(lower, "playback on other websites")) {
        stop = false;
      } else {
        for (auto phrase : kPermanentFailures) stop = stop || contains(lower, phrase);
      }
    }
    if (!first_failure) first_failure = std::move(ran.error().text);
    if (stop) return base::fail(std::move(*first_failure));
  }
  // Reached when the clients or the time ran out. With no recorded failure, as when the client
  // list is empty, the caller's own text is used.
  if (first_failure) return base::fail(std::move(*first_failure));
  return base::fail(std::string(missing_file_text));
}

}  // namespace desktop
