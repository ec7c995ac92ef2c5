// The routes: a command goes to the shell's dispatcher, a desktop event to the
// loop thread, the window state and the embedded files are answered at once.
#include "shell_ipc_server.hpp"

namespace platform::shell {

namespace {

using ipc::Answer;
using ipc::text_answer;

Answer reply_answer(Reply reply, ReplyKind kind) {
  if (!reply) return text_answer(400, reply.error());
  Answer answer{200, std::move(*reply)};
  if (kind == ReplyKind::Bytes) answer.content_type = "application/octet-stream";
  return answer;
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

// Gives an answer once, even when dropped unused (a loop that has ended
// drops its tasks): the client then hears that the program is quitting.
struct AnswerOnce {
  std::shared_ptr<IpcServer::Impl> server;
  std::shared_ptr<ipc::Pending> pending;
  AnswerOnce(std::shared_ptr<IpcServer::Impl> s, std::shared_ptr<ipc::Pending> p)
      : server(std::move(s)), pending(std::move(p)) {}
  void give(Answer answer) { server->give(pending, std::move(answer)); }
  ~AnswerOnce() { server->give(pending, ipc::quitting_answer()); }
};

}  // namespace

MHD_Result IpcServer::Impl::serve(MHD_Connection* c, ipc::Exchange& exchange) {
  const auto& target = exchange.target;
  switch (target.route) {
    case ipc::Route::Command: {
      // A reply at hand goes out from here, waking no other thread; after
      // the quit has begun every call takes the usual way, which says so.
      if (core->config.quick_answer && !quitting() && core->serving()) {
        if (auto json = core->config.quick_answer(target.name, core->handle())) {
          return ipc::queue(c, {200, std::move(*json)});
        }
      }
      auto pending = start_pending(c, exchange);
      core->dispatch(target.name, std::move(exchange.body), exchange.raw,
                     [self = shared_from_this(), pending](Reply reply, ReplyKind kind) {
                       self->give(pending, reply_answer(std::move(reply), kind));
                     });
      return wait_for(c, exchange);
    }
    case ipc::Route::Events:
      return open_stream(c);
    case ipc::Route::Window: {
      const auto& label = core->config.window.label;
      auto state = core->window_state(label);
      return ipc::queue(c, {200, write_json(window_json(label, state ? std::optional(*state) : std::nullopt))});
    }
    case ipc::Route::Asset:
      return serve_asset(c, target.name);
    case ipc::Route::WindowClose:
    case ipc::Route::TrayClick:
    case ipc::Route::TrayMenu:
    case ipc::Route::Shortcut:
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

ipc::Answer IpcServer::Impl::shell_event(detail::Core& core, const ipc::Target& target, const std::string& body) {
  const auto app = core.handle();
  const auto& label = core.config.window.label;
  switch (target.route) {
    case ipc::Route::WindowClose:
      return result_answer<std::optional<WindowState>>(
          app.deliver_close_request(label),
          [&](const std::optional<WindowState>& state) { return window_json(label, state); });
    case ipc::Route::TrayClick: {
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
    case ipc::Route::TrayMenu:
      return done_answer(app.deliver_menu(target.name));
    case ipc::Route::Shortcut:
      return done_answer(
          app.deliver_shortcut(target.name, target.pressed ? ShortcutState::Pressed : ShortcutState::Released));
    default:
      return text_answer(404, "not found");
  }
}

MHD_Result IpcServer::Impl::serve_asset(MHD_Connection* c, const std::string& path) {
  const auto found = core->config.assets.find(path);
  if (found == core->config.assets.end()) return ipc::queue(c, text_answer(404, "not found"));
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

}  // namespace platform::shell
