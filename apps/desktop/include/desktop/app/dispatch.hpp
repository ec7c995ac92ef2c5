#pragma once
// The command dispatcher: one table row per command (name, synchronous or
// asynchronous, its parameters, its handler), and the argument reader whose
// error texts the front end shows.
//
//   sync_command("playlist_get", playlist_get, arg<std::string>("id"))
//   async_command("get_state", get_state, kState)
//
// Parameters are read in their order and reading stops at the first failure,
// which is the reply; the handler then does not run. A handler takes the read
// values in the same order (a payload argument by value or reference, a
// managed state as `T&`, the application as `const AppHandle&`) and returns
// a value, a base::Result<T> whose error text is the reply as it stands, or
// nothing (replied as null). An asynchronous handler may also return a
// platform::Task of any of those, replied when it ends.
#include <fmt/format.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "desktop/app/state.hpp"
#include "platform/runtime.hpp"
#include "platform/shell/command.hpp"

namespace desktop::dispatch {

using platform::shell::AppHandle;
using platform::shell::CommandCall;

// ---- parameters ----

// An argument read from the payload under its camelCase key. An optional
// type reads an absent key or null as none. A key given twice, the
// argument's own or one of an object inside it, is refused with the JSON
// reader's "duplicate field `k`".
template <class T>
struct Arg {
  std::string_view key;
};
template <class T>
constexpr Arg<T> arg(std::string_view key) {
  return {key};
}

// A managed state; the key names it in the error text when it is not stored.
template <class T>
struct State {
  std::string_view key;
};
inline constexpr State<AppState> kState{"state"};
inline constexpr State<ImportJobs> kJobs{"jobs"};

// The application handle; it has no key and cannot fail.
struct App {};
inline constexpr App kApp{};

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// The arguments of one invocation, parsed once, when the first argument is read.
class Payload {
 public:
  explicit Payload(const CommandCall& call) : call_(call) {}

  // The value under `key`: null when the key is absent (or the payload is
  // no object), else the value; or the invalid-args text for a payload that
  // cannot carry values, or for a key given twice. The objects inside the
  // value keep every occurrence of a repeated key, so that its reader
  // refuses them as the strict reader of text does.
  base::Result<const base::json::Value*> find(std::string_view key);

 private:
  const CommandCall& call_;
  std::optional<base::Result<base::json::Value>> parsed_;
};

namespace detail {

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <class P>
struct Param;

template <class T>
struct Param<Arg<T>> {
  using Value = T;
  static base::Result<T> read(const Arg<T>& param, const CommandCall& call, Payload& payload) {
    auto found = payload.find(param.key);
    if (!found) return base::fail(std::move(found.error()));
    if (!*found) {
      if constexpr (is_optional<T>) {
        return T{};
      } else {
        return base::fail(invalid_args(param.key, call.name,
                                       fmt::format("command {} missing required key {}", call.name, param.key)));
      }
    }
    auto value = base::json::from_value<T>(**found);
    if (!value) return base::fail(invalid_args(param.key, call.name, value.error()));
    return std::move(*value);
  }
  static T& get(T& value) { return value; }
};

template <class T>
struct Param<State<T>> {
  using Value = std::shared_ptr<T>;
  static base::Result<Value> read(const State<T>& param, const CommandCall& call, Payload&) {
    return call.state<T>(param.key);
  }
  static T& get(Value& value) { return *value; }
};

template <>
struct Param<App> {
  using Value = AppHandle;
  static base::Result<Value> read(const App&, const CommandCall& call, Payload&) { return call.app; }
  static const AppHandle& get(Value& value) { return value; }
};

// Reads every parameter in order, stopping at the first failure.
template <class... P>
base::Result<std::tuple<typename Param<P>::Value...>> read_params(const std::tuple<P...>& params,
                                                                  const CommandCall& call) {
  Payload payload(call);
  std::optional<std::string> error;
  std::tuple<std::optional<typename Param<P>::Value>...> slots;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          if (error) return;
          using Kind = std::tuple_element_t<I, std::tuple<P...>>;
          auto value = Param<Kind>::read(std::get<I>(params), call, payload);
          if (value) {
            std::get<I>(slots).emplace(std::move(*value));
          } else {
            error = std::move(value.error());
          }
        }(),
        ...);
  }(std::index_sequence_for<P...>{});
  if (error) return base::fail(std::move(*error));
  return std::apply([](auto&... slot) { return std::tuple<typename Param<P>::Value...>(std::move(*slot)...); },
                    slots);
}

template <class R>
inline constexpr bool is_result = false;
template <class T>
inline constexpr bool is_result<base::Result<T>> = true;

template <class R>
inline constexpr bool is_task = false;
template <class T>
inline constexpr bool is_task<platform::Task<T>> = true;

// A handler's value as a reply: the value's JSON, null for nothing, the
// error text as it stands.
template <class R>
platform::shell::Reply to_reply(R&& value) {
  using V = std::remove_cvref_t<R>;
  if constexpr (is_result<V>) {
    if (!value) return base::fail(std::move(value.error()));
    if constexpr (std::is_void_v<typename V::value_type>) {
      return std::string("null");
    } else {
      return base::json::to_string(*value);
    }
  } else {
    return base::json::to_string(value);
  }
}

// Sends a handler's value: raw bytes as they are, anything else as its reply.
template <class R>
void answer(const platform::shell::Responder& responder, R&& value) {
  using V = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<V, platform::shell::Bytes>) {
    responder.ok_bytes(std::move(value.data));
  } else if constexpr (is_result<V>) {
    if constexpr (std::is_same_v<typename V::value_type, platform::shell::Bytes>) {
      if (!value) return responder.error(std::move(value.error()));
      responder.ok_bytes(std::move(value->data));
    } else {
      responder.reply(to_reply(std::forward<R>(value)));
    }
  } else {
    responder.reply(to_reply(std::forward<R>(value)));
  }
}

template <class H, class... P>
void run_handler(const H& handler, const std::tuple<P...>& params, const CommandCall& call) {
  auto values = read_params(params, call);
  if (!values) return call.responder.error(std::move(values.error()));
  auto invoke = [&]() -> decltype(auto) {
    return std::apply([&](auto&... v) -> decltype(auto) { return std::invoke(handler, Param<P>::get(v)...); },
                      *values);
  };
  using R = std::remove_cvref_t<decltype(invoke())>;
  if constexpr (std::is_void_v<R>) {
    invoke();
    call.responder.ok_json("null");
  } else if constexpr (is_task<R>) {
    invoke().then([responder = call.responder](auto result) {
      if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
        if (!result) return responder.error(std::move(result.error()));
        responder.ok_json("null");
      } else {
        if (!result) return responder.error(std::move(result.error()));
        answer(responder, std::move(*result));
      }
    });
  } else {
    answer(call.responder, invoke());
  }
}

}  // namespace detail

// ---- the table ----

enum class Mode { Sync, Async };

// The stores a synchronous command reads or changes. Calls that share a store
// run one after the other, in the order they came, so a read sees every
// write that came before it; a call never waits for calls of other stores.
struct Stores {
  std::uint32_t bits = 0;
  friend constexpr Stores operator|(Stores a, Stores b) { return {a.bits | b.bits}; }
  constexpr bool shares(Stores other) const { return (bits & other.bits) != 0; }
};
inline constexpr Stores kBlacklistStore{1u << 0};
inline constexpr Stores kLikesStore{1u << 1};  // the likes and the play counts
inline constexpr Stores kListensStore{1u << 2};
inline constexpr Stores kPlaylistsStore{1u << 3};
inline constexpr Stores kImportsStore{1u << 4};
inline constexpr Stores kVoiceStore{1u << 5};
inline constexpr Stores kPetsStore{1u << 6};
// The voice pack's checks wait seconds on outside programs; nothing of the
// voice settings waits behind them (a push-to-talk release least of all).
inline constexpr Stores kVoicePackStore{1u << 7};
// What a command that names no stores shares: everything.
inline constexpr Stores kEveryStore{~0u};

struct Command {
  std::string_view name;
  Mode mode;
  // Reads the arguments, runs the handler and replies.
  std::function<void(const CommandCall&)> run;
  // Set for a synchronous command whose waiting calls can share one commit:
  // runs them together (in their order) and replies to each.
  std::function<void(std::span<const CommandCall>)> run_together = {};
  Stores stores = kEveryStore;

  // The same synchronous command, ordered only with the calls that share one
  // of `touched`.
  Command on(Stores touched) && {
    stores = touched;
    return std::move(*this);
  }
};

template <class H, class... P>
Command make_command(std::string_view name, Mode mode, H handler, P... params) {
  return Command{name, mode,
                 [handler = std::move(handler), params = std::tuple<P...>(params...)](const CommandCall& call) {
                   detail::run_handler(handler, params, call);
                 }};
}

// A synchronous command: the synchronous commands of one store run one after
// the other, in the order they came, on lanes of their own (never on the
// shell's loop, so a body that waits for a flush holds up neither the
// asynchronous commands nor the desktop's events); `.on(stores)` names its
// stores, and without it a command shares every store. Each replies when its
// body returns.
template <class H, class... P>
Command sync_command(std::string_view name, H handler, P... params) {
  return make_command(name, Mode::Sync, std::move(handler), params...);
}

// A synchronous command whose calls, when several wait on its stores one
// behind the other, run as one: `together` takes the read arguments of each
// (a vector of tuples, in order) and its reply goes to every one of them. A
// call whose arguments do not read gets its own error and is left out.
template <class H, class G, class... P>
Command grouped_sync_command(std::string_view name, H handler, G together, P... params) {
  Command command = make_command(name, Mode::Sync, std::move(handler), params...);
  command.run_together = [together = std::move(together),
                          params = std::tuple<P...>(params...)](std::span<const CommandCall> calls) {
    using Values = std::tuple<typename detail::Param<P>::Value...>;
    std::vector<Values> read;
    std::vector<const CommandCall*> readers;
    for (const CommandCall& call : calls) {
      auto values = detail::read_params(params, call);
      if (!values) {
        call.responder.error(std::move(values.error()));
        continue;
      }
      read.push_back(std::move(*values));
      readers.push_back(&call);
    }
    if (read.empty()) return;
    auto reply = together(std::move(read));
    for (const CommandCall* call : readers) {
      auto copy = reply;  // answering moves the reply out
      detail::answer(call->responder, std::move(copy));
    }
  };
  return command;
}

// An asynchronous command: read and run as a task of the runtime, which
// replies when it ends. Its blocking work belongs on the runtime's blocking
// pool.
template <class H, class... P>
Command async_command(std::string_view name, H handler, P... params) {
  return make_command(name, Mode::Async, std::move(handler), params...);
}

// Commands by exact name: every byte counts, nothing is trimmed or folded.
class CommandTable {
 public:
  // Two rows of one name are a programming error (panic).
  explicit CommandTable(std::vector<Command> commands);

  const Command* find(std::string_view name) const;
  std::span<const Command> commands() const { return commands_; }

  // False, without replying, for a name outside the table. Otherwise true:
  // a synchronous command replies from its lane; an asynchronous one from
  // its task (a task that panics replies the runtime's failure text).
  bool dispatch(CommandCall call, platform::Runtime& runtime = platform::default_runtime()) const;

 private:
  std::vector<Command> commands_;
  std::unordered_map<std::string_view, std::size_t> index_;
};

// The program's commands.
const CommandTable& command_table();

}  // namespace desktop::dispatch

namespace desktop {

// The shell's command handler.
bool dispatch_command(platform::shell::CommandCall call);

// The bodies kept with the dispatcher.
VoiceDiagnostics get_voice_diagnostics(AppState& state);
// "unavailable" when the speech services are ready but the microphone is
// not, else "idle"; the busy states reach the front end only as events.
std::string get_voice_status(AppState& state);
// A beep and a test line on speech output; answers at once.
std::string test_voice_feedback(AppState& state);

}  // namespace desktop
