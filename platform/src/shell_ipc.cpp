#include "shell_ipc.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <httplib.h>
#include <thread>

#include "base/file.hpp"
#include "base/log.hpp"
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

base::Result<IpcEndpoint> read_ipc_file(const std::filesystem::path& file) {
  auto text = base::read_file(file);
  if (!text) return base::fail(fmt::format("cannot read {}: {}", file.string(), text.error()));
  const auto doc = nlohmann::json::parse(*text, nullptr, false);
  const auto malformed = base::fail(fmt::format("{} is malformed", file.string()));
  if (!doc.is_object()) return malformed;
  const auto port = doc.find("port");
  const auto token = doc.find("token");
  if (port == doc.end() || !port->is_number_integer() || token == doc.end() || !token->is_string()) {
    return malformed;
  }
  const auto number = port->get<std::int64_t>();
  if (number < 1 || number > 65535) return malformed;
  return IpcEndpoint{static_cast<int>(number), token->get<std::string>()};
}

namespace {

constexpr auto kHeartbeat = std::chrono::seconds(15);
constexpr std::size_t kWorkers = 32;

void reply_text(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(write_json(text), "application/json");
}

template <class T>
void reply_result(httplib::Response& res, const base::Result<T>& result,
                  const std::function<nlohmann::ordered_json(const T&)>& to_json) {
  if (!result) return reply_text(res, 400, result.error());
  res.set_content(write_json(to_json(*result)), "application/json");
}

void reply_done(httplib::Response& res, const base::Result<void>& result) {
  if (!result) return reply_text(res, 400, result.error());
  res.set_content("null", "application/json");
}

nlohmann::ordered_json window_json(const std::string& label, const std::optional<WindowState>& state) {
  if (!state) return nullptr;
  nlohmann::ordered_json out;
  out["label"] = label;
  out["visible"] = state->visible;
  out["minimized"] = state->minimized;
  out["focused"] = state->focused;
  return out;
}

bool header_is(const httplib::Request& req, const char* name, const std::string& expected) {
  return req.get_header_value_count(name) == 1 && req.get_header_value(name) == expected;
}

// The server's own origin and host only: a web page elsewhere (DNS
// rebinding, a cross-site form) must not reach the command channel.
bool from_own_origin(const httplib::Request& req, int port) {
  const auto host_ok = header_is(req, "Host", fmt::format("127.0.0.1:{}", port)) ||
                       header_is(req, "Host", fmt::format("localhost:{}", port));
  const auto origin_ok = !req.has_header("Origin") ||
                         header_is(req, "Origin", fmt::format("http://127.0.0.1:{}", port));
  return host_ok && origin_ok;
}

bool holds_token(const httplib::Request& req, const std::string& token) {
  if (req.get_header_value_count("Authorization") != 1) return false;
  const auto value = req.get_header_value("Authorization");
  constexpr std::string_view kScheme = "Bearer ";
  if (!value.starts_with(kScheme)) return false;
  const auto given = std::string_view(value).substr(kScheme.size());
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

std::optional<MouseButton> parse_button(std::string_view name) {
  if (name == "left") return MouseButton::Left;
  if (name == "right") return MouseButton::Right;
  if (name == "middle") return MouseButton::Middle;
  return std::nullopt;
}

void install_routes(httplib::Server& server, const std::shared_ptr<detail::Core>& core) {
  server.Post(R"(/ipc/(.+))", [core](const httplib::Request& req, httplib::Response& res) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    const bool raw = req.get_header_value("Content-Type").starts_with("application/octet-stream");
    core->dispatch(req.matches[1], req.body, raw,
                   [promise](Reply reply) { promise->set_value(std::move(reply)); });
    const auto reply = future.get();
    if (!reply) return reply_text(res, 400, reply.error());
    res.set_content(*reply, "application/json");
  });

  server.Get("/events", [core](const httplib::Request&, httplib::Response& res) {
    auto subscriber = core->subscribe();
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [subscriber](std::size_t, httplib::DataSink& sink) {
          std::unique_lock lock(subscriber->mutex);
          subscriber->wake.wait_for(lock, kHeartbeat,
                                    [&] { return subscriber->closed || !subscriber->lines.empty(); });
          if (!subscriber->lines.empty()) {
            auto lines = std::move(subscriber->lines);
            subscriber->lines.clear();
            lock.unlock();
            for (const auto& line : lines) {
              if (!sink.write(line.data(), line.size())) return false;
            }
            return true;
          }
          if (subscriber->closed) {
            lock.unlock();
            sink.done();
            return true;
          }
          lock.unlock();
          // A comment line: it finds a reader that has gone away.
          static constexpr std::string_view kPing = ":\n\n";
          return sink.write(kPing.data(), kPing.size());
        },
        [core, subscriber](bool) { core->unsubscribe(subscriber); });
  });

  const auto label = core->config.window.label;
  server.Get("/shell/window", [core, label](const httplib::Request&, httplib::Response& res) {
    auto state = core->window_state(label);
    res.set_content(write_json(window_json(label, state ? std::optional(*state) : std::nullopt)),
                    "application/json");
  });

  server.Post("/shell/window-close", [core, label](const httplib::Request&, httplib::Response& res) {
    reply_result<std::optional<WindowState>>(
        res, core->handle().deliver_close_request(label),
        [&](const std::optional<WindowState>& state) { return window_json(label, state); });
  });

  server.Post("/shell/tray-click", [core](const httplib::Request& req, httplib::Response& res) {
    auto button = MouseButton::Left;
    if (!req.body.empty()) {
      const auto doc = nlohmann::json::parse(req.body, nullptr, false);
      const auto field = doc.is_object() ? doc.find("button") : doc.end();
      std::optional<MouseButton> parsed;
      if (doc.is_object() && field == doc.end()) parsed = MouseButton::Left;
      if (field != doc.end() && field->is_string()) parsed = parse_button(field->get<std::string>());
      if (!parsed) return reply_text(res, 400, "expected {\"button\":\"left\"|\"right\"|\"middle\"}");
      button = *parsed;
    }
    // A click is a press and a release, as a desktop reports it.
    const auto app = core->handle();
    if (auto down = app.deliver_tray_click({button, ButtonState::Down}); !down) {
      return reply_text(res, 400, down.error());
    }
    reply_result<bool>(res, app.deliver_tray_click({button, ButtonState::Up}), [](const bool& shown) {
      nlohmann::ordered_json out;
      out["menu_shown"] = shown;
      return out;
    });
  });

  server.Post(R"(/shell/tray-menu/(.+))", [core](const httplib::Request& req, httplib::Response& res) {
    reply_done(res, core->handle().deliver_menu(req.matches[1].str()));
  });

  server.Post(R"(/shell/shortcut/([^/]+)/(pressed|released))",
              [core](const httplib::Request& req, httplib::Response& res) {
                const auto state =
                    req.matches[2] == "pressed" ? ShortcutState::Pressed : ShortcutState::Released;
                reply_done(res, core->handle().deliver_shortcut(req.matches[1].str(), state));
              });

  server.Get(R"(/(.*))", [core](const httplib::Request& req, httplib::Response& res) {
    const std::string path = req.matches[1].str().empty() ? "index.html" : req.matches[1].str();
    const auto found = core->config.assets.find(path);
    if (found == core->config.assets.end()) return reply_text(res, 404, "not found");
    const EmbeddedAsset& asset = found->second;
    if (!core->config.content_security_policy.empty()) {
      res.set_header("Content-Security-Policy", core->config.content_security_policy);
    }
    if (!asset.content_encoding.empty()) res.set_header("Content-Encoding", asset.content_encoding);
    // Served through a provider: the bytes are already compressed, and the
    // server must not compress them again.
    res.set_content_provider(asset.bytes.size(), asset.mime_type,
                             [&asset](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               return sink.write(asset.bytes.data() + offset, length);
                             });
  });
}

}  // namespace

base::Result<std::unique_ptr<IpcServer>> IpcServer::start(std::shared_ptr<detail::Core> core) {
  auto data_dir = resolve_data_dir(core->config.env);
  if (!data_dir) return base::fail(data_dir.error());
  if (auto made = base::create_dirs(*data_dir); !made) {
    return base::fail(fmt::format("cannot create {}: {}", data_dir->string(), made.error()));
  }

  auto token = random_hex(32);
  if (!token) return base::fail(token.error());

  std::unique_ptr<IpcServer> self(new IpcServer());
  self->core_ = core;
  self->server_ = std::make_unique<httplib::Server>();
  auto& server = *self->server_;
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  // One request per connection: an idle kept-alive connection would hold a
  // worker and delay the shutdown.
  server.set_keep_alive_max_count(1);

  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return base::fail("cannot listen on 127.0.0.1");
  self->endpoint_ = IpcEndpoint{port, std::move(*token)};

  server.set_pre_routing_handler(
      [port, token = self->endpoint_.token](const httplib::Request& req, httplib::Response& res) {
        if (!from_own_origin(req, port)) {
          reply_text(res, 403, "forbidden");
          return httplib::Server::HandlerResponse::Handled;
        }
        if (!holds_token(req, token)) {
          res.set_header("WWW-Authenticate", "Bearer");
          reply_text(res, 401, "unauthorized");
          return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
      });
  install_routes(server, core);

  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto thread = base::spawn_thread("shell-ipc", base::kDefaultStack, [&server, finished] {
    server.listen_after_bind();
    finished->store(true);
  });
  if (!thread) return base::fail(thread.error());
  self->thread_ = std::move(*thread);
  // stop() only takes effect once the server runs.
  while (!server.is_running() && !finished->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  self->file_ = *data_dir / kIpcFileName;
  if (auto written = write_ipc_file(self->file_, self->endpoint_); !written) {
    self->file_.clear();
    self->stop();
    return base::fail(written.error());
  }
  base::log("[shell] ", "listening on 127.0.0.1:{}", port);
  return self;
}

IpcServer::~IpcServer() { stop(); }

void IpcServer::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (!file_.empty()) {
    // Another instance may have taken the file over since; leave its file.
    if (auto current = read_ipc_file(file_); current && current->token == endpoint_.token) {
      std::error_code ec;
      std::filesystem::remove(file_, ec);
    }
  }
  core_->close_subscribers();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace platform::shell
