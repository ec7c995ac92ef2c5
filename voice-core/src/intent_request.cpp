/*
 * Builds the chat request for a llama.cpp server, sends it and returns the text of the first
 * choice. The body joins a fixed system prompt, remembered turns replayed as chat answers, and a
 * last user message holding the player state, saved notes and the new words; the intent schema
 * goes along as the response format. The records near the top map these structures to JSON. Each
 * failure comes back as an error with its cause, and the returned text is still unparsed.
 */
#include <fmt/format.h>

#include <chrono>
#include <tuple>

#include "base/log.hpp"
#include "base/text.hpp"
#include "voice_core/intent_model.hpp"
#include "voice_core/memory.hpp"

namespace voice_core {

struct ChatMessage {
  std::string role;
  std::string content;
};

struct ResponseFormat {
  base::json::Value schema;
  std::string type;
};

// The zero defaults are placeholders: build_intent_request_body sets each of these fields, and the
// Record below gives the names and order used in the JSON.
struct ChatRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  float temperature = 0.0f;
  std::uint32_t max_tokens = 0;
  ResponseFormat response_format;
  float repeat_penalty = 0.0f;
};

// A remembered answer, as the model is asked to write one.
struct RememberedAnswer {
  std::string action;
  std::string language;
  std::string reply;
};

struct ChatResponseMessage {
  std::string content;
};

struct ChatChoice {
  ChatResponseMessage message;
};

// Only the path choices, message, content is modelled, as that is all request_intent_completion
// uses.
struct ChatResponse {
  std::vector<ChatChoice> choices;
};

}  // namespace voice_core

// Specialises the JSON library's Record for one type: #Type supplies its name, and the alias T
// lets the field lists say &T::member. The namespace is closed around these uses because a
// template of base::json cannot be specialised from inside voice_core. They must also come before
// the first conversion of the types, which would otherwise instantiate the general template.
#define VOICE_CORE_RECORD(Type, ...)                       \
  template <>                                              \
  struct base::json::Record<voice_core::Type> {            \
    using T = voice_core::Type;                            \
    static constexpr std::string_view name = #Type;        \
    static constexpr auto fields = std::tuple{__VA_ARGS__}; \
  }

VOICE_CORE_RECORD(ChatMessage, field("role", &T::role), field("content", &T::content));
VOICE_CORE_RECORD(ResponseFormat, field("schema", &T::schema), field("type", &T::type));
VOICE_CORE_RECORD(ChatRequest, field("model", &T::model), field("messages", &T::messages),
                  field("temperature", &T::temperature), field("max_tokens", &T::max_tokens),
                  field("response_format", &T::response_format), field("repeat_penalty", &T::repeat_penalty));
// The keys stand in byte order (action, language, reply), the same order sort_keys gives them in
// the intent schema, so replayed answers look like the ones the schema describes.
VOICE_CORE_RECORD(RememberedAnswer, field("action", &T::action), field("language", &T::language),
                  field("reply", &T::reply));
VOICE_CORE_RECORD(ChatResponseMessage, field("content", &T::content));
VOICE_CORE_RECORD(ChatChoice, field("message", &T::message));
VOICE_CORE_RECORD(ChatResponse, field("choices", &T::choices));

#undef VOICE_CORE_RECORD

namespace voice_core {

namespace {

using namespace std::chrono_literals;

// The actions, parameter names and ranges listed here have to agree with build_intent_schema: an
// action added to only one of them is either never described to the model or excluded by the
// schema. CHAT is also the exact word read_model_answer tests for. The examples show the scaling
// too, with spoken seven becoming volume 0.7.
constexpr std::string_view kIntentSystemPrompt =
    R"(Convert one spoken utterance in any language to ONE JSON object. Output JSON only.
"Velmora"/"Вельмора" is merely the assistant name; ignore it. Repair obvious speech-recognition errors.
Always add a "reply" in the user's language and lowercase ISO-639-1 "language". The "reply" text
MUST be written in that same language/script as what the user said — never switch script or
language just because a name, word, or topic in the request happens to reference another language.
For a player action, "reply" is a very short confirmation (1-4 words: "Playing", "Включаю"). For
CHAT, "reply" is what Velmora herself says: a calm, mature, observant woman with dry humour, not an
assistant. 1-2 short sentences, plain words, no exclamation marks. She has opinions: she may doubt,
disagree, tease a little, or ask one question back. Never begin with "Конечно", "Отличный вопрос",
"С радостью", "Понимаю вас", "Of course", "Great question" or "I'd be happy to".
Answer the actual question. Do not append an offer to play music to greetings, questions about
yourself, jokes or unrelated conversation. Do not habitually end with a question. "Слышишь?" means
"Да, слышу", not an invitation to play. Apply the person's saved conversational preferences within
these rules. Never claim to train your model weights, become AGI, or learn something not saved.

Actions: PAUSE, RESUME, NEXT, PREVIOUS, LIKE, UNLIKE, QUEUE_CLEAR, GET_TRACK_INFO, IDENTIFY_SONG;
PLAY optional "query"; PLAY_SIMILAR optional "reference":"CURRENT_TRACK" and "filters";
QUEUE_ADD optional reference/filters and integer "count"; CHANGE_VIBE filters;
START_RADIO optional reference; SEEK integer "position_ms"; SET_VOLUME number "volume" 0..1;
CHANGE_VOLUME number "delta" -1..1; SHUFFLE boolean "enabled"; REPEAT "mode": OFF|TRACK|QUEUE;
CHAT for anything that is not a player action — a question, greeting, small talk, or
opinion — with a real conversational "reply" (see above) and no other fields.
Filters may contain numeric energy_delta, darkness_delta, instrumental_probability_min, or text genre.

Rules: stop/off/выключи/стоп/пауза => PAUSE. A vague play request has no query. Set query only for a named track, artist, genre, or mood. Spoken volume 1..10 maps to 0.1..1.0. Calmer means negative energy_delta; darker positive darkness_delta; no vocals instrumental_probability_min 0.8. Never use CHAT to dodge a real player request; use CHAT only when there genuinely is no player action.

Examples:
"выключи музыку" => {"action":"PAUSE","reply":"Выключаю","language":"ru"}
"play something" => {"action":"PLAY","reply":"Playing","language":"en"}
"громкость семь" => {"action":"SET_VOLUME","volume":0.7,"reply":"Громкость семь","language":"ru"}
"darker without vocals" => {"action":"PLAY_SIMILAR","reference":"CURRENT_TRACK","filters":{"darkness_delta":0.3,"instrumental_probability_min":0.8},"reply":"Playing","language":"en"}
"how are you" => {"action":"CHAT","reply":"Fine. A quiet day so far.","language":"en"}
"как дела?" => {"action":"CHAT","reply":"Нормально. Сегодня спокойный день.","language":"ru"}
"слышишь?" => {"action":"CHAT","reply":"Да, слышу.","language":"ru"}
"ты уверена?" => {"action":"CHAT","reply":"Хм... не до конца. Но я бы рискнула.","language":"ru"})";

// One mebibyte, 1,048,576 bytes. The 220 is max_tokens in build_intent_request_body; if that
// grows, this bound still has to leave room for the JSON around the answer.
constexpr std::size_t kMaxResponseBody = std::size_t{1} << 20;  // answers are at most 220 tokens
// A constexpr format string, so fmt::format can check it against its argument while compiling.
constexpr std::string_view kCallFailed = "calling local llama.cpp server at {}";

std::string_view state_word(audio_engine::PlaybackState state) {
  // There is no default label, so a compiler can warn about a state left out; the return after the
  // switch covers a value outside the enumerators.
  switch (state) {
    case audio_engine::PlaybackState::Idle: return "Idle";
    case audio_engine::PlaybackState::Playing: return "Playing";
    case audio_engine::PlaybackState::Paused: return "Paused";
  }
  return "Idle";
}

// Writes the player state as one line of key=value pairs. With no track, an empty queue and volume
// 0.5 while idle it reads: current_track=none; queue_len=0; volume=0.50; state=Idle.
std::string context_line(const audio_engine::PlayerStateView& state) {
  if (const auto& track = state.current_track) {
    return fmt::format("current_track=\"{}\" by {} (genre {}, energy {:.2f}, darkness {:.2f}); queue_len={}; "
                       "volume={:.2f}; state={}",
                       track->title, track->artist, track->genre, track->vibe.energy, track->vibe.darkness,
                       state.queue_len, state.volume, state_word(state.playback_state));
  }
  return fmt::format("current_track=none; queue_len={}; volume={:.2f}; state={}", state.queue_len, state.volume,
                     state_word(state.playback_state));
}

// Covers the whole block U+0400 to U+04FF, which is wider than detect_script_language: the
// Ukrainian і (U+0456) counts here but not there.
bool has_cyrillic(std::string_view text) {
  for (char32_t c : base::text::code_points(text)) {
    if (c >= 0x0400 && c <= 0x04FF) return true;
  }
  return false;
}

IntentError error(std::string message, std::vector<std::string> causes = {}) {
  return IntentError{std::move(message), std::move(causes)};
}

}  // namespace

// Removes the user name and password from a URL so that they stay out of error messages. For an
// http address the authority starts at index 7; whatever lies between there and the '@' is cut,
// while scheme, host, port and path remain. A string without "://" is returned as it is.
std::string address_for_display(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t authority = scheme_end + 3;
  // With no path, query or fragment the search gives npos, and min turns that into the end of the
  // string.
  const std::size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  // Looking only within the authority leaves an '@' in a path or query alone. Taking the last one
  // removes a password that itself contains '@' completely.
  const std::size_t at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(at + 1));
}

// The default limits are 3 seconds to connect and 15 seconds each for the head and the body; the
// overload takes other limits.
IntentClient build_intent_client(std::string base_url) {
  return build_intent_client(std::move(base_url), {.connect = 3s, .head = 15s, .body = 15s});
}

IntentClient build_intent_client(std::string base_url, platform::http::Timeouts timeouts) {
  // No user agent and no default fields; each request opens its own
  // connection, so building cannot fail.
  return IntentClient{std::move(base_url), platform::http::Client(platform::http::ClientOptions{
                                                .user_agent = std::nullopt, .timeouts = timeouts})};
}

// The messages go in a fixed order: system prompt, earlier turns, then the current request, so the
// words to be answered stand last. Notes are gathered anew on each call, so a changed note takes
// effect with the next request.
std::string build_intent_request_body(const audio_engine::VoiceContext& request) {
  const std::string facts = collect_memory_notes();
  const std::string listening = get_listening_notes();

  std::string user_content = "Context: " + context_line(request.context);
  // Empty notes leave out their label as well, so the model is not shown a heading with nothing
  // under it.
  if (!facts.empty()) user_content += "\nWhat they told you: " + facts;
  if (!listening.empty()) user_content += "\nWhat you have noticed in their listening: " + listening;
  user_content += "\nUser said: \"" + request.message + "\"";

  ChatRequest body{.model = "local",
                   .messages = {},
                   .temperature = 0.2f,
                   .max_tokens = 220,
                   .response_format = {intent_schema(), "json_object"},
                   .repeat_penalty = 1.1f};
  body.messages.push_back({"system", std::string(kIntentSystemPrompt)});
  // Each turn becomes a user and assistant pair. The assistant half is written as the JSON object
  // the prompt demands, since plain text there would show the model a different answer format.
  // With no turns, only the system prompt and the current request are sent.
  for (const Turn& turn : recent_turns()) {
    body.messages.push_back({"user", "User said: \"" + turn.user + "\""});
    // The language label is worked out from the user's words, not from the reply: "ru" if they
    // hold a Cyrillic letter, otherwise "en".
    const RememberedAnswer answer{"CHAT", has_cyrillic(turn.user) ? "ru" : "en", turn.reply};
    body.messages.push_back({"assistant", base::json::to_string(answer)});
  }
  body.messages.push_back({"user", std::move(user_content)});
  return base::json::to_string(body);
}

// Blocks until the answer is read or a step fails. The stages are checked in order: opening the
// stream, the status, reading, parsing, and at least one choice.
IntentResult<std::string> request_intent_completion(const IntentClient& client,
                                                    const audio_engine::VoiceContext& request) {
  const auto started = std::chrono::steady_clock::now();

  // Trailing slashes are trimmed from a view, leaving the client unchanged, so a base address
  // ending in '/' does not produce a double slash before v1.
  std::string_view base = client.base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  platform::http::Request post;
  post.method = platform::http::Method::Post;
  post.url = std::string(base) + "/v1/chat/completions";
  post.headers.set("Content-Type", "application/json");
  post.body = build_intent_request_body(request);
  post.max_body_size = kMaxResponseBody;

  auto stream = client.client.open_stream(post);
  if (!stream) return std::unexpected(error(fmt::format(kCallFailed, address_for_display(post.url)), {stream.error()}));
  const int status = stream->head().status;
  // Checked before the body is read, so an error page is reported by its status and not as bad
  // JSON.
  if (status >= 400)
    return std::unexpected(error("llama.cpp server returned an error status", {fmt::format("HTTP status {}", status)}));

  // Shared by a failed read and a failed parse; the attached cause tells the two apart.
  constexpr std::string_view kBadResponse = "parsing llama.cpp server response as JSON";
  auto body = stream->read_to_end(kMaxResponseBody);
  if (!body) return std::unexpected(error(std::string(kBadResponse), {body.error()}));
  auto response = base::json::from_str<ChatResponse>(*body);
  if (!response) return std::unexpected(error(std::string(kBadResponse), {response.error()}));
  // front() on an empty vector is undefined behaviour, so this check must stay ahead of the return
  // below.
  if (response->choices.empty()) return std::unexpected(error("llama.cpp server returned no completion choices"));

  // The clock started before the body was built, so the figure includes gathering notes as well as
  // the network. Failed requests return earlier and log no timing.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  base::log("[voice:timing] ", "intent={}ms", elapsed.count());
  return std::move(response->choices.front().message.content);
}

}  // namespace voice_core
