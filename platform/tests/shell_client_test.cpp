/*
 * Tests the command-line client against a live shell, then the parts around it: the data folder
 * lock, the ipc file, the event stream reader and the opener for links and folders. Client tests
 * start a RunningShell, pass its environment to the client and compare exit code, stdout and
 * stderr. The client finds the program through a folder, so several tests pair the live endpoint
 * with another folder to see when the lock or the token stops a call. Opener tests put a recorder
 * in place of process launching and check the argument lists it collected.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "platform/shell/client.hpp"
#include "platform/shell/data_lock.hpp"
#include "platform/shell/opener.hpp"
#include "platform/shell/sse_reader.hpp"
#include "shell_test_support.hpp"

namespace platform::shell {
namespace {

using test_support::RunningShell;

struct ClientRun {
  int code;
  std::string out;
  std::string err;
};

// Runs the client in this process with string streams for its output, so a test can compare both
// streams exactly.
ClientRun run(std::vector<std::string> args, const EnvLookup& env) {
  // The program name goes in before any pointer is taken, because inserting can move the strings
  // and leave earlier c_str() pointers dangling.
  args.insert(args.begin(), "kelo");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  // argv has no closing null pointer here, so the count alone marks its end.
  const auto code = run_command_line(static_cast<int>(argv.size()), argv.data(), "9.9.9", ClientIo{out, err, env});
  // A code of -1 stands for a run that gave no exit code.
  return {code.value_or(-1), out.str(), err.str()};
}

ShellConfig client_test_config() {
  ShellConfig config;
  config.on_command = [](CommandCall call) {
    if (call.name == "echo") {
      call.responder.ok_json(call.body);
    } else if (call.name == "fail") {
      call.responder.error("нет папки данных: x");
    } else if (call.name == "bytes") {
      // The length is given because the text starts with a zero byte, which would otherwise end it
      // at once.
      call.responder.ok_bytes(std::string("\0\x01\xff{}\r\n", 7));
    } else {
      // Returning false says the name is unknown; the client then prints "Command <name> not
      // found" and exits with 1.
      return false;
    }
    return true;
  };
  return config;
}

// Exit code 0 goes with a reply on stdout and code 1 with an error text on stderr; the other
// stream must stay empty.
TEST(ShellClient, CallPrintsTheReplyOrTheErrorText) {
  RunningShell shell(client_test_config());
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  // A call without a body sends "{}". The name a/b?c#d%41 must come back letter for letter:
  // unescaped in the request path, it would be cut at "?" and its %41 would turn into "A".
  const Case cases[] = {
      {{"call", "echo", R"({"a":1})"}, 0, "{\"a\":1}\n", ""},
      {{"call", "echo"}, 0, "{}\n", ""},
      {{"call", "fail"}, 1, "", "нет папки данных: x\n"},
      // Raw bytes reach stdout as they are, with no line end added.
      {{"call", "bytes"}, 0, std::string("\0\x01\xff{}\r\n", 7), ""},
      {{"call", "no such"}, 1, "", "Command no such not found\n"},
      {{"call", "a/b?c#d%41"}, 1, "", "Command a/b?c#d%41 not found\n"},
      {{"shell", "window"}, 0,
       "{\"label\":\"main\",\"visible\":true,\"minimized\":false,\"focused\":true}\n", ""},
      {{"shell", "tray-menu", "open"}, 1, "", "no tray icon\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, shell.env());
    EXPECT_EQ(r.code, c.code) << c.args[1];
    EXPECT_EQ(r.out, c.out) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
  }
  // "held" is neither pressed nor released, so the client must answer with its usage text.
  auto usage = run({"shell", "shortcut", "MediaPlayPause", "held"}, shell.env());
  EXPECT_NE(usage.code, 0);
  EXPECT_THAT(usage.err, ::testing::HasSubstr("usage: kelo shell"));
}

// Code 2 means that no usable program was reached, as opposed to code 1, where the program
// answered with an error.
TEST(ShellClient, ExitsWithTwoWhenTheProgramIsAbsentOrRefuses) {
  RunningShell shell(client_test_config());
  const auto elsewhere = test_support::make_temp_dir();

  // The folder is still empty here: no ipc file and no lock.
  auto absent = run({"call", "echo"}, test_support::smoke_env(elsewhere));
  EXPECT_EQ(absent.code, 2);
  EXPECT_THAT(absent.err, ::testing::HasSubstr("not running"));

  // A relative folder is refused with a message of its own, before the question of a running
  // program comes up.
  auto relative = run({"call", "echo"}, [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == kSmokeDirVariable) return "relative";
    return std::nullopt;
  });
  EXPECT_EQ(relative.code, 2);
  EXPECT_EQ(relative.err, "kelo: Smoke data directory must be absolute\n");

  // A file naming the live port and its token, left where no program holds
  // the folder (a killed one's): nothing goes to that port.
  ASSERT_TRUE(write_ipc_file(elsewhere / kIpcFileName, shell.endpoint()));
  // The shell behind the port is alive and the token is right, so only the missing lock can stop
  // these calls; a sent echo would show in stdout.
  for (auto args : {std::vector<std::string>{"call", "echo", R"({"sent":1})"}, {"events"}, {"shell", "window"}}) {
    auto stale = run(args, test_support::smoke_env(elsewhere));
    EXPECT_EQ(stale.code, 2) << args[0];
    EXPECT_EQ(stale.out, "") << args[0];
    EXPECT_EQ(stale.err, "kelo: the program is not running (no program holds " + (elsewhere / kDataLockFile).string() +
                             ")\n")
        << args[0];
  }
  // Looking for a holder must not create the lock file as a side effect.
  EXPECT_FALSE(std::filesystem::exists(elsewhere / kDataLockFile));
  // The outer result tells whether the attempt worked, the inner optional whether the lock was
  // free. Taking it also deletes the ipc file written above, which is why the file is written
  // again below.
  auto held = take_data_dir_lock(elsewhere);
  ASSERT_TRUE(held && held->has_value());
  // As a program does: its own file once it holds the lock.
  ASSERT_TRUE(write_ipc_file(elsewhere / kIpcFileName, shell.endpoint()));
  EXPECT_EQ(run({"call", "echo", R"({"sent":1})"}, test_support::smoke_env(elsewhere)).out, "{\"sent\":1}\n");

  // A file naming the live port with a token of its own: refused.
  ASSERT_TRUE(write_ipc_file(elsewhere / kIpcFileName, {shell.endpoint().port, std::string(64, 'a')}));
  // Here the lock is held and the port is right, so the calls do reach the server and the refusal
  // comes from there.
  for (auto args : {std::vector<std::string>{"call", "echo"}, {"events"}, {"shell", "window"}}) {
    auto refused = run(args, test_support::smoke_env(elsewhere));
    EXPECT_EQ(refused.code, 2) << args[0];
    EXPECT_EQ(refused.err, "kelo: the program refused the client (HTTP 401)\n") << args[0];
    // The error text must not give away the live token.
    EXPECT_EQ(refused.err.find(shell.endpoint().token), std::string::npos);
  }
  std::filesystem::remove_all(elsewhere);
}

// The program takes its lock while clients look at it; a look must never
// pass for a running program.
TEST(ShellClient, LookingAtTheLockNeverKeepsTheProgramFromIt) {
  const auto dir = test_support::make_temp_dir();
  // A folder without a lock file counts as not held.
  EXPECT_FALSE(data_dir_held(dir));
  ASSERT_TRUE(take_data_dir_lock(dir));  // the file, so that every look finds it
  std::atomic<bool> stop{false};
  std::atomic<int> looks{0};
  std::thread looker([&] {
    for (; !stop; ++looks) (void)data_dir_held(dir);
  });
  while (looks < 100) std::this_thread::yield();
  int taken = 0;
  for (int i = 0; i < 1000; ++i) {
    // The lock is released at the end of each round, so a round never competes with the one before
    // it, only with the looker.
    auto lock = take_data_dir_lock(dir);
    ASSERT_TRUE(lock) << lock.error();
    if (lock->has_value()) ++taken;
  }
  // The flag has to be set before the join, or the looker would loop on.
  stop = true;
  looker.join();
  // Even one miss in 1000 would mean that a look had been mistaken for a holder.
  EXPECT_EQ(taken, 1000);
  {
    auto lock = take_data_dir_lock(dir);
    ASSERT_TRUE(lock && lock->has_value());
    EXPECT_TRUE(data_dir_held(dir));
    // Another program is told at once.
    auto second = take_data_dir_lock(dir);
    // Losing to another holder is a successful call with an empty value, not an error.
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->has_value());
  }
  EXPECT_FALSE(data_dir_held(dir));
  std::filesystem::remove_all(dir);
}

// The ipc.json a killed program left is gone before the next program holds
// the lock, so a client that finds the lock held never reads it; a program
// that holds the lock keeps its own.
TEST(ShellClient, TheLockIsTakenWithoutTheKilledProgramsChannelFile) {
  const auto dir = test_support::make_temp_dir();
  const auto file = dir / kIpcFileName;
  ASSERT_TRUE(write_ipc_file(file, {4242, std::string(64, 'b')}));
  auto lock = take_data_dir_lock(dir);
  ASSERT_TRUE(lock && lock->has_value());
  EXPECT_FALSE(std::filesystem::exists(file));

  // The port differs from the 4242 of the leftover file, so the last check can tell the two files
  // apart.
  ASSERT_TRUE(write_ipc_file(file, {4343, std::string(64, 'c')}));
  // A failed attempt must leave the holder's file alone; deleting it before knowing the outcome
  // would cut clients off from a running program.
  auto second = take_data_dir_lock(dir);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());
  EXPECT_EQ(read_ipc_file(file)->port, 4343);
  std::filesystem::remove_all(dir);
}

TEST(ShellClient, EventStreamIsReadAcrossChunkBoundaries) {
  // The parts cover a comment, a plain event, two data lines with CRLF ends that join with a line
  // feed, a field other than data, a value without a space after the colon, and a last event
  // without its blank line, which must not be delivered.
  const std::string stream =
      ": ping\n\n"
      "data: {\"event\":\"a\",\"payload\":1}\n\n"
      "data: {\"event\":\"b\",\r\ndata: \"payload\":2}\r\n\r\n"
      "event: ignored\ndata:no-space\n\n"
      "data: unfinished";
  // Pieces of one byte split each CR from its LF and each field name from its value; the full size
  // feeds the stream in one go.
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, stream.size()}) {
    SseReader reader;
    std::vector<std::string> events;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      reader.feed(std::string_view(stream).substr(at, piece),
                  [&](const std::string& data) { events.push_back(data); });
    }
    EXPECT_THAT(events, ::testing::ElementsAre("{\"event\":\"a\",\"payload\":1}",
                                               "{\"event\":\"b\",\n\"payload\":2}", "no-space"))
        << "pieces of " << piece;
  }
}

// Records launches instead of starting programs. The launcher keeps a pointer to this object, so
// the object must stay in place while the launcher is in use.
struct Launches {
  std::vector<std::vector<std::string>> argv;
  // Exit status reported for gdbus; other programs report 0.
  int gdbus_status = 0;
  Launcher launcher() {
    return [this](const std::vector<std::string>& args, bool) -> base::Result<int> {
      argv.push_back(args);
      return args[0] == "gdbus" ? gdbus_status : 0;
    };
  }
};

TEST(ShellOpener, OpensOnlyAllowedLinkSchemes) {
  struct Case {
    const char* url;
    bool opens;
  };
  const Case cases[] = {
      {"https://example.org/a?b", true}, {"HTTP://example.org", true},
      {"mailto:a@example.org", true},    {"tel:+100", true},
      {"file:///etc/passwd", false},     {"javascript:alert(1)", false},
      {"-h", false},                     {"example.org", false},
  };
  for (const auto& c : cases) {
    Launches launches;
    EXPECT_EQ(open_url(c.url, launches.launcher()).has_value(), c.opens) << c.url;
    if (c.opens) {
      // The link is passed on unchanged as a single argument.
      EXPECT_THAT(launches.argv, ::testing::ElementsAre(std::vector<std::string>{"xdg-open", c.url}));
    } else {
      EXPECT_TRUE(launches.argv.empty()) << c.url;
    }
  }
}

TEST(ShellOpener, RevealAsksTheFileManagerThenFallsBackToTheFolder) {
  const auto dir = test_support::make_temp_dir();
  // The apostrophe, space and comma in the name have a meaning in the quoted list given to gdbus,
  // so they must arrive as %27, %20 and %2C.
  const auto item = dir / "it's a, pet";
  std::filesystem::create_directory(item);
  const auto uri = "['file://" + dir.string() + "/it%27s%20a%2C%20pet']";

  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  Launches shown;
  ASSERT_TRUE(reveal_item_in_dir(item, shown.launcher()));
  ASSERT_EQ(shown.argv.size(), 1u);
  EXPECT_THAT(shown.argv[0], ::testing::Contains("org.freedesktop.FileManager1.ShowItems"));
  EXPECT_THAT(shown.argv[0], ::testing::Contains(uri));

  Launches refused;
  // A failing gdbus leads to a second launch, xdg-open on the parent folder rather than on the
  // item.
  refused.gdbus_status = 1;
  ASSERT_TRUE(reveal_item_in_dir(item, refused.launcher()));
  ASSERT_EQ(refused.argv.size(), 2u);
  EXPECT_EQ(refused.argv[1], (std::vector<std::string>{"xdg-open", dir.string()}));
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");

  // A missing item fails before anything is launched.
  Launches missing;
  EXPECT_FALSE(reveal_item_in_dir(dir / "gone", missing.launcher()));
  EXPECT_TRUE(missing.argv.empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace platform::shell
