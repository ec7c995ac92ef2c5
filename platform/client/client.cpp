#include "platform/shell/client.hpp"

#include <CLI/CLI.hpp>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/shell/http_connection.hpp"
#include "platform/shell/ipc_file.hpp"
#include "platform/shell/sse_reader.hpp"
#include "platform/url.hpp"

namespace platform::shell {

namespace {

// Command names, menu ids and key names travel as one path segment.
std::string url_segment(std::string_view text) {
  return platform::percent_encode(text, platform::EncodeSet::Component);
}

// Commands may run for minutes (downloads); the event stream pings every 15 s.
constexpr std::chrono::milliseconds kCallTimeout = std::chrono::hours(24);
constexpr std::chrono::milliseconds kEventsTimeout = std::chrono::seconds(60);

HttpRequest request_to(std::string method, std::string target, std::string body = {}) {
  HttpRequest request;
  request.method = std::move(method);
  request.target = std::move(target);
  request.body = std::move(body);
  return request;
}

struct Program {
  HttpConnection connection;
  std::string token;
};

// A connection to the running program, or none after telling why.
std::optional<Program> connect(const ClientIo& io) {
  auto dir = resolve_data_dir(io.env);
  if (!dir) {
    io.err << "kelo: " << dir.error() << '\n';
    return std::nullopt;
  }
  const auto file = *dir / kIpcFileName;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    io.err << "kelo: the program is not running (no " << file.string() << ")\n";
    return std::nullopt;
  }
  if (!data_dir_held(*dir)) {
    io.err << "kelo: the program is not running (no program holds " << (*dir / kDataLockFile).string() << ")\n";
    return std::nullopt;
  }
  auto endpoint = read_ipc_file(file);
  if (!endpoint) {
    io.err << "kelo: " << endpoint.error() << '\n';
    return std::nullopt;
  }
  auto connection = HttpConnection::open(endpoint->port);
  if (!connection) {
    io.err << "kelo: the program is not running (" << connection.error().text << ")\n";
    return std::nullopt;
  }
  return Program{std::move(*connection), std::move(endpoint->token)};
}

int unreachable(const HttpError& error, const ClientIo& io) {
  if (error.kind == HttpError::Kind::Connect) {
    io.err << "kelo: the program is not running (" << error.text << ")\n";
  } else {
    io.err << "kelo: the connection to the program broke (" << error.text << ")\n";
  }
  return kExitUnreachable;
}

std::optional<int> refused(int status, const ClientIo& io) {
  if (status != 401 && status != 403) return std::nullopt;
  io.err << "kelo: the program refused the client (HTTP " << status << ")\n";
  return kExitUnreachable;
}

// An error answer: its text (a JSON string) on stderr.
int print_error(int status, const std::string& body, const ClientIo& io) {
  const auto error = nlohmann::json::parse(body, nullptr, false);
  if (error.is_string()) {
    io.err << error.get<std::string>() << '\n';
  } else {
    io.err << "kelo: HTTP " << status << ": " << body << '\n';
  }
  return kExitFailed;
}

// Sends one request and prints the reply: the JSON on stdout, or the error
// text on stderr.
int exchange(const HttpRequest& request, const ClientIo& io) {
  auto program = connect(io);
  if (!program) return kExitUnreachable;
  auto with_token = request;
  with_token.token = program->token;
  auto response = program->connection.send(with_token, kCallTimeout);
  if (!response) return unreachable(response.error(), io);
  if (auto failed = refused(response->status, io)) return *failed;
  if (response->status != 200) return print_error(response->status, response->body, io);
  if (response->header("content-type") == "application/octet-stream") {
    // A byte reply (a file's content) goes out exactly as it came.
    io.out.write(response->body.data(), static_cast<std::streamsize>(response->body.size()));
    io.out.flush();
  } else {
    io.out << response->body << '\n';
  }
  return kExitAnswered;
}

int call(const std::string& command, const std::string& args, const ClientIo& io) {
  return exchange(request_to("POST", "/ipc/" + url_segment(command), args), io);
}

int events(const ClientIo& io) {
  auto program = connect(io);
  if (!program) return kExitUnreachable;
  SseReader reader;
  auto request = request_to("GET", "/events");
  request.token = program->token;
  auto response = program->connection.send(
      request, kEventsTimeout,
      [&](std::string_view piece) {
        reader.feed(piece, [&](const std::string& event) { io.out << event << std::endl; });
        return true;
      });
  if (!response) {
    if (response.error().kind == HttpError::Kind::Connect) return unreachable(response.error(), io);
    io.err << "kelo: the event stream broke (" << response.error().text << ")\n";
    return kExitFailed;
  }
  if (auto failed = refused(response->status, io)) return *failed;
  if (response->status != 200) return print_error(response->status, response->body, io);
  // The program closes the stream when it ends.
  return kExitAnswered;
}

constexpr std::string_view kShellUsage =
    "usage: kelo shell tray-click [left|right|middle] | tray-menu <id> | "
    "shortcut <key> pressed|released | window-close | window";

int shell_action(const std::string& action, const std::vector<std::string>& args, const ClientIo& io) {
  HttpRequest request;
  if (action == "tray-click" && args.size() <= 1) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    if (!args.empty()) body["button"] = args[0];
    request = request_to("POST", "/shell/tray-click",
                         body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  } else if (action == "tray-menu" && args.size() == 1) {
    request = request_to("POST", "/shell/tray-menu/" + url_segment(args[0]));
  } else if (action == "shortcut" && args.size() == 2 && (args[1] == "pressed" || args[1] == "released")) {
    request = request_to("POST", "/shell/shortcut/" + url_segment(args[0]) + "/" + args[1]);
  } else if (action == "window-close" && args.empty()) {
    request = request_to("POST", "/shell/window-close");
  } else if (action == "window" && args.empty()) {
    request = request_to("GET", "/shell/window");
  } else {
    io.err << kShellUsage << '\n';
    return kExitUsage;
  }
  return exchange(request, io);
}

}  // namespace

std::optional<int> run_command_line(int argc, const char* const* argv, std::string_view version,
                                    const ClientIo& io) {
  if (argc < 2) return std::nullopt;
  CLI::App app{"Corvash, a music player driven through named commands. Without arguments, kelo runs the "
               "program; with one of the commands below it talks to the running program.",
               "kelo"};
  app.set_version_flag("--version", "kelo " + std::string(version));
  app.require_subcommand(0, 1);

  std::string command;
  std::string args = "{}";
  auto* call_cmd = app.add_subcommand("call", "Run a command; print its JSON reply.");
  call_cmd->add_option("command", command, "Command name")->required();
  call_cmd->add_option("json", args, "JSON arguments (default {})");

  auto* events_cmd = app.add_subcommand("events", "Print every event as a JSON line.");

  std::string action;
  std::vector<std::string> action_args;
  auto* shell_cmd = app.add_subcommand("shell", std::string(kShellUsage));
  shell_cmd->add_option("action", action, "tray-click, tray-menu, shortcut, window-close, window")->required();
  shell_cmd->add_option("args", action_args, "Arguments of the action");

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& done) {
    // --help or --version.
    return app.exit(done, io.out, io.err);
  } catch (const CLI::ParseError& e) {
    io.err << "kelo: " << e.what() << "\n\n" << app.help();
    return kExitUsage;
  }
  if (call_cmd->parsed()) return call(command, args, io);
  if (events_cmd->parsed()) return events(io);
  if (shell_cmd->parsed()) return shell_action(action, action_args, io);
  return std::nullopt;
}

}  // namespace platform::shell
