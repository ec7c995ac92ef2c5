#pragma once
// Running the yt-dlp tool: the one blocking runner that every run of the tool
// goes through (search, radio mixes, playlist import, audio and clip
// downloads). The downloads on top of it are online/ytdlp_download.hpp.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace desktop {

// ---- the runner ----

struct YtdlpError {
  enum class Kind {
    Start,  // the tool could not be started
    Run,    // refused by cancellation, or it started and then failed, was cancelled or overran
  };
  Kind kind;
  std::string text;
};

// Runs yt-dlp with its common options (the JavaScript runtime when one
// answers, the cookie settings, a 20 s socket time-out) before `args`, each
// passed as one argument. Blocks until the tool ends, the deadline passes
// (the tool's process group is killed) or the calling thread's playback
// request is cancelled (likewise, checked every 50 ms). Gives the tool's
// whole standard output on success.
//
// The program is TAVILUNE_YTDLP when it is not blank, else the installed
// pinned release, else "yt-dlp" on the search path. A program that is not
// there starts the pinned release's install (unless one runs already); so
// does one on the search path whose option parser refuses a common option
// (a release older than it), which fails as a start failure saying so. A
// tool ended by a signal with nothing on its error output is answered with
// the signal's name.
std::expected<std::string, YtdlpError> run_ytdlp(const std::vector<std::string>& args,
                                                 std::chrono::milliseconds deadline);

// True for the runner's texts of a tool that is not there: not found, too
// old, still being installed, or its install failed.
bool is_ytdlp_missing(std::string_view text);

// A version check waits this long; a program still running then is killed.
inline constexpr std::chrono::seconds kVersionCheckLimit{10};

// Whether "<program> --version" starts and exits with 0 within `limit`; a
// program that overruns it is killed with its group and fails.
bool answers_version(std::string_view program, std::chrono::milliseconds limit = kVersionCheckLimit);

// Whether "node --version" answers. The runner asks once per process, on its
// first run, so a runtime that hangs holds up that run for the limit only.
bool probe_node_runtime(std::chrono::milliseconds limit = kVersionCheckLimit);

// What a failure of the tool says about the video, read from its own error
// lines.
enum class YtdlpFailure {
  RateLimited,  // the site refuses the tool for a while
  Temporary,    // the site asks to try again, or this player cannot play it
  Unavailable,  // the video cannot be had at all
  Refused,      // an HTTP 4xx refusal of this request, and nothing above
};

// Reads each line from after its "ERROR:" (every line when none has one),
// with a leading "[extractor] id: " cut, and matches whole phrases only, in
// the order of the kinds above, so that ids and paths with digits in them
// never count: "http error 429", "too many requests" or "not a bot"; then
// "try again later" or "playback on other websites"; then the phrases of a
// video gone for good; then "http error 4". None when nothing matches.
std::optional<YtdlpFailure> classify_ytdlp_failure(std::string_view text);

// classify_ytdlp_failure says RateLimited.
bool is_ytdlp_rate_limited(std::string_view text);

// The same lines show the site refusing the tool: a rate limit or an HTTP
// 4xx refusal, whatever else they say.
bool is_ytdlp_refused_by_site(std::string_view text);

}  // namespace desktop
