#pragma once
// Running the yt-dlp tool: the one blocking runner that every run of the tool
// goes through (search, radio mixes, playlist import, audio and clip
// downloads). The downloads on top of it are online/ytdlp_download.hpp.
#include <chrono>
#include <expected>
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
// there starts the pinned release's install (unless one runs already).
std::expected<std::string, YtdlpError> run_ytdlp(const std::vector<std::string>& args,
                                                 std::chrono::milliseconds deadline);

// Whether "node --version" starts and exits with 0. The runner asks once per
// process, on its first run.
bool probe_node_runtime();

// True when the text, lower-cased, holds "not a bot", "429" or "too many
// requests": the video site is refusing the tool for a while.
bool is_ytdlp_rate_limited(std::string_view text);

}  // namespace desktop
