/*
 * Gets a track's audio into the cache, from a known id or from just artist and title.
 * fetch_track_audio picks a route by source, and each route runs inside store_download_in_cache,
 * which locks the key, fetches to a temporary file, checks it and moves it into place.
 * resolve_track_audio searches for candidates, sends them through that path in order of
 * preference, and falls back to an Audius search. Cancellation is read from the current thread's
 * playback request, so these calls belong on the thread where it is installed.
 */
#include "desktop/online/track_audio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "audio_engine/backend/http_errors.hpp"
#include "base/file.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "desktop/catalogue/catalogue_sources.hpp"
#include "desktop/catalogue/multi_source.hpp"
#include "desktop/online/track_download.hpp"
#include "desktop/library/audio_cache.hpp"
#include "desktop/core/playback_request.hpp"
#include "desktop/core/remove_quietly.hpp"
#include "desktop/online/ytdlp_download.hpp"
#include "library/library_files.hpp"
#include "platform/url.hpp"

namespace desktop {

namespace fs = std::filesystem;
namespace http = platform::http;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kSoundcloudDomain = "soundcloud.com";
constexpr std::string_view kFunkwhaleUserAgent = "Tavilune/0.1";
constexpr std::size_t kChunkSize = 65'536;
// How long one read of a body waits before cancellation is looked at again.
constexpr auto kReadWait = 250ms;

http::Client audio_client(std::optional<std::string> user_agent) {
  return http::Client(http::ClientOptions{
      .user_agent = std::move(user_agent),
      .timeouts = {.connect = kAudioConnectTimeout, .total = kAudioDownloadTimeout},
  });
}

// Forces the file's bytes to the disk, so that a crash after the rename
// cannot leave a named file with a hole.
base::Result<void> flush_file(const fs::path& file) {
  // Opened again for reading, since the bytes may have been written by another process. fsync
  // works on the file, not on the descriptor that wrote it.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::os_error_text(errno));
  base::Fd held(fd);
  if (::fsync(fd) != 0) return base::fail(base::os_error_text(errno));
  return base::ok();
}

// Accepts the range from space to tilde. The unsigned loop variable makes bytes above 127 compare
// as large numbers, not negative ones, so they are refused.
bool printable_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

// The fetch step must write to the path it is given. The final name appears only after the size,
// content and flush steps have passed, so a reader finds either a whole file or none. Each failure
// after the fetch step has run removes the temporary file.
base::Result<fs::path> store_download_in_cache(const AppDirs& app, std::string_view key, std::string_view kind,
                                               const FetchStep& fetch) {
  if (!is_valid_cache_key(key)) return base::fail(std::string(kInvalidTrackKey));
  if (auto live = check_playback_cancelled(); !live) return base::fail(std::move(live.error()));
  auto guard = lock_cache_key(key);
  if (!guard) return base::fail(std::move(guard.error()));
  // Checked a second time because waiting for the key's lock can take as long as someone else's
  // download.
  if (auto live = check_playback_cancelled(); !live) return base::fail(std::move(live.error()));
  // Whoever held the key before may have just stored it.
  if (auto stored = find_cached_audio(app, key)) return *stored;
  auto dirs = resolve_audio_dirs(app);
  if (!dirs) return base::fail(std::move(dirs.error()));

  // The random part keeps two downloads of one key from sharing a temporary file. It lies in the
  // cache folder itself, so the final move stays within one folder.
  const fs::path temporary = dirs->cache / fmt::format("{}.{}.dl.{}", key, base::Uuid::new_v4().to_string(), kind);
  if (auto fetched = fetch(temporary); !fetched) {
    remove_quietly(temporary);
    return base::fail(std::move(fetched.error()));
  }
  if (auto live = check_playback_cancelled(); !live) {
    remove_quietly(temporary);
    return base::fail(std::move(live.error()));
  }
  // yt-dlp writes the file itself, so its size is only known now.
  std::error_code size_error;
  // On an error file_size returns the largest possible number, so the error code has to be looked
  // at too. A missing file then passes this step and is left to the container check below.
  if (fs::file_size(temporary, size_error) > kAudioFileLimit && !size_error) {
    remove_quietly(temporary);
    return base::fail(std::string(kAudioTooLarge));
  }
  // An error page answered with 200 would be served from the cache for ever.
  auto sniffed = sniff_audio_container(temporary);
  if (!sniffed) {
    remove_quietly(temporary);
    return base::fail(std::move(sniffed.error()));
  }
  // The kind "audio" means that the format isn't known beforehand, and the extension comes from
  // the file's content. Any other kind is used as the extension itself.
  const std::string extension = kind == "audio" ? std::move(*sniffed) : std::string(kind);
  if (auto flushed = flush_file(temporary); !flushed) {
    remove_quietly(temporary);
    return base::fail(disk_write_error_text("записать аудио в кэш", flushed.error()));
  }
  // The name is the key plus the extension, so the same key stored in two formats gives two
  // different files.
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
  // The address is copied into the step, and the rule for allowed redirects is worked out from the
  // key, so redirects are held to what that source permits.
  return store_download_in_cache(app, key, kind, [url = std::string(url), rule = audio_redirect_rule(key)](
                                                     const fs::path& tmp) { return download_direct_audio(url, tmp, rule); });
}

// Without an address only a video id can be fetched. With one, Funkwhale is decided first, then a
// direct link that the source's own rule accepts, then the "sc-" prefix; anything else is refused.
base::Result<AudioRoute> choose_audio_route(std::string_view track_id, const std::optional<std::string>& url) {
  const CatalogueSource source = source_kind_from_key(track_id);
  if (url) {
    // The address isn't checked here; download_funkwhale_audio compares it with the configured
    // server before it sends anything.
    if (source == CatalogueSource::Funkwhale) return AudioRoute::Funkwhale;
    if (is_trusted_download_url(track_id, *url)) return AudioRoute::DirectLink;
    // SoundCloud links always go through yt-dlp; a video id never comes with one.
    if (track_id.starts_with("sc-")) return AudioRoute::SoundcloudPage;
    return base::fail("Нет ссылки на аудио");
  }
  if (source != CatalogueSource::Youtube) return base::fail("Нет ссылки на аудио");
  return AudioRoute::VideoPage;
}

base::Result<fs::path> fetch_track_audio(const AppDirs& app, std::string_view track_id,
                                         const std::optional<std::string>& url) {
  // The "yt-" prefix is used for each source, not just for videos. resolve_track_audio builds the
  // same key to see what is stored, so the two must change together.
  const std::string key = fmt::format("yt-{}", track_id);
  // Looked up without the lock, so a stored track is returned at once. store_download_in_cache
  // looks again under the lock.
  if (auto stored = find_cached_audio(app, key)) return *stored;
  auto route = choose_audio_route(track_id, url);
  if (!route) return base::fail(std::move(route.error()));
  switch (*route) {
    case AudioRoute::Funkwhale:
      return store_download_in_cache(app, key, "audio",
                                     [&](const fs::path& tmp) { return download_funkwhale_audio(*url, tmp); });
    case AudioRoute::DirectLink: return download_url_to_cache(app, key, *url, "audio");
    case AudioRoute::SoundcloudPage:
      return store_download_in_cache(app, key, "audio",
                                     [&](const fs::path& tmp) { return ytdlp_download_page_audio(*url, tmp); });
    // Leaves the switch, and the return after it does the download.
    case AudioRoute::VideoPage: break;
  }
  return store_download_in_cache(app, key, "audio",
                                 [&](const fs::path& tmp) { return ytdlp_download_watch_audio(track_id, tmp); });
}

// The id is checked while the address is built, so a malformed one fails before the tool is
// started.
base::Result<void> ytdlp_download_watch_audio(std::string_view video_id, const fs::path& temporary) {
  auto url = youtube_watch_url(video_id);
  if (!url) return base::fail(std::move(url.error()));
  return run_ytdlp_download(*url, temporary, AUDIO_FORMAT_ARGS, kYtdlpSavedNoAudio, YOUTUBE_PLAYER_CLIENTS);
}

// Accepts only http and https pages on the SoundCloud domain or below it.
base::Result<void> ytdlp_download_page_audio(std::string_view page_url, const fs::path& temporary) {
  auto url = platform::Url::parse(page_url);
  bool on_soundcloud = false;
  if (url && (url->scheme() == "http" || url->scheme() == "https") && url->host()) {
    const std::string host = base::text::to_ascii_lowercase(*url->host());
    // The leading dot matters: "m.soundcloud.com" passes and "notsoundcloud.com" doesn't.
    on_soundcloud = host == kSoundcloudDomain || host.ends_with(fmt::format(".{}", kSoundcloudDomain));
  }
  if (!on_soundcloud) return base::fail("Некорректная ссылка на трек");
  // The single empty entry means one run without extractor arguments, as the player clients apply
  // to the video site.
  return run_ytdlp_download(page_url, temporary, AUDIO_FORMAT_ARGS, kYtdlpSavedNoAudio, {std::nullopt});
}

base::Result<void> download_funkwhale_audio(std::string_view track_url, const fs::path& temporary) {
  auto base = funkwhale_base_url();
  if (!base) return base::fail("Сервер Funkwhale не настроен");
  auto address = platform::Url::parse(track_url);
  if (!address) return base::fail("Некорректная ссылка Funkwhale");
  // The server's credential goes with the request, so only its own
  // addresses are fetched.
  if (!is_same_origin(*base, *address)) return base::fail("Ссылка не относится к подключённому серверу Funkwhale");
  // Added after the origin check, and to the parsed address, so an existing query is kept.
  address->append_query_pair("download", "true");
  return http_download_audio(audio_client(std::string(kFunkwhaleUserAgent)), funkwhale_request(*address), temporary,
                             true);
}

// No user agent is set for direct links, and the redirect rule travels in the request so that it
// can be asked about each new address.
base::Result<void> download_direct_audio(std::string_view url, const fs::path& temporary,
                                         std::function<bool(const platform::Url&)> redirect_allowed) {
  http::Request request;
  request.url = std::string(url);
  request.redirect_allowed = std::move(redirect_allowed);
  return http_download_audio(audio_client(std::nullopt), std::move(request), temporary, false);
}

// Streams the body into the temporary file piece by piece. It fails on an error status, a body
// over the limit, an empty body or a cancellation. It doesn't delete a partial file itself;
// store_download_in_cache does that for its fetch steps.
base::Result<void> http_download_audio(const http::Client& client, http::Request request, const fs::path& temporary,
                                       bool attachment_required, std::uint64_t limit) {
  namespace errors = audio_engine::http_errors;
  constexpr std::string_view kFailed = "не удалось скачать аудио: ";
  // Asks for everything from the first byte on, replacing any range that the caller had set.
  request.range_start = 0;
  request.range_end.reset();
  auto stream = client.open_stream(request);
  if (!stream) return base::fail(fmt::format("{}{}", kFailed, errors::request_error(request.url, stream.error()).message()));
  const http::Response& head = stream->head();
  if (head.status >= 400 && head.status <= 599) {
    return base::fail(fmt::format("{}{}", kFailed, errors::status_error(head.status, head.url).message()));
  }
  if (attachment_required) {
    // A server may answer with a page instead of a file, so the header must begin with
    // "attachment", in lower case, and hold printable ASCII only.
    auto disposition = head.headers.get("Content-Disposition");
    if (!disposition || !printable_ascii(*disposition) || !disposition->starts_with("attachment")) {
      return base::fail("Сервер Funkwhale не предоставил файл для скачивания");
    }
  }

  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link, instead of
  // writing to the link's target.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return base::fail(disk_write_error_text("создать временный файл", base::os_error_text(errno)));
  base::Fd out(fd);
  std::vector<char> buffer(kChunkSize);
  std::uint64_t written = 0;
  for (;;) {
    if (auto live = check_playback_cancelled(); !live) return live;
    auto got = stream->read(buffer, std::chrono::duration_cast<http::Duration>(kReadWait));
    if (!got) return base::fail(std::move(got.error()));
    // No data within the wait: go round again, which brings the cancellation check back at least
    // every kReadWait on a silent connection.
    if (got->kind == http::Stream::Read::Kind::Waiting) continue;
    if (got->kind == http::Stream::Read::Kind::End) break;
    // Written as a subtraction so that the sum can't overflow; written never exceeds limit, so it
    // can't go below zero either. With a limit of 100 and 90 written, 10 more bytes pass and 11
    // are refused.
    if (got->size > limit - written) return base::fail(std::string(kAudioTooLarge));
    if (auto w = detail::write_all(out.get(), buffer.data(), got->size); !w) {
      return base::fail(disk_write_error_text("записать аудио в кэш", w.error()));
    }
    written += got->size;
  }
  if (written == 0) return base::fail("пустой ответ сервера");
  // Some write errors are only reported when the file is closed, so the close is checked before
  // the download counts as done.
  if (auto closed = detail::close_reporting(out); !closed) return base::fail(disk_write_error_text("записать аудио в кэш", closed.error()));
  return base::ok();
}

// ---- resolving a track known by artist and title ----

namespace {

// Counts failed downloads in one call of resolve_track_audio. The Audius fallback comes on top of
// these.
constexpr int kMaxDownloadAttempts = 3;
constexpr std::uint32_t kMinConfidence = 65;
constexpr std::int64_t kDurationTolerance = 12;
constexpr std::int64_t kShortest = 60;
constexpr std::int64_t kLongest = 600;
constexpr std::uint32_t kAudiusLimit = 8;

// An expected length of zero or less means unknown, and then 60 to 600 seconds is accepted. With
// 200 expected, 188 to 212 passes. A candidate without a length of its own fails in both cases.
bool fits_length(std::int64_t expected_secs, std::int64_t duration) {
  if (expected_secs <= 0) return duration >= kShortest && duration <= kLongest;
  return duration >= 1 && std::abs(expected_secs - duration) <= kDurationTolerance;
}

// One entry of the download order.
struct DownloadCandidate {
  std::string key;
  bool not_cached;
  bool source_seen;
  // Points into the candidate list of resolve_track_audio, which must not be changed while the
  // order is in use.
  const MatchCandidate* candidate;
};

}  // namespace

// Without a usable artist the title alone is searched, as a placeholder name would only spoil the
// query.
std::string build_track_query(std::string_view artist, std::string_view title) {
  const std::string_view a = base::text::trim(artist);
  if (a.empty() || a == kUnknownArtist) return std::string(title);
  return fmt::format("{} {}", strip_featuring(a), title);
}

bool is_acceptable_candidate(std::int64_t expected_secs, std::string_view title, const MatchCandidate& candidate) {
  if (!fits_length(expected_secs, candidate.duration_secs) || candidate.confidence < kMinConfidence) return false;
  // Padded, so that the title matches only as a run of whole words.
  const std::string within = fmt::format(" {} ", normalize_title_text(candidate.title));
  // A normalised title "home" is found in "going home" but not in "homeland".
  return within.find(fmt::format(" {} ", normalize_title_text(title))) != std::string::npos;
}

// The returned functions share ownership of the Audius client, so it lives as long as any copy of
// the search. Without a client both Audius functions stay empty.
TrackSearch catalogue_track_search(std::shared_ptr<AudiusClient> audius) {
  auto expected_of = [](std::optional<std::int64_t> secs) -> ExpectedDuration {
    // Zero and negative lengths must go before the cast, as -1 would become a huge unsigned
    // number.
    if (!secs || *secs <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(*secs);
  };
  TrackSearch search;
  search.all_sources = [expected_of](std::string_view query, std::optional<std::int64_t> expected) {
    return search_all_sources(query, expected_of(expected));
  };
  search.all_sources_dedup = [expected_of](std::string_view query, std::optional<std::int64_t> expected) {
    return search_all_sources_dedup(query, expected_of(expected));
  };
  if (audius) {
    // This function and the next are set as a pair. resolve_track_audio tests only the first
    // before it calls both.
    search.audius = [audius](std::string_view query, std::uint32_t limit) { return search_audius(*audius, query, limit); };
    search.audius_stream = [audius](const OnlineTrack& track) { return resolve_audius_stream(*audius, track); };
  }
  return search;
}

base::Result<std::vector<MatchCandidate>> search_track_candidates(const TrackSearch& search, std::string_view artist,
                                                                  std::string_view title, std::int64_t expected_secs) {
  const std::string query = build_track_query(artist, title);
  // A search that isn't set up gives an empty list, not an error, so that resolve_track_audio can
  // still go on to Audius.
  if (!search.all_sources) return std::vector<MatchCandidate>();
  auto found = search.all_sources(query, expected_secs > 0 ? std::optional(expected_secs) : std::nullopt);
  if (!found) return found;
  std::erase_if(*found, [&](const MatchCandidate& c) { return !is_acceptable_candidate(expected_secs, title, c); });
  return found;
}

// Both callers get here only after the audio is in the cache. A failed save fails the whole
// request and doesn't lead to another candidate.
base::Result<ResolvedTrackAudio> save_candidate_offline(const AppDirs& app, const SavedTrack& entry) {
  if (auto saved = save_offline_track(app, entry); !saved) return base::fail(std::move(saved.error()));
  return ResolvedTrackAudio{entry.key, entry.thumbnail, entry.duration_secs};
}

// Works in two stages: the general candidates in download order, then one matching Audius track.
// The first download that succeeds is saved offline under the title and artist asked for, not
// those of the match. The strict flag narrows only the first stage, since the Audius stage
// compares title and artist for equality anyway.
base::Result<ResolvedTrackAudio> resolve_track_audio(const AppDirs& app, const TrackSearch& search,
                                                     std::string_view artist, std::string_view title,
                                                     const std::optional<std::string>& excluded_key,
                                                     std::int64_t expected_secs, bool strict) {
  const std::string query = build_track_query(artist, title);
  std::optional<std::string> last_error;
  std::vector<MatchCandidate> candidates;
  if (auto found = search_track_candidates(search, artist, title, expected_secs)) {
    candidates = std::move(*found);
  } else {
    // A failed search doesn't end the call; its error is kept in case Audius has nothing either.
    last_error = std::move(found.error());
  }

  // Remembers that there were candidates but none of them exact, so the final message can ask for
  // a choice instead of saying that nothing was found.
  bool strict_emptied = false;
  if (strict) {
    const bool had_any = !candidates.empty();
    std::erase_if(candidates, [](const MatchCandidate& c) { return c.match_kind != MatchKind::Exact; });
    strict_emptied = had_any && candidates.empty();
    // Exact matches of clearly different lengths are different recordings:
    // the listener chooses.
    for (const auto& c : candidates) {
      // Each length is compared with the first one: 200 and 212 go on, while 200 and 213 stop
      // here.
      if (std::abs(c.duration_secs - candidates.front().duration_secs) >= 13) {
        return base::fail(std::string(kChooseRecordingVersion));
      }
    }
  }

  std::vector<DownloadCandidate> order;
  std::set<CatalogueSource> sources_met;
  for (const auto& c : candidates) {
    std::string key = "yt-" + c.id;
    // Skipped before its source is noted, so the next candidate from that source still counts as
    // the source's first.
    if (excluded_key && key == *excluded_key) continue;
    const bool not_cached = !find_cached_audio(app, key);
    // insert reports false when the source is already in the set, so this is true from a source's
    // second candidate on.
    const bool source_seen = !sources_met.insert(source_kind_from_key(c.id)).second;
    order.push_back({std::move(key), not_cached, source_seen, &c});
  }
  // Stored tracks first, then the best of each source before the second
  // choices of a source already tried; the search order decides within.
  std::stable_sort(order.begin(), order.end(), [](const DownloadCandidate& a, const DownloadCandidate& b) {
    // False sorts before true, so stored comes first and then unseen source. Given uncached A and
    // B from one source, uncached C from another and a cached D, the order is D, A, C, B.
    return std::pair(a.not_cached, a.source_seen) < std::pair(b.not_cached, b.source_seen);
  });

  int attempts_left = kMaxDownloadAttempts;
  for (const auto& entry : order) {
    if (attempts_left <= 0) break;
    const MatchCandidate& c = *entry.candidate;
    std::optional<std::string> url;
    // A video goes without its address, because choose_audio_route takes the video page route only
    // when none is given.
    if (source_kind_from_key(c.id) != CatalogueSource::Youtube) url = c.url;
    auto path = fetch_track_audio(app, c.id, url);
    if (path) {
      return save_candidate_offline(
          app, SavedTrack{entry.key, std::string(title), std::string(artist),
                          c.thumbnail.empty() ? std::nullopt : std::optional(c.thumbnail), c.duration_secs,
                          c.source_credit});
    }
    std::string& error = path.error();
    // A disk that can't be written to would fail the next candidate as well, so this error ends
    // the call at once.
    if (is_disk_write_error(error)) return base::fail(std::move(error));
    // The video site's refusal is what the listener needs to hear about.
    if (is_ytdlp_rate_limited(error) || !last_error) last_error = std::move(error);
    --attempts_left;
  }

  // An Audius search that fails is passed over silently, and the error kept so far stands.
  if (search.audius) {
    const std::string wanted_title = normalize_title_text(title);
    const std::string wanted_artist = normalize_title_text(strip_featuring(artist));
    if (auto results = search.audius(query, kAudiusLimit)) {
      auto match = std::find_if(results->begin(), results->end(), [&](const OnlineTrack& t) {
        // Capped before the cast, so a huge unsigned length can't turn negative.
        const auto duration = static_cast<std::int64_t>(std::min<std::uint64_t>(t.duration, INT64_MAX));
        return normalize_title_text(t.title) == wanted_title &&
               normalize_title_text(strip_featuring(t.artist)) == wanted_artist && duration >= kShortest &&
               duration <= kLongest &&
               (expected_secs <= 0 || std::abs(expected_secs - duration) <= kDurationTolerance) &&
               (!excluded_key || "au-" + t.provider_id != *excluded_key);
      });
      if (match != results->end()) {
        const std::string key = "au-" + match->provider_id;
        auto url = search.audius_stream(*match);
        // A failed address lookup is turned into a failed path, so both kinds of failure share the
        // handling below.
        auto path = url ? download_url_to_cache(app, key, *url, "audio") : base::Result<fs::path>(base::fail(url.error()));
        if (path) {
          return save_candidate_offline(app, SavedTrack{key, std::string(title), std::string(artist), match->artwork_url,
                                                        static_cast<std::int64_t>(match->duration), std::nullopt});
        }
        if (is_disk_write_error(path.error())) return base::fail(std::move(path.error()));
        // An earlier error is kept, so a refusal by the video site isn't hidden by the fallback's
        // failure.
        if (!last_error) last_error = std::move(path.error());
      }
    }
  }

  // A real error comes before either of the general messages.
  if (last_error) return base::fail(std::move(*last_error));
  return base::fail(std::string(strict_emptied ? kChooseRecordingVersion : kNoFullLengthRecording));
}

// ---- catalogue tracks that need a match ----

base::Result<std::optional<TrackRef>> find_exact_video_match(const TrackRef& track, const TrackSearch& search) {
  // An empty success tells the caller that the track needs no match, as opposed to a failed
  // search.
  if (!track.online || !track.online->needs_match) return std::optional<TrackRef>();
  const bool known = track.duration_secs > 0;
  if (!search.all_sources_dedup) return base::fail(std::string(kNoExactRecording));
  auto results = search.all_sources_dedup(build_track_query(track.artist, track.title),
                                          known ? std::optional(track.duration_secs) : std::nullopt);
  if (!results) return base::fail(std::move(results.error()));
  // Takes the first exact match in search order. Length only guides the search here and isn't
  // checked again.
  auto exact = std::find_if(results->begin(), results->end(),
                            [](const MatchCandidate& c) { return c.match_kind == MatchKind::Exact; });
  if (exact == results->end()) return base::fail(std::string(kNoExactRecording));
  // The title, artist and artwork stay those of the catalogue track; the id, address and credit
  // come from the match. The track's own length is kept if it has one. The online part is left
  // empty, so passing the result in again asks for no further match.
  return std::optional<TrackRef>(TrackRef{
      .kind = "youtube",
      .id = exact->id,
      .title = track.title,
      .artist = track.artist,
      .thumbnail = track.thumbnail,
      .duration_secs = known ? track.duration_secs : exact->duration_secs,
      .url = source_kind_from_key(exact->id) != CatalogueSource::Youtube ? std::optional(exact->url) : std::nullopt,
      .online = std::nullopt,
      .source_credit = exact->source_credit,
  });
}

}  // namespace desktop
