/*
 * Turns one spoken message into a command, a chat reply or a failure. Quick phrases are matched
 * first and skip the model; otherwise the model's answer is cut down to its JSON object, parsed
 * and checked, and a keyword match on the message is the last resort when the model call or its
 * answer fails. The model's error surfaces only if that match finds nothing as well. The time of
 * the whole path is added to the caller's timing record.
 */
#include <fmt/format.h>

#include <chrono>

#include "base/text.hpp"
#include "voice_core/intent.hpp"
#include "voice_core/intent_model.hpp"

namespace voice_core {

namespace {

IntentError intent_error(std::string message, std::vector<std::string> causes = {}) {
  return IntentError{std::move(message), std::move(causes)};
}

// A reply picked out of an answer that holds no whole object: the text
// between the first two double quotes after "reply" and a colon.
std::optional<std::string> salvage_reply(std::string_view text) {
  // The 5 below is the length of "reply". A cut-off answer such as
  // {"action":"CHAT","reply":"Fine." has no closing brace but still yields Fine. here; without the
  // second quote the reply is incomplete and nothing is returned.
  const std::size_t key = text.find("reply");
  if (key == std::string_view::npos) return std::nullopt;
  const std::size_t colon = text.find(':', key + 5);
  if (colon == std::string_view::npos) return std::nullopt;
  const std::size_t open = text.find('"', colon + 1);
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = text.find('"', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view reply = base::text::trim(text.substr(open + 1, close - open - 1));
  if (reply.empty()) return std::nullopt;
  return std::string(reply);
}

// A cut-off answer that named a player action must not be taken for chat:
// the listener would hear "Playing" and nothing would play.
bool names_a_player_action(std::string_view text) {
  // Each "action" key is checked, and the 8 is its length with both quotes. A value cut short,
  // such as "CHA, does not match "CHAT" with its closing quote, so it counts as a player action
  // and no reply is salvaged.
  for (std::size_t at = text.find("\"action\""); at != std::string_view::npos;
       at = text.find("\"action\"", at + 1)) {
    std::string_view rest = base::text::trim_start(text.substr(at + 8));
    if (!rest.starts_with(':')) continue;
    rest = base::text::trim_start(rest.substr(1));
    if (!rest.starts_with("\"CHAT\"")) return true;
  }
  return false;
}

// The PLAY query comes from the listener's words where they name one; a
// vague request plays without one.
void repair_play_query(audio_engine::MusicCommand& command, std::string_view message) {
  auto* play = std::get_if<audio_engine::MusicCommand::Play>(&command.action);
  if (!play) return;
  // Three outcomes: a query found in the message replaces the model's; a generic raw query clears
  // it; in the remaining case the model's own query stays.
  if (auto query = extract_play_query(message)) {
    play->query = std::move(query);
  } else if (auto raw = raw_play_query(message); raw && is_generic_query(*raw)) {
    play->query.reset();
  }
}

// Runs the stages from cheapest to dearest and returns at the first that succeeds. Commands found
// without the model carry neither reply nor language.
IntentOutcome decide(IntentTiming& timing, const audio_engine::VoiceContext& request) {
  if (auto command = match_quick_command(request.message)) return {IntentOutcome::Command{std::move(*command), {}, {}}};

  // Filled by either a failed request or an unusable answer, and held back until the keyword
  // fallback has had its turn.
  IntentError model_error;
  if (auto text = request_intent_completion(timing.client, request)) {
    auto outcome = read_model_answer(*text, request.message);
    if (outcome) return std::move(*outcome);
    model_error = std::move(outcome.error());
  } else {
    model_error = std::move(text.error());
  }
  if (auto command = parse_keyword_fallback(request.message)) return {IntentOutcome::Command{std::move(*command), {}, {}}};
  return {IntentOutcome::Failed{std::move(model_error)}};
}

}  // namespace

// Expects the model's raw text, and the listener's message for repairing a PLAY query. Text
// without a whole object can still give a chat reply, but never a command.
IntentResult<IntentOutcome> read_model_answer(std::string_view text, std::string_view message) {
  auto slice = extract_json_object(text);
  if (!slice) {
    if (!names_a_player_action(text)) {
      if (auto reply = salvage_reply(text)) return IntentOutcome{IntentOutcome::Chat{std::move(*reply), std::nullopt}};
    }
    return std::unexpected(std::move(slice.error()));
  }
  auto value = base::json::parse(*slice);
  if (!value) return std::unexpected(intent_error("parsing intent JSON", {value.error()}));

  // CHAT is handled before the music parser, since it is no player action. A blank reply counts as
  // missing and fails, while a missing language is accepted.
  if (const auto* action = (*value)["action"].as_string(); action && *action == "CHAT") {
    auto reply = json_text_field(*value, "reply");
    if (!reply) return std::unexpected(intent_error(fmt::format("CHAT action missing a \"reply\": {}", *slice)));
    return IntentOutcome{IntentOutcome::Chat{std::move(*reply), json_text_field(*value, "language")}};
  }

  auto command = audio_engine::parse_music_command_text(*slice);
  if (!command)
    return std::unexpected(intent_error(fmt::format("model output was not a valid MusicCommand: {}", *slice), {command.error()}));
  // The reply and language are read from the JSON itself, apart from the parsed command, and
  // either may be absent without failing the command.
  auto metadata = base::json::parse(*slice);
  if (!metadata) return std::unexpected(intent_error("parsing intent metadata", {metadata.error()}));
  repair_play_query(*command, message);
  return IntentOutcome{
      IntentOutcome::Command{std::move(*command), json_text_field(*metadata, "reply"), json_text_field(*metadata, "language")}};
}

// Takes everything from the first '{' to the last '}', so prose around the object is dropped and
// nested objects stay whole. The returned view points into `text` and must not outlive it.
IntentResult<std::string_view> extract_json_object(std::string_view text) {
  const std::size_t first = text.find('{');
  const std::size_t last = text.rfind('}');
  if (first == std::string_view::npos || last == std::string_view::npos)
    return std::unexpected(intent_error(fmt::format("no JSON object found in model output: {}", text)));
  // Guards the length below: with '}' before '{' the unsigned subtraction would wrap.
  if (last < first) return std::unexpected(intent_error(fmt::format("malformed JSON braces in model output: {}", text)));
  return text.substr(first, last - first + 1);
}

// Gives nullopt for a non-object, an absent or non-string field, and a string of only whitespace,
// so callers test one condition for "nothing to say".
std::optional<std::string> json_text_field(const base::json::Value& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  const auto* text = value[key].as_string();
  if (!text) return std::nullopt;
  const std::string_view trimmed = base::text::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

IntentOutcome parse_voice_intent(IntentTiming& timing, const audio_engine::VoiceContext& request) {
  const auto started = std::chrono::steady_clock::now();
  IntentOutcome outcome = decide(timing, request);
  // Added rather than assigned, so several calls with one timing record sum up. Quick matches and
  // failures count too.
  timing.spent += std::chrono::steady_clock::now() - started;
  return outcome;
}

}  // namespace voice_core
