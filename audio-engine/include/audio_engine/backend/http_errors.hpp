#pragma once
// The texts of failed HTTP requests, shared by the whole-body fetch and the
// live station reader so that both read the same to the listener.
#include <string>
#include <string_view>
#include <vector>

namespace audio_engine::http_errors {

// A failed request: the error's own text and the causes beneath it.
struct RequestError {
  enum class Kind {
    Builder,  // the request could not be made (the URL did not parse)
    Request,  // no answer: connection, TLS, time-out
    Status,   // the server answered 400 to 599
    Body,     // the answer's body failed or was too long
    Decode,   // the body arrived but is not what the caller reads
  };
  Kind kind = Kind::Request;
  std::string text;
  std::vector<std::string> causes;

  // The text and then each cause, joined by ": ".
  std::string message() const;
};

// "404 Not Found"; "599 <unknown status code>" for a code without a phrase.
std::string status_text(int status);

// "HTTP status client error (404 Not Found) for url (...)", or "server
// error" for 500 to 599.
RequestError status_error(int status, std::string_view url);
RequestError builder_error(std::string cause);
RequestError request_error(std::string_view url, std::string cause);
RequestError body_error(std::string cause);
// "error decoding response body: <cause>"
RequestError decode_error(std::string cause);

}  // namespace audio_engine::http_errors
