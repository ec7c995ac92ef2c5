/*
 * Names the song that is playing nearby and phrases the answer for the user. identify_song checks
 * for the fpcalc program and the AcoustID key, records, writes the samples to a temporary WAV, has
 * fpcalc turn it into a fingerprint and looks that up online. Each step can end the run with an
 * IdentifyError, while a lookup that finds nothing is a success without a match.
 * identify_song_by_voice logs the exact error and gives the user a short sentence in Russian or
 * English.
 */
#include "desktop/voice/song_id.hpp"

#include <unistd.h>

#include <chrono>
#include <charconv>

#include "base/log.hpp"
#include "base/text.hpp"
#include "desktop/taste/taste_core.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"
#include "platform/url.hpp"
#include "voice_core/intent.hpp"
#include "voice_core/recording.hpp"

namespace desktop {

namespace fs = std::filesystem;
using K = IdentifyError::Kind;

namespace {

IdentifyError fail(K kind, std::string detail) { return IdentifyError{kind, std::move(detail)}; }

std::uint64_t unix_ms_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which would become a huge number when made
  // unsigned.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

constexpr int kFpcalcNonCritical = 3;

// Runs fpcalc on one file and waits at most `limit`. Every failure comes back as FpcalcFailed,
// with the spawn error, fpcalc's own complaint or its unexpected output as the detail.
std::expected<Fingerprint, IdentifyError> run_fpcalc(const fs::path& fpcalc, const fs::path& wav,
                                                     std::chrono::milliseconds limit) {
  platform::process::Command command{.program = fpcalc.string(),
                                     .args = {wav.string()},
                                     .stdout_mode = platform::process::Output::collect(),
                                     .stderr_mode = platform::process::Output::collect()};
  auto child = platform::process::spawn(command);
  if (!child) return std::unexpected(fail(K::FpcalcFailed, child.error().text));
  auto status = child->wait_for(limit);
  if (!status) {
    (void)child->kill();
    // Waiting after the kill reaps the process, so it neither lingers as a zombie nor still reads
    // the WAV when the caller lets go of the folder.
    child->wait();
    return std::unexpected(fail(K::FpcalcFailed, "fpcalc timed out"));
  }
  auto output = child->read_output();
  const std::string out = base::text::from_utf8_lossy(output.out);
  // fpcalc's 3 is a complaint that still left a fingerprint: Debian's fpcalc
  // 1.5.1 with FFmpeg 5 ends every file with "Error decoding audio frame (End
  // of file)". Its output counts when it holds both lines.
  if (status->code == kFpcalcNonCritical) {
    // When the lines are not both there, exit code 3 falls through to the next check and is
    // reported like any other failure.
    if (auto read = read_fpcalc_output(out)) return *read;
  }
  if (status->code != 0)
    return std::unexpected(fail(K::FpcalcFailed, std::string(base::text::trim(base::text::from_utf8_lossy(output.err)))));
  if (auto read = read_fpcalc_output(out)) return *read;
  return std::unexpected(fail(K::FpcalcFailed, "unexpected fpcalc output: " + out));
}

// An empty match inside a successful outcome means the service answered but knew no song;
// transport errors, unreadable JSON and a status other than "ok" are LookupFailed.
IdentifyOutcome look_up(const std::string& key, const Fingerprint& print) {
  using namespace std::chrono_literals;
  const platform::http::Client client(
      platform::http::ClientOptions{.user_agent = std::nullopt, .timeouts = {.head = 10s, .body = 10s}});
  platform::http::Request get;
  // The values are encoded because the key comes from the environment and may hold characters,
  // such as & or +, that would change the query.
  get.url = fmt::format("https://{}/v2/lookup?{}", kAcoustidHost,
                        platform::form_urlencoded_serialize({{"client", key},
                                                                  {"duration", std::to_string(print.duration)},
                                                                  {"fingerprint", print.fingerprint},
                                                                  {"meta", "recordings"}}));
  // Bounds how much a response can make the app hold in memory.
  get.max_body_size = kMaxAcoustidBody;
  // The status is not looked at: the body says what went wrong.
  auto response = client.send(get);
  if (!response) return std::unexpected(fail(K::LookupFailed, response.error()));
  auto answer = base::json::from_str<LookupResponse>(response->body);
  if (!answer) return std::unexpected(fail(K::LookupFailed, answer.error()));
  if (answer->status != "ok") return std::unexpected(fail(K::LookupFailed, "status: " + answer->status));
  return choose_song_match(*answer);
}

}  // namespace

std::string describe_identify_error(const IdentifyError& error) {
  switch (error.kind) {
    case K::RecordingFailed: return "recording failed: " + error.detail;
    case K::FpcalcNotFound:
      return "fpcalc not found at " + error.detail + " — see README's \"Optional: identify a playing song\" section";
    case K::FpcalcFailed: return "fpcalc failed: " + error.detail;
    case K::LookupFailed: return "AcoustID lookup failed: " + error.detail;
  }
  // Reached only by a kind outside the enumeration; the switch has no default, so compilers can
  // warn when a new kind is not handled.
  return error.detail;
}

// Picks the highest score among results that have recordings, so a better score with nothing to
// name cannot hide a usable one. Scores 0.9 without recordings, then 0.7 and 0.7 with them, give
// the third result.
std::optional<SongMatch> choose_song_match(const LookupResponse& response) {
  const LookupResult* best = nullptr;
  for (const auto& result : response.results) {
    if (result.recordings.empty()) continue;
    // Total order, so NaN scores still compare; the later of equals wins.
    if (!best || !total_order_less(result.score, best->score)) best = &result;
  }
  if (!best) return std::nullopt;
  // Results without recordings were skipped above, so front() is valid here.
  const auto& recording = best->recordings.front();
  SongMatch match{.title = recording.title};
  if (!recording.artists.empty()) {
    std::string joined;
    // The separator goes in only once there is text before it: artists A and B become "A, B". With
    // no artists the field stays unset, which later leaves out the "by" part.
    for (const auto& artist : recording.artists) joined += (joined.empty() ? "" : ", ") + artist.name;
    match.artist = std::move(joined);
  }
  return match;
}

// Accepts the two lines in any order and ignores all others. If a line is repeated the last one
// counts, even when it is malformed: a bad DURATION clears an earlier good one.
std::optional<Fingerprint> read_fpcalc_output(std::string_view output) {
  std::optional<std::uint32_t> duration;
  std::optional<std::string> fingerprint;
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    // Without a final newline the rest becomes empty, which ends the loop after the last line.
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("DURATION=")) {
      const auto value = base::text::trim(line.substr(9));
      std::uint32_t n = 0;
      auto [at, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The whole value has to be a whole number that fits 32 bits. "215" is accepted, while
      // "12.5" stops at the point and is refused, as are "-3" and an empty value.
      duration = ec == std::errc() && at == value.data() + value.size() && !value.empty() ? std::optional(n)
                                                                                         : std::nullopt;
    } else if (line.starts_with("FINGERPRINT=")) {
      fingerprint = std::string(base::text::trim(line.substr(12)));
    }
  }
  if (!duration || !fingerprint) return std::nullopt;
  return Fingerprint{*duration, std::move(*fingerprint)};
}

// The cheap checks come first, so nobody is recorded when the program or the key is missing. The
// call blocks through recording, fpcalc and the network lookup.
IdentifyOutcome identify_song(const fs::path& fpcalc, const IdentifyParts& parts) {
  std::error_code ec;
  // The error_code overloads keep the file checks from throwing; a path that cannot be examined is
  // reported as not found.
  if (!fs::exists(fpcalc, ec) || fs::is_directory(fpcalc, ec))
    return std::unexpected(fail(K::FpcalcNotFound, fpcalc.string()));
  // No built-in key: without one the lookup cannot succeed, so nothing is
  // recorded. A key set empty is sent as it is.
  auto key = parts.env("TAVILUNE_ACOUSTID_KEY");
  if (!key || !base::text::is_valid_utf8(*key))
    return std::unexpected(fail(K::LookupFailed, "no AcoustID client key configured"));

  auto samples = parts.record();
  if (!samples) return std::unexpected(fail(K::RecordingFailed, voice_core::describe_capture_error(samples.error())));

  std::expected<Fingerprint, IdentifyError> print;
  {
    // Held, so that a run that ends meanwhile leaves a folder the next start removes.
    auto folder = voice_core::HeldTempDir::make(parts.temp_root);
    if (!folder) return std::unexpected(fail(K::FpcalcFailed, folder.error()));
    // Process id and time in milliseconds keep the names of separate runs apart.
    const fs::path wav = folder->path() / fmt::format("tavilune-identify-{}-{}.wav", ::getpid(), unix_ms_now());
    auto written = voice_core::write_new_voice_wav(wav, *samples);
    print = written ? run_fpcalc(fpcalc, wav, parts.fpcalc_limit)
                    : std::unexpected(fail(K::FpcalcFailed, written.error()));
  }
  // By now the block has ended and the folder is released, so it is not held during the lookup.
  if (!print) return std::unexpected(print.error());
  return look_up(*key, *print);
}

// Always gives a sentence to show or speak, never an error. The language follows the script of
// what was heard, not a setting.
std::string identify_song_by_voice(std::string_view heard, const fs::path& base_folder, const IdentifyParts& parts) {
  const bool russian = voice_core::detect_script_language(heard) == "ru";
  auto outcome = identify_song(base_folder / kFpcalcPath, parts);
  if (!outcome) {
    base::log("[voice] ", "song identification failed: {}", describe_identify_error(outcome.error()));
    return russian ? "Не получилось распознать песню — попробуй ещё раз" : "Couldn't identify that song — try again";
  }
  // The outer value says the lookup worked, the inner one whether it found a song, so this case is
  // not logged as a failure.
  if (!*outcome) return russian ? "Не смогла распознать эту песню" : "Couldn't identify that song";
  const SongMatch& match = **outcome;
  // A match may lack a title and still name an artist, so a placeholder keeps the sentence whole.
  const std::string title = match.title.value_or(russian ? "неизвестный трек" : "an unknown track");
  if (russian) {
    if (match.artist) return fmt::format("Кажется, это «{}» — {}", title, *match.artist);
    return fmt::format("Кажется, это «{}»", title);
  }
  if (match.artist) return fmt::format("This sounds like \"{}\" by {}", title, *match.artist);
  return fmt::format("This sounds like \"{}\"", title);
}

}  // namespace desktop
