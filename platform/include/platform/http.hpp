#pragma once
// HTTP and HTTPS requests over libcurl. Every call blocks the calling thread,
// so use them from worker threads. Only http and https URLs are fetched (a
// redirect included), at most 10 redirects are followed, and TLS peers are
// always verified.
//
// Test seams, read at every request: TAVILUNE_CONNECT_TO (comma-separated
// "host:port:addr:port", curl's connect-to) sends a host's connections
// elsewhere without changing the URL; TAVILUNE_CA_BUNDLE names a PEM file of
// extra authorities trusted besides the system store.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/url.hpp"

namespace platform::http {

using Duration = std::chrono::milliseconds;

// Unset limits do not apply.
struct Timeouts {
  std::optional<Duration> connect = std::nullopt;  // TCP and TLS set-up
  std::optional<Duration> total = std::nullopt;    // the whole exchange, body included
  std::optional<Duration> head = std::nullopt;     // from the start until status and headers are in
  std::optional<Duration> body = std::nullopt;     // from the head until the body has ended
  std::optional<Duration> stall = std::nullopt;    // no byte arrives while we wait for one
};

// The text of a call that ran past its `head` limit, whole so that callers
// can tell this failure from the others.
inline constexpr std::string_view kHeadTimedOut = "timed out waiting for the response head";

// What the text of a call begins with when following a redirect failed
// (too many, or to an address or scheme that is not fetched), so that
// callers can tell it from a failure to reach the server.
inline constexpr std::string_view kRedirectFailed = "error following redirect: ";

struct Header {
  std::string name;
  std::string value;
};

// Header fields in their order; names compare without case and repeated
// fields are all kept.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<Header> fields) : fields_(fields) {}

  void add(std::string name, std::string value);
  // Removes every field of that name, then adds this one.
  void set(std::string name, std::string value);
  bool contains(std::string_view name) const;
  // The first value of `name`.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  const std::vector<Header>& fields() const { return fields_; }

 private:
  std::vector<Header> fields_;
};

enum class Method { Get, Post, Head };

inline constexpr std::size_t kDefaultMaxBodySize = std::size_t{256} << 20;

struct Request {
  Method method = Method::Get;
  std::string url;
  // Fields here replace the client's default fields of the same name; a
  // "User-Agent" field replaces the client's user agent.
  Headers headers;
  // Sent with Post; no Content-Type goes with it unless `headers` names one.
  std::string body;
  // "Range: bytes=start-" or "bytes=start-end" (inclusive).
  std::optional<std::uint64_t> range_start;
  std::optional<std::uint64_t> range_end;
  // Replaces the client's time-outs for this request.
  std::optional<Timeouts> timeouts;
  // `send` fails when the body is longer.
  std::size_t max_body_size = kDefaultMaxBodySize;
  // When set, a redirect is followed only to an address this accepts (given
  // the scheme, host and port as the transfer itself reads them, path "/");
  // any other ends the call with kRedirectFailed before a connection is
  // made to it. Unset: every http and https address.
  std::function<bool(const platform::Url& target)> redirect_allowed = nullptr;
};

// A rule for `Request::redirect_allowed` where the address came from the web
// or from stored records rather than from the user: https with a DNS name,
// never an IP literal, "localhost" or a name under it, so that such an
// address cannot point the program at itself or at the local network.
bool is_public_https(const platform::Url& url);

struct Response {
  int status = 0;
  Headers headers;  // of the final response
  std::string url;  // after redirects
  std::optional<std::uint64_t> content_length;
  std::string body;  // filled by `send` only

  bool is_success() const { return status >= 200 && status < 300; }
};

// The standard reason phrase of a status code ("Not Found"), or "" when the
// code has none.
std::string_view reason_phrase(int status);

struct ClientOptions {
  std::optional<std::string> user_agent = std::nullopt;  // none: no User-Agent field is sent
  Timeouts timeouts = {};
  Headers default_headers = {};
};

class Stream;

// Immutable settings; any number of threads may use one client at once.
// Every request opens its own connection.
class Client {
 public:
  Client() = default;
  explicit Client(ClientOptions options) : options_(std::move(options)) {}

  const ClientOptions& options() const { return options_; }

  // The whole exchange, the body collected into the response. A status that
  // is not a success is still a response; only transport failures, time-outs
  // and the size limit are errors.
  base::Result<Response> send(const Request& request) const;

  // Hands the body over piece by piece; `on_chunk` returning false stops the
  // transfer and the call still answers the response head.
  using ChunkSink = std::function<bool(std::string_view chunk)>;
  base::Result<Response> send_streaming(const Request& request, const ChunkSink& on_chunk) const;

  // Returns once the status and headers of the final response are in; the
  // caller then pulls the body with Stream::read.
  base::Result<Stream> open_stream(const Request& request) const;

 private:
  ClientOptions options_;
};

// A transfer whose head has arrived. The body moves only while the owner
// reads, so a slow reader holds the server back instead of filling memory.
// Destroying the stream closes the connection at once. One thread at a time.
class Stream {
 public:
  struct Read {
    enum class Kind {
      Data,     // `size` bytes were copied
      End,      // the body is complete
      Waiting,  // nothing arrived within the wait; the transfer goes on
    };
    Kind kind;
    std::size_t size = 0;
  };

  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  // Status, headers, final URL and content length; the body is empty.
  const Response& head() const;

  // Copies at most buffer.size() bytes of the body, waiting at most `wait`
  // for them. The request's limits still apply; a failure ends the stream.
  base::Result<Read> read(std::span<char> buffer, Duration wait);

  // The rest of the body; fails when it is longer than `max_size`.
  base::Result<std::string> read_to_end(std::size_t max_size);

  struct Transfer;

 private:
  friend class Client;
  explicit Stream(std::unique_ptr<Transfer> transfer);
  std::unique_ptr<Transfer> transfer_;
};

}  // namespace platform::http
