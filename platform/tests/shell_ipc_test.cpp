/*
 * Tests the shell's HTTP server from the client side: its private ipc file, the checks on token,
 * host and origin, command replies, event streams and stored assets. Most tests fill a ShellConfig
 * with handlers, start a RunningShell from it and send requests with the client it hands out.
 * Handlers run on the shell's thread while the test waits on its own, so what they share is
 * atomic, reached through a shared pointer, or read after a join. Other tests cover how the
 * program ends: by a stop call, by a signal or by a failed setup.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/panic.hpp"
#include "platform/shell/sse_reader.hpp"
#include "shell_test_support.hpp"

namespace platform::shell {
namespace {

using test_support::RunningShell;

// Counts handler calls, and also serves as the managed state type that "needs_state" asks for.
struct Counter {
  std::atomic<int> calls{0};
};

// Answers "echo" with its arguments, "fail" with an error, "later" from
// another thread, "raw" with what it was given, "bytes" with raw bytes,
// "dropped" never.
CommandHandler test_commands(std::shared_ptr<Counter> counter) {
  return [counter](CommandCall call) {
    // Counted before the name is looked at, so a count of zero proves that no request got as far
    // as the handler.
    ++counter->calls;
    if (call.name == "echo") {
      call.responder.ok_json(call.body);
    } else if (call.name == "fail") {
      call.responder.error("boom: ü");
    } else if (call.name == "later") {
      // The responder is copied into the thread, because the handler returns before the reply is
      // given.
      std::thread([r = call.responder] { r.ok(nlohmann::ordered_json{{"late", true}}); }).detach();
    } else if (call.name == "raw") {
      call.responder.ok(nlohmann::ordered_json{{"raw", call.raw}, {"size", call.body.size()}});
    } else if (call.name == "bytes") {
      call.responder.ok_bytes(std::string("\0\x01\xff\"x\"\n", 6));
    } else if (call.name == "needs_state") {
      // Fails until a Counter has been handed to manage(); the command is known either way, so the
      // client gets this error and not "not found".
      auto state = call.state<Counter>("jobs");
      state ? call.responder.ok("managed") : call.responder.error(state.error());
    } else if (call.name != "dropped") {
      // The name "dropped" skips this line and returns true without using its responder, which the
      // server must turn into an error so that the client is not left waiting.
      return false;
    }
    return true;
  };
}

TEST(ShellIpc, IpcFileIsPrivateAndRemovedOnExit) {
  RunningShell shell;
  struct stat info {};
  ASSERT_EQ(::stat(shell.ipc_file().c_str(), &info), 0);
  // The mask drops the file type bits; 0600 leaves reading and writing to the owner alone, since
  // the file holds the token.
  EXPECT_EQ(info.st_mode & 0777, 0600);
  EXPECT_THAT(shell.endpoint().token, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_GT(shell.endpoint().port, 0);
  // Nothing but ipc.json beside the lock the program holds: the temporary
  // name was renamed away.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(shell.dir())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("ipc.json", std::string(kDataLockFile)));

  // The code given to stop() must come back as the program's exit code, and the ipc file must be
  // gone by then.
  auto code = shell.stop(7);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 7);
  EXPECT_FALSE(std::filesystem::exists(shell.ipc_file()));
}

// Every case is tried on a command, a shell route and the event stream, which makes 30 refused
// requests for 10 cases.
TEST(ShellIpc, RefusedRequestsChangeNothing) {
  auto counter = std::make_shared<Counter>();
  std::atomic<int> close_requests{0};
  ShellConfig config;
  config.on_command = test_commands(counter);
  // The handler counts but does not prevent the close, so a single request slipping through would
  // also close the window checked at the end.
  config.on_window_event = [&](const Window&, WindowEvent&) { ++close_requests; };
  RunningShell shell(std::move(config));
  const auto port = std::to_string(shell.endpoint().port);
  const auto& token = shell.endpoint().token;
  const auto bearer = "Bearer " + token;

  struct Case {
    const char* what;
    httplib::Headers headers;
    int status;
  };
  // Token faults give 401. The host and origin cases carry the right token, so their 403 can come
  // from nothing but the foreign header.
  const Case cases[] = {
      {"no token", {}, 401},
      {"wrong token", {{"Authorization", "Bearer " + std::string(64, '0')}}, 401},
      {"token with a tail", {{"Authorization", bearer + "0"}}, 401},
      {"token cut short", {{"Authorization", bearer.substr(0, bearer.size() - 1)}}, 401},
      {"other scheme", {{"Authorization", "Basic " + token}}, 401},
      {"foreign origin", {{"Authorization", bearer}, {"Origin", "http://evil.example"}}, 403},
      {"localhost origin", {{"Authorization", bearer}, {"Origin", "http://localhost:" + port}}, 403},
      {"opaque origin", {{"Authorization", bearer}, {"Origin", "null"}}, 403},
      {"foreign host", {{"Authorization", bearer}, {"Host", "evil.example:" + port}}, 403},
      {"other port", {{"Authorization", bearer}, {"Host", "127.0.0.1:1"}}, 403},
  };
  for (const auto& c : cases) {
    httplib::Client client("127.0.0.1", shell.endpoint().port);
    for (const char* path : {"/ipc/echo", "/shell/window-close"}) {
      auto res = client.Post(path, c.headers, "{}", "application/json");
      ASSERT_TRUE(res) << c.what;
      EXPECT_EQ(res->status, c.status) << c.what << " " << path;
    }
    auto events = client.Get("/events", c.headers);
    ASSERT_TRUE(events) << c.what;
    EXPECT_EQ(events->status, c.status) << c.what;
  }
  EXPECT_EQ(counter->calls, 0);
  EXPECT_EQ(close_requests, 0);
  // The window is still there and visible, so refused close requests had no effect.
  EXPECT_TRUE(shell.app().window("main")->state()->visible);

  // The server's own origin, and either host name, are served.
  httplib::Client client("127.0.0.1", shell.endpoint().port);
  // The host name and the origin need not match each other: localhost is a valid Host beside the
  // numeric origin.
  auto own = client.Post("/ipc/echo",
                         {{"Authorization", bearer},
                          {"Origin", "http://127.0.0.1:" + port},
                          {"Host", "localhost:" + port}},
                         "{}", "application/json");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);
}

TEST(ShellIpc, CommandRepliesTravelBackToTheClient) {
  auto counter = std::make_shared<Counter>();
  ShellConfig config;
  config.on_command = test_commands(counter);
  RunningShell shell(std::move(config));
  auto client = shell.client();

  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string reply;
  };
  // Command names are decoded and compared exactly: echo%20 becomes "echo" with a space, which
  // explains the two spaces in its error, and "Echo" is a different name from "echo". Errors are
  // JSON strings with status 400.
  const Case cases[] = {
      {"/ipc/echo", R"({"x":[1,2]})", 200, R"({"x":[1,2]})"},
      {"/ipc/fail", "{}", 400, R"("boom: ü")"},
      {"/ipc/later", "{}", 200, R"({"late":true})"},
      {"/ipc/nope", "{}", 400, R"("Command nope not found")"},
      {"/ipc/echo%20", "{}", 400, R"("Command echo  not found")"},
      {"/ipc/Echo", "{}", 400, R"("Command Echo not found")"},
      {"/ipc/dropped", "{}", 400, R"("command dropped ended without a reply")"},
      {"/ipc/needs_state", "{}", 400,
       R"("state not managed for field `jobs` on command `needs_state`. You must call `.manage()` before using this command")"},
  };
  for (const auto& c : cases) {
    auto res = client->Post(c.path, c.body, "application/json");
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_EQ(res->body, c.reply) << c.path;
  }

  // The body starts with a zero byte, so a size of 3 shows that it was not handled as a C string.
  // The reply is JSON although the request was not.
  auto raw = client->Post("/ipc/raw", std::string("\x00\x01\x02", 3), "application/octet-stream");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->body, R"({"raw":true,"size":3})");
  EXPECT_EQ(raw->get_header_value("Content-Type"), "application/json");

  // A byte reply is the bytes unchanged, marked as no JSON.
  auto bytes = client->Post("/ipc/bytes", "{}", "application/json");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->status, 200);
  EXPECT_EQ(bytes->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(bytes->body, std::string("\0\x01\xff\"x\"\n", 6));

  // Once managed, the state reaches the command; it is never replaced.
  auto first = std::make_shared<Counter>();
  EXPECT_TRUE(shell.app().manage(first));
  // A second object of the same type is turned down with false, and the first one stays in place.
  EXPECT_FALSE(shell.app().manage(std::make_shared<Counter>()));
  EXPECT_EQ(shell.app().try_state<Counter>(), first);
  // State is looked up by type, and a type that was not managed gives null.
  EXPECT_EQ(shell.app().try_state<int>(), nullptr);
  auto managed = client->Post("/ipc/needs_state", "{}", "application/json");
  ASSERT_TRUE(managed);
  EXPECT_EQ(managed->body, R"("managed")");
}

// A JSON string of some MiB (a large reply to the server) that only `seed`
// gives, so that a reply cut short, mixed with another's or read after it was
// freed shows: numbered blocks of the seed.
std::string large_reply(std::string_view seed) {
  // For the seed json_0_0, 456 copies with a space make a block of 4104 bytes; 400 blocks, 1090
  // digits and two quotes give 1,642,692 bytes. Seeds go in unescaped, so they must not contain
  // quotes or backslashes.
  std::string block;
  while (block.size() < 4096) block.append(seed).push_back(' ');
  std::string out = "\"";
  for (int i = 0; i < 400; ++i) out.append(std::to_string(i)).append(block);
  return out + "\"";
}

TEST(ShellIpc, LargeRepliesReachEveryClientWhole) {
  // Every way a reply reaches the server: from another thread as JSON or as
  // bytes, and at hand on the server's own thread. Each call's name is its
  // reply's seed.
  ShellConfig config;
  config.on_command = [](CommandCall call) {
    const bool bytes = call.name.starts_with("bytes_");
    if (!bytes && !call.name.starts_with("json_")) return false;
    // The name is copied as the seed because the call is gone once the handler has returned.
    std::thread([r = call.responder, seed = call.name, bytes] {
      bytes ? r.ok_bytes(large_reply(seed)) : r.ok_json(large_reply(seed));
    }).detach();
    return true;
  };
  // A name without the prefix yields no value here and is left to on_command.
  config.quick_answer = [](std::string_view name, const AppHandle&) -> std::optional<std::string> {
    if (name.starts_with("quick_")) return large_reply(name);
    return std::nullopt;
  };
  RunningShell shell(std::move(config));

  struct Kind {
    const char* prefix;
    const char* content_type;
  };
  const Kind kinds[] = {{"json_", "application/json"},
                        {"bytes_", "application/octet-stream"},
                        {"quick_", "application/json"}};
  constexpr int kClients = 6;
  constexpr int kCalls = 3;
  struct Got {
    std::string name;
    const Kind* kind = nullptr;
    int status = 0;
    std::string body, content_type;
  };
  // Sized up front: each client thread writes to its own entry, so the outer vector never grows
  // and needs no lock.
  std::vector<std::vector<Got>> got(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // The client number is captured by value since the loop goes on changing it; the rest is
    // shared by reference and outlives the threads because they are joined below.
    clients.emplace_back([&, c] {
      // One kept-open connection per client, so that a connection also
      // serves the requests after a large reply.
      auto client = shell.client();
      // Several large replies travel at once, and a slow machine must not make that look like a
      // failed call.
      client->set_read_timeout(std::chrono::minutes(5));
      for (int k = 0; k < kCalls; ++k) {
        Got one;
        // Each client starts with a different kind and moves on: client 1 asks for bytes, quick,
        // then json. Within a round all three kinds are therefore in flight together.
        one.kind = &kinds[(c + k) % 3];
        one.name = fmt::format("{}{}_{}", one.kind->prefix, c, k);
        // A call that fails keeps status 0, which the check after the join reports under its name.
        if (auto res = client->Post("/ipc/" + one.name, "{}", "application/json")) {
          one.status = res->status;
          one.body = std::move(res->body);
          one.content_type = res->get_header_value("Content-Type");
        }
        got[c].push_back(std::move(one));
      }
    });
  }
  // The results may be read only after every client thread has ended.
  for (auto& client : clients) client.join();

  for (const auto& calls : got) {
    for (const Got& one : calls) {
      EXPECT_EQ(one.status, 200) << one.name;
      EXPECT_EQ(one.content_type, one.kind->content_type) << one.name;
      // Whole and its own: compared as a flag, not printed (megabytes).
      EXPECT_TRUE(one.body == large_reply(one.name))
          << one.name << ": " << one.body.size() << " bytes, " << one.body.substr(0, 60);
    }
  }
}

TEST(ShellIpc, CommandsRunOnTheLoopThreadAfterSetup) {
  std::atomic<bool> setup_done{false};
  std::atomic<bool> on_loop{false};
  std::atomic<bool> saw_setup{false};
  ShellConfig config;
  config.setup = [&](const AppHandle& app) -> base::Result<void> {
    // Stores whether setup ran on the loop thread, so the later check on saw_setup covers both the
    // order and the thread.
    setup_done = app.on_loop_thread();
    return base::ok();
  };
  config.on_command = [&](CommandCall call) {
    on_loop = call.app.on_loop_thread();
    saw_setup = setup_done.load();
    // A null pointer becomes the JSON text null, which the client gets as its body.
    call.responder.ok(nullptr);
    return true;
  };
  RunningShell shell(std::move(config));
  auto res = shell.client()->Post("/ipc/any", "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "null");
  EXPECT_TRUE(saw_setup);
  EXPECT_TRUE(on_loop);
}

TEST(ShellIpc, FailedSetupPanicsBeforeAnythingIsServed) {
  const auto dir = test_support::make_temp_dir();
  ShellConfig config;
  config.env = test_support::smoke_env(dir);
  config.setup = [](const AppHandle&) -> base::Result<void> { return base::fail("no disk"); };
  // The shell is used directly here, because run() has to throw on this thread for the test to
  // catch it.
  Shell shell(std::move(config));
  try {
    (void)shell.run();
    ADD_FAILURE() << "run() returned";
  } catch (const base::Panic& panic) {
    EXPECT_EQ(panic.message(), "Failed to setup app: no disk");
  }
  // Clients find the server through this file, so a program that failed its setup must not leave
  // one.
  EXPECT_FALSE(std::filesystem::exists(dir / kIpcFileName));
  std::filesystem::remove_all(dir);
}

TEST(ShellIpc, SigtermEndsTheProgramInOrder) {
  RunningShell shell;
  // The signal goes to the test process itself. If the shell had not taken over SIGTERM, the whole
  // test program would end here.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  auto code = shell.wait();
  ASSERT_TRUE(code);
  // Ending by signal counts as a normal exit, and the ipc file is removed as with stop().
  EXPECT_EQ(*code, 0);
  EXPECT_FALSE(std::filesystem::exists(shell.ipc_file()));
}

TEST(ShellEvents, SubscribersReceiveEmittedEvents) {
  RunningShell shell;
  // Holds back the first emit until the stream is open, so that the reader is subscribed before
  // anything is sent.
  std::promise<void> subscribed;
  std::vector<std::string> received;
  std::thread reader([&] {
    auto client = shell.client();
    SseReader sse;
    client->Get(
        "/events",
        [&](const httplib::Response& res) {
          // Set before the status is checked, so a refused stream also releases the waiting test.
          subscribed.set_value();
          return res.status == 200;
        },
        [&](const char* data, std::size_t size) {
          sse.feed({data, size}, [&](const std::string& event) { received.push_back(event); });
          // Returning false after the third event ends the request; Get() would otherwise block
          // for as long as the stream stays open.
          return received.size() < 3;
        });
  });
  subscribed.get_future().wait();
  // The ordered JSON type keeps "b" before "a", and the expected text relies on that order.
  ASSERT_TRUE(shell.app().emit("player-state", nlohmann::ordered_json{{"b", 1}, {"a", "ü"}}));
  ASSERT_TRUE(shell.app().emit("voice-status", "listening"));
  // The payload contains a line feed, which ends a line in an event stream. It must still arrive
  // as one event with the break in place.
  ASSERT_TRUE(shell.app().emit_json("likes-changed", "{\n\"liked\":true}"));
  // The list is filled on the reader thread, so it is read only after the join.
  reader.join();
  EXPECT_THAT(received, ::testing::ElementsAre(R"({"event":"player-state","payload":{"b":1,"a":"ü"}})",
                                               R"({"event":"voice-status","payload":"listening"})",
                                               "{\"event\":\"likes-changed\",\"payload\":{\n\"liked\":true}}"));
}

TEST(ShellEvents, StreamEndsWhenTheProgramQuits) {
  RunningShell shell;
  std::promise<void> subscribed;
  // Starts out as a failure, so a request that never finished cannot pass the checks below.
  httplib::Result result{nullptr, httplib::Error::Unknown};
  std::thread reader([&] {
    result = shell.client()->Get(
        "/events",
        [&](const httplib::Response&) {
          subscribed.set_value();
          return true;
        },
        [](const char*, std::size_t) { return true; });
  });
  subscribed.get_future().wait();
  // Stops the shell while the stream is open; the reader's request has to return by itself, or the
  // join would hang.
  ASSERT_TRUE(shell.stop());
  reader.join();
  // The stream must end as a complete response, not as a broken connection.
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
}

TEST(ShellAssets, ServesEmbeddedFilesAsStored) {
  ShellConfig config;
  // The length is needed because the third byte is zero and would end the text early.
  const std::string compressed("\x1b\x03\x00\xf8\xa5", 5);
  // The key is the path without its leading slash, and "/" is served from index.html. The values
  // are content type, content encoding and body.
  config.assets["index.html"] = {"text/html", "br", compressed};
  config.assets["assets/app.js"] = {"application/javascript", "", "console.log(1)"};
  config.content_security_policy = "default-src 'self'";
  RunningShell shell(std::move(config));
  auto client = shell.client();
  // Keeps the client from unpacking the body, so the stored bytes can be compared as sent.
  client->set_decompress(false);

  // The client offers gzip only, yet the stored br file is sent as it is and labelled br once,
  // with no second encoding on top.
  auto index = client->Get("/", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->body, compressed);
  EXPECT_EQ(index->get_header_value("Content-Encoding"), "br");
  EXPECT_EQ(index->get_header_value_count("Content-Encoding"), 1u);
  EXPECT_EQ(index->get_header_value("Content-Type"), "text/html");
  EXPECT_EQ(index->get_header_value("Content-Security-Policy"), "default-src 'self'");

  auto script = client->Get("/assets/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->body, "console.log(1)");
  // An empty encoding leaves the header out instead of sending it without a value.
  EXPECT_FALSE(script->has_header("Content-Encoding"));

  // A path without a stored file gives 404; it does not fall back to index.html.
  auto missing = client->Get("/nope.html");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

}  // namespace
}  // namespace platform::shell
