// Connections and the requests they bring: who may ask (token, origin, host),
// what they ask for, and the reading of the request up to its route.
#include <openssl/crypto.h>
#include <strings.h>

#include <charconv>
#include <cstring>

#include "shell_ipc_server.hpp"

namespace platform::shell {

namespace ipc {

namespace {

// Exactly one value must be there, so a missing header fails, and so does a repeated one even when
// both copies are right.
bool only_value_is(const std::vector<std::string>& values, const std::string& expected) {
  return values.size() == 1 && values[0] == expected;
}

}  // namespace

bool from_own_origin(const std::vector<std::string>& hosts, const std::vector<std::string>& origins, int port) {
  const auto host_ok = only_value_is(hosts, fmt::format("127.0.0.1:{}", port)) ||
                       only_value_is(hosts, fmt::format("localhost:{}", port));
  const auto origin_ok = origins.empty() || only_value_is(origins, fmt::format("http://127.0.0.1:{}", port));
  return host_ok && origin_ok;
}

bool holds_token(const std::vector<std::string>& authorizations, std::string_view token) {
  if (authorizations.size() != 1) return false;
  constexpr std::string_view kScheme = "Bearer ";
  if (!authorizations[0].starts_with(kScheme)) return false;
  const auto given = std::string_view(authorizations[0]).substr(kScheme.size());
  // The sizes must match first, since CRYPTO_memcmp reads token.size() bytes from both sides. Its
  // time does not depend on where the bytes differ, so a wrong guess learns nothing from it.
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

// The first rule that fits wins, so the order matters. A GET that no earlier rule takes becomes an
// asset lookup, where an unknown name gets its 404 from serve_asset().
std::optional<Target> match(std::string_view method, std::string_view path) {
  const bool get = method == "GET";
  const bool post = method == "POST";
  constexpr std::string_view kIpc = "/ipc/";
  constexpr std::string_view kMenu = "/shell/tray-menu/";
  constexpr std::string_view kShortcut = "/shell/shortcut/";
  // "/ipc/" alone names no command. Further slashes stay in the name: "/ipc/a/b" gives "a/b".
  if (post && path.starts_with(kIpc) && path.size() > kIpc.size()) {
    return Target{Route::Command, std::string(path.substr(kIpc.size()))};
  }
  if (get && path == "/events") return Target{Route::Events, {}};
  if (get && path == "/shell/window") return Target{Route::Window, {}};
  if (post && path == "/shell/window-close") return Target{Route::WindowClose, {}};
  if (post && path == "/shell/tray-click") return Target{Route::TrayClick, {}};
  if (post && path.starts_with(kMenu) && path.size() > kMenu.size()) {
    return Target{Route::TrayMenu, std::string(path.substr(kMenu.size()))};
  }
  if (post && path.starts_with(kShortcut)) {
    const auto rest = path.substr(kShortcut.size());
    const auto slash = rest.find('/');
    // The rest must be one non-empty name, one slash and a state: "Ctrl+K/pressed" splits at 6,
    // while "/pressed" and "a/b/pressed" are refused. The npos test comes before slash + 1, which
    // would otherwise wrap to 0.
    if (slash != 0 && slash != std::string_view::npos && rest.find('/', slash + 1) == std::string_view::npos) {
      const auto state = rest.substr(slash + 1);
      if (state == "pressed" || state == "released") {
        return Target{Route::Shortcut, std::string(rest.substr(0, slash)), state == "pressed"};
      }
    }
    return std::nullopt;
  }
  if (get && path.starts_with('/')) {
    return Target{Route::Asset, path.size() == 1 ? std::string("index.html") : std::string(path.substr(1))};
  }
  return std::nullopt;
}

}  // namespace ipc

namespace {

using ipc::text_answer;

// The values of one request header, however many times it came.
std::vector<std::string> header_values(MHD_Connection* connection, const char* name) {
  // The library takes a plain function pointer, so the lambda captures nothing and reaches its
  // state through cls.
  struct Search {
    const char* name;
    std::vector<std::string> values;
  } search{name, {}};
  MHD_get_connection_values(
      connection, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
        auto& s = *static_cast<Search*>(cls);
        // Header names match in any case. A header without a value still adds an empty string, so
        // it counts as an occurrence for the checks that want exactly one.
        if (key && ::strcasecmp(key, s.name) == 0) s.values.emplace_back(value ? value : "");
        return MHD_YES;
      },
      &search);
  return search.values;
}

// Nothing is returned for a length that is absent, not a number or too big for 64 bits;
// on_request() still counts the body as it arrives.
std::optional<std::uint64_t> declared_length(MHD_Connection* connection) {
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Length");
  if (!value) return std::nullopt;
  std::uint64_t size = 0;
  const auto* end = value + std::strlen(value);
  if (std::from_chars(value, end, size).ec != std::errc()) return std::nullopt;
  return size;
}

}  // namespace

ipc::Peer* IpcServer::Impl::peer_of(MHD_Connection* c) {
  const auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info ? static_cast<ipc::Peer*>(info->socket_context) : nullptr;
}

// The socket context keeps the peer until closed() deletes it; the map holds the same pointer for
// the guard thread, hence the lock around the insertion.
void IpcServer::Impl::opened(MHD_Connection* c, void** socket_context) {
  auto* peer = new ipc::Peer();
  peer->connection = c;
  if (const auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD)) {
    peer->fd = info->connect_fd;
  }
  *socket_context = peer;
  std::lock_guard lock(mutex);
  peer->id = next_peer++;
  peer->waiting_since = ipc::Clock::now();
  // Taken before the insertion, to notice the one connection that tips the balance: with a limit
  // of 10, the fifth does (5 * 2 >= 10).
  const bool was_crowded = crowded_locked();
  peers.emplace(peer->id, peer);
  // A full server accepts nobody else: the next client would wait in the
  // listening queue for as long as the slow ones care to stay.
  if (peers.size() >= limits.max_connections) make_room_locked(peer->id);
  const bool now_crowded = crowded_locked();
  // Crowded from now on: the connections already waiting have shorter
  // deadlines, some of them past.
  wake_guard_locked(now_crowded && !was_crowded ? *peer->waiting_since
                                                : ipc::headers_due(*peer, now_crowded, limits));
}

// The guard thread follows these pointers under the mutex, so the peer leaves the map and is freed
// under one lock.
void IpcServer::Impl::closed(void** socket_context) {
  auto* peer = static_cast<ipc::Peer*>(*socket_context);
  if (!peer) return;
  std::lock_guard lock(mutex);
  peers.erase(peer->id);
  delete peer;
  *socket_context = nullptr;
}

// Runs after each completed request, so a kept-alive connection gets a fresh header deadline for
// its next one.
void IpcServer::Impl::waits_for_request(MHD_Connection* c) {
  auto* peer = peer_of(c);
  if (!peer) return;
  std::lock_guard lock(mutex);
  peer->waiting_since = ipc::Clock::now();
  peer->look_again_at.reset();
  wake_guard_locked(ipc::headers_due(*peer, crowded_locked(), limits));
}

// The library calls this several times for one request: once after the headers, once for each
// piece of body, once at the end, and again after a suspended connection is resumed. The Exchange
// in *req_cls carries the state between calls.
MHD_Result IpcServer::Impl::on_request(MHD_Connection* c, const char* url, const char* method, const char* upload,
                                       size_t* upload_size, void** req_cls) {
  auto* exchange = static_cast<ipc::Exchange*>(*req_cls);
  if (!exchange) {
    if (auto* peer = peer_of(c)) {
      std::lock_guard lock(mutex);
      // The headers are in, so the guard's header deadline no longer applies to this connection.
      peer->waiting_since.reset();
      peer->look_again_at.reset();
    }
    // Stored before any answer is queued, so that on_completed_cb() frees it for refused requests
    // too.
    exchange = new ipc::Exchange();
    *req_cls = exchange;
    // Nothing of a request that may not be served is read past its
    // headers: answering now closes the connection after the answer.
    if (!ipc::from_own_origin(header_values(c, "Host"), header_values(c, "Origin"), endpoint.port)) {
      return ipc::queue(c, text_answer(403, "forbidden"));
    }
    // Checked before the route, so only a client with the token can learn which paths exist.
    if (!ipc::holds_token(header_values(c, "Authorization"), endpoint.token)) {
      auto refused = text_answer(401, "unauthorized");
      refused.headers.emplace_back("WWW-Authenticate", "Bearer");
      return ipc::queue(c, refused);
    }
    auto target = ipc::match(method, url);
    if (!target) return ipc::queue(c, text_answer(404, "not found"));
    exchange->target = std::move(*target);
    if (auto length = declared_length(c); length && *length > limits.max_body_bytes) {
      // A client that waits for leave to send hears the refusal at once;
      // any other one is already sending, so its body is read and dropped
      // to let it hear the answer.
      const char* expect = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Expect");
      if (expect && ::strcasecmp(expect, "100-continue") == 0) return ipc::queue(c, too_large());
      exchange->too_large = true;
    }
    const char* type = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Content-Type");
    // A prefix test, so parameters after the type do no harm.
    exchange->raw = type && std::string_view(type).starts_with("application/octet-stream");
    return MHD_YES;
  }
  if (*upload_size != 0) {
    if (!exchange->too_large) {
      // With a limit of 10 and 8 bytes held, 2 more fit but 3 do not. The swap gives the memory
      // back at once, and later pieces are dropped.
      if (exchange->body.size() + *upload_size > limits.max_body_bytes) {
        exchange->too_large = true;
        std::string().swap(exchange->body);
      } else {
        exchange->body.append(upload, *upload_size);
      }
    }
    *upload_size = 0;
    return MHD_YES;
  }
  // Must come before serve(): a resumed request arrives here again, and serving it twice would
  // dispatch its command twice.
  if (exchange->pending) return answer_pending(c, *exchange);
  if (exchange->too_large) return ipc::queue(c, too_large());
  return serve(c, *exchange);
}

ipc::Answer IpcServer::Impl::too_large() const {
  return text_answer(413, fmt::format("the request body is larger than {} bytes", limits.max_body_bytes));
}

}  // namespace platform::shell
