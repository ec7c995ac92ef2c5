// The desktop's player as its clients meet it: Debian's playerctl on a
// private session bus, against a run that is not a smoke run, with the
// program's own get_state and get_progress as the judge of what happened.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bus_flood.hpp"
#include "kelo_harness.hpp"
#include "platform/process.hpp"
#include "platform/testkit/fake_program.hpp"
#include "private_bus.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A client of the bus that keeps running (`playerctl --follow …`, `gdbus
// monitor`): every line it prints, as it prints them.
class PrintedLines {
 public:
  PrintedLines(const PrivateBus& bus, std::string program, std::vector<std::string> args) {
    auto child = platform::process::spawn({.program = std::move(program),
                                           .args = std::move(args),
                                           .env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}},
                                           .stdout_mode = platform::process::Output::lines([this](std::string_view line) {
                                             std::lock_guard lock(mutex_);
                                             lines_.emplace_back(line);
                                           })});
    if (!child) throw std::runtime_error(child.error().text);
    child_.emplace(std::move(*child));
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }
  bool prints(const std::string& line) const {
    return eventually([&] {
      auto seen = lines();
      return std::find(seen.begin(), seen.end(), line) != seen.end();
    });
  }
  // The lines past the first `from`, one under another.
  std::string since(std::size_t from) const {
    std::string text;
    auto seen = lines();
    for (std::size_t i = from; i < seen.size(); ++i) text += seen[i] + "\n";
    return text;
  }
  // Waits for a line past the first `from` that holds `part`.
  bool prints_after(std::size_t from, const std::string& part) const { return !line_after(from, part).empty(); }
  std::string line_after(std::size_t from, const std::string& part) const {
    std::string found;
    eventually([&] {
      auto seen = lines();
      for (std::size_t i = from; i < seen.size(); ++i) {
        if (seen[i].find(part) != std::string::npos) {
          found = seen[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::optional<platform::process::Child> child_;  // last: its reader goes first
};

// `playerctl --follow …` on the program's player.
struct Follower : PrintedLines {
  Follower(const PrivateBus& bus, std::vector<std::string> args)
      : PrintedLines(bus, "playerctl", with_player(std::move(args))) {}
  static std::vector<std::string> with_player(std::vector<std::string> args) {
    args.insert(args.begin(), {"--player=corvash", "--follow"});
    return args;
  }
};

// `gdbus monitor` on the player's object: one line per signal, as
// "…PropertiesChanged ('org.mpris.MediaPlayer2.Player', {'Volume': <0.25>}, @as [])".
struct SignalMonitor : PrintedLines {
  explicit SignalMonitor(const PrivateBus& bus)
      : PrintedLines(bus, "gdbus",
                     {"monitor", "--address", bus.address(), "--dest", "org.mpris.MediaPlayer2.corvash",
                      "--object-path", "/org/mpris/MediaPlayer2"}) {}
};

struct Desktop {
  PrivateBus bus;
  Kelo kelo{{.smoke = false, .env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}}};

  nlohmann::json state() { return nlohmann::json::parse(kelo.call("get_state").body); }
  nlohmann::json progress() { return nlohmann::json::parse(kelo.call("get_progress").body); }
  std::string playback() { return state()["playback_state"].get<std::string>(); }
  std::string title() {
    auto s = state();
    return s["current_track"].is_null() ? "" : s["current_track"]["title"].get<std::string>();
  }

  // A playerctl command that must succeed; its output without the line end.
  std::string ctl(std::vector<std::string> args) {
    auto run = bus.playerctl(std::move(args));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    while (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
    return run.out;
  }
  bool status_becomes(const std::string& status) {
    return eventually([&] { return bus.playerctl({"status"}).out == status + "\n"; });
  }
  bool playback_becomes(const std::string& state) {
    return eventually([&] { return playback() == state; });
  }
  // The monitor hears the player once it prints a change of the player's
  // own, made here.
  bool heard_by(const SignalMonitor& signals) {
    int volume = 90;
    return eventually([&] {
      ctl({"volume", fmt::format("0.{}", volume--)});
      return signals.count() > 0 && signals.lines().back().find("'Volume'") != std::string::npos;
    });
  }
  // The player is on the bus a little after the command channel listens.
  bool player_there() {
    return eventually([&] { return bus.playerctl({"status"}).exit_code == 0; });
  }
};

TEST(MprisPlayer, PlayerctlSeesAndSteersWhatTheProgramPlays) {
  Desktop r;
  ASSERT_TRUE(r.player_there());
  Follower status(r.bus, {"status"});
  EXPECT_EQ(r.ctl({"status"}), "Stopped");
  ASSERT_TRUE(status.prints("Stopped"));

  r.ctl({"play"});
  ASSERT_TRUE(r.playback_becomes("PLAYING"));
  EXPECT_TRUE(r.status_becomes("Playing"));
  EXPECT_TRUE(status.prints("Playing"));

  // The metadata of the track get_state names.
  const auto state = r.state();
  const auto& track = state["current_track"];
  ASSERT_TRUE(track.is_object()) << state.dump();
  std::string id = track["id"].get<std::string>();
  std::replace(id.begin(), id.end(), '-', '_');
  const auto metadata = r.ctl({"metadata", "--format", "{{mpris:trackid}}|{{xesam:title}}|{{xesam:artist}}"});
  // playerctl quotes an object path.
  EXPECT_EQ(metadata, "'/com/tavilune/desktop/track/" + id + "'|" + track["title"].get<std::string>() + "|" +
                          track["artist"].get<std::string>());
  const auto length_us = std::stoll(r.ctl({"metadata", "mpris:length"}));
  EXPECT_EQ(length_us / 1000, r.progress()["duration_ms"].get<long long>());

  r.ctl({"pause"});
  ASSERT_TRUE(r.playback_becomes("PAUSED"));
  EXPECT_TRUE(r.status_becomes("Paused"));
  EXPECT_TRUE(status.prints("Paused"));

  r.ctl({"position", "10"});
  EXPECT_TRUE(eventually([&] { return r.progress()["position_ms"] == 10000; })) << r.progress().dump();
  EXPECT_THAT(r.ctl({"position"}), StartsWith("10.0"));

  r.ctl({"volume", "0.3"});
  EXPECT_TRUE(eventually([&] { return r.state()["volume"] == 0.3; })) << r.state().dump();
  EXPECT_THAT(r.ctl({"volume"}), StartsWith("0.3"));

  const auto first = r.title();
  r.ctl({"next"});
  ASSERT_TRUE(eventually([&] { return r.title() != first; }));
  const auto second = r.title();
  EXPECT_TRUE(eventually([&] { return r.ctl({"metadata", "xesam:title"}) == second; }));

  r.ctl({"previous"});
  EXPECT_TRUE(eventually([&] { return r.title() == first; }));

  // Stop: the engine paused at the start, shown as stopped, and play
  // begins the track there again.
  r.ctl({"play"});
  ASSERT_TRUE(r.playback_becomes("PLAYING"));
  r.ctl({"stop"});
  ASSERT_TRUE(r.playback_becomes("PAUSED"));
  EXPECT_TRUE(eventually([&] { return r.progress()["position_ms"] == 0; })) << r.progress().dump();
  EXPECT_TRUE(r.status_becomes("Stopped"));
  r.ctl({"play"});
  EXPECT_TRUE(r.playback_becomes("PLAYING"));
  EXPECT_TRUE(r.status_becomes("Playing"));
  EXPECT_EQ(r.kelo.terminate(), 0);
}

TEST(MprisPlayer, ATrackTheEngineStartsByItselfReachesTheFollowers) {
  Desktop r;
  ASSERT_TRUE(r.player_there());
  Follower titles(r.bus, {"metadata", "--format", "{{xesam:title}}"});
  Follower status(r.bus, {"status"});
  r.ctl({"play"});
  ASSERT_TRUE(r.playback_becomes("PLAYING"));
  const auto first = r.title();
  ASSERT_NE(first, "That Zen Moment");
  const auto queued =
      r.kelo.call("run_command", R"({"command":{"action":"QUEUE_ADD","filters":{"genre":"ambient"}}})").body;
  ASSERT_THAT(queued, HasSubstr("queued 1 track(s): That Zen Moment")) << queued;
  ASSERT_TRUE(titles.prints(first));
  EXPECT_TRUE(status.prints("Playing"));

  // Near the end, the next track follows without any client asking.
  const auto length_us = std::stoll(r.ctl({"metadata", "mpris:length"}));
  r.ctl({"position", std::to_string(length_us / 1'000'000 - 1)});
  ASSERT_TRUE(eventually([&] { return r.title() == "That Zen Moment"; })) << r.state().dump();
  EXPECT_TRUE(titles.prints("That Zen Moment"));
  EXPECT_EQ(r.kelo.terminate(), 0);
}

// What the command channel changes reaches the desktop as the player's own
// changes do: each command's change in a signal, seeks as Seeked, and
// `playerctl --follow` sees the status.
TEST(MprisPlayer, ChangesMadeThroughTheCommandChannelAreSignalled) {
  Desktop r;
  ASSERT_TRUE(r.player_there());
  Follower status(r.bus, {"status"});
  SignalMonitor signals(r.bus);
  ASSERT_TRUE(status.prints("Stopped"));
  ASSERT_TRUE(r.heard_by(signals));

  auto run = [&](const std::string& command, const std::string& args) {
    const auto reply = r.kelo.call(command, args);
    EXPECT_EQ(reply.status, 200) << command << " " << args << ": " << reply.body;
    return nlohmann::json::parse(reply.body, nullptr, false);
  };
  auto music = [](const std::string& command) { return R"({"command":)" + command + "}"; };
  struct Step {
    std::string command;
    std::string args;
    // What the monitor prints for it, from the reply.
    std::function<std::string(const nlohmann::json& reply)> signal;
    std::string follower = "";  // and `playerctl --follow status`, when it changes
  };
  auto fixed = [](std::string text) { return [text](const nlohmann::json&) { return text; }; };
  const Step steps[] = {
      {"run_command", music(R"({"action":"PLAY"})"), fixed("'PlaybackStatus': <'Playing'>"), "Playing"},
      {"run_command", music(R"({"action":"PAUSE"})"), fixed("'PlaybackStatus': <'Paused'>"), "Paused"},
      {"run_command", music(R"({"action":"SEEK","position_ms":10000})"), fixed("Player.Seeked (int64 10000000,)")},
      {"run_command", music(R"({"action":"RESUME"})"), fixed("'PlaybackStatus': <'Playing'>"), "Playing"},
      {"run_command", music(R"({"action":"NEXT"})"),
       [](const nlohmann::json& reply) {
         return "'xesam:title': <'" + reply["context"]["current_track"]["title"].get<std::string>() + "'>";
       }},
      {"run_command", music(R"({"action":"SET_VOLUME","volume":0.25})"), fixed("'Volume': <0.25>")},
      {"run_command", music(R"({"action":"REPEAT","mode":"TRACK"})"), fixed("'LoopStatus': <'Track'>")},
      {"set_speed", R"({"speed":1.5})", fixed("'Rate': <1.5>")},
  };
  for (const Step& step : steps) {
    const auto heard = signals.count();
    const auto followed = status.count();
    const auto reply = run(step.command, step.args);
    ASSERT_FALSE(reply.is_discarded()) << step.args;
    const auto expected = step.signal(reply);
    EXPECT_TRUE(signals.prints_after(heard, expected))
        << step.args << " never gave " << expected << "; the monitor printed:\n" << signals.since(heard);
    if (!step.follower.empty()) {
      EXPECT_TRUE(status.prints_after(followed, step.follower)) << step.args << " never followed as " << step.follower;
    }
  }

  // Near its end under repeat, the track starts again: a seek, then a
  // second Seeked back at the start.
  const auto length_us = std::stoll(r.ctl({"metadata", "mpris:length"}));
  const auto heard = signals.count();
  run("run_command", music(fmt::format(R"({{"action":"SEEK","position_ms":{}}})", length_us / 1000 - 500)));
  const auto sought = signals.line_after(heard, "Player.Seeked (int64 ");
  ASSERT_FALSE(sought.empty());
  const auto restarted = signals.line_after(heard + 1, "Player.Seeked (int64 ");
  ASSERT_FALSE(restarted.empty()) << "no Seeked when the track started again";
  const auto at = std::stoll(restarted.substr(restarted.find("int64 ") + 6));
  EXPECT_LT(at, length_us / 2) << restarted;
  EXPECT_EQ(r.kelo.terminate(), 0);
}

// A one-track list: Next has nothing to go to and Previous nothing to go
// back to. Once the list has run out, Play and PlayPause each play its
// track again from its beginning; Stop reads "Stopped" until the next play.
TEST(MprisPlayer, AtTheEndOfAOneTrackListPlayPlaysItAgainAndStopReadsStoppedUntilThen) {
  PrivateBus bus;
  platform::testkit::FakeProgram tool("yt-dlp");
  Kelo kelo({.smoke = false,
             .env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"TAVILUNE_YTDLP", tool.path().string()}}});
  // Outside a smoke run the cache is the data folder itself.
  make_tagged(20, {{kelo.dir() / "audio-hq-v2/yt-last_1.mp3", "Last", "Band", "mp3"}});
  auto play = kelo.call("play_search_results",
                        R"({"tracks":[{"kind":"youtube","id":"last_1","title":"Last","artist":"Band"}],"startIndex":0})");
  ASSERT_EQ(play.status, 200) << play.body;
  ASSERT_THAT(play.body, HasSubstr(R"("title":"Last")"));
  auto status = [&] { return bus.playerctl({"status"}).out; };
  auto can = [&](const char* property) {
    return bus.call("org.mpris.MediaPlayer2.corvash", "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties.Get",
                    {"org.mpris.MediaPlayer2.Player", property})
        .out;
  };
  ASSERT_TRUE(eventually([&] { return status() == "Playing\n"; }));
  EXPECT_EQ(can("CanGoNext"), "(<false>,)\n");
  EXPECT_EQ(can("CanGoPrevious"), "(<false>,)\n");

  auto position = [&] { return position_of(kelo.call("get_progress").body); };
  for (const char* press : {"play", "play-pause"}) {
    SCOPED_TRACE(press);
    // Near its end the list runs out on its own.
    ASSERT_EQ(kelo.call("run_command", R"({"command":{"action":"SEEK","position_ms":19500}})").status, 200);
    ASSERT_TRUE(eventually([&] { return kelo.call("get_state").body.find(R"("playback_state":"IDLE")") != std::string::npos; }))
        << kelo.call("get_state").body;
    EXPECT_EQ(status(), "Stopped\n");

    EXPECT_EQ(bus.playerctl({press}).exit_code, 0);
    EXPECT_TRUE(eventually([&] { return status() == "Playing\n"; }));
    const auto state = kelo.call("get_state").body;
    EXPECT_THAT(state, HasSubstr(R"("title":"Last")"));
    const auto from = position();
    EXPECT_LT(from, 19500u);
    EXPECT_TRUE(eventually([&] { return position() > from; })) << "the track does not play again";
  }

  // Stopped stays stopped through a change that plays nothing.
  EXPECT_EQ(bus.playerctl({"stop"}).exit_code, 0);
  EXPECT_TRUE(eventually([&] { return status() == "Stopped\n"; }));
  EXPECT_EQ(bus.playerctl({"volume", "0.4"}).exit_code, 0);
  EXPECT_TRUE(eventually([&] { return kelo.call("get_state").body.find(R"("volume":0.4)") != std::string::npos; }));
  EXPECT_EQ(status(), "Stopped\n");
  EXPECT_EQ(position(), 0u);
  EXPECT_EQ(bus.playerctl({"play"}).exit_code, 0);
  EXPECT_TRUE(eventually([&] { return status() == "Playing\n"; }));
  EXPECT_TRUE(tool.calls().empty());
  EXPECT_EQ(kelo.terminate(), 0);
}

// A widget that reads all the player's properties forty thousand times and
// never reads an answer: the reads past the bound are refused, and
// playerctl is answered while they stand.
TEST(MprisPlayer, AClientWithFortyThousandUnreadReadsLeavesAnotherAnswered) {
  Desktop r;
  ASSERT_TRUE(r.player_there());
  SignalMonitor signals(r.bus);
  ASSERT_TRUE(r.heard_by(signals));
  constexpr int kReads = 40'000;
  platform::testing::UnreadCalls flood(r.bus.address());
  flood.send("org.mpris.MediaPlayer2.corvash", "/org/mpris/MediaPlayer2", kReads, "org.freedesktop.DBus.Properties",
             "GetAll", "org.mpris.MediaPlayer2.Player");
  const auto started = std::chrono::steady_clock::now();
  const auto status = r.bus.playerctl({"status"});
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(status.exit_code, 0) << status.err << " after " << took << " s";
  // And a change is signalled meanwhile.
  const auto heard = signals.count();
  const auto set = r.kelo.call("run_command", R"({"command":{"action":"SET_VOLUME","volume":0.25}})");
  EXPECT_EQ(set.status, 200) << set.body;
  EXPECT_TRUE(signals.prints_after(heard, "'Volume': <0.25>")) << signals.since(heard);
  const auto answers = flood.read_answers(kReads);
  EXPECT_GT(std::count(answers.begin(), answers.end(), "org.freedesktop.DBus.Error.LimitsExceeded"), 0);
  EXPECT_EQ(r.kelo.terminate(), 0);
}

}  // namespace
}  // namespace e2e
