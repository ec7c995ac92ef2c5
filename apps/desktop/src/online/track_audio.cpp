#include "desktop/online/track_audio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "audio_engine/backend/http_errors.hpp"
#include "base/file.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "desktop/online/cache.hpp"
#include "desktop/online/playback_jobs.hpp"
#include "library/library_files.hpp"
#include "platform/url.hpp"

namespace desktop {

namespace fs = std::filesystem;
namespace http = platform::http;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kSoundcloudDomain = "soundcloud.com";
constexpr std::size_t kChunkSize = 65'536;
// How long one read of a body waits before cancellation is looked at again.
constexpr auto kReadWait = 250ms;

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

http::Client audio_client(std::optional<std::string> user_agent) {
  return http::Client(http::ClientOptions{
      .user_agent = std::move(user_agent),
      .timeouts = {.connect = kAudioConnectTimeout, .total = kAudioDownloadTimeout},
  });
}

bool printable_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

base::Result<fs::path> store_download_in_cache(const AppDirs& app, std::string_view key, std::string_view kind,
                                               const FetchStep& fetch) {
  if (!is_valid_cache_key(key)) return base::fail(std::string(kInvalidTrackKey));
  if (auto live = check_playback_cancelled(); !live) return base::fail(std::move(live.error()));
  auto guard = lock_cache_key(key);
  if (!guard) return base::fail(std::move(guard.error()));
  if (auto live = check_playback_cancelled(); !live) return base::fail(std::move(live.error()));
  // Whoever held the key before may have just stored it.
  if (auto stored = find_cached_audio(app, key)) return *stored;
  auto dirs = resolve_audio_dirs(app);
  if (!dirs) return base::fail(std::move(dirs.error()));

  const fs::path temporary = dirs->cache / fmt::format("{}.{}.dl.{}", key, base::Uuid::new_v4().to_string(), kind);
  if (auto fetched = fetch(temporary); !fetched) {
    remove_quietly(temporary);
    return base::fail(std::move(fetched.error()));
  }
  if (auto live = check_playback_cancelled(); !live) {
    remove_quietly(temporary);
    return base::fail(std::move(live.error()));
  }
  std::string extension(kind);
  if (kind == "audio") {
    auto sniffed = sniff_audio_container(temporary);
    if (!sniffed) {
      remove_quietly(temporary);
      return base::fail(std::move(sniffed.error()));
    }
    extension = std::move(*sniffed);
  }
  const fs::path final_path = dirs->cache / fmt::format("{}.{}", key, extension);
  if (auto placed = replace_file_retrying(temporary, final_path); !placed) {
    remove_quietly(temporary);
    return base::fail(disk_write_error_text("переместить скачанный трек в кэш", placed.error()));
  }
  // The guard is still held, so the trim leaves this key's new file alone.
  trim_audio_cache(dirs->cache);
  return final_path;
}

base::Result<fs::path> download_url_to_cache(const AppDirs& app, std::string_view key, std::string_view url,
                                             std::string_view kind) {
  return store_download_in_cache(app, key, kind,
                                 [url = std::string(url)](const fs::path& tmp) { return download_direct_audio(url, tmp); });
}

base::Result<void> ytdlp_download_watch_audio(std::string_view video_id, const fs::path& temporary) {
  auto url = youtube_watch_url(video_id);
  if (!url) return base::fail(std::move(url.error()));
  return run_ytdlp_download(*url, temporary, AUDIO_FORMAT_ARGS, kYtdlpSavedNoAudio, YOUTUBE_PLAYER_CLIENTS);
}

base::Result<void> ytdlp_download_page_audio(std::string_view page_url, const fs::path& temporary) {
  auto url = platform::Url::parse(page_url);
  bool on_soundcloud = false;
  if (url && (url->scheme() == "http" || url->scheme() == "https") && url->host()) {
    const std::string host = base::text::to_ascii_lowercase(*url->host());
    on_soundcloud = host == kSoundcloudDomain || host.ends_with(fmt::format(".{}", kSoundcloudDomain));
  }
  if (!on_soundcloud) return base::fail("Некорректная ссылка на трек");
  return run_ytdlp_download(page_url, temporary, AUDIO_FORMAT_ARGS, kYtdlpSavedNoAudio, {std::nullopt});
}

base::Result<void> download_direct_audio(std::string_view url, const fs::path& temporary) {
  http::Request request;
  request.url = std::string(url);
  return http_download_audio(audio_client(std::nullopt), std::move(request), temporary, false);
}

base::Result<void> http_download_audio(const http::Client& client, http::Request request, const fs::path& temporary,
                                       bool attachment_required) {
  namespace errors = audio_engine::http_errors;
  constexpr std::string_view kFailed = "не удалось скачать аудио: ";
  request.range_start = 0;
  request.range_end.reset();
  auto stream = client.open_stream(request);
  if (!stream) return base::fail(fmt::format("{}{}", kFailed, errors::request_error(request.url, stream.error()).message()));
  const http::Response& head = stream->head();
  if (head.status >= 400 && head.status <= 599) {
    return base::fail(fmt::format("{}{}", kFailed, errors::status_error(head.status, head.url).message()));
  }
  if (attachment_required) {
    auto disposition = head.headers.get("Content-Disposition");
    if (!disposition || !printable_ascii(*disposition) || !disposition->starts_with("attachment")) {
      return base::fail("Сервер Funkwhale не предоставил файл для скачивания");
    }
  }

  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::fail(disk_write_error_text("создать временный файл", base::os_error_text(errno)));
  detail::Fd out(fd);
  std::vector<char> buffer(kChunkSize);
  std::uint64_t written = 0;
  for (;;) {
    if (auto live = check_playback_cancelled(); !live) return live;
    auto got = stream->read(buffer, std::chrono::duration_cast<http::Duration>(kReadWait));
    if (!got) return base::fail(std::move(got.error()));
    if (got->kind == http::Stream::Read::Kind::Waiting) continue;
    if (got->kind == http::Stream::Read::Kind::End) break;
    if (auto w = detail::write_all(out.get(), buffer.data(), got->size); !w) {
      return base::fail(disk_write_error_text("записать аудио в кэш", w.error()));
    }
    written += got->size;
  }
  if (written == 0) return base::fail("пустой ответ сервера");
  if (auto closed = out.close(); !closed) return base::fail(disk_write_error_text("записать аудио в кэш", closed.error()));
  return base::ok();
}

}  // namespace desktop
