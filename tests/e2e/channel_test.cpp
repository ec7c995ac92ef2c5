// The command channel of a running kelo under clients that are slow, many or
// hostile, the end of the program while they are connected, and the command
// line that starts nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "kelo_harness.hpp"
#include "raw_socket.hpp"

namespace e2e {
namespace {

using platform::shell::test_support::Crowd;
using platform::shell::test_support::RawSocket;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::string head_with_token(const Kelo::Endpoint& at, std::string_view method, std::string_view path) {
  return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(at.port) +
         "\r\nAuthorization: Bearer " + at.token + "\r\n";
}

// Connections that send part of a request and then a byte now and then,
// until told to stop or the safety limit passes.
class Tricklers {
 public:
  Tricklers(int port, std::size_t count, const std::string& start) {
    for (std::size_t i = 0; i < count; ++i) {
      sockets_.emplace_back(port);
      sockets_.back().send(start);
    }
    thread_ = std::thread([this] {
      const auto until = std::chrono::steady_clock::now() + kWaitLimit;
      while (!stop_ && std::chrono::steady_clock::now() < until) {
        for (auto& s : sockets_) s.send("X");
        std::this_thread::sleep_for(50ms);
      }
      gave_up_ = !stop_;
    });
  }
  ~Tricklers() { stop(); }

  // True when they were still trickling when stopped (they did not give up).
  bool stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return !gave_up_;
  }
  std::vector<RawSocket>& sockets() { return sockets_; }

 private:
  std::vector<RawSocket> sockets_;
  std::atomic<bool> stop_{false};
  bool gave_up_ = false;
  std::thread thread_;
};

// Crowds of connections give up after this, before the server's 10 s header
// deadline would free their slots by itself: one still at it when stopped
// shows that its slots were taken back from it.
constexpr auto kCrowdGivesUp = 8s;

// `kelo call get_state`, as a user beside the crowd would.
void expect_calls_answered(const Kelo& kelo, int times) {
  for (int i = 0; i < times; ++i) {
    const auto state = kelo.client({"call", "get_state"});
    EXPECT_EQ(state.exit_code, 0) << state.err;
    EXPECT_THAT(state.out, HasSubstr(R"("playback_state":)"));
  }
}

TEST(Channel, ThreeHundredSilentConnectionsLockNoClientOut) {
  Kelo kelo;
  const auto at = kelo.endpoint();
  ASSERT_TRUE(at);
  Crowd silent(at->port, 300, {}, kCrowdGivesUp);  // past the server's 256 slots
  expect_calls_answered(kelo, 3);
  EXPECT_TRUE(silent.stop());
  EXPECT_GT(silent.reopened(), 0);
}

TEST(Channel, CrowdsThatTrickleTheirHeadersOrKeepTheirConnectionsLockNoClientOut) {
  // 600 connections here and up to 256 in the program, besides their files.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 2048) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 2048);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < 1024) GTEST_SKIP() << "needs 1024 open files, may have " << files.rlim_cur;

  for (const bool beside_kept_open : {false, true}) {
    SCOPED_TRACE(beside_kept_open ? "300 trickling beside 300 kept open" : "300 trickling");
    Kelo kelo;
    const auto at = kelo.endpoint();
    ASSERT_TRUE(at);
    // Kept open, idle, after a whole request and its answer.
    std::optional<Crowd> kept_open;
    if (beside_kept_open) {
      kept_open.emplace(at->port, 300, head_with_token(*at, "POST", "/ipc/get_state") + "Content-Length: 2\r\n\r\n{}",
                        kCrowdGivesUp);
    }
    // One byte of a request's headers each, then nothing.
    Crowd trickling(at->port, 300, "P", kCrowdGivesUp);
    // Once: through the churn of 600 connections a call takes about a second
    // of a loaded sanitizer build, and the crowds give up after 8.
    expect_calls_answered(kelo, 1);
    // Answered while they were all still at it.
    EXPECT_TRUE(trickling.stop());
    EXPECT_GT(trickling.reopened(), 0);
    if (kept_open) EXPECT_TRUE(kept_open->stop());
  }
}

TEST(Channel, ClientsThatTrickleWithoutTheTokenHoldUpNoCommand) {
  Kelo kelo;
  const auto at = kelo.endpoint();
  ASSERT_TRUE(at);
  // More than the 32 workers that the old server had.
  Tricklers slow(at->port, 40, "POST /ipc/get_progress HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");

  const auto progress = kelo.client({"call", "get_progress"});
  EXPECT_EQ(progress.exit_code, 0);
  EXPECT_EQ(progress.out, "null\n");
  // Answered while every one of them was still at it.
  EXPECT_TRUE(slow.stop());
}

TEST(Channel, ManySubscribersDoNotStarveCommandsAndOneTooManyIsRefused) {
  Kelo kelo;
  const auto at = kelo.endpoint();
  ASSERT_TRUE(at);
  constexpr std::size_t kCap = 64;
  std::vector<RawSocket> readers;
  for (std::size_t i = 0; i < kCap; ++i) {
    readers.emplace_back(at->port);
    ASSERT_TRUE(readers.back().send(head_with_token(*at, "GET", "/events") + "\r\n"));
    std::string head;
    ASSERT_TRUE(readers.back().read_until("\r\n\r\n", head));
    ASSERT_THAT(head, ::testing::StartsWith("HTTP/1.1 200"));
  }

  const auto state = kelo.client({"call", "get_state"});
  EXPECT_EQ(state.exit_code, 0);
  EXPECT_THAT(state.out, HasSubstr(R"("playback_state":"IDLE")"));

  const auto refused = kelo.client({"events"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "too many event streams are open (at most 64)\n");

  // The tray's play-pause publishes the player's state: every reader has it.
  EXPECT_EQ(kelo.client({"shell", "tray-menu", "play-pause"}).exit_code, 0);
  for (auto& reader : readers) {
    std::string received;
    EXPECT_TRUE(reader.read_until(R"("event":"player-state")", received));
  }
}

TEST(Channel, OversizedBodiesAreRefusedWithTheReason) {
  Kelo kelo;
  const auto reply = kelo.call("get_state", std::string(16 * 1024 * 1024 + 1, ' '));
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(reply.body, R"("the request body is larger than 16777216 bytes")");
  EXPECT_EQ(kelo.call("get_progress").status, 200);
}

TEST(Channel, QuitEndsThePlayingProgramWhateverItsClientsDo) {
  for (const char* how : {"SIGTERM", "SIGINT", "tray quit"}) {
    SCOPED_TRACE(how);
    Kelo kelo;
    const auto at = kelo.endpoint();
    ASSERT_TRUE(at);
    ASSERT_EQ(kelo.call("run_command", R"({"command":{"action":"PLAY","query":"jazz"}})").status, 200);

    // A client in the middle of its headers, one that has sent half a body,
    // and a subscriber that never reads.
    Tricklers slow(at->port, 4, head_with_token(*at, "POST", "/ipc/get_state"));
    RawSocket half_body(at->port);
    ASSERT_TRUE(half_body.send(head_with_token(*at, "POST", "/ipc/get_state") + "Content-Length: 100\r\n\r\n{"));
    RawSocket reader(at->port);
    ASSERT_TRUE(reader.send(head_with_token(*at, "GET", "/events") + "\r\n"));

    if (std::string_view(how) == "SIGTERM") {
      EXPECT_EQ(kelo.terminate(), 0);
    } else if (std::string_view(how) == "SIGINT") {
      ASSERT_EQ(::kill(kelo.pid(), SIGINT), 0);
      EXPECT_EQ(kelo.wait_exit(), 0);
    } else {
      EXPECT_EQ(kelo.client({"shell", "tray-menu", "quit"}).exit_code, 0);
      EXPECT_EQ(kelo.wait_exit(), 0);
    }
    EXPECT_FALSE(fs::exists(kelo.dir() / "ipc.json"));
    EXPECT_TRUE(half_body.closed_by_server(kWaitLimit));
    EXPECT_TRUE(reader.closed_by_server(kWaitLimit));
  }
}

TEST(CommandLine, HelpAndVersionPrintAndStartNothing) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;  // a part of it
    std::string err;  // a part of it
  };
  const Case cases[] = {
      {{"--help"}, 0, "Usage: kelo", ""},
      {{"-h"}, 0, "Usage: kelo", ""},
      {{"--version"}, 0, "kelo 0.1.6\n", ""},
      {{"--no-such-option"}, 2, "", "Usage: kelo"},
      {{"stray"}, 2, "", "Usage: kelo"},
      {{"call"}, 2, "", "command is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    TempDir home;
    const auto run = run_kelo(c.args, home.path());
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_THAT(run.out, HasSubstr(c.out));
    EXPECT_THAT(run.err, HasSubstr(c.err));
    // Nothing was created: no data folder, no crash log, no cache.
    EXPECT_TRUE(fs::is_empty(home.path()));
  }
}

}  // namespace
}  // namespace e2e
