/*
 * Builds the errors of an HTTP fetch, one function per failing stage, each pairing a kind that
 * callers can branch on with a fixed text and, except for a status, the underlying cause. The
 * status wording is also used on its own for error answers.
 */
#include "audio_engine/backend/http_errors.hpp"

#include <fmt/format.h>

#include "platform/http.hpp"

namespace audio_engine::http_errors {

// Joins the text and its causes from outermost to innermost, as in "builder error: cause".
std::string RequestError::message() const {
  std::string out = text;
  for (const auto& cause : causes) out += ": " + cause;
  return out;
}

std::string status_text(int status) {
  auto phrase = platform::http::reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

RequestError status_error(int status, std::string_view url) {
  // Splits at 500, which suits callers that pass only 400 to 599: 404 is "client", 503 is
  // "server".
  const char* side = status < 500 ? "client" : "server";
  return {RequestError::Kind::Status, fmt::format("HTTP status {} error ({}) for url ({})", side, status_text(status), url), {}};
}

RequestError builder_error(std::string cause) { return {RequestError::Kind::Builder, "builder error", {std::move(cause)}}; }

RequestError request_error(std::string_view url, std::string cause) {
  return {RequestError::Kind::Request, fmt::format("error sending request for url ({})", url), {std::move(cause)}};
}

RequestError body_error(std::string cause) {
  return {RequestError::Kind::Body, "request or response body error", {std::move(cause)}};
}

RequestError decode_error(std::string cause) {
  return {RequestError::Kind::Decode, "error decoding response body", {std::move(cause)}};
}

}  // namespace audio_engine::http_errors
