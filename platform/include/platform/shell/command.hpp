#pragma once
// The command channel: each invocation (name, arguments) goes to the one
// installed CommandHandler, which answers once through its Responder, now or
// later from any thread.
#include <fmt/format.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/shell/app.hpp"

namespace platform::shell {

// A reply: JSON text on success, or the error text.
using Reply = base::Result<std::string>;

// How a successful reply travels. Replies are JSON, except that a command
// answering raw bytes (a file's content) gives them as they are: the channel
// sends the first as application/json and the second as
// application/octet-stream, byte for byte. There is no third kind.
enum class ReplyKind { Json, Bytes };

// Raw bytes as a command handler's value.
struct Bytes {
  std::string data;
};

class Responder {
 public:
  using Sink = std::function<void(Reply)>;
  // A sink that is also told how a successful reply travels.
  using TypedSink = std::function<void(Reply, ReplyKind)>;

  // `command` names the invocation in the text sent when every copy of the
  // responder is gone without a reply, so that no caller waits for ever.
  Responder(std::string command, Sink sink);
  Responder(std::string command, TypedSink sink);

  void ok(const nlohmann::ordered_json& value) const;
  // `json` is already-written JSON text.
  void ok_json(std::string json) const;
  // Raw bytes, sent as they are.
  void ok_bytes(std::string bytes) const;
  void error(std::string text) const;
  void reply(Reply reply) const;
  // True once a reply has gone out; later replies are dropped.
  bool replied() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct CommandCall {
  std::string name;
  // The arguments as the client sent them: JSON text, or raw bytes when
  // `raw` is set (the client sent application/octet-stream).
  std::string body;
  bool raw = false;
  AppHandle app;
  Responder responder;

  // The managed state of type T, or the dispatcher's error text naming the
  // argument key `field` and this command.
  template <class T>
  base::Result<std::shared_ptr<T>> state(std::string_view field) const {
    if (auto value = app.try_state<T>()) return value;
    return base::fail(fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before "
        "using this command",
        field, name));
  }
};

// Returns false, without replying, for a name it does not know; the shell
// then replies "Command {} not found". Called on the event-loop thread.
using CommandHandler = std::function<bool(CommandCall)>;

// Gives a command's JSON reply on the command channel's own thread when it
// is at hand without waiting for any other thread; none sends the call to
// the CommandHandler as usual. Must never block, and must answer only what
// the handler would answer to the same call at that moment.
using QuickAnswer = std::function<std::optional<std::string>(std::string_view name, const AppHandle& app)>;

// Writes a JSON value the way replies and events carry it: compact, raw
// UTF-8, invalid UTF-8 replaced.
std::string write_json(const nlohmann::ordered_json& value);

}  // namespace platform::shell
