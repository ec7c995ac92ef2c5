#pragma once
// The headless application shell: the event loop on the main thread, managed
// state, the path resolver, the window model, tray and shortcuts, and the
// command channel and event stream served on the loopback IPC server.
//
// The server (127.0.0.1, port and token in ipc.json; every request carries
// "Authorization: Bearer <token>", comes from no other origin and names
// 127.0.0.1:N or localhost:N as its host):
//   POST /ipc/<command>          body: JSON arguments (application/octet-stream:
//                                raw bytes) -> 200 reply JSON | 400 error text as a JSON string
//   GET  /events                 server-sent events, data {"event":name,"payload":...}
//   POST /shell/tray-click       body {"button":"left"|"right"|"middle"} or empty (left)
//                                -> {"menu_shown":bool}
//   POST /shell/tray-menu/<id>   POST /shell/shortcut/<key>/<pressed|released>
//   POST /shell/window-close     GET /shell/window  -> window state, or null once closed
//   GET  /<asset path>           the embedded files, "/" = index.html
// Connections are kept open between requests. A body over the limit is
// refused with 413, an event stream past the cap with 503; both carry the
// reason as a JSON string.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/command.hpp"
#include "platform/shell/ipc_file.hpp"
#include "platform/shell/paths.hpp"
#include "platform/shell/tray.hpp"
#include "platform/shell/window.hpp"

namespace platform::shell {

// A compressed file of the front end, served as it is stored.
struct EmbeddedAsset {
  std::string mime_type;
  std::string content_encoding;  // e.g. "br"; empty for none
  std::string bytes;
};

using SetupHook = std::function<base::Result<void>(const AppHandle&)>;

// How the command channel treats its clients. No client holds a thread of
// the server: every connection lives in one event loop, and a command's
// body runs where the command handler puts it.
struct IpcLimits {
  // From the moment a connection waits for a request (it has just opened, or
  // its previous request was answered) to the end of that request's headers.
  // Past it the connection is closed: a client that trickles its headers, or
  // an idle kept-open connection, gives its place back.
  std::chrono::milliseconds header_deadline{10'000};
  // A longer request body is refused with 413.
  std::size_t max_body_bytes = 16 * 1024 * 1024;
  // Event streams open at once; one more is refused with 503.
  std::size_t max_event_streams = 64;
  // Connections open at once; further ones wait in the listening queue.
  // When the last slot is taken, the connection that has waited longest for
  // a request's headers is closed to keep one free.
  unsigned max_connections = 256;
  // Once half the slots are taken, this replaces the header deadline: a crowd
  // that connects and says nothing, or trickles a byte now and then, must not
  // hold the slots for the whole header deadline. A request being read or
  // answered and an event stream are never closed for it.
  std::chrono::milliseconds crowded_header_deadline{2'000};
  // A connection that neither sends nor takes anything for this long is
  // closed, unless it waits for a command's reply or for the next event.
  std::chrono::seconds idle_timeout{60};
  // An event stream with nothing to say for this long gets a comment line.
  std::chrono::milliseconds heartbeat{15'000};
  // Events waiting for a subscriber that does not read them; past this its
  // stream ends.
  std::size_t max_queued_event_bytes = 4 * 1024 * 1024;
};

struct ShellConfig {
  WindowConfig window;
  std::optional<Icon> default_window_icon;
  // Keyed by path without the leading "/"; "index.html" also answers "/".
  std::map<std::string, EmbeddedAsset> assets;
  std::string content_security_policy;
  SetupHook setup;
  WindowEventHandler on_window_event;
  ShortcutHandler on_shortcut;
  CommandHandler on_command;
  QuickAnswer quick_answer;
  EnvLookup env = process_env;
  IpcLimits ipc_limits;
  // Runs once when the program is asked to quit, on a thread of its own,
  // before the command channel closes: the place to silence playback. It
  // must return within a fraction of the quit deadline.
  std::function<void(const AppHandle&)> on_quit;
  // When set, a quit after which run() has not returned within this time
  // ends the process with the exit code asked for, whatever still runs.
  std::optional<std::chrono::milliseconds> quit_deadline;
};

class Shell {
 public:
  explicit Shell(ShellConfig config);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  AppHandle handle() const;

  // Runs the setup hook, starts the IPC server (writing ipc.json) and serves
  // the event loop on the calling thread until quit, SIGINT or SIGTERM (exit
  // code 0); then runs on_quit, removes ipc.json and stops the server, without
  // waiting for any client. Returns the exit
  // code, or the error of a server that could not start. A failed setup hook
  // panics with "Failed to setup app: " and its text; that panic, and one
  // thrown by a loop task, leave run() after the clean-up, for the process
  // entry to report.
  base::Result<int> run();

 private:
  std::shared_ptr<detail::Core> core_;
};

}  // namespace platform::shell
