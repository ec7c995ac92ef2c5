#include "desktop/online/ytdlp_download.hpp"

#include <array>

#include <fmt/format.h>

#include "base/sqlite.hpp"
#include "base/text.hpp"
#include "desktop/core/pinned_ytdlp.hpp"
#include "desktop/core/playback_request.hpp"
#include "desktop/core/remove_quietly.hpp"
#include "desktop/core/track_keys.hpp"
#include "desktop/library/audio_cache.hpp"

namespace desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kYoutubeWebHost = "www.youtube.com";

}  // namespace

base::Result<std::string> youtube_watch_url(std::string_view id) {
  if (!is_valid_id(id)) return base::fail("Некорректный идентификатор видео");
  return fmt::format("https://{}/watch?v={}", kYoutubeWebHost, id);
}

namespace {

bool non_empty_file(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return !ec && size > 0;
}

// The system's text for ENOSPC, as the tool and the programs it runs print it.
constexpr std::string_view kNoSpaceOnDevice = "No space left on device";

// A run that failed or left no audio for want of room is the disk's failure,
// named as the program's own writes name it: no other client or source can
// do better, and room is what the listener must make. The tool says so, or
// the output's disk has no byte left (checked before the run's leftovers go).
std::optional<std::string> no_room_failure(const fs::path& output_path, std::string_view cause) {
  std::error_code ec;
  const auto space = fs::space(output_path.parent_path(), ec);
  const bool full = !ec && space.available == 0;
  if (!full && cause.find(kNoSpaceOnDevice) == std::string_view::npos) return std::nullopt;
  return disk_write_error_text("сохранить скачанный трек", fmt::format("{} ({})", base::sqlite::kNoSpaceText, cause));
}

}  // namespace

base::Result<void> run_ytdlp_download(std::string_view url, const fs::path& output_path,
                                      const std::vector<std::string>& format_args,
                                      std::string_view missing_file_text,
                                      const std::vector<std::optional<std::string>>& player_clients,
                                      std::chrono::milliseconds budget) {
  const std::string output = base::text::from_utf8_lossy(output_path.string());
  remove_quietly(output_path);
  const auto budget_end = std::chrono::steady_clock::now() + budget;
  std::optional<std::string> first_failure;

  for (const auto& client : player_clients) {
    if (auto live = check_playback_cancelled(); !live) return live;
    const auto now = std::chrono::steady_clock::now();
    if (now >= budget_end) break;
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(budget_end - now);

    std::vector<std::string> args = format_args;
    args.insert(args.end(), {"--ignore-config", "--no-playlist", "--no-warnings", "--no-part", "--no-continue",
                             "--force-overwrites", "--concurrent-fragments", "4", "-o", output});
    if (client) args.insert(args.end(), {"--extractor-args", *client});
    // Everything after "--" is an address, whatever it begins with.
    args.insert(args.end(), {"--", std::string(url)});

    auto ran = run_ytdlp(args, remaining);
    if (ran) {
      if (non_empty_file(output_path)) return base::ok();
      auto no_room = no_room_failure(output_path, missing_file_text);
      remove_quietly(output_path);
      return base::fail(no_room ? std::move(*no_room) : std::string(missing_file_text));
    }
    if (auto no_room = no_room_failure(output_path, ran.error().text)) {
      remove_quietly(output_path);
      return base::fail(std::move(*no_room));
    }
    remove_quietly(output_path);

    bool stop = ran.error().kind == YtdlpError::Kind::Start;
    if (!stop) {
      // The site refusing the tool may mean the tool is out of date; the
      // video may still be gone for good.
      if (is_ytdlp_refused_by_site(ran.error().text)) ensure_pinned_release();
      stop = classify_ytdlp_failure(ran.error().text) == YtdlpFailure::Unavailable;
    }
    if (!first_failure) first_failure = std::move(ran.error().text);
    if (stop) return base::fail(std::move(*first_failure));
  }
  if (first_failure) return base::fail(std::move(*first_failure));
  return base::fail(std::string(missing_file_text));
}

}  // namespace desktop
