#pragma once
// Unprompted remarks: one short Russian line in the assistant's voice, asked
// of the local language model when the listener skips several tracks or
// replays one, cleaned, checked against fixed rules and her recent remarks,
// and remembered so that later remarks do not repeat it.
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/lock.hpp"
#include "platform/http.hpp"

namespace voice_core {

struct PersonaMood;

enum class RemarkKind { SkipStreak, ReplayStreak };

struct RemarkEndpoint {
  std::string base_url;
  platform::http::Client client = {};
};

inline constexpr std::size_t kRemarkMemoryLines = 12;

// The accepted generated remarks, oldest first.
using RemarkMemory = base::Mutex<std::deque<std::string>>;

// Fills the process-wide endpoint once (3 s to connect, 25 s in all); later
// calls change nothing.
void set_remark_endpoint(std::string base_url);

// The remark, or nothing on any failure (no endpoint yet, no answer, an
// answer that breaks a rule). Never logs.
std::optional<std::string> generate_unprompted_line(RemarkKind kind, std::string_view facts);
// The same against an endpoint and a memory of the caller's.
std::optional<std::string> generate_unprompted_line(RemarkKind kind, std::string_view facts,
                                                    const RemarkEndpoint* endpoint, RemarkMemory& memory);

// The steps of a remark, apart so that each can be checked on its own.
std::string remark_request_body(RemarkKind kind, std::string_view facts, const std::deque<std::string>& earlier);
// The model's text cleaned to one spoken line; nothing when no line is left.
std::optional<std::string> clean_remark(std::string_view text);
// True when the cleaned line may be spoken after `earlier`.
bool remark_acceptable(std::string_view line, const std::deque<std::string>& earlier);

std::string_view remark_system_prompt();

struct StreakTrack {
  std::string title;
  std::string artist;
};

// The words of one streak remark, after a successful turn for the mood: in
// Russian a generated line when one comes, else a canned one with the names
// filled in, else a plain canned one; in English always a canned one. For a
// skip streak the tracks are the skipped ones, newest first; for a replay
// streak the one track. `context` is the listening log's sentence.
// `mood`, when given, receives the mood after that successful turn.
std::string compose_streak_remark(RemarkKind kind, const std::vector<StreakTrack>& tracks, bool russian,
                                  std::string_view context, PersonaMood* mood = nullptr);

}  // namespace voice_core
