// The media player as a desktop sees it on a private session bus of its own:
// the methods a media-key daemon or a player widget calls, the properties it
// reads and the signals it hears.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <sdbus-c++/sdbus-c++.h>

#include "bus_flood.hpp"
#include "desktop/desk/media_player.hpp"
#include "session_bus_fixture.hpp"

namespace desktop::bus {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kWaitLimit;
using testing::PrivateBus;

// ---- the whole player, against a stand-in engine ----

using audio_engine::MusicCommand;
using audio_engine::PlaybackProgress;
using audio_engine::PlaybackState;
using audio_engine::PlayerStateView;
using audio_engine::RepeatMode;
using audio_engine::Track;
using audio_engine::VoiceContext;
using Changes = std::map<std::string, sdbus::Variant>;

constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr const char* kTrackId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* kTrackPath = "/com/tavilune/desktop/track/67e55044_10b1_426f_9247_bb680e5fe0c8";

Track song(std::string title) {
  Track track;
  track.id = *base::Uuid::parse(kTrackId);
  track.title = std::move(title);
  track.artist = "Band";
  track.artwork_url = "https://img.example/cover.jpg";
  return track;
}

PlayerStateView playing(Track track) {
  PlayerStateView state;
  state.current_track = std::move(track);
  state.volume = 0.5f;
  state.playback_state = PlaybackState::Playing;
  return state;
}

std::string said(MusicCommand command) { return audio_engine::serialize_music_command(command); }

// The engine as the player meets it: a state it reads, requests it waits
// for, and a log of what it was asked to do. The state changes only when
// the test changes it.
class MprisPlayer : public ::testing::Test {
 protected:
  PrivateBus bus_;
  std::unique_ptr<sdbus::IConnection> caller_ = bus_.connect();
  std::unique_ptr<sdbus::IProxy> proxy_ = sdbus::createProxy(*caller_, std::string(kMprisName), std::string(kMprisPath));

  std::mutex mutex_;
  std::condition_variable changed_;
  PlayerStateView state_ = playing(song("Song"));
  std::optional<PlaybackProgress> progress_ = PlaybackProgress{4000, 20000};
  std::uint64_t jumps_ = 0;
  audio_engine::Moves moves_{.next = true, .previous = false};
  std::uint64_t published_ = 0;
  // Called with each command, under `mutex_`, before its reply is made.
  std::function<void(const MusicCommand&)> on_command_;
  std::function<void(PlayerReading)> tell_;
  std::vector<std::string> done_;
  int emitted_ = 0;  // states published as "player-state"
  bool hold_ = false;  // the engine holds every command until this is false
  std::vector<Changes> signals_;
  std::vector<std::int64_t> seeked_;

  void record(std::string what) {
    std::lock_guard lock(mutex_);
    done_.push_back(std::move(what));
    changed_.notify_all();
  }

  PlayerStateView state() {
    std::lock_guard lock(mutex_);
    return state_;
  }

  PlayerReading reading_locked() const { return PlayerReading{state_, progress_, 1.0f, jumps_, published_, moves_}; }

  // The engine publishing what the test changed, as it tells its watch.
  void publish() {
    std::function<void(PlayerReading)> tell;
    PlayerReading reading;
    {
      std::lock_guard lock(mutex_);
      ++published_;
      reading = reading_locked();
      tell = tell_;
    }
    if (tell) tell(std::move(reading));
  }

  std::unique_ptr<MediaPlayer> start() {
    MediaPlayerConfig config{
        .identity = "Corvash",
        .read = [this]() -> std::optional<PlayerReading> {
          std::lock_guard lock(mutex_);
          return reading_locked();
        },
        .watch = [this](std::function<void(PlayerReading)> tell) -> std::shared_ptr<void> {
          std::lock_guard lock(mutex_);
          tell_ = std::move(tell);
          return std::shared_ptr<void>(nullptr, [this](void*) {
            std::lock_guard lock(mutex_);
            tell_ = nullptr;
          });
        },
        .player = {.request_state = [this]() -> base::Result<PlayerStateView> { return state(); },
                   .run_command = [this](MusicCommand command) -> base::Result<VoiceContext> {
                     record(said(command));
                     {
                       std::unique_lock lock(mutex_);
                       changed_.wait(lock, [&] { return !hold_; });
                       if (on_command_) on_command_(command);
                     }
                     return VoiceContext{"done", state()};
                   },
                   .emit_state = [this](const PlayerStateView& state) -> base::Result<void> {
                     std::lock_guard lock(mutex_);
                     emitted_ += state.current_track.has_value();
                     return base::ok();
                   }},
        .request_progress = [this]() -> base::Result<std::optional<PlaybackProgress>> {
          std::lock_guard lock(mutex_);
          return progress_;
        },
        .set_speed = [this](float speed) -> base::Result<void> {
          record(fmt::format("speed {}", speed));
          return base::ok();
        },
        .raise = [this] { record("raise"); },
        .quit = [this] { record("quit"); },
    };
    auto player = MediaPlayer::start(std::move(config), BusAddress{bus_.address()});
    if (!player) throw std::runtime_error(player.error());
    return std::move(*player);
  }

  // Signals arrive on a connection of their own, served by its own thread.
  void listen() {
    listener_ = bus_.connect();
    listening_ = sdbus::createProxy(*listener_, std::string(kMprisName), std::string(kMprisPath));
    listening_->uponSignal("PropertiesChanged")
        .onInterface("org.freedesktop.DBus.Properties")
        .call([this](const std::string& interface, const Changes& changes, const std::vector<std::string>&) {
          if (interface != kPlayerInterface) return;
          std::lock_guard lock(mutex_);
          signals_.push_back(changes);
          changed_.notify_all();
        });
    listening_->uponSignal("Seeked").onInterface(kPlayerInterface).call([this](std::int64_t position) {
      std::lock_guard lock(mutex_);
      seeked_.push_back(position);
      changed_.notify_all();
    });
    listening_->finishRegistration();
    listener_->enterEventLoopAsync();
  }

  ~MprisPlayer() override {
    if (listener_) listener_->leaveEventLoop();
  }
  std::unique_ptr<sdbus::IConnection> listener_;
  std::unique_ptr<sdbus::IProxy> listening_;

  // What the engine was asked until the worker reaches a last call that
  // the test sends after the others: the calls before it are all done then.
  std::vector<std::string> done_before_marker() {
    proxy_->setProperty("LoopStatus").onInterface(kPlayerInterface).toValue(std::string("Track"));
    const auto marker = said({MusicCommand::Repeat{RepeatMode::Track}});
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, kWaitLimit, [&] { return !done_.empty() && done_.back() == marker; }));
    std::vector<std::string> done(done_.begin(), done_.end() - (done_.empty() ? 0 : 1));
    done_.clear();
    return done;
  }

  template <class T>
  T get(const char* name) {
    return proxy_->getProperty(name).onInterface(kPlayerInterface).get<T>();
  }
};

TEST_F(MprisPlayer, WrittenValuesAreClampedOrRefusedBeforeTheEngineHearsOfThem) {
  auto player = start();
  auto set = [&](const char* name, auto value) {
    return [name, value](sdbus::IProxy& p) { p.setProperty(name).onInterface(kPlayerInterface).toValue(value); };
  };
  auto set_position = [](std::string path, std::int64_t us) {
    return [path, us](sdbus::IProxy& p) {
      p.callMethod("SetPosition").onInterface(kPlayerInterface).withArguments(sdbus::ObjectPath(path), us);
    };
  };
  auto seek = [](std::int64_t us) {
    return [us](sdbus::IProxy& p) { p.callMethod("Seek").onInterface(kPlayerInterface).withArguments(us); };
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  constexpr auto kMost = std::numeric_limits<std::int64_t>::max();
  constexpr auto kLeast = std::numeric_limits<std::int64_t>::min();
  const std::string invalid = "org.freedesktop.DBus.Error.InvalidArgs";
  struct Case {
    const char* what;
    std::function<void(sdbus::IProxy&)> call;
    std::string error;  // the error's name; "any" for any error
    std::vector<std::string> done;
  };
  const Case cases[] = {
      {"volume 7", set("Volume", 7.0), "", {said({MusicCommand::SetVolume{1.0f}})}},
      {"volume -2", set("Volume", -2.0), "", {said({MusicCommand::SetVolume{0.0f}})}},
      {"volume 0.3", set("Volume", 0.3), "", {said({MusicCommand::SetVolume{0.3f}})}},
      {"volume NaN", set("Volume", nan), invalid, {}},
      {"volume infinite", set("Volume", -inf), invalid, {}},
      {"rate 2", set("Rate", 2.0), "", {"speed 2"}},
      {"rate 7", set("Rate", 7.0), invalid, {}},
      {"rate 0.1", set("Rate", 0.1), invalid, {}},
      {"rate -1", set("Rate", -1.0), invalid, {}},
      {"rate NaN", set("Rate", nan), invalid, {}},
      {"rate 0 pauses", set("Rate", 0.0), "", {said({MusicCommand::Pause{}})}},
      {"loop Playlist", set("LoopStatus", std::string("Playlist")), "", {said({MusicCommand::Repeat{RepeatMode::Queue}})}},
      {"loop Sometimes", set("LoopStatus", std::string("Sometimes")), invalid, {}},
      {"shuffle", set("Shuffle", true), "", {said({MusicCommand::Shuffle{true}})}},
      {"volume as text", set("Volume", std::string("loud")), "any", {}},
      {"position 5 s", set_position(kTrackPath, 5'000'000), "", {said({MusicCommand::Seek{5000}})}},
      {"position of another track", set_position("/com/tavilune/desktop/track/other", 5'000'000), "", {}},
      {"position of no track", set_position("/org/mpris/MediaPlayer2/TrackList/NoTrack", 5'000'000), "", {}},
      {"negative position", set_position(kTrackPath, -1), "", {}},
      {"position past the end", set_position(kTrackPath, 20'000'001), "", {}},
      {"track id as text",
       [](sdbus::IProxy& p) {
         p.callMethod("SetPosition").onInterface(kPlayerInterface).withArguments(std::string(kTrackPath), std::int64_t{0});
       },
       "any",
       {}},
      {"seek 3 s on", seek(3'000'000), "", {said({MusicCommand::Seek{7000}})}},
      {"seek back past the start", seek(-10'000'000), "", {said({MusicCommand::Seek{0}})}},
      {"seek past the end", seek(60'000'000), "", {said({MusicCommand::Next{}})}},
      {"seek by the most", seek(kMost), "", {said({MusicCommand::Next{}})}},
      {"seek by the least", seek(kLeast), "", {said({MusicCommand::Seek{0}})}},
      {"play while playing", [](sdbus::IProxy& p) { p.callMethod("Play").onInterface(kPlayerInterface); }, "", {}},
      {"pause", [](sdbus::IProxy& p) { p.callMethod("Pause").onInterface(kPlayerInterface); }, "",
       {said({MusicCommand::Pause{}})}},
      {"stop", [](sdbus::IProxy& p) { p.callMethod("Stop").onInterface(kPlayerInterface); }, "",
       {said({MusicCommand::Pause{}}), said({MusicCommand::Seek{0}})}},
      {"open a URI",
       [](sdbus::IProxy& p) {
         p.callMethod("OpenUri").onInterface(kPlayerInterface).withArguments(std::string("file:///x.mp3"));
       },
       "org.freedesktop.DBus.Error.NotSupported",
       {}},
  };
  for (const Case& c : cases) {
    std::string error;
    try {
      c.call(*proxy_);
    } catch (const sdbus::Error& e) {
      error = e.getName();
    }
    if (c.error == "any") {
      EXPECT_FALSE(error.empty()) << c.what;
    } else {
      EXPECT_EQ(error, c.error) << c.what;
    }
    EXPECT_EQ(done_before_marker(), c.done) << c.what;
  }

  // A paused player: Play resumes it, Pause leaves it.
  {
    std::lock_guard lock(mutex_);
    state_.playback_state = PlaybackState::Paused;
  }
  proxy_->callMethod("Pause").onInterface(kPlayerInterface);
  proxy_->callMethod("Play").onInterface(kPlayerInterface);
  EXPECT_THAT(done_before_marker(), ElementsAre(said({MusicCommand::Resume{}})));
  // A live stream, whose length is unknown, cannot be sought.
  {
    std::lock_guard lock(mutex_);
    progress_ = PlaybackProgress{4000, std::nullopt};
  }
  publish();
  EXPECT_FALSE(get<bool>("CanSeek"));
  proxy_->callMethod("Seek").onInterface(kPlayerInterface).withArguments(std::int64_t{1'000'000});
  proxy_->callMethod("SetPosition").onInterface(kPlayerInterface).withArguments(sdbus::ObjectPath(kTrackPath), std::int64_t{0});
  EXPECT_THAT(done_before_marker(), IsEmpty());
}

// PlayPause, Next and Previous are the keyboard's three keys: each sends its
// key's command on the player's worker and publishes the reply's state.
TEST_F(MprisPlayer, TheThreeKeysSendTheKeysCommandsAndPublishTheirStateAndTheNameIsTakenOnce) {
  auto player = start();
  auto press = [&](const char* method) { proxy_->callMethod(method).onInterface(kPlayerInterface); };
  press("PlayPause");
  {
    std::lock_guard lock(mutex_);
    state_.playback_state = PlaybackState::Paused;
  }
  press("PlayPause");
  press("Next");
  press("Previous");
  EXPECT_THAT(done_before_marker(), ElementsAre(said({MusicCommand::Pause{}}), said({MusicCommand::Resume{}}),
                                                said({MusicCommand::Next{}}), said({MusicCommand::Previous{}})));
  {
    std::lock_guard lock(mutex_);
    // One state for each key; the marker's own may have followed already.
    EXPECT_THAT(emitted_, ::testing::AnyOf(4, 5));
  }
  EXPECT_EQ(proxy_->getProperty("Identity").onInterface("org.mpris.MediaPlayer2").get<std::string>(), "Corvash");
  EXPECT_TRUE(get<bool>("CanControl"));

  // A second player (another program holding the name) cannot have it.
  auto second = MediaPlayer::start(MediaPlayerConfig{.identity = "Corvash"}, BusAddress{bus_.address()});
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error(), HasSubstr(std::string(kMprisName)));
}

// A client that sends call after call and never reads the answers: its
// calls beyond the bound are refused at once, and another client's call is
// taken and carried out after one more of the flood's at most.
TEST_F(MprisPlayer, AClientThatFloodsThePlayerHoldsUpNoOtherClient) {
  auto player = start();
  {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  constexpr std::size_t kFlood = 200;
  platform::testing::UnreadCalls flood(bus_.address());
  flood.send(std::string(kMprisName), std::string(kMprisPath), kFlood, kPlayerInterface, "Pause");
  // The calls taken wait for the engine; those the bound refuses are
  // answered first.
  EXPECT_THAT(flood.read_answers(kFlood - kCallsPerClient), Each("org.freedesktop.DBus.Error.LimitsExceeded"));

  // Another client presses Next. A read it makes after that is answered
  // once the bus thread has taken the press in, while the engine still
  // holds the flood's first call.
  platform::testing::UnreadCalls other(bus_.address());
  other.send(std::string(kMprisName), std::string(kMprisPath), 1, kPlayerInterface, "Next");
  other.send(std::string(kMprisName), std::string(kMprisPath), 1, "org.freedesktop.DBus.Properties", "GetAll",
             std::string(kPlayerInterface));
  EXPECT_THAT(other.read_answers(1), ElementsAre(""));
  {
    std::lock_guard lock(mutex_);
    ASSERT_LE(done_.size(), 1u);
    hold_ = false;
    changed_.notify_all();
  }
  EXPECT_THAT(other.read_answers(1), ElementsAre(""));
  {
    std::lock_guard lock(mutex_);
    const auto next = std::find(done_.begin(), done_.end(), said({MusicCommand::Next{}}));
    ASSERT_NE(next, done_.end());
    EXPECT_LE(next - done_.begin(), 2) << "behind " << (next - done_.begin()) << " of the flood's calls";
  }
  // Each call taken in is carried out and answered.
  EXPECT_THAT(flood.read_answers(kCallsPerClient), Each(""));
}

// Reads are answered on the bus thread at once, and a client that sends
// them without reading the answers has those past the bound refused;
// another client's read is answered while they stand. A client that keeps
// a few reads going is never refused.
TEST_F(MprisPlayer, ReadsPastTheBoundOfAClientThatDoesNotWaitAreRefusedAndAClientWithAFewGoingIsNot) {
  auto player = start();
  const std::string name(kMprisName);
  const std::string path(kMprisPath);
  constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
  constexpr int kFlood = 5000;
  platform::testing::UnreadCalls flood(bus_.address());
  flood.send(name, path, kFlood, kProperties, "GetAll", std::string(kPlayerInterface));

  platform::testing::UnreadCalls other(bus_.address());
  other.send(name, path, 1, kProperties, "GetAll", std::string(kPlayerInterface));
  EXPECT_THAT(other.read_answers(1), ElementsAre(""));
  const auto answers = flood.read_answers(kFlood);
  EXPECT_GT(std::count(answers.begin(), answers.end(), "org.freedesktop.DBus.Error.LimitsExceeded"), 0);

  // Sixteen reads going at a time, each answer read before the next read.
  constexpr int kGoing = 16;
  platform::testing::UnreadCalls steady(bus_.address());
  steady.send(name, path, kGoing, kProperties, "GetAll", std::string(kPlayerInterface));
  for (int i = 0; i < 2000; ++i) {
    ASSERT_THAT(steady.read_answers(1), ElementsAre("")) << "read " << i;
    steady.send(name, path, 1, kProperties, "GetAll", std::string(kPlayerInterface));
  }
  EXPECT_THAT(steady.read_answers(kGoing), Each(""));
}

// A cover is offered to the desktop only where it may fetch it without
// being pointed at this machine or the local network: a local file, or
// https to a public host.
TEST_F(MprisPlayer, TheCoverIsOfferedOnlyAsALocalFileOrHttpsToAPublicHost) {
  auto player = start();
  const struct {
    const char* artwork;
    std::optional<std::string> shown;
  } cases[] = {
      {"https://img.example/cover.jpg", "https://img.example/cover.jpg"},
      {"HTTPS://Img.Example/a%20b.jpg", "https://img.example/a%20b.jpg"},
      {"file:///home/me/Music/cover.png", "file:///home/me/Music/cover.png"},
      {"http://img.example/cover.jpg", std::nullopt},
      {"https://127.0.0.1/cover.jpg", std::nullopt},
      {"https://192.168.1.20/cover.jpg", std::nullopt},
      {"https://[::1]/cover.jpg", std::nullopt},
      {"https://localhost/cover.jpg", std::nullopt},
      {"https://printer.localhost/cover.jpg", std::nullopt},
      {"file://nas/share/cover.jpg", std::nullopt},
      {"data:image/png;base64,iVBORw0KGgo=", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"/home/me/cover.png", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mutex_);
      state_.current_track->artwork_url = c.artwork;
      state_.current_track->title = c.artwork;  // a new state for each case
    }
    publish();
    auto metadata = get<Changes>("Metadata");
    ASSERT_EQ(metadata["xesam:title"].get<std::string>(), c.artwork);
    if (c.shown) {
      EXPECT_EQ(metadata["mpris:artUrl"].get<std::string>(), *c.shown) << c.artwork;
    } else {
      EXPECT_FALSE(metadata.count("mpris:artUrl")) << c.artwork;
    }
  }
}

// Stop leaves the engine paused at the track's start; the player shows and
// signals "Stopped" through all the engine publishes then, until the engine
// plays again, whoever asked.
TEST_F(MprisPlayer, StopShowsStoppedUntilTheEnginePlaysAgain) {
  auto player = start();
  listen();
  {
    std::lock_guard lock(mutex_);
    on_command_ = [this](const MusicCommand& command) {
      ++state_.revision;
      if (std::holds_alternative<MusicCommand::Pause>(command.action)) state_.playback_state = PlaybackState::Paused;
    };
  }
  auto hears = [&](const char* name, auto value) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWaitLimit, [&] {
      return std::ranges::any_of(signals_, [&](Changes& changes) {
        return changes.count(name) && changes[name].get<decltype(value)>() == value;
      });
    });
  };
  proxy_->callMethod("Stop").onInterface(kPlayerInterface);
  EXPECT_EQ(get<std::string>("PlaybackStatus"), "Stopped");
  EXPECT_THAT(done_before_marker(), ElementsAre(said({MusicCommand::Pause{}}), said({MusicCommand::Seek{0}})));
  EXPECT_TRUE(hears("PlaybackStatus", std::string("Stopped")));

  // The engine's paused state, and a change made while stopped.
  publish();
  {
    std::lock_guard lock(mutex_);
    state_.volume = 0.25f;
  }
  publish();
  EXPECT_TRUE(hears("Volume", 0.25));
  EXPECT_EQ(get<std::string>("PlaybackStatus"), "Stopped");

  {
    std::lock_guard lock(mutex_);
    state_.playback_state = PlaybackState::Playing;
    ++state_.revision;
  }
  publish();
  EXPECT_TRUE(hears("PlaybackStatus", std::string("Playing")));
  EXPECT_EQ(get<std::string>("PlaybackStatus"), "Playing");
}

TEST_F(MprisPlayer, PropertiesFollowThePublishedStateAndChangesAreSignalledTogether) {
  auto player = start();
  listen();
  EXPECT_EQ(get<std::string>("PlaybackStatus"), "Playing");
  EXPECT_EQ(get<double>("Volume"), 0.5);
  EXPECT_EQ(get<std::int64_t>("Position"), 4'000'000);
  EXPECT_TRUE(get<bool>("CanSeek"));
  auto metadata = get<Changes>("Metadata");
  EXPECT_EQ(metadata["mpris:trackid"].get<sdbus::ObjectPath>(), std::string(kTrackPath));
  EXPECT_EQ(metadata["mpris:length"].get<std::int64_t>(), 20'000'000);
  EXPECT_EQ(metadata["xesam:title"].get<std::string>(), "Song");
  EXPECT_THAT(metadata["xesam:artist"].get<std::vector<std::string>>(), ElementsAre("Band"));
  EXPECT_EQ(metadata["mpris:artUrl"].get<std::string>(), "https://img.example/cover.jpg");
  EXPECT_EQ(proxy_->getProperty("MinimumRate").onInterface(kPlayerInterface).get<double>(), 0.5);
  EXPECT_EQ(proxy_->getProperty("MaximumRate").onInterface(kPlayerInterface).get<double>(), 3.0);
  EXPECT_TRUE(get<bool>("CanGoNext"));
  EXPECT_FALSE(get<bool>("CanGoPrevious"));

  // A burst of published states: one signal per change would be a hundred.
  for (int i = 1; i <= 100; ++i) {
    PlayerStateView next;
    {
      std::lock_guard lock(mutex_);
      state_.volume = static_cast<float>(i) / 400.0f;
      state_.playback_state = PlaybackState::Paused;
      state_.current_track = song("Other");
      moves_ = {.next = false, .previous = true};
      next = state_;
    }
    publish();
  }
  {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, kWaitLimit, [&] {
      return !signals_.empty() && signals_.back().count("Volume") && signals_.back()["Volume"].get<double>() == 0.25;
    }));
    EXPECT_LT(signals_.size(), 100u);
    Changes last;
    for (auto& changes : signals_) {
      for (auto& [name, value] : changes) last[name] = value;
    }
    EXPECT_EQ(last["PlaybackStatus"].get<std::string>(), "Paused");
    EXPECT_EQ(last["Metadata"].get<Changes>()["xesam:title"].get<std::string>(), "Other");
    EXPECT_FALSE(last["CanGoNext"].get<bool>());
    EXPECT_TRUE(last["CanGoPrevious"].get<bool>());
    // The position moves by itself and is never signalled.
    for (auto& changes : signals_) EXPECT_FALSE(changes.count("Position"));
    signals_.clear();
  }

  // The track gone: the no-track id alone, and nothing to seek.
  {
    std::lock_guard lock(mutex_);
    state_.current_track.reset();
    state_.playback_state = PlaybackState::Idle;
  }
  publish();
  {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, kWaitLimit, [&] { return !signals_.empty(); }));
    auto& changes = signals_.back();
    EXPECT_EQ(changes["PlaybackStatus"].get<std::string>(), "Stopped");
    EXPECT_FALSE(changes["CanSeek"].get<bool>());
    auto gone = changes["Metadata"].get<Changes>();
    EXPECT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone["mpris:trackid"].get<sdbus::ObjectPath>(), "/org/mpris/MediaPlayer2/TrackList/NoTrack");
    EXPECT_FALSE(changes.count("Volume"));
  }

  // A jump of the position on the track shown (a seek, whoever asked for
  // it, or the track begun again) is announced with where it went.
  auto publish_and_hear = [&](std::function<void()> change, const char* property) {
    {
      std::lock_guard lock(mutex_);
      signals_.clear();
      change();
    }
    publish();
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWaitLimit, [&] {
      return std::any_of(signals_.begin(), signals_.end(), [&](auto& c) { return c.count(property) > 0; });
    });
  };
  ASSERT_TRUE(publish_and_hear([&] { state_.current_track = song("Other"); }, "Metadata"));
  {
    std::lock_guard lock(mutex_);
    progress_ = PlaybackProgress{12'345, 20'000};
    ++jumps_;
  }
  publish();
  {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, kWaitLimit, [&] { return !seeked_.empty(); }));
    EXPECT_THAT(seeked_, ElementsAre(12'345'000));
  }
  // A track that changes with its jump starts where it starts: no Seeked,
  // by the time a later change is heard.
  ASSERT_TRUE(publish_and_hear(
      [&] {
        state_.current_track = song("Third");
        state_.current_track->id = base::Uuid::new_v4();
        ++jumps_;
      },
      "Metadata"));
  ASSERT_TRUE(publish_and_hear([&] { state_.volume = 0.75f; }, "Volume"));
  std::lock_guard lock(mutex_);
  EXPECT_EQ(seeked_.size(), 1u);
}

TEST_F(MprisPlayer, RaiseAndQuitAreTheTraysOpenAndQuit) {
  auto player = start();
  auto root = [&](const char* name) { return proxy_->getProperty(name).onInterface("org.mpris.MediaPlayer2"); };
  EXPECT_TRUE(root("CanRaise").get<bool>());
  EXPECT_TRUE(root("CanQuit").get<bool>());
  EXPECT_FALSE(root("HasTrackList").get<bool>());
  EXPECT_THAT(root("SupportedUriSchemes").get<std::vector<std::string>>(), IsEmpty());
  proxy_->callMethod("Raise").onInterface("org.mpris.MediaPlayer2");
  proxy_->callMethod("Quit").onInterface("org.mpris.MediaPlayer2");
  std::lock_guard lock(mutex_);
  EXPECT_THAT(done_, ElementsAre("raise", "quit"));
}

TEST(MediaPlayerWithoutBus, StartingFailsWithATextAndNothingElse) {
  const BusAddress nowhere{"unix:path=/nonexistent/corvash-test-bus"};
  auto player = MediaPlayer::start(MediaPlayerConfig{.identity = "Corvash"}, nowhere);
  ASSERT_FALSE(player);
  EXPECT_THAT(player.error(), HasSubstr("no session bus"));
}

}  // namespace
}  // namespace desktop::bus
