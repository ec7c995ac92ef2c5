#include "shell_ipc.hpp"

#include <microhttpd.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "shell_core.hpp"

namespace platform::shell {

namespace {

std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

base::Result<std::string> random_hex(std::size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1) {
    return base::fail("the system's random source failed");
  }
  return hex(buffer.data(), buffer.size());
}

std::string ipc_file_text(const IpcEndpoint& endpoint) {
  nlohmann::ordered_json doc;
  doc["port"] = endpoint.port;
  doc["token"] = endpoint.token;
  return write_json(doc);
}

}  // namespace

base::Result<void> write_ipc_file(const std::filesystem::path& file, const IpcEndpoint& endpoint) {
  // The token is a secret: the file is private from the moment it exists.
  auto written = base::write_file_atomic(file, ipc_file_text(endpoint),
                                         {.flush = base::Flush::Yes, .access = base::Access::Private});
  if (!written) return base::fail(fmt::format("cannot write {}: {}", file.string(), written.error()));
  return base::ok();
}

namespace {

using Clock = std::chrono::steady_clock;

// How long the end of the program waits for the last answers and the ends of
// the event streams to reach their clients.
constexpr auto kStopGrace = std::chrono::milliseconds(250);

struct Answer {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers = {};

  Answer(unsigned s, std::string b) : status(s), body(std::move(b)) {}
};

Answer text_answer(unsigned status, const std::string& text) { return {status, write_json(text)}; }

Answer reply_answer(Reply reply, ReplyKind kind) {
  if (!reply) return text_answer(400, reply.error());
  Answer answer{200, std::move(*reply)};
  if (kind == ReplyKind::Bytes) answer.content_type = "application/octet-stream";
  return answer;
}
Answer quitting_answer() { return text_answer(503, "the program is quitting"); }

nlohmann::ordered_json window_json(const std::string& label, const std::optional<WindowState>& state) {
  if (!state) return nullptr;
  nlohmann::ordered_json out;
  out["label"] = label;
  out["visible"] = state->visible;
  out["minimized"] = state->minimized;
  out["focused"] = state->focused;
  return out;
}

template <class T>
Answer result_answer(const base::Result<T>& result, const std::function<nlohmann::ordered_json(const T&)>& to_json) {
  if (!result) return text_answer(400, result.error());
  return {200, write_json(to_json(*result))};
}

Answer done_answer(const base::Result<void>& result) {
  if (!result) return text_answer(400, result.error());
  return {200, "null"};
}

std::optional<MouseButton> parse_button(std::string_view name) {
  if (name == "left") return MouseButton::Left;
  if (name == "right") return MouseButton::Right;
  if (name == "middle") return MouseButton::Middle;
  return std::nullopt;
}

// The values of one request header, however many times it came.
std::vector<std::string> header_values(MHD_Connection* connection, const char* name) {
  struct Search {
    const char* name;
    std::vector<std::string> values;
  } search{name, {}};
  MHD_get_connection_values(
      connection, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
        auto& s = *static_cast<Search*>(cls);
        if (key && ::strcasecmp(key, s.name) == 0) s.values.emplace_back(value ? value : "");
        return MHD_YES;
      },
      &search);
  return search.values;
}

bool header_is(MHD_Connection* connection, const char* name, const std::string& expected) {
  const auto values = header_values(connection, name);
  return values.size() == 1 && values[0] == expected;
}

// The server's own origin and host only: a web page elsewhere (DNS
// rebinding, a cross-site form) must not reach the command channel.
bool from_own_origin(MHD_Connection* connection, int port) {
  const auto host_ok = header_is(connection, "Host", fmt::format("127.0.0.1:{}", port)) ||
                       header_is(connection, "Host", fmt::format("localhost:{}", port));
  const auto origins = header_values(connection, "Origin");
  const auto origin_ok = origins.empty() || header_is(connection, "Origin", fmt::format("http://127.0.0.1:{}", port));
  return host_ok && origin_ok;
}

bool holds_token(MHD_Connection* connection, const std::string& token) {
  const auto values = header_values(connection, "Authorization");
  if (values.size() != 1) return false;
  constexpr std::string_view kScheme = "Bearer ";
  if (!values[0].starts_with(kScheme)) return false;
  const auto given = std::string_view(values[0]).substr(kScheme.size());
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

std::optional<std::uint64_t> declared_length(MHD_Connection* connection) {
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Length");
  if (!value) return std::nullopt;
  std::uint64_t size = 0;
  const auto* end = value + std::strlen(value);
  if (std::from_chars(value, end, size).ec != std::errc()) return std::nullopt;
  return size;
}

MHD_Result queue(MHD_Connection* connection, const Answer& answer) {
  auto* response = MHD_create_response_from_buffer(answer.body.size(), const_cast<char*>(answer.body.data()),
                                                   MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  MHD_add_response_header(response, "Content-Type", answer.content_type.c_str());
  for (const auto& [name, value] : answer.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
  const auto queued = MHD_queue_response(connection, answer.status, response);
  MHD_destroy_response(response);
  return queued;
}

enum class Route { Command, Events, Window, WindowClose, TrayClick, TrayMenu, Shortcut, Asset };

// What the path and method ask for; none for nothing we serve.
struct Target {
  Route route;
  std::string name;  // command, menu id, key or asset path
  bool pressed = false;
};

std::optional<Target> match(std::string_view method, std::string_view path) {
  const bool get = method == "GET";
  const bool post = method == "POST";
  constexpr std::string_view kIpc = "/ipc/";
  constexpr std::string_view kMenu = "/shell/tray-menu/";
  constexpr std::string_view kShortcut = "/shell/shortcut/";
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

}  // namespace

// One TCP connection, from its opening to its close. Every field but `id`,
// `connection` and `fd` is guarded by the server's mutex.
struct Peer;
// An answer that another thread gives while the connection is suspended.
struct Pending;
// One subscriber's event stream.
struct Stream;

struct Peer {
  std::uint64_t id = 0;
  MHD_Connection* connection = nullptr;
  int fd = -1;
  // Set while it waits for a request's headers.
  std::optional<Clock::time_point> headers_due;
  std::shared_ptr<Stream> stream;
};

struct Pending {
  MHD_Connection* connection = nullptr;
  bool suspended = false;
  std::optional<Answer> answer;
};

struct Stream {
  std::shared_ptr<detail::Subscriber> subscriber;
  MHD_Connection* connection = nullptr;
  std::uint64_t peer_id = 0;
  bool suspended = false;
  bool hung_up = false;
  Clock::time_point last_write;
  std::string out;  // written by the event loop only
};

// One request: MHD's per-request pointer.
struct Exchange {
  Target target;
  std::string body;
  bool raw = false;
  bool too_large = false;
  std::shared_ptr<Pending> pending;
};

struct IpcServer::Impl : std::enable_shared_from_this<Impl> {
  std::shared_ptr<detail::Core> core;
  IpcLimits limits;
  IpcEndpoint endpoint;
  std::filesystem::path file;
  MHD_Daemon* daemon = nullptr;
  std::atomic<bool> started{false};

  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t next_peer = 1;
  std::unordered_map<std::uint64_t, Peer*> peers;
  std::unordered_set<std::shared_ptr<Pending>> suspended;
  // Requests answered from another thread whose answer has not gone out.
  std::size_t unanswered = 0;
  std::size_t streams = 0;
  bool stopping = false;
  bool stopped = false;

  // The guard: header deadlines, hang-ups of event readers, heartbeats.
  int wake_fd = -1;
  base::Thread guard;
  bool guard_stop = false;
  Clock::time_point guard_due = Clock::time_point::max();

  ~Impl() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // ---- MHD's callbacks, all on its event-loop thread ----

  static MHD_Result on_request_cb(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                                  const char* upload, size_t* upload_size, void** req_cls) {
    return static_cast<Impl*>(cls)->on_request(c, url, method, upload, upload_size, req_cls);
  }

  static void on_completed_cb(void* cls, MHD_Connection* c, void** req_cls, MHD_RequestTerminationCode) {
    auto& self = *static_cast<Impl*>(cls);
    auto* exchange = static_cast<Exchange*>(*req_cls);
    if (exchange && exchange->pending) {
      std::lock_guard lock(self.mutex);
      --self.unanswered;
      self.changed.notify_all();
    }
    delete exchange;
    *req_cls = nullptr;
    self.waits_for_request(c);
  }

  static void on_connection_cb(void* cls, MHD_Connection* c, void** socket_context,
                               MHD_ConnectionNotificationCode code) {
    auto& self = *static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* peer = new Peer();
      peer->connection = c;
      if (const auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD)) {
        peer->fd = info->connect_fd;
      }
      *socket_context = peer;
      std::lock_guard lock(self.mutex);
      peer->id = self.next_peer++;
      peer->headers_due = Clock::now() + self.limits.header_deadline;
      self.peers.emplace(peer->id, peer);
      self.wake_guard_locked(*peer->headers_due);
    } else {
      auto* peer = static_cast<Peer*>(*socket_context);
      if (!peer) return;
      std::lock_guard lock(self.mutex);
      self.peers.erase(peer->id);
      delete peer;
      *socket_context = nullptr;
    }
  }

  static void log_cb(void* cls, const char* format, va_list args) {
    // Until it listens, the library's reasons are ours to report; after that
    // they describe what clients do, and a hostile one must not fill the log.
    if (static_cast<Impl*>(cls)->started.load()) return;
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::string_view line(text);
    while (line.ends_with('\n')) line.remove_suffix(1);
    base::log("[shell] ", "{}", line);
  }

  Peer* peer_of(MHD_Connection* c) {
    const auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<Peer*>(info->socket_context) : nullptr;
  }

  void waits_for_request(MHD_Connection* c) {
    auto* peer = peer_of(c);
    if (!peer) return;
    std::lock_guard lock(mutex);
    peer->headers_due = Clock::now() + limits.header_deadline;
    wake_guard_locked(*peer->headers_due);
  }

  MHD_Result on_request(MHD_Connection* c, const char* url, const char* method, const char* upload,
                        size_t* upload_size, void** req_cls) {
    auto* exchange = static_cast<Exchange*>(*req_cls);
    if (!exchange) {
      if (auto* peer = peer_of(c)) {
        std::lock_guard lock(mutex);
        peer->headers_due.reset();
      }
      exchange = new Exchange();
      *req_cls = exchange;
      // Nothing of a request that may not be served is read past its
      // headers: answering now closes the connection after the answer.
      if (!from_own_origin(c, endpoint.port)) return queue(c, text_answer(403, "forbidden"));
      if (!holds_token(c, endpoint.token)) {
        auto refused = text_answer(401, "unauthorized");
        refused.headers.emplace_back("WWW-Authenticate", "Bearer");
        return queue(c, refused);
      }
      auto target = match(method, url);
      if (!target) return queue(c, text_answer(404, "not found"));
      exchange->target = std::move(*target);
      if (auto length = declared_length(c); length && *length > limits.max_body_bytes) {
        // A client that waits for leave to send hears the refusal at once;
        // any other one is already sending, so its body is read and dropped
        // to let it hear the answer.
        const char* expect = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Expect");
        if (expect && ::strcasecmp(expect, "100-continue") == 0) return queue(c, too_large());
        exchange->too_large = true;
      }
      const char* type = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Content-Type");
      exchange->raw = type && std::string_view(type).starts_with("application/octet-stream");
      return MHD_YES;
    }
    if (*upload_size != 0) {
      if (!exchange->too_large) {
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
    if (exchange->pending) return answer_pending(c, *exchange);
    if (exchange->too_large) return queue(c, too_large());
    return serve(c, *exchange);
  }

  Answer too_large() const {
    return text_answer(413, fmt::format("the request body is larger than {} bytes", limits.max_body_bytes));
  }

  MHD_Result serve(MHD_Connection* c, Exchange& exchange) {
    const auto& target = exchange.target;
    switch (target.route) {
      case Route::Command: {
        auto pending = start_pending(c, exchange);
        core->dispatch(target.name, std::move(exchange.body), exchange.raw,
                       [self = shared_from_this(), pending](Reply reply, ReplyKind kind) {
                         self->give(pending, reply_answer(std::move(reply), kind));
                       });
        return wait_for(c, exchange);
      }
      case Route::Events:
        return open_stream(c);
      case Route::Window: {
        const auto& label = core->config.window.label;
        auto state = core->window_state(label);
        return queue(c, {200, write_json(window_json(label, state ? std::optional(*state) : std::nullopt))});
      }
      case Route::Asset:
        return serve_asset(c, target.name);
      case Route::WindowClose:
      case Route::TrayClick:
      case Route::TrayMenu:
      case Route::Shortcut:
        break;
    }
    // The desktop's events run their handlers on the loop thread, which may
    // wait there for the engine: never here.
    auto pending = start_pending(c, exchange);
    auto once = std::make_shared<AnswerOnce>(shared_from_this(), pending);
    core->post([core = core, once, target = target, body = std::move(exchange.body)] {
      once->give(shell_event(*core, target, body));
    });
    return wait_for(c, exchange);
  }

  static Answer shell_event(detail::Core& core, const Target& target, const std::string& body) {
    const auto app = core.handle();
    const auto& label = core.config.window.label;
    switch (target.route) {
      case Route::WindowClose:
        return result_answer<std::optional<WindowState>>(
            app.deliver_close_request(label),
            [&](const std::optional<WindowState>& state) { return window_json(label, state); });
      case Route::TrayClick: {
        auto button = MouseButton::Left;
        if (!body.empty()) {
          const auto doc = nlohmann::json::parse(body, nullptr, false);
          const auto field = doc.is_object() ? doc.find("button") : doc.end();
          std::optional<MouseButton> parsed;
          if (doc.is_object() && field == doc.end()) parsed = MouseButton::Left;
          if (field != doc.end() && field->is_string()) parsed = parse_button(field->get<std::string>());
          if (!parsed) return text_answer(400, "expected {\"button\":\"left\"|\"right\"|\"middle\"}");
          button = *parsed;
        }
        // A click is a press and a release, as a desktop reports it.
        if (auto down = app.deliver_tray_click({button, ButtonState::Down}); !down) {
          return text_answer(400, down.error());
        }
        return result_answer<bool>(app.deliver_tray_click({button, ButtonState::Up}), [](const bool& shown) {
          nlohmann::ordered_json out;
          out["menu_shown"] = shown;
          return out;
        });
      }
      case Route::TrayMenu:
        return done_answer(app.deliver_menu(target.name));
      case Route::Shortcut:
        return done_answer(
            app.deliver_shortcut(target.name, target.pressed ? ShortcutState::Pressed : ShortcutState::Released));
      default:
        return text_answer(404, "not found");
    }
  }

  MHD_Result serve_asset(MHD_Connection* c, const std::string& path) {
    const auto found = core->config.assets.find(path);
    if (found == core->config.assets.end()) return queue(c, text_answer(404, "not found"));
    const EmbeddedAsset& asset = found->second;
    // The bytes live as long as the shell's configuration, and go out as
    // stored: already compressed, never compressed again.
    auto* response = MHD_create_response_from_buffer(asset.bytes.size(), const_cast<char*>(asset.bytes.data()),
                                                     MHD_RESPMEM_PERSISTENT);
    if (!response) return MHD_NO;
    MHD_add_response_header(response, "Content-Type", asset.mime_type.c_str());
    if (!asset.content_encoding.empty()) {
      MHD_add_response_header(response, "Content-Encoding", asset.content_encoding.c_str());
    }
    if (!core->config.content_security_policy.empty()) {
      MHD_add_response_header(response, "Content-Security-Policy", core->config.content_security_policy.c_str());
    }
    const auto queued = MHD_queue_response(c, 200, response);
    MHD_destroy_response(response);
    return queued;
  }

  // ---- answers from other threads ----

  // Gives an answer once, even when dropped unused (a loop that has ended
  // drops its tasks): the client then hears that the program is quitting.
  struct AnswerOnce {
    std::shared_ptr<Impl> server;
    std::shared_ptr<Pending> pending;
    AnswerOnce(std::shared_ptr<Impl> s, std::shared_ptr<Pending> p) : server(std::move(s)), pending(std::move(p)) {}
    void give(Answer answer) { server->give(pending, std::move(answer)); }
    ~AnswerOnce() { server->give(pending, quitting_answer()); }
  };

  std::shared_ptr<Pending> start_pending(MHD_Connection* c, Exchange& exchange) {
    exchange.pending = std::make_shared<Pending>();
    exchange.pending->connection = c;
    std::lock_guard lock(mutex);
    ++unanswered;
    return exchange.pending;
  }

  // Answers now when the answer is already there, else suspends the
  // connection until give() resumes it.
  MHD_Result wait_for(MHD_Connection* c, Exchange& exchange) {
    std::unique_lock lock(mutex);
    auto& pending = *exchange.pending;
    if (!pending.answer && !stopping) {
      pending.suspended = true;
      suspended.insert(exchange.pending);
      MHD_suspend_connection(c);
      return MHD_YES;
    }
    auto answer = pending.answer ? std::move(*pending.answer) : quitting_answer();
    lock.unlock();
    return queue(c, answer);
  }

  MHD_Result answer_pending(MHD_Connection* c, Exchange& exchange) {
    std::unique_lock lock(mutex);
    auto answer = exchange.pending->answer ? std::move(*exchange.pending->answer) : quitting_answer();
    lock.unlock();
    return queue(c, answer);
  }

  void give(const std::shared_ptr<Pending>& pending, Answer answer) {
    std::lock_guard lock(mutex);
    if (pending->answer) return;
    pending->answer = std::move(answer);
    if (pending->suspended) {
      pending->suspended = false;
      suspended.erase(pending);
      MHD_resume_connection(pending->connection);
      changed.notify_all();
    }
  }

  // ---- event streams ----

  struct StreamRef {
    std::shared_ptr<Impl> server;
    std::shared_ptr<Stream> stream;
  };

  MHD_Result open_stream(MHD_Connection* c) {
    auto* peer = peer_of(c);
    {
      std::lock_guard lock(mutex);
      if (stopping) return queue(c, quitting_answer());
      if (streams >= limits.max_event_streams) {
        return queue(c, text_answer(503, fmt::format("too many event streams are open (at most {})",
                                                     limits.max_event_streams)));
      }
      ++streams;
    }
    auto stream = std::make_shared<Stream>();
    stream->connection = c;
    stream->peer_id = peer ? peer->id : 0;
    stream->last_write = Clock::now();
    stream->subscriber = core->subscribe();
    {
      std::lock_guard lock(stream->subscriber->mutex);
      stream->subscriber->on_ready = [weak = weak_from_this(), stream = std::weak_ptr(stream)] {
        auto self = weak.lock();
        auto s = stream.lock();
        if (self && s) self->wake_stream(*s);
      };
    }
    {
      std::lock_guard lock(mutex);
      if (peer) peer->stream = stream;
      // The guard watches the new reader for a hang-up.
      wake_guard_locked(Clock::now());
    }
    auto* ref = new StreamRef{shared_from_this(), stream};
    auto* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024, &read_stream_cb, ref,
                                                       &free_stream_cb);
    if (!response) {
      free_stream_cb(ref);
      return MHD_NO;
    }
    MHD_add_response_header(response, "Content-Type", "text/event-stream");
    MHD_add_response_header(response, "Cache-Control", "no-cache");
    const auto queued = MHD_queue_response(c, 200, response);
    MHD_destroy_response(response);
    return queued;
  }

  static ssize_t read_stream_cb(void* cls, uint64_t, char* buf, size_t max) {
    auto& ref = *static_cast<StreamRef*>(cls);
    return ref.server->read_stream(*ref.stream, buf, max);
  }

  static void free_stream_cb(void* cls) {
    auto* ref = static_cast<StreamRef*>(cls);
    ref->server->end_stream(*ref->stream);
    delete ref;
  }

  ssize_t read_stream(Stream& stream, char* buf, size_t max) {
    if (stream.out.empty()) {
      auto& subscriber = *stream.subscriber;
      // The subscriber's lock, then ours: the order in which an arriving
      // event wakes the stream, so that none is missed between the two.
      std::lock_guard sub_lock(subscriber.mutex);
      std::lock_guard lock(mutex);
      if (stream.hung_up || subscriber.overflowed) return MHD_CONTENT_READER_END_WITH_ERROR;
      const auto now = Clock::now();
      if (!subscriber.lines.empty()) {
        for (auto& line : subscriber.lines) stream.out += line;
        subscriber.lines.clear();
        subscriber.queued_bytes = 0;
      } else if (subscriber.closed) {
        return MHD_CONTENT_READER_END_OF_STREAM;
      } else if (now - stream.last_write >= limits.heartbeat) {
        // A comment line: it finds a reader that has gone away.
        stream.out = ":\n\n";
      } else {
        stream.suspended = true;
        MHD_suspend_connection(stream.connection);
        return 0;
      }
      stream.last_write = now;
    }
    const auto size = std::min(max, stream.out.size());
    std::memcpy(buf, stream.out.data(), size);
    stream.out.erase(0, size);
    return static_cast<ssize_t>(size);
  }

  void wake_stream(Stream& stream) {
    std::lock_guard lock(mutex);
    wake_stream_locked(stream);
  }

  void wake_stream_locked(Stream& stream) {
    if (!stream.suspended) return;
    stream.suspended = false;
    MHD_resume_connection(stream.connection);
  }

  void end_stream(Stream& stream) {
    {
      std::lock_guard lock(stream.subscriber->mutex);
      stream.subscriber->on_ready = nullptr;
    }
    core->unsubscribe(stream.subscriber);
    std::lock_guard lock(mutex);
    if (auto found = peers.find(stream.peer_id); found != peers.end()) found->second->stream.reset();
    --streams;
    changed.notify_all();
  }

  // ---- the guard thread ----

  // Makes the guard look again when `due` comes before its next wake.
  void wake_guard_locked(Clock::time_point due) {
    if (due >= guard_due) return;
    guard_due = due;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_fd, &one, sizeof one);
  }

  void guard_loop() {
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> ids;
    std::unique_lock lock(mutex);
    while (!guard_stop) {
      fds.assign(1, pollfd{wake_fd, POLLIN, 0});
      ids.assign(1, 0);
      auto due = Clock::time_point::max();
      for (const auto& [id, peer] : peers) {
        if (peer->headers_due) due = std::min(due, *peer->headers_due);
        if (peer->stream && !peer->stream->hung_up && peer->fd >= 0) {
          fds.push_back(pollfd{peer->fd, POLLRDHUP, 0});
          ids.push_back(id);
          if (peer->stream->suspended) due = std::min(due, peer->stream->last_write + limits.heartbeat);
        }
      }
      guard_due = due;
      lock.unlock();
      int timeout = -1;
      if (due != Clock::time_point::max()) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<std::int64_t>(wait, 0, 60'000));
      }
      const int ready = ::poll(fds.data(), fds.size(), timeout);
      if (ready > 0 && (fds[0].revents & POLLIN)) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto got = ::read(wake_fd, &count, sizeof count);
      }
      lock.lock();
      guard_due = Clock::time_point::max();
      for (std::size_t i = 1; ready > 0 && i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
        // The id, not the descriptor: a descriptor closed meanwhile may now
        // belong to another connection.
        auto found = peers.find(ids[i]);
        if (found == peers.end() || !found->second->stream) continue;
        found->second->stream->hung_up = true;
        wake_stream_locked(*found->second->stream);
      }
      const auto now = Clock::now();
      for (const auto& [id, peer] : peers) {
        if (peer->headers_due && *peer->headers_due <= now) {
          // The event loop sees the end of the stream and closes it.
          ::shutdown(peer->fd, SHUT_RDWR);
          peer->headers_due.reset();
        }
        if (peer->stream && peer->stream->suspended && peer->stream->last_write + limits.heartbeat <= now) {
          wake_stream_locked(*peer->stream);
        }
      }
    }
  }

  // ---- the end ----

  void remove_file() {
    if (file.empty()) return;
    // Another instance may have taken the file over since; leave its file.
    if (auto current = read_ipc_file(file); current && current->token == endpoint.token) {
      std::error_code ec;
      std::filesystem::remove(file, ec);
    }
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      if (stopped) return;
      stopped = true;
      stopping = true;
    }
    remove_file();
    if (!daemon) return stop_guard();
    {
      std::lock_guard lock(mutex);
      for (const auto& pending : suspended) {
        pending->suspended = false;
        if (!pending->answer) pending->answer = quitting_answer();
        MHD_resume_connection(pending->connection);
      }
      suspended.clear();
    }
    // Every stream ends; a suspended one is woken to say so.
    core->close_subscribers();
    {
      std::unique_lock lock(mutex);
      changed.wait_for(lock, kStopGrace, [&] { return streams == 0 && unanswered == 0; });
    }
    // No connection is suspended any more: the library may close them all.
    MHD_stop_daemon(daemon);
    daemon = nullptr;
    stop_guard();
  }

  void stop_guard() {
    {
      std::lock_guard lock(mutex);
      guard_stop = true;
      const std::uint64_t one = 1;
      if (wake_fd >= 0) [[maybe_unused]] auto written = ::write(wake_fd, &one, sizeof one);
    }
    if (guard.joinable()) guard.join();
  }
};

base::Result<std::unique_ptr<IpcServer>> IpcServer::start(std::shared_ptr<detail::Core> core) {
  auto data_dir = resolve_data_dir(core->config.env);
  if (!data_dir) return base::fail(data_dir.error());
  if (auto made = base::create_dirs(*data_dir); !made) {
    return base::fail(fmt::format("cannot create {}: {}", data_dir->string(), made.error()));
  }

  auto token = random_hex(32);
  if (!token) return base::fail(token.error());

  auto impl = std::make_shared<Impl>();
  impl->core = core;
  impl->limits = core->config.ipc_limits;
  impl->endpoint.token = std::move(*token);
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return base::fail(fmt::format("cannot create an event descriptor: {}", std::strerror(errno)));
  std::unique_ptr<IpcServer> self(new IpcServer(impl));

  // The socket is ours to bind, so that the port is known before the first
  // client can reach the event loop; the queue of waiting connections is the
  // system's usual one.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return base::fail(fmt::format("cannot listen on 127.0.0.1: {}", std::strerror(errno)));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, SOMAXCONN) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = errno;
    ::close(listener);
    return base::fail(fmt::format("cannot listen on 127.0.0.1: {}", std::strerror(error)));
  }
  impl->endpoint.port = ntohs(address.sin_port);

  const unsigned idle = static_cast<unsigned>(std::max<std::int64_t>(1, impl->limits.idle_timeout.count()));
  // One event loop serves every connection; a connection waiting for a
  // command's reply or for events is set aside until its answer comes.
  impl->daemon = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG, 0, nullptr,
      nullptr, &Impl::on_request_cb, impl.get(),                         //
      MHD_OPTION_EXTERNAL_LOGGER, &Impl::log_cb, impl.get(),              //
      MHD_OPTION_LISTEN_SOCKET, listener,                                 // closed by the library at its end
      MHD_OPTION_CONNECTION_LIMIT, impl->limits.max_connections,          //
      MHD_OPTION_CONNECTION_TIMEOUT, idle,                                //
      MHD_OPTION_NOTIFY_COMPLETED, &Impl::on_completed_cb, impl.get(),    //
      MHD_OPTION_NOTIFY_CONNECTION, &Impl::on_connection_cb, impl.get(),  //
      MHD_OPTION_END);
  if (!impl->daemon) {
    ::close(listener);
    return base::fail("cannot listen on 127.0.0.1");
  }
  impl->started = true;

  auto guard = base::spawn_thread("shell-ipc-guard", 256 * 1024, [raw = impl.get()] { raw->guard_loop(); });
  if (!guard) {
    self->stop();
    return base::fail(guard.error());
  }
  impl->guard = std::move(*guard);

  const auto file = *data_dir / kIpcFileName;
  if (auto written = write_ipc_file(file, impl->endpoint); !written) {
    self->stop();
    return base::fail(written.error());
  }
  impl->file = file;
  base::log("[shell] ", "listening on 127.0.0.1:{}", impl->endpoint.port);
  return self;
}

IpcServer::~IpcServer() { stop(); }

void IpcServer::remove_ipc_file() { impl_->remove_file(); }

void IpcServer::stop() { impl_->stop(); }

}  // namespace platform::shell
