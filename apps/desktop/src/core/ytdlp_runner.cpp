#include "desktop/core/ytdlp_runner.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/text.hpp"
#include "desktop/core/pinned_ytdlp.hpp"
#include "desktop/core/playback_request.hpp"
#include "platform/process.hpp"

namespace desktop {

namespace proc = platform::process;
using namespace std::chrono_literals;

// ---- the runner ----

namespace {

constexpr auto kPollInterval = 50ms;

// The value of a setting that is set, valid UTF-8 and not blank.
std::optional<std::string> setting(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string_view text(value);
  if (!base::text::is_valid_utf8(text) || base::text::trim(text).empty()) return std::nullopt;
  return std::string(text);
}

struct YtdlpProgram {
  enum class Origin { Own, Pinned, SearchPath };
  std::string path;
  Origin origin;
};

YtdlpProgram ytdlp_program() {
  // The user's own program, spaces and all.
  if (auto own = setting("TAVILUNE_YTDLP")) return {*own, YtdlpProgram::Origin::Own};
  if (auto pinned = find_pinned_ytdlp()) return {pinned->string(), YtdlpProgram::Origin::Pinned};
  return {"yt-dlp", YtdlpProgram::Origin::SearchPath};
}

bool node_runtime_available() {
  static std::once_flag once;
  static bool available = false;
  std::call_once(once, [] { available = probe_node_runtime(); });
  return available;
}

// The options every run gets, before the caller's arguments.
std::vector<std::string> common_options() {
  std::vector<std::string> all;
  if (node_runtime_available()) all.insert(all.end(), {"--js-runtimes", "node"});
  if (auto browser = setting("TAVILUNE_COOKIES_FROM_BROWSER")) {
    all.insert(all.end(), {"--cookies-from-browser", std::string(base::text::trim(*browser))});
  }
  if (auto cookies = setting("TAVILUNE_COOKIES")) {
    all.insert(all.end(), {"--cookies", std::string(base::text::trim(*cookies))});
  }
  all.insert(all.end(), {"--socket-timeout", "20"});
  return all;
}

// The exit code of a command line the tool's option parser refuses.
constexpr int kUsageErrorCode = 2;

// The common option that the tool's parser refused ("yt-dlp: error: no such
// option: --js-runtimes" after its usage line), if any: a release older than
// that option. An option of the caller's refused says nothing of the kind.
std::optional<std::string> refused_common_option(const proc::ExitStatus& status, std::string_view err,
                                                 const std::vector<std::string>& common) {
  if (status.code != kUsageErrorCode) return std::nullopt;
  constexpr std::string_view kNoSuchOption = ": error: no such option: ";
  for (std::size_t start = 0; start < err.size();) {
    const std::size_t end = std::min(err.find('\n', start), err.size());
    const std::string_view line = base::text::trim(err.substr(start, end - start));
    start = end + 1;
    const auto at = line.find(kNoSuchOption);
    if (at == std::string_view::npos) continue;
    const std::string_view option = line.substr(at + kNoSuchOption.size());
    for (const auto& known : common)
      if (known.starts_with("--") && option == known) return known;
  }
  return std::nullopt;
}

// What the tool said, or, when it said nothing, the signal that ended it
// (the kernel's out-of-memory killer, a crash).
std::string failure_reason(const proc::ExitStatus& status, std::string_view err) {
  std::string said(base::text::trim(base::text::from_utf8_lossy(err)));
  if (!said.empty() || !status.signal) return said;
  if (const char* name = ::sigabbrev_np(*status.signal))
    return fmt::format("остановлен сигналом SIG{} ({})", name, *status.signal);
  return fmt::format("остановлен сигналом {}", *status.signal);
}

std::unexpected<YtdlpError> start_error(std::string text) {
  return std::unexpected(YtdlpError{YtdlpError::Kind::Start, std::move(text)});
}
std::unexpected<YtdlpError> run_error(std::string text) {
  return std::unexpected(YtdlpError{YtdlpError::Kind::Run, std::move(text)});
}

bool cancelled() { return !check_playback_cancelled(); }

// What a run answers when the tool cannot serve it: while the pinned release
// is being installed, after its install failed (the cause in `install_failed`'s
// "{}"), or else as it starts that install.
struct AbsentToolTexts {
  std::string still_downloading;
  std::string install_failed;
  std::string installing;
};

std::unexpected<YtdlpError> absent_tool(const AbsentToolTexts& texts) {
  if (YTDLP_INSTALL_RUNNING.load()) return start_error(texts.still_downloading);
  // Saying "installing" while no install can succeed would be waited on for ever.
  if (auto failed = recent_ytdlp_install_failure()) {
    return start_error(fmt::format(fmt::runtime(texts.install_failed), *failed));
  }
  spawn_ytdlp_install();
  return start_error(texts.installing);
}

std::unexpected<YtdlpError> missing_tool() {
  return absent_tool({
      .still_downloading = "yt-dlp ещё скачивается — попробуйте запустить трек ещё раз через полминуты",
      .install_failed = "yt-dlp не найден, а его автоматическая установка не удалась ({}) — повторите позже, либо "
                        "установите вручную (pip install yt-dlp) или укажите путь в TAVILUNE_YTDLP",
      .installing = "yt-dlp не найден: устанавливаю его автоматически — повторите через минуту, либо установите "
                    "вручную (pip install yt-dlp) или укажите путь в TAVILUNE_YTDLP",
  });
}

constexpr std::string_view kOutdatedFound = "найденный yt-dlp слишком старый";
constexpr std::string_view kOutdatedOwn = "yt-dlp из TAVILUNE_YTDLP слишком старый";

// A yt-dlp older than an option every run passes works for nothing: the one
// found on the search path counts as missing, and the pinned release is
// installed as for a missing one.
std::unexpected<YtdlpError> outdated_tool(const YtdlpProgram& program, std::string_view option) {
  if (program.origin == YtdlpProgram::Origin::Own) {
    // The listener's own program is never replaced.
    return start_error(fmt::format(
        "{} (не знает параметра {}) — обновите его (pip install -U yt-dlp) или уберите TAVILUNE_YTDLP, чтобы "
        "программа установила подходящую версию сама",
        kOutdatedOwn, option));
  }
  note_path_ytdlp_outdated();
  const std::string found = fmt::format("{} (не знает параметра {})", kOutdatedFound, option);
  return absent_tool({
      .still_downloading =
          found + ", а подходящая версия ещё скачивается — попробуйте запустить трек ещё раз через полминуты",
      .install_failed = found + ", а автоматическая установка подходящей версии не удалась ({}) — повторите позже, "
                                "либо обновите его вручную (pip install -U yt-dlp) или укажите путь в TAVILUNE_YTDLP",
      .installing = found + ": устанавливаю подходящую версию автоматически — повторите через минуту, либо обновите "
                            "его вручную (pip install -U yt-dlp) или укажите путь в TAVILUNE_YTDLP",
  });
}

}  // namespace

bool is_ytdlp_missing(std::string_view text) {
  return text.starts_with("yt-dlp не найден") || text.starts_with("yt-dlp ещё скачивается") ||
         text.starts_with(kOutdatedFound) || text.starts_with(kOutdatedOwn);
}

bool answers_version(std::string_view program, std::chrono::milliseconds limit) {
  auto child = proc::spawn(proc::Command{.program = std::string(program), .args = {"--version"}});
  if (!child) return false;
  // Dropping a child that still runs kills its group.
  auto status = child->wait_for(limit);
  return status && status->success();
}

bool probe_node_runtime(std::chrono::milliseconds limit) { return answers_version("node", limit); }

std::expected<std::string, YtdlpError> run_ytdlp(const std::vector<std::string>& args,
                                                 std::chrono::milliseconds deadline) {
  if (cancelled()) return run_error(std::string(kPlaybackCancelled));
  const YtdlpProgram program = ytdlp_program();
  const std::vector<std::string> common = common_options();
  std::vector<std::string> all_args = common;
  all_args.insert(all_args.end(), args.begin(), args.end());
  proc::Command command{
      .program = program.path,
      .args = std::move(all_args),
      .stdin_mode = proc::Input::Null,
      .stdout_mode = proc::Output::collect(),
      .stderr_mode = proc::Output::collect(),
      // A tool left running after the program died would write into a cache
      // the next run manages.
      .tied_to_program = true,
  };
  auto child = proc::spawn(command);
  if (!child) {
    if (child.error().error_number == ENOENT) return missing_tool();
    return start_error(fmt::format("не удалось запустить yt-dlp: {}", base::os_error_text(child.error().error_number)));
  }

  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Destroying the child kills its whole group (the tool's own helpers
    // too) and stops the readers.
    if (cancelled()) return run_error(std::string(kPlaybackCancelled));
    if (auto status = child->try_wait()) {
      if (!status->code && !status->signal) {
        // Someone else reaped the tool; its outcome is lost.
        return run_error(fmt::format("yt-dlp: {}", base::os_error_text(ECHILD)));
      }
      auto output = child->read_output();
      if (status->success()) return std::move(output.out);
      // The pinned release knows every common option: a refusal from it is
      // no sign of age, and installing it again would change nothing.
      if (program.origin != YtdlpProgram::Origin::Pinned) {
        if (auto option = refused_common_option(*status, output.err, common)) return outdated_tool(program, *option);
      }
      return run_error(fmt::format("yt-dlp завершился с ошибкой: {}", failure_reason(*status, output.err)));
    }
    if (std::chrono::steady_clock::now() - start > deadline) {
      return run_error(fmt::format("yt-dlp не ответил за {} секунд",
                                   std::chrono::duration_cast<std::chrono::seconds>(deadline).count()));
    }
    // Wakes early when the tool ends; the checks above come round at least
    // every poll interval.
    (void)child->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kPollInterval));
  }
}

namespace {

constexpr std::array<std::string_view, 3> kRateLimited = {"http error 429", "too many requests", "not a bot"};
constexpr std::array<std::string_view, 1> kRefused = {"http error 4"};
constexpr std::array<std::string_view, 2> kTemporary = {"try again later", "playback on other websites"};
constexpr std::array<std::string_view, 8> kUnavailable = {
    "video unavailable",   "private video",       "confirm your age",         "age-restricted",
    "has been removed",    "has been terminated", "available in your country", "members-only",
};

// The tool's own words of each error line: "ERROR: [youtube] abc123: Video
// unavailable" gives "video unavailable", lower-cased.
std::vector<std::string> error_messages(std::string_view text) {
  constexpr std::string_view kError = "ERROR:";
  std::vector<std::string_view> lines;
  bool any_error = false;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    if (const auto at = line.find(kError); at != std::string_view::npos) {
      if (!any_error) lines.clear();
      any_error = true;
      lines.push_back(line.substr(at + kError.size()));
    } else if (!any_error) {
      lines.push_back(line);
    }
    start = end + 1;
  }
  std::vector<std::string> messages;
  for (std::string_view line : lines) {
    line = base::text::trim(line);
    if (line.starts_with('[')) {
      if (const auto close = line.find(']'); close != std::string_view::npos) {
        line = base::text::trim(line.substr(close + 1));
        // The id before the first ": ", when it is one word.
        if (const auto colon = line.find(": "); colon != std::string_view::npos &&
                                                line.substr(0, colon).find(' ') == std::string_view::npos)
          line = line.substr(colon + 2);
      }
    }
    messages.push_back(base::text::to_lowercase(line));
  }
  return messages;
}

template <std::size_t N>
bool says_any(const std::vector<std::string>& messages, const std::array<std::string_view, N>& phrases) {
  for (const auto& message : messages) {
    for (auto phrase : phrases)
      if (message.find(phrase) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::optional<YtdlpFailure> classify_ytdlp_failure(std::string_view text) {
  const auto messages = error_messages(text);
  if (says_any(messages, kRateLimited)) return YtdlpFailure::RateLimited;
  if (says_any(messages, kTemporary)) return YtdlpFailure::Temporary;
  if (says_any(messages, kUnavailable)) return YtdlpFailure::Unavailable;
  if (says_any(messages, kRefused)) return YtdlpFailure::Refused;
  return std::nullopt;
}

bool is_ytdlp_refused_by_site(std::string_view text) {
  const auto messages = error_messages(text);
  return says_any(messages, kRateLimited) || says_any(messages, kRefused);
}

bool is_ytdlp_rate_limited(std::string_view text) {
  return classify_ytdlp_failure(text) == YtdlpFailure::RateLimited;
}

}  // namespace desktop
