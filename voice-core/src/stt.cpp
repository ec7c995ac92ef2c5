/*
 * Sends one recorded WAV file to a whisper.cpp server as a multipart form and turns the JSON
 * answer into a typed response. A client is built from a base address and timeouts and can then
 * serve repeated calls. A step that fails ends the call with an error made of a fixed message and
 * the cause beneath it, and such layered errors can be joined into one line for display.
 */
#include "voice_core/stt.hpp"

#include <fmt/format.h>

#include <chrono>
#include <memory>

#include "platform/http_form.hpp"

namespace voice_core {

using namespace std::chrono_literals;

WhisperClient build_whisper_client(std::string base_url) {
  // The short connect limit reports an absent server within seconds, while the longer limits leave
  // the server time to work on the recording.
  return build_whisper_client(std::move(base_url), {.connect = 3s, .head = 45s, .body = 45s});
}

WhisperClient build_whisper_client(std::string base_url, platform::http::Timeouts timeouts) {
  return WhisperClient{std::move(base_url), platform::http::Client(platform::http::ClientOptions{
                                                .user_agent = std::nullopt, .timeouts = timeouts})};
}

std::string full_error_text(const IntentError& error) {
  std::string text = error.message;
  // A message "a" with the causes "b" and "c" becomes "a: b: c", outermost first.
  for (const auto& cause : error.causes) text += ": " + cause;
  return text;
}

namespace {

SttError stt_error(std::string message, std::string cause) { return SttError{std::move(message), {std::move(cause)}}; }

}  // namespace

SttResult<WhisperServerResponse> transcribe_wav(const WhisperClient& client, const std::filesystem::path& wav,
                                                std::string_view language) {
  auto form = std::make_shared<platform::http::MultipartForm>();
  // A file that cannot be attached ends the call here, before a connection is tried.
  if (auto attached = form->add_file("file", wav); !attached)
    return std::unexpected(
        stt_error(fmt::format("attaching {} to whisper.cpp server request", wav.string()), attached.error()));
  // Fixed texts, as the server's own examples send them.
  form->add_text("response_format", "verbose_json");
  form->add_text("language", std::string(language));
  form->add_text("temperature", "0.0");
  form->add_text("no_speech_thold", "0.4");
  form->add_text("logprob_thold", "-0.7");
  form->add_text("suppress_nst", "true");
  form->add_text("entropy_thold", "2.0");

  // However many slashes end the base address, exactly one stands before "inference".
  std::string_view base = client.base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  platform::http::Request post;
  post.method = platform::http::Method::Post;
  post.url = std::string(base) + "/inference";

  auto stream = platform::http::open_form_stream(client.client, post, form);
  if (!stream)
    return std::unexpected(
        stt_error(fmt::format("calling local whisper.cpp server at {}", address_for_display(post.url)), stream.error()));
  const int status = stream->head().status;
  // A 404 reads "client error (404)" and a 503 "server error (503)". Other statuses go on to the
  // JSON parser.
  if (status >= 400 && status <= 599)
    return std::unexpected(stt_error("whisper.cpp server returned an error status",
                                     fmt::format("HTTP status {} error ({}) for url ({})", status < 500 ? "client" : "server", status,
                                                 address_for_display(post.url))));

  constexpr std::string_view kBadResponse = "parsing whisper.cpp server response as JSON";
  auto body = stream->read_to_end(kMaxWhisperBody);
  // A failed read and a failed parse share one message; the cause tells them apart.
  if (!body) return std::unexpected(stt_error(std::string(kBadResponse), body.error()));
  auto response = base::json::from_str<WhisperServerResponse>(*body);
  if (!response) return std::unexpected(stt_error(std::string(kBadResponse), response.error()));
  return std::move(*response);
}

}  // namespace voice_core
