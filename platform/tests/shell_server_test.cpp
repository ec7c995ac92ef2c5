// The command channel under clients that are slow, silent, greedy or gone:
// none of them holds up another, and the end of the program waits for none.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/shell/client.hpp"
#include "platform/shell/http_connection.hpp"
#include "raw_socket.hpp"
#include "shell_test_support.hpp"

namespace platform::shell {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using test_support::RawSocket;
using test_support::RunningShell;
using namespace std::chrono_literals;

// Every wait of these tests gives up after this: a safety net, not a
// measurement.
constexpr auto kSafety = 20s;

std::string request_head(const RunningShell& shell, std::string_view method, std::string_view path) {
  return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n", method, path,
                     shell.endpoint().port, shell.endpoint().token);
}

HttpRequest post(const RunningShell& shell, std::string target, std::string body = "{}") {
  HttpRequest request;
  request.target = std::move(target);
  request.body = std::move(body);
  request.token = shell.endpoint().token;
  return request;
}

ShellConfig echo_config(IpcLimits limits = {}) {
  ShellConfig config;
  config.ipc_limits = limits;
  config.on_command = [](CommandCall call) {
    if (call.name != "echo") return false;
    call.responder.ok_json(call.body);
    return true;
  };
  return config;
}

struct ClientRun {
  int code;
  std::string out;
  std::string err;
};

ClientRun run_client(const RunningShell& shell, std::vector<std::string> args) {
  args.insert(args.begin(), "kelo");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  const auto code =
      run_command_line(static_cast<int>(argv.size()), argv.data(), "0", ClientIo{out, err, shell.env()});
  return {code.value_or(-1), out.str(), err.str()};
}

TEST(ShellServer, ClientsThatTrickleTheirHeadersHoldUpNoOneAndAreClosedAtTheDeadline) {
  IpcLimits limits;
  // Long enough that the one honest request below, sent at once, has its
  // headers read in time on a loaded machine.
  limits.header_deadline = 1s;
  RunningShell shell(echo_config(limits));

  // More trickling clients than the old server had workers, some with the
  // token and some without.
  std::vector<RawSocket> slow;
  for (int i = 0; i < 40; ++i) {
    slow.emplace_back(shell.endpoint().port);
    const auto head = i % 2 ? request_head(shell, "POST", "/ipc/echo") : std::string("POST /ipc/echo HTTP/1.1\r\n");
    ASSERT_TRUE(slow.back().send(head.substr(0, head.size() / 2)));
  }
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    while (trickling) {
      for (auto& s : slow) s.send("X");
      std::this_thread::sleep_for(20ms);
    }
  });

  auto connection = HttpConnection::open(shell.endpoint().port);
  ASSERT_TRUE(connection);
  auto answer = connection->send(post(shell, "/ipc/echo", R"({"x":1})"), kSafety);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->body, R"({"x":1})");

  // Trickling on, every one of them is cut off at its deadline.
  for (auto& s : slow) EXPECT_TRUE(s.closed_by_server(kSafety));
  trickling = false;
  trickle.join();

  // A connection kept open after its answer that then stays idle is closed
  // too.
  RawSocket idle(shell.endpoint().port);
  ASSERT_TRUE(idle.send(request_head(shell, "POST", "/ipc/echo") + "Content-Length: 2\r\n\r\n{}"));
  std::string answer_text;
  ASSERT_TRUE(idle.read_until("\r\n\r\n{}", answer_text));
  EXPECT_THAT(answer_text, Not(HasSubstr("Connection: close")));
  EXPECT_TRUE(idle.closed_by_server(kSafety));
}

TEST(ShellServer, ACrowdThatSaysLittleOrNothingLocksNobodyOutAndCutsNoRequestOrStream) {
  IpcLimits limits;
  limits.max_connections = 8;
  // Far past any wait here: only the rules for a crowded server free a slot.
  limits.header_deadline = std::chrono::hours(1);
  limits.crowded_header_deadline = 300ms;
  auto held = std::make_shared<std::vector<Responder>>();
  std::mutex held_mutex;
  auto config = echo_config(limits);
  config.on_command = [&, echo = config.on_command](CommandCall call) {
    if (call.name != "hold") return echo(std::move(call));
    std::lock_guard lock(held_mutex);
    held->push_back(call.responder);
    return true;
  };
  RunningShell shell(std::move(config));
  const int port = shell.endpoint().port;

  // A command still running and an event stream hold their slots throughout.
  RawSocket waiting(port);
  ASSERT_TRUE(waiting.send(request_head(shell, "POST", "/ipc/hold") + "Content-Length: 2\r\n\r\n{}"));
  RawSocket reader(port);
  ASSERT_TRUE(reader.send(request_head(shell, "GET", "/events") + "\r\n"));
  std::string received;
  ASSERT_TRUE(reader.read_until("\r\n\r\n", received));
  for (auto until = std::chrono::steady_clock::now() + kSafety; std::chrono::steady_clock::now() < until;) {
    std::lock_guard lock(held_mutex);
    if (!held->empty()) break;
  }

  // Three times the slots: one header byte each, then connections kept open
  // idle after a whole request and its answer, then silent ones; each one the
  // server closes is opened again at once.
  using test_support::Crowd;
  Crowd trickling(port, 8, "P");
  Crowd kept_open(port, 8, request_head(shell, "POST", "/ipc/echo") + "Content-Length: 2\r\n\r\n{}");
  Crowd silent(port, 8);

  for (int i = 0; i < 3; ++i) {
    auto connection = HttpConnection::open(port);
    ASSERT_TRUE(connection);
    auto answer = connection->send(post(shell, "/ipc/echo", R"({"x":1})"), kSafety);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->body, R"({"x":1})");
  }
  ASSERT_TRUE(trickling.stop());
  ASSERT_TRUE(kept_open.stop());
  ASSERT_TRUE(silent.stop());
  EXPECT_GT(trickling.reopened() + kept_open.reopened() + silent.reopened(), 0);

  std::vector<Responder> answers;
  {
    std::lock_guard lock(held_mutex);
    answers = *held;
  }
  ASSERT_EQ(answers.size(), 1u);
  answers[0].ok_json(R"({"held":1})");
  received.clear();
  EXPECT_TRUE(waiting.read_until(R"({"held":1})", received));
  ASSERT_TRUE(shell.app().emit("player-state", 7));
  received.clear();
  EXPECT_TRUE(reader.read_until(R"("payload":7)", received));
}

TEST(ShellServer, OneConnectionCarriesManyRequests) {
  RunningShell shell(echo_config());
  auto connection = HttpConnection::open(shell.endpoint().port);
  ASSERT_TRUE(connection);
  for (const char* body : {R"({"a":1})", R"({"b":[true]})", "{}"}) {
    auto answer = connection->send(post(shell, "/ipc/echo", body), kSafety);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, body);
    EXPECT_TRUE(connection->reusable());
  }
  // A refused request does not end the connection's use for the others.
  auto missing = connection->send(post(shell, "/ipc/none"), kSafety);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->body, R"("Command none not found")");
}

TEST(ShellServer, BodiesOverTheLimitAreRefusedWithTheReason) {
  IpcLimits limits;
  limits.max_body_bytes = 1024;
  RunningShell shell(echo_config(limits));
  const std::string fits = "\"" + std::string(1022, 'a') + "\"";
  const std::string over = "\"" + std::string(1023, 'a') + "\"";
  const std::string refusal = R"("the request body is larger than 1024 bytes")";

  auto connection = HttpConnection::open(shell.endpoint().port);
  ASSERT_TRUE(connection);
  auto answer = connection->send(post(shell, "/ipc/echo", fits), kSafety);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, fits);
  answer = connection->send(post(shell, "/ipc/echo", over), kSafety);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 413);
  EXPECT_EQ(answer->body, refusal);

  // Without a length up front (chunked), and from a client that waits for
  // leave to send, the refusal is the same.
  RawSocket chunked(shell.endpoint().port);
  ASSERT_TRUE(chunked.send(request_head(shell, "POST", "/ipc/echo") + "Transfer-Encoding: chunked\r\n\r\n" +
                           "200\r\n" + std::string(512, 'a') + "\r\n200\r\n" + std::string(512, 'a') +
                           "\r\n1\r\na\r\n0\r\n\r\n"));
  std::string received;
  ASSERT_TRUE(chunked.read_until(refusal, received));
  EXPECT_THAT(received, ::testing::StartsWith("HTTP/1.1 413"));

  RawSocket waiting(shell.endpoint().port);
  ASSERT_TRUE(waiting.send(request_head(shell, "POST", "/ipc/echo") +
                           "Content-Length: 100000000\r\nExpect: 100-continue\r\n\r\n"));
  received.clear();
  ASSERT_TRUE(waiting.read_until(refusal, received));
  EXPECT_THAT(received, ::testing::StartsWith("HTTP/1.1 413"));

  // `kelo call` shows the reason.
  auto cli = run_client(shell, {"call", "echo", over});
  EXPECT_EQ(cli.code, 1);
  EXPECT_EQ(cli.err, "the request body is larger than 1024 bytes\n");
}

TEST(ShellServer, EventStreamsPastTheCapAreRefusedAndNeverStarveCommands) {
  IpcLimits limits;
  limits.max_event_streams = 8;
  RunningShell shell(echo_config(limits));

  std::vector<RawSocket> readers;
  for (std::size_t i = 0; i < limits.max_event_streams; ++i) {
    readers.emplace_back(shell.endpoint().port);
    ASSERT_TRUE(readers.back().send(request_head(shell, "GET", "/events") + "\r\n"));
    std::string head;
    ASSERT_TRUE(readers.back().read_until("\r\n\r\n", head));
    EXPECT_THAT(head, ::testing::StartsWith("HTTP/1.1 200"));
  }

  auto cli = run_client(shell, {"events"});
  EXPECT_EQ(cli.code, 1);
  EXPECT_EQ(cli.err, "too many event streams are open (at most 8)\n");

  auto connection = HttpConnection::open(shell.endpoint().port);
  ASSERT_TRUE(connection);
  auto answer = connection->send(post(shell, "/ipc/echo", "[1]"), kSafety);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "[1]");

  // Every reader gets what is sent.
  ASSERT_TRUE(shell.app().emit("player-state", 7));
  for (auto& reader : readers) {
    std::string received;
    EXPECT_TRUE(reader.read_until(R"(data: {"event":"player-state","payload":7})"
                                  "\n\n",
                                  received));
  }
}

TEST(ShellServer, AReaderThatHasGoneIsNoticedWithoutWaitingForTheNextEvent) {
  IpcLimits limits;
  limits.max_event_streams = 1;
  limits.heartbeat = std::chrono::hours(1);
  RunningShell shell(echo_config(limits));

  {
    RawSocket gone(shell.endpoint().port);
    ASSERT_TRUE(gone.send(request_head(shell, "GET", "/events") + "\r\n"));
    std::string head;
    ASSERT_TRUE(gone.read_until("\r\n\r\n", head));
  }
  // Its place is free again although nothing was sent to it since.
  const auto until = std::chrono::steady_clock::now() + kSafety;
  bool accepted = false;
  while (!accepted && std::chrono::steady_clock::now() < until) {
    RawSocket next(shell.endpoint().port);
    ASSERT_TRUE(next.send(request_head(shell, "GET", "/events") + "\r\n"));
    std::string head;
    ASSERT_TRUE(next.read_until("\r\n\r\n", head));
    accepted = head.starts_with("HTTP/1.1 200");
    if (!accepted) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(accepted);
}

TEST(ShellServer, AReaderThatStopsReadingIsDroppedBeforeItsEventsPileUp) {
  IpcLimits limits;
  limits.max_event_streams = 1;
  limits.max_queued_event_bytes = 64 * 1024;
  limits.idle_timeout = std::chrono::seconds(1);
  RunningShell shell(echo_config(limits));

  RawSocket stalled(shell.endpoint().port);
  ASSERT_TRUE(stalled.send(request_head(shell, "GET", "/events") + "\r\n"));
  // Far more than the socket buffers and the queue hold.
  const std::string payload(4096, 'x');
  for (int i = 0; i < 4096; ++i) ASSERT_TRUE(shell.app().emit("player-state", payload));

  const auto until = std::chrono::steady_clock::now() + kSafety;
  bool accepted = false;
  while (!accepted && std::chrono::steady_clock::now() < until) {
    RawSocket next(shell.endpoint().port);
    ASSERT_TRUE(next.send(request_head(shell, "GET", "/events") + "\r\n"));
    std::string head;
    ASSERT_TRUE(next.read_until("\r\n\r\n", head));
    accepted = head.starts_with("HTTP/1.1 200");
    if (!accepted) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(accepted);
}

TEST(ShellServer, QuittingAnswersWaitingCommandsAndWaitsForNoClient) {
  auto held = std::make_shared<std::vector<Responder>>();
  std::mutex held_mutex;
  ShellConfig config;
  config.on_command = [&](CommandCall call) {
    // Never answered: a command body that runs for ever.
    std::lock_guard lock(held_mutex);
    held->push_back(call.responder);
    return true;
  };
  RunningShell shell(std::move(config));

  RawSocket trickling(shell.endpoint().port);
  ASSERT_TRUE(trickling.send("POST /ipc/echo HTTP/1.1\r\nHo"));
  RawSocket reader(shell.endpoint().port);
  ASSERT_TRUE(reader.send(request_head(shell, "GET", "/events") + "\r\n"));
  std::string head;
  ASSERT_TRUE(reader.read_until("\r\n\r\n", head));

  std::promise<HttpResult<HttpResponse>> waiting;
  std::thread caller([&] {
    auto connection = HttpConnection::open(shell.endpoint().port);
    waiting.set_value(connection ? connection->send(post(shell, "/ipc/forever"), kSafety)
                                 : std::unexpected(connection.error()));
  });
  // The command has reached the handler before the quit.
  for (auto until = std::chrono::steady_clock::now() + kSafety; std::chrono::steady_clock::now() < until;) {
    std::lock_guard lock(held_mutex);
    if (!held->empty()) break;
  }

  ASSERT_TRUE(shell.stop());
  auto answer = waiting.get_future().get();
  caller.join();
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 503);
  EXPECT_EQ(answer->body, R"("the program is quitting")");
  // The stream ended with its closing chunk; the trickler was cut off.
  std::string rest;
  EXPECT_TRUE(reader.closed_by_server(kSafety, &rest));
  EXPECT_THAT(rest, ::testing::EndsWith("0\r\n\r\n"));
  EXPECT_TRUE(trickling.closed_by_server(kSafety));
}

TEST(ShellServer, QuitSilencesFirstThenClosesTheChannel) {
  std::atomic<bool> channel_open_during_quit{false};
  ShellConfig config;
  config.on_quit = [&](const AppHandle& app) {
    auto dir = app.data_dir();
    channel_open_during_quit = dir && std::filesystem::exists(*dir / kIpcFileName);
  };
  RunningShell shell(std::move(config));
  shell.app().quit(0);
  ASSERT_TRUE(shell.wait());
  EXPECT_TRUE(channel_open_during_quit);
  EXPECT_FALSE(std::filesystem::exists(shell.ipc_file()));
}

TEST(ShellServerDeathTest, AQuitThatCannotFinishEndsTheProcessAtTheDeadline) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ShellConfig config;
        config.quit_deadline = 200ms;
        RunningShell shell(std::move(config));
        // A loop task that never returns holds the loop.
        std::promise<void> running;
        shell.app().post([&running] {
          running.set_value();
          for (;;) std::this_thread::sleep_for(1h);
        });
        running.get_future().wait();
        shell.app().quit(7);
        (void)shell.wait();
      },
      ::testing::ExitedWithCode(7), "did not end within 200 ms of the quit");
}

}  // namespace
}  // namespace platform::shell
