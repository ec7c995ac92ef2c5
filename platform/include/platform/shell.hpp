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
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/command.hpp"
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
  EnvLookup env = process_env;
};

// The name of the file, in the data directory, that tells clients where the
// IPC server listens and which token it wants.
inline constexpr std::string_view kIpcFileName = "ipc.json";

class Shell {
 public:
  explicit Shell(ShellConfig config);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  AppHandle handle() const;

  // Runs the setup hook, starts the IPC server (writing ipc.json) and serves
  // the event loop on the calling thread until quit, SIGINT or SIGTERM (exit
  // code 0); then removes ipc.json and stops the server. Returns the exit
  // code, or the error of a server that could not start. A failed setup hook
  // panics with "Failed to setup app: " and its text; that panic, and one
  // thrown by a loop task, leave run() after the clean-up, for the process
  // entry to report.
  base::Result<int> run();

 private:
  std::shared_ptr<detail::Core> core_;
};

}  // namespace platform::shell
