#pragma once
// One HTTP/1.1 connection to the program's loopback server, kept open from
// one request to the next while the server allows it. Small on purpose: the
// `kelo` client links nothing but the C and C++ runtimes.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace platform::shell {

struct HttpRequest {
  std::string method = "POST";
  std::string target;  // "/ipc/get_state"
  std::string body;
  std::string content_type = "application/json";
  std::string token;  // the bearer token; empty for none
};

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
};

// Failures: `connect` when nothing answered at all, `broken` when the
// connection failed or timed out after it was made.
struct HttpError {
  enum class Kind { Connect, Broken };
  Kind kind;
  std::string text;
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

class HttpConnection {
 public:
  // Connects to 127.0.0.1:`port`.
  static HttpResult<HttpConnection> open(int port);

  HttpConnection(HttpConnection&& other) noexcept;
  HttpConnection& operator=(HttpConnection&& other) noexcept;
  ~HttpConnection();

  // Receives a 200 response's body piece by piece as it arrives; false
  // stops reading (the connection is then not reused).
  using BodySink = std::function<bool(std::string_view piece)>;

  // Sends one request and reads its response. `read_timeout` bounds every
  // wait for bytes. With `on_body`, a 200 response's body goes there
  // instead of into HttpResponse::body.
  HttpResult<HttpResponse> send(const HttpRequest& request, std::chrono::milliseconds read_timeout,
                                const BodySink& on_body = {});

  // The server keeps the connection open for another request.
  bool reusable() const { return fd_ >= 0 && reusable_; }

 private:
  HttpConnection(int fd, int port) : fd_(fd), port_(port) {}
  void close();

  int fd_ = -1;
  int port_ = 0;
  bool reusable_ = true;
  std::string buffer_;  // bytes read past the last response
};

}  // namespace platform::shell
