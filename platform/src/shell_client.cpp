#include <CLI/CLI.hpp>
#include <httplib.h>

#include <chrono>

#include "platform/shell.hpp"
#include "platform/shell/client.hpp"
#include "platform/url.hpp"
#include "shell_ipc.hpp"
#include "shell_sse.hpp"

namespace platform::shell {

// Chunks may be cut anywhere, so an unfinished line stays in pending_ for the next call: "data: a"
// followed by "b\n\n" delivers "ab".
void SseReader::feed(std::string_view bytes, const OnData& on_data) {
  pending_.append(bytes);
  std::size_t start = 0;
  for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string_view text(pending_.data() + start, end - start);
    if (text.ends_with('\r')) text.remove_suffix(1);
    line(text, on_data);
  }
  // Erased only after the loop, because each line is a view into pending_.
  pending_.erase(0, start);
}

void SseReader::line(std::string_view text, const OnData& on_data) {
  if (text.empty()) {
    // has_data_ tells an event with empty data, which is delivered, from a blank line with no data
    // before it, which is not.
    if (has_data_) on_data(data_);
    data_.clear();
    has_data_ = false;
    return;
  }
  if (text.starts_with(':')) return;
  const auto colon = text.find(':');
  // Without a colon the whole line is the field name, so a bare "data" counts as a data line with
  // an empty value.
  const auto field = text.substr(0, colon);
  auto value = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  // Only one space belongs to the syntax: "data:  x" yields " x".
  if (value.starts_with(' ')) value.remove_prefix(1);
  if (field != "data") return;
  // Data lines of one event are joined again: "data: a" and "data: b" give "a\nb".
  if (has_data_) data_ += '\n';
  data_.append(value);
  has_data_ = true;
}

namespace {

// Command names, menu ids and key names travel as one path segment.
std::string url_segment(std::string_view text) {
  return platform::percent_encode(text, platform::EncodeSet::Component);
}

constexpr int kAnswered = 0;
constexpr int kFailed = 1;
// Also returned when something answers but rejects the token, not just when nothing answers.
constexpr int kUnreachable = 2;

// Commands may run for minutes (downloads); the event stream pings every 15 s.
constexpr std::chrono::seconds kCallTimeout = std::chrono::hours(24);
// Longer than the ping interval, so a quiet but living stream is not cut: 60 s leaves room for
// several pings.
constexpr std::chrono::seconds kEventsTimeout{60};

base::Result<std::unique_ptr<httplib::Client>> find_program(const ClientIo& io) {
  auto dir = resolve_data_dir(io.env);
  if (!dir) return base::fail(dir.error());
  const auto file = *dir / kIpcFileName;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    return base::fail(fmt::format("the program is not running (no {})", file.string()));
  }
  auto endpoint = read_ipc_file(file);
  if (!endpoint) return base::fail(endpoint.error());
  // Creating the client does not connect yet; a file left by a program that has ended shows up
  // only when the request fails.
  auto http = std::make_unique<httplib::Client>("127.0.0.1", endpoint->port);
  http->set_bearer_token_auth(endpoint->token);
  return http;
}

// A client for the running program, or none after telling why.
std::unique_ptr<httplib::Client> connect(const ClientIo& io, std::chrono::seconds read_timeout) {
  // A null return means the message is already printed, so callers just return kUnreachable.
  auto http = find_program(io);
  if (!http) {
    io.err << "kelo: " << http.error() << '\n';
    return nullptr;
  }
  (*http)->set_read_timeout(read_timeout);
  return std::move(*http);
}

int unreachable(httplib::Error error, const ClientIo& io) {
  io.err << "kelo: the program is not running (" << httplib::to_string(error) << ")\n";
  return kUnreachable;
}

std::optional<int> refused(int status, const ClientIo& io) {
  // An empty result tells the caller to go on judging the status itself.
  if (status != 401 && status != 403) return std::nullopt;
  io.err << "kelo: the program refused the client (HTTP " << status << ")\n";
  return kUnreachable;
}

// Prints a reply: the JSON on stdout, or the error text (a JSON string) on stderr.
int print_reply(const httplib::Result& result, const ClientIo& io) {
  if (!result) return unreachable(result.error(), io);
  if (auto failed = refused(result->status, io)) return *failed;
  if (result->status == 200) {
    io.out << result->body << '\n';
    return kAnswered;
  }
  // Parsing with exceptions off turns a body that is not JSON into a value that is no string, so
  // it is printed raw with its status. A JSON string is printed without its quotes and escapes.
  const auto error = nlohmann::json::parse(result->body, nullptr, false);
  if (error.is_string()) {
    io.err << error.get<std::string>() << '\n';
  } else {
    io.err << "kelo: HTTP " << result->status << ": " << result->body << '\n';
  }
  return kFailed;
}

int call(const std::string& command, const std::string& args, const ClientIo& io) {
  auto http = connect(io, kCallTimeout);
  if (!http) return kUnreachable;
  return print_reply(http->Post("/ipc/" + url_segment(command), args, "application/json"), io);
}

int events(const ClientIo& io) {
  auto http = connect(io, kEventsTimeout);
  if (!http) return kUnreachable;
  SseReader reader;
  // Stays 0 until response headers arrive, which tells "no answer" from "answered, then failed".
  int status = 0;
  auto result = http->Get(
      "/events",
      [&](const httplib::Response& response) {
        status = response.status;
        // Returning false cancels the request, so result holds an error although the program
        // answered. That is why status is judged before result below.
        return status == 200;
      },
      [&](const char* data, std::size_t size) {
        // The reader may deliver no event or several for one chunk. Each is flushed at once, so a
        // program reading through a pipe does not wait for a full buffer.
        reader.feed(std::string_view(data, size),
                    [&](const std::string& event) { io.out << event << std::endl; });
        return true;
      });
  if (status == 0) return unreachable(result.error(), io);
  if (auto failed = refused(status, io)) return *failed;
  if (status != 200) {
    io.err << "kelo: HTTP " << status << '\n';
    return kFailed;
  }
  // The program closes the stream when it ends.
  if (!result) {
    // The status was 200, so the stream had begun and then failed, for example after 60 s without
    // a byte.
    io.err << "kelo: the event stream broke (" << httplib::to_string(result.error()) << ")\n";
    return kFailed;
  }
  return kAnswered;
}

constexpr std::string_view kShellUsage =
    "usage: kelo shell tray-click [left|right|middle] | tray-menu <id> | "
    "shortcut <key> pressed|released | window-close | window";

// The request is built before connecting, so wrong arguments get the usage text even when no
// program runs.
int shell_action(const std::string& action, const std::vector<std::string>& args,
                 const ClientIo& io) {
  // Left empty only for the window action, which sets get_window and returns before post is
  // dereferenced.
  std::optional<std::pair<std::string, std::string>> post;  // path, body
  bool get_window = false;
  if (action == "tray-click" && args.size() <= 1) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    // Without an argument the body is "{}", leaving the choice of button to the program.
    if (!args.empty()) body["button"] = args[0];
    post.emplace("/shell/tray-click", write_json(body));
  } else if (action == "tray-menu" && args.size() == 1) {
    post.emplace("/shell/tray-menu/" + url_segment(args[0]), "");
  } else if (action == "shortcut" && args.size() == 2 &&
             (args[1] == "pressed" || args[1] == "released")) {
    // Only the key is encoded; the second argument is already known to be one of two plain words.
    post.emplace("/shell/shortcut/" + url_segment(args[0]) + "/" + args[1], "");
  } else if (action == "window-close" && args.empty()) {
    post.emplace("/shell/window-close", "");
  } else if (action == "window" && args.empty()) {
    get_window = true;
  } else {
    io.err << kShellUsage << '\n';
    // The parser library's own codes start at 100, so this cannot be mistaken for the three
    // statuses above.
    return static_cast<int>(CLI::ExitCodes::ArgumentMismatch);
  }
  auto http = connect(io, kCallTimeout);
  if (!http) return kUnreachable;
  if (get_window) return print_reply(http->Get("/shell/window"), io);
  return print_reply(http->Post(post->first, post->second, "application/json"), io);
}

}  // namespace

bool is_client_command(int argc, const char* const* argv) {
  if (argc < 2) return false;
  // Only the first argument is looked at, so "call" in a later position does not make it a client
  // command.
  const std::string_view command = argv[1];
  return command == "call" || command == "events" || command == "shell";
}

int run_client(int argc, const char* const* argv) { return run_client(argc, argv, ClientIo{}); }

int run_client(int argc, const char* const* argv, const ClientIo& io) {
  CLI::App app{"Talks to the running program through its IPC channel.", "kelo"};
  app.require_subcommand(1);

  std::string command;
  // Stays in place when the JSON argument is left out, so the command then receives an empty
  // object. Given text is sent on without being checked here.
  std::string args = "{}";
  auto* call_cmd = app.add_subcommand("call", "Run a command; print its JSON reply.");
  call_cmd->add_option("command", command, "Command name")->required();
  call_cmd->add_option("json", args, "JSON arguments (default {})");

  auto* events_cmd = app.add_subcommand("events", "Print every event as a JSON line.");

  std::string action;
  std::vector<std::string> action_args;
  auto* shell_cmd = app.add_subcommand("shell", std::string(kShellUsage));
  shell_cmd->add_option("action", action, "tray-click, tray-menu, shortcut, window-close, window")
      ->required();
  shell_cmd->add_option("args", action_args, "Arguments of the action");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Asking for help also arrives as an exception; exit prints it to io.out and returns 0, while
    // real errors go to io.err with a nonzero code.
    return app.exit(e, io.out, io.err);
  }
  if (call_cmd->parsed()) return call(command, args, io);
  if (events_cmd->parsed()) return events(io);
  // Exactly one subcommand is required, so with the other two ruled out this must be shell.
  return shell_action(action, action_args, io);
}

}  // namespace platform::shell
