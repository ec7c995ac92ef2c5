// The media keys as a desktop delivers them: MPRIS calls on a private session
// bus, in a run that is not a smoke run (smoke runs leave the keys out).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "bus_flood.hpp"
#include "kelo_harness.hpp"
#include "private_bus.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;

constexpr const char* kPlayer = "org.mpris.MediaPlayer2.corvash";
constexpr const char* kPath = "/org/mpris/MediaPlayer2";

// Polls get_state until `holds` accepts its body: the keys run on a thread of
// their own, after the bus call has returned. The last body either way.
std::string state_until(Kelo& kelo, const std::function<bool(const std::string&)>& holds) {
  const auto until = std::chrono::steady_clock::now() + kWaitLimit;
  std::string body;
  while (std::chrono::steady_clock::now() < until) {
    body = kelo.call("get_state").body;
    if (holds(body)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return body;
}

std::function<bool(const std::string&)> has(std::string needle) {
  return [needle](const std::string& body) { return body.find(needle) != std::string::npos; };
}

// The first title in a state: the current track's.
std::string title_of(const std::string& state) {
  const std::string key = R"("title":")";
  const auto at = state.find(key);
  if (at == std::string::npos) return {};
  const auto start = at + key.size();
  return state.substr(start, state.find('"', start) - start);
}

std::size_t player_states(Kelo& kelo) {
  std::size_t n = 0;
  for (const auto& e : kelo.events()) n += e.find("\"player-state\"") != std::string::npos;
  return n;
}

// Waits for a player-state event beyond the first `seen` ones.
bool player_state_after(Kelo& kelo, std::size_t seen) {
  const auto until = std::chrono::steady_clock::now() + kWaitLimit;
  while (std::chrono::steady_clock::now() < until) {
    if (player_states(kelo) > seen) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The player's name may be taken a little after ipc.json is written.
bool name_owned(const PrivateBus& bus) {
  const auto until = std::chrono::steady_clock::now() + kWaitLimit;
  while (std::chrono::steady_clock::now() < until) {
    const auto owned = bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                {kPlayer});
    if (owned.out.find("true") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(MediaKeys, PlayPauseStartsAndPausesNextChangesTheTrackAndPreviousGoesBack) {
  PrivateBus bus;
  Kelo kelo({.smoke = false, .env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}});
  kelo.watch_events();
  ASSERT_TRUE(name_owned(bus));
  ASSERT_THAT(kelo.call("get_state").body, HasSubstr(R"("playback_state":"IDLE")"));

  auto seen = player_states(kelo);
  auto pressed = bus.call(kPlayer, kPath, "org.mpris.MediaPlayer2.Player.PlayPause");
  ASSERT_EQ(pressed.exit_code, 0) << pressed.err;
  const auto playing = state_until(kelo, has(R"("playback_state":"PLAYING")"));
  ASSERT_THAT(playing, HasSubstr(R"("playback_state":"PLAYING")"));
  EXPECT_TRUE(player_state_after(kelo, seen));

  seen = player_states(kelo);
  pressed = bus.call(kPlayer, kPath, "org.mpris.MediaPlayer2.Player.PlayPause");
  ASSERT_EQ(pressed.exit_code, 0) << pressed.err;
  const auto paused = state_until(kelo, has(R"("playback_state":"PAUSED")"));
  EXPECT_THAT(paused, HasSubstr(R"("playback_state":"PAUSED")"));
  EXPECT_TRUE(player_state_after(kelo, seen));

  const auto before = title_of(paused);
  ASSERT_FALSE(before.empty()) << paused;
  seen = player_states(kelo);
  pressed = bus.call(kPlayer, kPath, "org.mpris.MediaPlayer2.Player.Next");
  ASSERT_EQ(pressed.exit_code, 0) << pressed.err;
  const auto next = state_until(kelo, [&](const std::string& body) {
    const auto title = title_of(body);
    return !title.empty() && title != before;
  });
  EXPECT_NE(title_of(next), before) << next;
  EXPECT_TRUE(player_state_after(kelo, seen));

  seen = player_states(kelo);
  pressed = bus.call(kPlayer, kPath, "org.mpris.MediaPlayer2.Player.Previous");
  ASSERT_EQ(pressed.exit_code, 0) << pressed.err;
  const auto back = state_until(kelo, [&](const std::string& body) { return title_of(body) == before; });
  EXPECT_EQ(title_of(back), before) << back;
  EXPECT_TRUE(player_state_after(kelo, seen));
  EXPECT_EQ(kelo.terminate(), 0);
}

// The threads the process has now, from /proc.
int threads_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// A widget that presses far faster than anyone could: the presses wait in
// the player's bounded line for that widget, or are refused, and never
// become a thread each; another client's press is taken meanwhile.
TEST(MediaKeys, TenThousandPressesOnTheBusLeaveTheThreadsAsTheyWere) {
  PrivateBus bus;
  Kelo kelo({.smoke = false, .env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}});
  ASSERT_TRUE(name_owned(bus));
  ASSERT_EQ(bus.call(kPlayer, kPath, "org.mpris.MediaPlayer2.Player.PlayPause").exit_code, 0);
  ASSERT_THAT(state_until(kelo, has(R"("playback_state":"PLAYING")")), HasSubstr(R"("playback_state":"PLAYING")"));
  const int before = threads_of(kelo.pid());
  ASSERT_GT(before, 0);

  std::atomic<bool> counting{true};
  std::atomic<int> most{before};
  std::thread counter([&] {
    while (counting.load()) {
      most.store(std::max(most.load(), threads_of(kelo.pid())));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  constexpr int kPresses = 10'000;
  platform::testing::UnreadCalls presses(bus.address());
  presses.send(kPlayer, kPath, kPresses, "org.mpris.MediaPlayer2.Player", "PlayPause");
  // While they stand, the player takes a press of a client of its own pace.
  const auto next = bus.call(kPlayer, kPath, "org.mpris.MediaPlayer2.Player.Next");
  EXPECT_EQ(next.exit_code, 0) << next.err;
  // The presses beyond the bound are refused; every one is answered.
  const auto answers = presses.read_answers(kPresses);
  EXPECT_GT(std::count(answers.begin(), answers.end(), "org.freedesktop.DBus.Error.LimitsExceeded"), 0);
  counting.store(false);
  counter.join();
  EXPECT_LT(most.load(), before + 32) << "threads before the presses: " << before;
  EXPECT_EQ(kelo.terminate(), 0);
}

}  // namespace
}  // namespace e2e
