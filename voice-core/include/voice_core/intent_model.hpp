#pragma once
// The language-model road of the voice intent: the JSON schema that holds
// the model to one command or chat object, the request to the local
// chat-completions server, and the pipeline that turns an addressed
// utterance into a command, a reply or a failure (quick keyword rules first,
// then the model, then the keyword fallback).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "audio_engine/command.hpp"
#include "audio_engine/player.hpp"
#include "base/json.hpp"
#include "platform/http.hpp"

namespace voice_core {

// ---- the response schema ----

// Built on first use, once per process, and shared read-only after that.
const base::json::Value& intent_schema();
base::json::Value build_intent_schema();
// The form of an action without parameters; `shared` holds the "reply" and
// "language" property schemas.
base::json::Value build_action_schema(const base::json::Value& shared, std::string_view action);

// ---- errors of the model road ----

// An outermost message with the causes under it, innermost last. Log lines
// and the listener see the message alone.
struct IntentError {
  std::string message;
  std::vector<std::string> causes;
};

template <class T>
using IntentResult = std::expected<T, IntentError>;

// ---- the request ----

struct IntentClient {
  std::string base_url;  // may end in "/"
  platform::http::Client client;
};

// Connect 3 s, then 15 s up to the response head and a fresh 15 s for the
// body; no user agent. `timeouts` stands in for these in tests.
IntentClient build_intent_client(std::string base_url);
IntentClient build_intent_client(std::string base_url, platform::http::Timeouts timeouts);

// The model's answer for the command text and player state in `request`,
// with the recent exchanges and notes of the conversation memory: the
// content of the first completion choice, untouched.
IntentResult<std::string> request_intent_completion(const IntentClient& client,
                                                    const audio_engine::VoiceContext& request);

// The body of that request, as sent.
std::string build_intent_request_body(const audio_engine::VoiceContext& request);

// The address with its user name and password left out, for messages.
std::string address_for_display(std::string_view url);

// ---- the pipeline ----

struct IntentTiming {
  const IntentClient& client;
  std::chrono::nanoseconds spent{0};  // grows by the time of every call
};

struct IntentOutcome {
  struct Command {
    audio_engine::MusicCommand command;
    std::optional<std::string> reply;
    std::optional<std::string> language;
  };
  struct Chat {
    std::string reply;  // trimmed, never empty
    std::optional<std::string> language;
  };
  struct Failed {
    IntentError error;
  };
  std::variant<Command, Chat, Failed> value;
};

IntentOutcome parse_voice_intent(IntentTiming& timing, const audio_engine::VoiceContext& request);

// The model's answer to `message` read as a command or a chat reply.
IntentResult<IntentOutcome> read_model_answer(std::string_view text, std::string_view message);

// The text from the first "{" to the last "}".
IntentResult<std::string_view> extract_json_object(std::string_view text);

// The trimmed string member `key` of an object, when present and not empty.
std::optional<std::string> json_text_field(const base::json::Value& value, std::string_view key);

}  // namespace voice_core
