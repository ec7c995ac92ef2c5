/*
 * Produces the one line spoken when the listener skips several tracks or replays one.
 * compose_streak_remark turns the tracks into facts and, for Russian, asks a chat-completions
 * endpoint through generate_unprompted_line; the answer is cleaned, then checked, and a refused or
 * failed answer falls back to a prepared line. Accepted lines go into a bounded memory, which is
 * sent with later requests and used to refuse near repeats. Until set_remark_endpoint has been
 * called there is no model to ask, and prepared lines are used. English remarks always come from
 * the prepared lines.
 */
#include "voice_core/lines.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/json.hpp"
#include "base/text.hpp"
#include "voice_core/persona.hpp"

namespace voice_core {

namespace http = platform::http;
using namespace std::chrono_literals;
namespace text = base::text;

namespace {

// Several of these demands are enforced again in code, since a model may ignore them: clean_remark
// removes exclamation marks and enclosing quotes and cuts after two sentences, and
// remark_acceptable checks length, language and opening. The word limit there is 28 rather than
// 22, which leaves some slack. Change the two together.
constexpr std::string_view kSystemPrompt =
    "You write ONE line that Velmora says out loud, unprompted, inside a music player.\n"
    "Velmora is a calm, mature, observant woman with dry humour and opinions. She is a companion, NOT an "
    "assistant: no service tone, no cheerfulness, no emojis, no exclamation marks.\n"
    "She speaks Russian, informally (\"ты\"). One or two short sentences, at most 22 words. It is spoken, so no "
    "lists, no quotes, no stage directions, no explanations.\n"
    "Be specific: use the facts you are given (names of artists or tracks, the time of day) the way a person who "
    "really noticed would. She may tease, doubt, offer a concrete idea, or ask ONE question - but not always. Vary "
    "the shape of the line.\n"
    "Never begin with \"Конечно\", \"Понимаю\", \"Кажется\", \"Похоже\", \"Заметила\". Never repeat or paraphrase "
    "the earlier lines you are shown.\n"
    "\n"
    "Good lines, for the tone only (do not copy them):\n"
    "- Три разных исполнителя, и все мимо. Давай я угадаю: сегодня хочется тишины?\n"
    "- Ночь, а ты пропускаешь всё, что громче шёпота. Поставить что-нибудь без слов?\n"
    "- Мне кажется, дело не в музыке. Устала, да?\n"
    "- Опять тот же трек. Ладно, он правда хорош, я теперь тоже его напеваю.\n"
    "- Пять раз подряд. Если это про кого-то, я не спрашиваю.";

constexpr std::string_view kSkipTask =
    "The listener has skipped several tracks in a row. React to that, with the specifics.";
constexpr std::string_view kReplayTask =
    "The listener keeps replaying the same track. React to that, with the specifics.";

// Lower-case beginnings compared with the lower-cased line. "отличн" is a stem that covers its
// endings. Only the start counts, so "Мне кажется, ..." passes while "Кажется, ..." does not.
constexpr std::array<std::string_view, 8> kBannedOpenings = {"конечно", "понимаю", "кажется",    "похоже",
                                                             "заметила", "отличн",  "с радостью", "я рада"};

// Upper bound on the response body, 1,048,576 bytes.
constexpr std::size_t kMaxAnswer = std::size_t{1} << 20;

base::SetOnce<RemarkEndpoint>& endpoint_cell() {
  static base::SetOnce<RemarkEndpoint> cell;
  return cell;
}

// The process-wide memory of spoken lines, used by the two-argument generate_unprompted_line. The
// longer overload takes its memory as a parameter and does not touch this one.
RemarkMemory& remark_memory() {
  static RemarkMemory memory;
  return memory;
}

// Code points of `s` with their byte spans.
struct Char {
  char32_t c;
  // Byte offset in the source string, not a character index. at + len is therefore a cut position
  // that never splits a UTF-8 sequence.
  std::size_t at;
  std::size_t len;
};

std::vector<Char> chars_of(std::string_view s) {
  std::vector<Char> out;
  const text::CodePoints points(s);
  for (auto it = points.begin(); it != points.end(); ++it) out.push_back({*it, it.offset(), it.length()});
  return out;
}

// Drops leading characters while pred holds. The result is a view into s, so the text behind s
// must outlive it; if pred holds throughout, the result is empty.
template <class Pred>
std::string_view strip_start(std::string_view s, Pred pred) {
  for (const auto& ch : chars_of(s)) {
    if (!pred(ch.c)) return s.substr(ch.at);
  }
  return {};
}

// The same from the other end. It collects the code points first because UTF-8 is decoded
// forwards, then walks them in reverse.
template <class Pred>
std::string_view strip_end(std::string_view s, Pred pred) {
  auto chars = chars_of(s);
  for (auto it = chars.rbegin(); it != chars.rend(); ++it) {
    if (!pred(it->c)) return s.substr(0, it->at + it->len);
  }
  return {};
}

// Counts code points: "ты" is 2, although it takes 4 bytes.
std::size_t char_count(std::string_view s) { return chars_of(s).size(); }

// Lower-cased runs of letters and digits with at least three characters, which leaves out most
// short function words. "Ну и вот опять" gives "вот" and "опять".
std::vector<std::string> word_list(std::string_view s) {
  std::vector<std::string> words;
  std::string run;
  // Kept beside run because run.size() counts bytes, and two Cyrillic letters would already pass a
  // limit of three.
  std::size_t run_chars = 0;
  const auto flush = [&] {
    if (run_chars >= 3) words.push_back(run);
    run.clear();
    run_chars = 0;
  };
  const std::string lower = text::to_lowercase(s);
  for (char32_t c : text::code_points(lower)) {
    const bool word_char = c < 0x80 ? ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
                                    : (text::is_alphabetic(c) || text::is_numeric(c));
    if (!word_char) {
      flush();
      continue;
    }
    text::append_utf8(run, c);
    ++run_chars;
  }
  // The last word has no separator after it and would be lost without this call.
  flush();
  return words;
}

// Tells whether a new line is too close to a remembered one. At least three words must be shared,
// making up at least 60% of the candidate's words: 3 of 5 is 60 and counts as alike, 3 of 6 is 50
// and does not. The share is measured on the candidate, so swapping the arguments can change the
// answer.
bool alike(std::string_view candidate, std::string_view remembered) {
  // Catches an exact repeat of a line too short to have three countable words.
  if (candidate.size() == remembered.size() && text::eq_ignore_ascii_case(candidate, remembered)) return true;
  const auto w = word_list(candidate);
  const auto r = word_list(remembered);
  std::size_t shared = 0;
  for (const auto& word : w) {
    if (std::find(r.begin(), r.end(), word) != r.end()) ++shared;
  }
  return shared >= 3 && shared * 100 / std::max<std::size_t>(w.size(), 1) >= 60;
}

}  // namespace

std::string_view remark_system_prompt() { return kSystemPrompt; }

// The total timeout bounds how long a remark can keep its caller waiting, as
// generate_unprompted_line waits for the response.
void set_remark_endpoint(std::string base_url) {
  endpoint_cell().set(RemarkEndpoint{
      .base_url = std::move(base_url),
      .client = http::Client(http::ClientOptions{.timeouts = {.connect = 3s, .total = 25s}}),
  });
}

// Builds the chat request: the fixed system prompt, then one user message with the task, the facts
// and the earlier lines. With no earlier lines their heading is left out too, so the model does
// not see an empty list.
std::string remark_request_body(RemarkKind kind, std::string_view facts, const std::deque<std::string>& earlier) {
  std::string earlier_block;
  if (!earlier.empty()) {
    earlier_block = "\nEarlier lines (do not repeat or paraphrase):\n- ";
    for (std::size_t i = 0; i < earlier.size(); ++i) {
      if (i > 0) earlier_block += "\n- ";
      earlier_block += earlier[i];
    }
  }
  const std::string user = fmt::format("{}\nFacts: {}{}\n\nThe line:",
                                       kind == RemarkKind::SkipStreak ? kSkipTask : kReplayTask, facts, earlier_block);
  using base::json::Array;
  using base::json::Object;
  using base::json::Value;
  Object body{
      {"model", "local"},
      {"messages", Array{Value(Object{{"role", "system"}, {"content", std::string(kSystemPrompt)}}),
                         Value(Object{{"role", "user"}, {"content", user}})}},
      {"temperature", 0.95},
      {"top_p", 0.92},
      {"repeat_penalty", 1.15},
      {"max_tokens", 80},
  };
  return base::json::to_string_sorted(Value(std::move(body)));
}

// Reduces a model answer to one speakable line, at most two sentences long. For example, - "Опять
// он! Ладно. Хватит." loses its dash and quotes, the exclamation mark becomes a full stop, and the
// cut leaves: Опять он. Ладно. A blank answer gives nullopt; one made up only of markers gives an
// empty string, which remark_acceptable refuses for its length.
std::optional<std::string> clean_remark(std::string_view answer) {
  std::string_view rest = text::trim(answer);
  std::optional<std::string_view> first;
  while (true) {
    const auto end = rest.find('\n');
    const auto line = text::trim(rest.substr(0, end));
    if (!line.empty()) {
      first = line;
      break;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (!first) return std::nullopt;
  // List markers go before quotes, because a model may put a bullet or dash in front of a quoted
  // line.
  std::string_view line = strip_start(*first, [](char32_t c) {
    return c == ' ' || c == '*' || c == '-' || c == 0x2022 || c == 0x2014;
  });
  const auto quote = [](char32_t c) {
    return c == ' ' || c == '"' || c == '\'' || c == 0x00AB || c == 0x00BB || c == 0x201C || c == 0x201D;
  };
  line = strip_end(strip_start(line, quote), quote);
  // Exclamation marks are replaced first, so that "!!" turns into ".." and then into a single full
  // stop.
  std::string cleaned = text::replace_all(text::replace_all(line, "!", "."), "..", ".");
  int ends = 0;
  for (const auto& ch : chars_of(cleaned)) {
    // The one-character ellipsis, 0x2026, counts as one sentence end.
    if (ch.c == '.' || ch.c == '?' || ch.c == 0x2026) {
      if (++ends == 2) {
        cleaned.resize(ch.at + ch.len);
        break;
      }
    }
  }
  return std::string(text::trim(cleaned));
}

// Decides whether a cleaned line may be spoken: 12 to 170 characters, at most 28 words, mostly
// Cyrillic, no banned opening, no colon, and not alike to an earlier line.
bool remark_acceptable(std::string_view line, const std::deque<std::string>& earlier) {
  const std::size_t length = char_count(line);
  if (length < 12 || length > 170) return false;
  if (text::split_whitespace(line).size() > 28) return false;
  std::size_t letters = 0;
  std::size_t cyrillic = 0;
  for (char32_t c : text::code_points(line)) {
    // Counts letters only, so digits and punctuation do not lower the Cyrillic share. OR with 0x20
    // folds ASCII capitals onto small letters.
    if ((c < 0x80 && ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) || (c > 0xA9 && text::is_alphabetic(c))) ++letters;
    if (c >= 0x0400 && c <= 0x04FF) ++cyrillic;
  }
  // Leaves room for a Latin artist name: 12 Cyrillic letters out of 20 is exactly 60 and passes. A
  // line without letters gives 0 / 1 and is refused, with no division by zero.
  if (cyrillic * 100 / std::max<std::size_t>(letters, 1) < 60) return false;
  const std::string lower = text::to_lowercase(line);
  for (auto opening : kBannedOpenings) {
    if (lower.starts_with(opening)) return false;
  }
  // Refuses speaker labels and explanatory lead-ins. A clock time such as 22:30 is refused by the
  // same test.
  if (line.find(':') != std::string_view::npos) return false;
  return std::none_of(earlier.begin(), earlier.end(), [&](const std::string& e) { return alike(line, e); });
}

// Makes a single attempt. A missing endpoint, a transport or HTTP error, an unexpected JSON shape
// and an unacceptable line all end in nullopt, and the caller then picks a prepared line.
std::optional<std::string> generate_unprompted_line(RemarkKind kind, std::string_view facts,
                                                    const RemarkEndpoint* endpoint, RemarkMemory& memory) {
  if (!endpoint) return std::nullopt;
  // Copies the lines and lets go of the lock at the end of this statement, so other users of the
  // memory do not wait for the network. The same copy serves the prompt and the check.
  const std::deque<std::string> earlier = *memory.lock_ignoring_poison();
  // Trailing slashes are removed because the path appended below starts with one.
  std::string_view base = endpoint->base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  http::Request request;
  request.method = http::Method::Post;
  request.url = fmt::format("{}/v1/chat/completions", base);
  request.headers.set("Content-Type", "application/json");
  request.body = remark_request_body(kind, facts, earlier);
  request.max_body_size = kMaxAnswer;
  auto response = endpoint->client.send(request);
  if (!response || (response->status >= 400 && response->status <= 599)) return std::nullopt;
  auto body = base::json::parse(response->body);
  if (!body || !body->as_object()) return std::nullopt;
  // Walks choices[0].message.content and tests presence and type at each step, since the server's
  // answer may have another shape.
  const auto* choices = body->as_object()->find("choices");
  if (!choices || !choices->as_array() || choices->as_array()->empty()) return std::nullopt;
  const auto* choice = choices->as_array()->front().as_object();
  if (!choice) return std::nullopt;
  const auto* message = choice->find("message");
  if (!message || !message->as_object()) return std::nullopt;
  const auto* content = message->as_object()->find("content");
  if (!content || !content->as_string()) return std::nullopt;
  auto line = clean_remark(*content->as_string());
  if (!line || !remark_acceptable(*line, earlier)) return std::nullopt;
  // The lock is taken again only for an accepted line, so a refused answer never influences later
  // prompts.
  auto remembered = memory.lock_ignoring_poison();
  remembered->push_back(*line);
  if (remembered->size() > kRemarkMemoryLines) remembered->pop_front();
  return line;
}

std::optional<std::string> generate_unprompted_line(RemarkKind kind, std::string_view facts) {
  return generate_unprompted_line(kind, facts, endpoint_cell().get(), remark_memory());
}

// Updates the persona's mood first, whichever way the line is then found, and hands the new mood
// to the caller when mood is not null.
std::string compose_streak_remark(RemarkKind kind, const std::vector<StreakTrack>& tracks, bool russian,
                                  std::string_view context, PersonaMood* mood) {
  const PersonaMood after = update_persona_mood(true);
  if (mood) *mood = after;
  const bool skip = kind == RemarkKind::SkipStreak;
  // Returns before the model is asked: the prompt demands Russian, and remark_acceptable would
  // refuse an English line.
  if (!russian) return pick_line_variant(skip ? skipping_lines(false) : replay_lines(false));
  if (skip) {
    std::string listed;
    std::vector<std::string_view> artists;
    for (const auto& track : tracks) {
      if (!listed.empty()) listed += "; ";
      listed += fmt::format("«{}» — {}", track.title, track.artist);
      // Drops neighbouring repeats only: A, A, B becomes A, B, while A, B, A stays. The first two
      // entries therefore always differ, which the named line below relies on. The views point
      // into tracks.
      if (artists.empty() || artists.back() != track.artist) artists.push_back(track.artist);
    }
    if (auto line = generate_unprompted_line(kind, fmt::format("Skipped in a row, newest first: {}. {}", listed, context))) {
      return *line;
    }
    if (artists.size() >= 2) return pick_streak_line(kSkippingNamedKey, skipping_named_lines(artists[0], artists[1]));
    return pick_line_variant(skipping_lines(true));
  }
  // With no tracks an empty one stands in, and its empty title leads to the unnamed lines at the
  // end.
  const StreakTrack track = tracks.empty() ? StreakTrack{} : tracks.front();
  if (auto line = generate_unprompted_line(
          kind, fmt::format("Replaying again and again: «{}» — {}. {}", track.title, track.artist, context))) {
    return *line;
  }
  if (!track.title.empty()) return pick_streak_line(kReplayNamedKey, replay_named_lines(track.title, track.artist));
  return pick_line_variant(replay_lines(true));
}

}  // namespace voice_core
