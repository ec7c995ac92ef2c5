#include "platform/shell/http_connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace platform::shell {

namespace {

// A response head larger than this is not one our server sends.
constexpr std::size_t kMaxHead = 64 * 1024;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

std::unexpected<HttpError> broken(std::string text) {
  return std::unexpected(HttpError{HttpError::Kind::Broken, std::move(text)});
}

std::string system_error(int error) { return std::strerror(error); }

// Reads what the socket has into `buffer`; fails on a timeout, an error or
// (unless `eof_ok`) the end of the stream. False: the stream ended.
HttpResult<bool> fill(int fd, std::string& buffer, std::chrono::milliseconds timeout, bool eof_ok = false) {
  pollfd waiting{fd, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&waiting, 1, static_cast<int>(std::min<std::int64_t>(timeout.count(), INT32_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return broken(system_error(errno));
    if (ready == 0) return broken("no answer within the time limit");
    break;
  }
  char chunk[16 * 1024];
  for (;;) {
    const auto got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return broken(system_error(errno));
    if (got == 0) {
      if (eof_ok) return false;
      return broken("the connection closed before the answer was complete");
    }
    buffer.append(chunk, static_cast<std::size_t>(got));
    return true;
  }
}

bool parse_size(std::string_view text, int base, std::size_t& out) {
  const auto* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, out, base);
  return ec == std::errc() && at == end && !text.empty();
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  const auto wanted = lower(name);
  for (const auto& [key, value] : headers) {
    if (key == wanted) return value;
  }
  return std::nullopt;
}

HttpResult<HttpConnection> HttpConnection::open(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(HttpError{HttpError::Kind::Connect, system_error(errno)});
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(HttpError{HttpError::Kind::Connect, system_error(error)});
  }
  // Requests go out in one write; replies are awaited at once.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return HttpConnection(fd, port);
}

HttpConnection::HttpConnection(HttpConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      port_(other.port_),
      reusable_(other.reusable_),
      buffer_(std::move(other.buffer_)) {}

HttpConnection& HttpConnection::operator=(HttpConnection&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
    reusable_ = other.reusable_;
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

HttpConnection::~HttpConnection() { close(); }

void HttpConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

HttpResult<HttpResponse> HttpConnection::send(const HttpRequest& request, std::chrono::milliseconds read_timeout,
                                              const BodySink& on_body) {
  if (fd_ < 0 || !reusable_) return broken("the connection is closed");

  std::string out;
  out.reserve(256 + request.body.size());
  out += request.method;
  out += ' ';
  out += request.target;
  out += " HTTP/1.1\r\nHost: 127.0.0.1:";
  out += std::to_string(port_);
  out += "\r\n";
  if (!request.token.empty()) {
    out += "Authorization: Bearer ";
    out += request.token;
    out += "\r\n";
  }
  if (request.method != "GET" || !request.body.empty()) {
    out += "Content-Type: ";
    out += request.content_type;
    out += "\r\nContent-Length: ";
    out += std::to_string(request.body.size());
    out += "\r\n";
  }
  out += "\r\n";
  out += request.body;
  for (std::string_view rest = out; !rest.empty();) {
    const auto sent = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) {
      reusable_ = false;
      return broken(system_error(errno));
    }
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }

  // Whatever fails from here leaves the connection in an unknown state.
  reusable_ = false;
  HttpResponse response;
  std::size_t head_end;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (buffer_.size() > kMaxHead) return broken("the answer's head is too large");
    if (auto filled = fill(fd_, buffer_, read_timeout); !filled) return std::unexpected(filled.error());
  }
  std::string_view head(buffer_.data(), head_end);
  const auto first_end = head.find("\r\n");
  const auto status_line = head.substr(0, first_end);
  const auto space = status_line.find(' ');
  if (!status_line.starts_with("HTTP/1.") || space == std::string_view::npos ||
      std::from_chars(status_line.data() + space + 1, status_line.data() + status_line.size(), response.status).ec !=
          std::errc()) {
    return broken("the answer is not HTTP");
  }
  bool keep_alive = status_line.starts_with("HTTP/1.1");
  bool chunked = false;
  std::optional<std::size_t> length;
  for (std::size_t at = first_end; at != std::string_view::npos && at < head.size();) {
    const auto start = at + 2;
    const auto end = head.find("\r\n", start);
    const auto line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    at = end;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto name = lower(trim(line.substr(0, colon)));
    auto value = std::string(trim(line.substr(colon + 1)));
    if (name == "content-length") {
      std::size_t size = 0;
      if (!parse_size(value, 10, size)) return broken("the answer's length is malformed");
      length = size;
    } else if (name == "transfer-encoding") {
      chunked = lower(value).find("chunked") != std::string::npos;
    } else if (name == "connection") {
      const auto token = lower(value);
      if (token.find("close") != std::string::npos) keep_alive = false;
      if (token.find("keep-alive") != std::string::npos) keep_alive = true;
    }
    response.headers.emplace_back(std::move(name), std::move(value));
  }
  buffer_.erase(0, head_end + 4);

  const bool stream = on_body && response.status == 200;
  bool stopped = false;
  auto deliver = [&](std::string_view piece) {
    if (piece.empty() || stopped) return;
    if (!stream) {
      response.body.append(piece);
    } else if (!on_body(piece)) {
      stopped = true;
    }
  };

  if (request.method == "HEAD" || response.status == 204 || response.status == 304 ||
      (response.status >= 100 && response.status < 200)) {
    // No body.
  } else if (chunked) {
    for (;;) {
      std::size_t line_end;
      while ((line_end = buffer_.find("\r\n")) == std::string::npos) {
        if (auto filled = fill(fd_, buffer_, read_timeout); !filled) return std::unexpected(filled.error());
      }
      std::string_view size_text(buffer_.data(), line_end);
      size_text = size_text.substr(0, size_text.find(';'));
      std::size_t size = 0;
      if (!parse_size(trim(size_text), 16, size)) return broken("the answer's chunk is malformed");
      buffer_.erase(0, line_end + 2);
      if (size == 0) {
        // Trailers, then the empty line.
        std::size_t end;
        while ((end = buffer_.find("\r\n")) != 0) {
          if (end != std::string::npos) {
            buffer_.erase(0, end + 2);
            continue;
          }
          if (auto filled = fill(fd_, buffer_, read_timeout); !filled) return std::unexpected(filled.error());
        }
        buffer_.erase(0, 2);
        break;
      }
      while (size > 0) {
        if (buffer_.empty()) {
          if (auto filled = fill(fd_, buffer_, read_timeout); !filled) return std::unexpected(filled.error());
        }
        const auto take = std::min(size, buffer_.size());
        deliver(std::string_view(buffer_.data(), take));
        buffer_.erase(0, take);
        size -= take;
        if (stopped) return response;
      }
      while (buffer_.size() < 2) {
        if (auto filled = fill(fd_, buffer_, read_timeout); !filled) return std::unexpected(filled.error());
      }
      if (buffer_.compare(0, 2, "\r\n") != 0) return broken("the answer's chunk is malformed");
      buffer_.erase(0, 2);
    }
  } else if (length) {
    std::size_t rest = *length;
    while (rest > 0) {
      if (buffer_.empty()) {
        if (auto filled = fill(fd_, buffer_, read_timeout); !filled) return std::unexpected(filled.error());
      }
      const auto take = std::min(rest, buffer_.size());
      deliver(std::string_view(buffer_.data(), take));
      buffer_.erase(0, take);
      rest -= take;
      if (stopped) return response;
    }
  } else {
    // The body runs to the end of the connection.
    keep_alive = false;
    for (;;) {
      deliver(buffer_);
      buffer_.clear();
      if (stopped) return response;
      auto filled = fill(fd_, buffer_, read_timeout, true);
      if (!filled) return std::unexpected(filled.error());
      if (!*filled) break;
    }
  }
  reusable_ = keep_alive;
  if (!reusable_) close();
  return response;
}

}  // namespace platform::shell
