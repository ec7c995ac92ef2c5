#include "desktop/core/ytdlp_runner.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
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

std::string ytdlp_program() {
  // The user's own program, spaces and all.
  if (auto own = setting("TAVILUNE_YTDLP")) return *own;
  if (auto pinned = find_pinned_ytdlp()) return pinned->string();
  return "yt-dlp";
}

bool node_runtime_available() {
  static std::once_flag once;
  static bool available = false;
  std::call_once(once, [] { available = probe_node_runtime(); });
  return available;
}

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

std::unexpected<YtdlpError> start_error(std::string text) {
  return std::unexpected(YtdlpError{YtdlpError::Kind::Start, std::move(text)});
}
std::unexpected<YtdlpError> run_error(std::string text) {
  return std::unexpected(YtdlpError{YtdlpError::Kind::Run, std::move(text)});
}

bool cancelled() { return !check_playback_cancelled(); }

}  // namespace

bool is_ytdlp_missing(std::string_view text) {
  return text.starts_with("yt-dlp не найден") || text.starts_with("yt-dlp ещё скачивается");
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
  proc::Command command{
      .program = ytdlp_program(),
      .args = ytdlp_arguments(args),
      .stdin_mode = proc::Input::Null,
      .stdout_mode = proc::Output::collect(),
      .stderr_mode = proc::Output::collect(),
      // A tool left running after the program died would write into a cache
      // the next run manages.
      .tied_to_program = true,
  };
  auto child = proc::spawn(command);
  if (!child) {
    if (child.error().error_number == ENOENT) {
      if (YTDLP_INSTALL_RUNNING.load()) {
        return start_error("yt-dlp ещё скачивается — попробуйте запустить трек ещё раз через полминуты");
      }
      // Saying "installing" while no install can succeed would be waited on for ever.
      if (auto failed = recent_ytdlp_install_failure()) {
        return start_error(fmt::format(
            "yt-dlp не найден, а его автоматическая установка не удалась ({}) — повторите позже, либо установите "
            "вручную (pip install yt-dlp) или укажите путь в TAVILUNE_YTDLP",
            *failed));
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
