// The command server's start and end: the listening socket, ipc.json, the
// event loop, and the quit that answers everyone still waiting.
#include "shell_ipc.hpp"

#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/file.hpp"
#include "base/log.hpp"
#include "memory_return.hpp"
#include "shell_ipc_server.hpp"

namespace platform::shell {

namespace {

// How long the end of the program waits for the last answers and the ends of
// the event streams to reach their clients.
constexpr auto kStopGrace = std::chrono::milliseconds(250);

// A reply at least this large has the heap's free pages go back to the
// system once it, and the work behind it, are over.
constexpr std::size_t kLargeReply = std::size_t{1} << 20;

void free_body(void* cls) {
  auto* body = static_cast<std::string*>(cls);
  const bool large = body->capacity() >= kLargeReply;
  delete body;
  if (large) platform::detail::large_block_freed();
}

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

namespace ipc {

Answer text_answer(unsigned status, const std::string& text) { return {status, write_json(text)}; }

Answer quitting_answer() { return text_answer(503, "the program is quitting"); }

MHD_Result queue(MHD_Connection* connection, Answer answer) {
  // The response owns the body from here and frees it once sent: a large
  // reply is never held twice.
  auto* body = new std::string(std::move(answer.body));
  auto* response =
      MHD_create_response_from_buffer_with_free_callback_cls(body->size(), body->data(), &free_body, body);
  if (!response) {
    delete body;
    return MHD_NO;
  }
  MHD_add_response_header(response, "Content-Type", answer.content_type.c_str());
  for (const auto& [name, value] : answer.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
  const auto queued = MHD_queue_response(connection, answer.status, response);
  MHD_destroy_response(response);
  return queued;
}

}  // namespace ipc

IpcServer::Impl::~Impl() {
  if (wake_fd >= 0) ::close(wake_fd);
}

MHD_Result IpcServer::Impl::on_request_cb(void* cls, MHD_Connection* c, const char* url, const char* method,
                                          const char*, const char* upload, size_t* upload_size, void** req_cls) {
  return static_cast<Impl*>(cls)->on_request(c, url, method, upload, upload_size, req_cls);
}

void IpcServer::Impl::on_completed_cb(void* cls, MHD_Connection* c, void** req_cls, MHD_RequestTerminationCode) {
  auto& self = *static_cast<Impl*>(cls);
  auto* exchange = static_cast<ipc::Exchange*>(*req_cls);
  if (exchange) self.request_done(*exchange);
  delete exchange;
  *req_cls = nullptr;
  self.waits_for_request(c);
}

void IpcServer::Impl::on_connection_cb(void* cls, MHD_Connection* c, void** socket_context,
                                       MHD_ConnectionNotificationCode code) {
  auto& self = *static_cast<Impl*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    self.opened(c, socket_context);
  } else {
    self.closed(socket_context);
  }
}

void IpcServer::Impl::log_cb(void* cls, const char* format, va_list args) {
  // Until it listens, the library's reasons are ours to report; after that
  // they describe what clients do, and a hostile one must not fill the log.
  if (static_cast<Impl*>(cls)->started.load()) return;
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  std::string_view line(text);
  while (line.ends_with('\n')) line.remove_suffix(1);
  base::log("[shell] ", "{}", line);
}

void IpcServer::Impl::remove_file() {
  if (file.empty()) return;
  // Another instance may have taken the file over since; leave its file.
  if (auto current = read_ipc_file(file); current && current->token == endpoint.token) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
  }
}

void IpcServer::Impl::stop() {
  {
    std::lock_guard lock(mutex);
    if (stopped) return;
    stopped = true;
    stopping = true;
  }
  remove_file();
  if (!daemon) return stop_guard();
  answer_all_quitting();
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
