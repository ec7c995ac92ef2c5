// The media keys as a desktop delivers them: MPRIS calls on a private session
// bus, in a run that is not a smoke run (smoke runs leave the keys out).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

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

TEST(MediaKeys, PlayPauseStartsAndPausesAndNextChangesTheTrack) {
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
  EXPECT_EQ(kelo.terminate(), 0);
}

}  // namespace
}  // namespace e2e
