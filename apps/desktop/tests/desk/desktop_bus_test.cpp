// The tray icon and the player as a desktop sees them on a private session
// bus of its own: the methods a panel or a media-key daemon calls, the menu
// it reads, and the watcher it registers with.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <sdbus-c++/sdbus-c++.h>

#include "desktop/desk/desktop_bus.hpp"
#include "platform/process.hpp"
#include "private_dbus.hpp"

namespace desktop::bus {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using platform::shell::ButtonState;
using platform::shell::MenuEntry;
using platform::shell::MouseButton;
using platform::shell::TrayClick;

// A safety net for waits on another process, not a measurement.
constexpr std::chrono::seconds kWaitLimit{60};

// A dbus-daemon of the test's own, ended with the test.
class PrivateBus : public platform::testing::PrivateBus {
 public:
  // Every call opens a new connection, so the fixtures' caller, the signal listener and the fake
  // watcher are separate peers on one bus. The address is passed explicitly, which keeps the tests
  // off the session bus of whoever runs them.
  std::unique_ptr<sdbus::IConnection> connect() const { return sdbus::createSessionBusConnectionWithAddress(address()); }
};

// The menu test addresses these entries by position, counted from 1 with the divider included, so
// "play-pause" is 2, the divider 4 and "quit" 5. Inserting or moving an entry shifts those
// numbers. The underscore in "Open_it" is there for the label escaping check.
std::vector<MenuEntry> five_entries() {
  return {MenuEntry::item("open", "Open_it"), MenuEntry::item("play-pause", "Play"), MenuEntry::item("next", "Next"),
          MenuEntry::divider(), MenuEntry::item("quit", "Quit")};
}

// Both callbacks append under mutex_, and the tests take the same lock before reading what was
// recorded. bus_ is declared before caller_ because the connection needs its address; destruction
// runs the other way, so the connection closes before the daemon ends. The item is a local of each
// test and is gone before the vectors its callbacks write to.
class StatusNotifier : public ::testing::Test {
 protected:
  PrivateBus bus_;
  std::unique_ptr<sdbus::IConnection> caller_ = bus_.connect();
  std::mutex mutex_;
  std::vector<TrayClick> clicks_;
  std::vector<std::string> chosen_;

  // Failure is thrown, not asserted, because gtest's ASSERT macros work just in functions that
  // return void. The callbacks capture this, so the returned item must not outlive the fixture.
  std::unique_ptr<StatusNotifierItem> start() {
    auto item = StatusNotifierItem::start(
        StatusNotifierSpec{
            .id = "tavilune-tray",
            .title = "Corvash",
            .tooltip = "tip",
            .menu = five_entries(),
            .on_click =
                [this](const TrayClick& click) {
                  std::lock_guard lock(mutex_);
                  clicks_.push_back(click);
                },
            .on_menu =
                [this](const std::string& id) {
                  std::lock_guard lock(mutex_);
                  chosen_.push_back(id);
                },
        },
        BusAddress{bus_.address()});
    if (!item) throw std::runtime_error(item.error());
    return std::move(*item);
  }

  std::unique_ptr<sdbus::IProxy> proxy(const std::string& name, std::string_view path) {
    return sdbus::createProxy(*caller_, name, std::string(path));
  }
};

TEST_F(StatusNotifier, ClicksOnTheIconReachTheClickHandlerAsTheirButtons) {
  auto item = start();
  EXPECT_THAT(item->bus_name(), ::testing::MatchesRegex(R"(org\.kde\.StatusNotifierItem-[0-9]+-[0-9]+)"));
  auto icon = proxy(item->bus_name(), kStatusNotifierPath);
  // Each call blocks until its reply arrives. The test reads clicks_ straight afterwards with no
  // wait, so it depends on the click handler having run before the reply is sent. The expected
  // order Left, Right, Middle follows the order of this list.
  for (const char* method : {"Activate", "ContextMenu", "SecondaryActivate"}) {
    icon->callMethod(method).onInterface("org.kde.StatusNotifierItem").withArguments(10, 20);
  }
  std::lock_guard lock(mutex_);
  ASSERT_EQ(clicks_.size(), 3u);
  EXPECT_EQ(clicks_[0].button, MouseButton::Left);
  EXPECT_EQ(clicks_[1].button, MouseButton::Right);
  EXPECT_EQ(clicks_[2].button, MouseButton::Middle);
  for (const auto& click : clicks_) EXPECT_EQ(click.state, ButtonState::Up);
  // Even ContextMenu must arrive as a plain right click and not as a chosen menu entry.
  EXPECT_THAT(chosen_, ::testing::IsEmpty());
}

TEST_F(StatusNotifier, DescribesItselfAsAnIconWhoseMenuIsSeparate) {
  auto item = start();
  auto icon = proxy(item->bus_name(), kStatusNotifierPath);
  auto get = [&](const char* name) { return icon->getProperty(name).onInterface("org.kde.StatusNotifierItem"); };
  EXPECT_EQ(get("Id").get<std::string>(), "tavilune-tray");
  EXPECT_EQ(get("Title").get<std::string>(), "Corvash");
  EXPECT_EQ(get("Status").get<std::string>(), "Active");
  // False tells the panel that a primary click is worth sending as Activate; with true it may open
  // the menu instead, and the left click would be lost.
  EXPECT_FALSE(get("ItemIsMenu").get<bool>());
  EXPECT_EQ(get("Menu").get<sdbus::ObjectPath>(), std::string(kTrayMenuPath));
  using Pixmaps = std::vector<sdbus::Struct<int32_t, int32_t, std::vector<uint8_t>>>;
  // The fields are icon name, icon pixmaps, title and text, so index 2 is the title: the tip is
  // expected there and not in the longer text that follows it.
  auto tooltip = get("ToolTip").get<sdbus::Struct<std::string, Pixmaps, std::string, std::string>>();
  EXPECT_EQ(tooltip.get<2>(), "tip");
}

TEST_F(StatusNotifier, MenuLayoutListsTheEntriesInOrderAndClicksNameTheirIds) {
  auto item = start();
  auto menu = proxy(item->bus_name(), kTrayMenuPath);
  using Properties = std::map<std::string, sdbus::Variant>;
  using Layout = sdbus::Struct<int32_t, Properties, std::vector<sdbus::Variant>>;
  uint32_t revision = 0;
  Layout root;
  // Parent 0 is the root, depth -1 asks for the whole tree, and the empty list of names asks for
  // every property. The reply holds a revision and the root node; the revision is fetched because
  // it is part of the signature, not because it is checked.
  menu->callMethod("GetLayout")
      .onInterface("com.canonical.dbusmenu")
      .withArguments(0, -1, std::vector<std::string>{})
      .storeResultsTo(revision, root);
  EXPECT_EQ(root.get<0>(), 0);
  std::vector<std::string> shown;
  // A child arrives as a variant wrapping the same struct as the root (id, properties, children),
  // so it is unpacked with the same Layout type.
  for (auto& child : root.get<2>()) {
    auto entry = child.get<Layout>();
    auto& props = entry.get<1>();
    // Only the divider is expected to carry "type"; the others are told apart by its absence. The
    // check uses count because operator[] on the map would insert an empty variant for a missing
    // key, and reading a string from that would throw.
    if (props.count("type")) {
      shown.push_back(std::to_string(entry.get<0>()) + ":" + props["type"].get<std::string>());
    } else {
      EXPECT_TRUE(props["enabled"].get<bool>());
      shown.push_back(std::to_string(entry.get<0>()) + ":" + props["label"].get<std::string>());
    }
  }
  // An underscore is doubled so that it shows instead of marking a mnemonic.
  EXPECT_THAT(shown, ElementsAre("1:Open__it", "2:Play", "3:Next", "4:separator", "5:Quit"));

  // The last two arguments are the event's data and timestamp. They are filled with placeholders,
  // since the signature requires them.
  auto click = [&](int32_t id) {
    menu->callMethod("Event")
        .onInterface("com.canonical.dbusmenu")
        .withArguments(id, std::string("clicked"), sdbus::Variant(std::string()), uint32_t{0});
  };
  click(2);
  // A click on the separator must be accepted without an error and still choose nothing, unlike
  // the unknown id 9 below, which must be refused.
  click(4);  // the separator
  click(5);
  // Entry 3 is a real one, so "next" would show up in chosen_ if the kind of event were ignored.
  menu->callMethod("Event")
      .onInterface("com.canonical.dbusmenu")
      .withArguments(3, std::string("hovered"), sdbus::Variant(std::string()), uint32_t{0});
  EXPECT_THROW(click(9), sdbus::Error);
  std::lock_guard lock(mutex_);
  EXPECT_THAT(chosen_, ElementsAre("play-pause", "quit"));
}

// A panel's watcher, recording the items that register with it.
class FakeWatcher {
 public:
  // The order matters: the object is complete before the name is requested, so an item that reacts
  // to the name appearing finds the method in place. The event loop starts last and serves the
  // registrations on its own thread, which is why the handler locks.
  explicit FakeWatcher(const PrivateBus& bus) : connection_(bus.connect()) {
    object_ = sdbus::createObject(*connection_, "/StatusNotifierWatcher");
    object_->registerMethod("RegisterStatusNotifierItem")
        .onInterface("org.kde.StatusNotifierWatcher")
        .implementedAs([this](const std::string& service) {
          std::lock_guard lock(mutex_);
          registered_.push_back(service);
          changed_.notify_all();
        });
    object_->finishRegistration();
    connection_->requestName("org.kde.StatusNotifierWatcher");
    connection_->enterEventLoopAsync();
  }
  // The loop has to stop before the members go. They are destroyed in reverse order, so
  // registered_, changed_ and mutex_ disappear before the connection, and a handler still running
  // on its thread would touch dead objects.
  ~FakeWatcher() { connection_->leaveEventLoop(); }

  // The predicate searches the whole list, so a registration that came before this call counts too
  // and no notification can be missed. Returns false if the service has not registered within the
  // limit.
  bool wait_for(const std::string& service) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWaitLimit, [&] {
      return std::find(registered_.begin(), registered_.end(), service) != registered_.end();
    });
  }

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> object_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> registered_;
};

TEST_F(StatusNotifier, RegistersWithAWatcherThatIsThereAndWithOneThatComesLater) {
  auto early = start();
  // The panel starts after the program.
  FakeWatcher watcher(bus_);
  EXPECT_TRUE(watcher.wait_for(early->bus_name()));
  auto late = start();
  // Both items are alive in one process here, so the process id alone could not keep their names
  // apart.
  EXPECT_NE(late->bus_name(), early->bus_name());
  EXPECT_TRUE(watcher.wait_for(late->bus_name()));
}

TEST(MediaPlayerBus, PlayerMethodsArriveAsTheirMediaKeysAndTheNameIsTakenOnce) {
  PrivateBus bus;
  std::mutex mutex;
  std::vector<std::string> keys;
  auto player = MediaPlayer::start(
      "Corvash",
      [&](std::string_view key) {
        std::lock_guard lock(mutex);
        keys.emplace_back(key);
      },
      BusAddress{bus.address()});
  ASSERT_TRUE(player) << player.error();

  auto caller = bus.connect();
  auto proxy = sdbus::createProxy(*caller, std::string(kMprisName), std::string(kMprisPath));
  // "Next" is sent twice to show that a repeated call is passed on again and not merged with the
  // earlier one. As the keys are read below without waiting, the handler must have run by the time
  // each call returns.
  for (const char* method : {"PlayPause", "Next", "Previous", "Next"}) {
    proxy->callMethod(method).onInterface("org.mpris.MediaPlayer2.Player");
  }
  EXPECT_EQ(proxy->getProperty("Identity").onInterface("org.mpris.MediaPlayer2").get<std::string>(), "Corvash");
  EXPECT_TRUE(proxy->getProperty("CanControl").onInterface("org.mpris.MediaPlayer2.Player").get<bool>());
  {
    std::lock_guard lock(mutex);
    EXPECT_THAT(keys, ElementsAre("MediaPlayPause", "MediaTrackNext", "MediaTrackPrevious", "MediaTrackNext"));
  }

  // A second player (another program holding the name) cannot have it.
  auto second = MediaPlayer::start("Corvash", nullptr, BusAddress{bus.address()});
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error(), HasSubstr(std::string(kMprisName)));
}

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
// The track id with its hyphens turned into underscores, since an element of a D-Bus object path
// may hold only letters, digits and underscores.
constexpr const char* kTrackPath = "/com/tavilune/desktop/track/67e55044_10b1_426f_9247_bb680e5fe0c8";

// Songs made here differ only in title and share one id, so kTrackPath still names the current
// track after a test swaps "Song" for "Other".
Track song(std::string title) {
  Track track;
  track.id = *base::Uuid::parse(kTrackId);
  track.title = std::move(title);
  track.artist = "Band";
  track.artwork_url = "https://img.example/cover.jpg";
  return track;
}

// A volume of 0.5 is exact in float and in double, so the tests can compare it with plain equality
// after it has crossed the bus.
PlayerStateView playing(Track track) {
  PlayerStateView state;
  state.current_track = std::move(track);
  state.volume = 0.5f;
  state.playback_state = PlaybackState::Playing;
  return state;
}

// Commands are compared in their serialized form, which lets them share one log with plain entries
// such as "speed 2" and "raise".
std::string said(MusicCommand command) { return audio_engine::serialize_music_command(command); }

// The engine as the player meets it: a state it reads, requests it waits
// for, and a log of what it was asked to do. The state changes only when
// the test changes it.
class MprisPlayer : public ::testing::Test {
 protected:
  PrivateBus bus_;
  std::unique_ptr<sdbus::IConnection> caller_ = bus_.connect();
  // The proxy addresses the player by its well-known name, which is resolved when a call is made.
  // It can therefore be created before the player has started.
  std::unique_ptr<sdbus::IProxy> proxy_ = sdbus::createProxy(*caller_, std::string(kMprisName), std::string(kMprisPath));

  // Guards the state, the progress and the three logs below. It is not recursive, so code that
  // holds it must not call record(), state() or anything that could call back into the fixture.
  std::mutex mutex_;
  std::condition_variable changed_;
  PlayerStateView state_ = playing(song("Song"));
  // Milliseconds: 4 s into a track of 20 s. The bus side speaks microseconds, so the same position
  // reads 4'000'000 there. The seek cases start from these two numbers.
  std::optional<PlaybackProgress> progress_ = PlaybackProgress{4000, 20000};
  std::vector<std::string> done_;
  std::vector<Changes> signals_;
  std::vector<std::int64_t> seeked_;

  void record(std::string what) {
    std::lock_guard lock(mutex_);
    done_.push_back(std::move(what));
    changed_.notify_all();
  }

  // Returns a copy taken under the lock, so the caller must not be holding mutex_ already.
  PlayerStateView state() {
    std::lock_guard lock(mutex_);
    return state_;
  }

  std::unique_ptr<MediaPlayer> start() {
    MediaPlayerSpec spec{
        .identity = "Corvash",
        .on_key = [this](std::string_view key) { record(std::string(key)); },
        .read = [this]() -> std::optional<PlayerReading> {
          // State and progress are copied under one lock, so a reading cannot pair a new track
          // with the progress of the old one.
          std::lock_guard lock(mutex_);
          return PlayerReading{state_, progress_, 1.0f};
        },
        .player = {.request_state = [this]() -> base::Result<PlayerStateView> { return state(); },
                   .run_command = [this](MusicCommand command) -> base::Result<VoiceContext> {
                     // Logs the command without applying it. record() releases the lock before
                     // state() takes it again; holding it across both would deadlock.
                     record(said(command));
                     return VoiceContext{"done", state()};
                   },
                   .emit_state = [](const PlayerStateView&) { return base::ok(); }},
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
    auto player = MediaPlayer::start(std::move(spec), BusAddress{bus_.address()});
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
          // PropertiesChanged is one signal shared by the interfaces of an object, with the
          // interface as its first argument. Changes to the others would otherwise be counted as
          // the player's.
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

  // Ends the listening thread before any member is destroyed, so no signal handler can run against
  // a dead mutex or vector. The listener is null in tests that never call listen().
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
    // Drops the marker from the result. If the wait ran out with nothing logged, there is no last
    // element to drop, and end() - 1 would be out of range.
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
  // Returns a closure that performs the write later, so the table can store calls of different
  // value types. The generic value also allows a deliberately wrong type, such as text for Volume.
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
  // An empty error means that the call must succeed. done lists what the engine must have been
  // asked, in order; an empty list means the call never reached it.
  struct Case {
    const char* what;
    std::function<void(sdbus::IProxy&)> call;
    std::string error;  // the error's name; "any" for any error
    std::vector<std::string> done;
  };
  // Positions go in as microseconds and reach the engine as milliseconds, counted from 4000 of
  // 20000. Seeking by 3'000'000 gives 4000 + 3000 = 7000; by -10'000'000 gives -6000, held at 0;
  // by 60'000'000 gives 64000, past the end, so the next track is asked for. The largest and
  // smallest int64 must end the same way, although adding the current position to the largest
  // would overflow. SetPosition differs: out of range, or for another track, it is silently
  // ignored.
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
         // The text is the current track's path and the position is valid, but the argument has
         // type string where an object path is expected, so the mismatch in signature alone must
         // get it refused.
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
  // The cases share one player but not their effects: the engine logs commands without applying
  // them, so each one again meets a playing track at 4 s with volume 0.5.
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
    // Checked for refused calls too, since an error reply does not by itself prove that nothing
    // was passed on.
    EXPECT_EQ(done_before_marker(), c.done) << c.what;
  }

  // A paused player: Play resumes it, Pause leaves it.
  {
    // The state is changed without calling show(), so the player has to learn of the pause through
    // its callbacks.
    std::lock_guard lock(mutex_);
    state_.playback_state = PlaybackState::Paused;
  }
  proxy_->callMethod("Pause").onInterface(kPlayerInterface);
  proxy_->callMethod("Play").onInterface(kPlayerInterface);
  EXPECT_THAT(done_before_marker(), ElementsAre(said({MusicCommand::Resume{}})));
  // A live stream, whose length is unknown, cannot be sought.
  {
    std::lock_guard lock(mutex_);
    // The second field is the length; the position stays known, so only the missing length can
    // make seeking impossible.
    progress_ = PlaybackProgress{4000, std::nullopt};
  }
  EXPECT_FALSE(get<bool>("CanSeek"));
  // Neither call may raise an error: a throw here would fail the test. They are expected to do
  // nothing.
  proxy_->callMethod("Seek").onInterface(kPlayerInterface).withArguments(std::int64_t{1'000'000});
  proxy_->callMethod("SetPosition").onInterface(kPlayerInterface).withArguments(sdbus::ObjectPath(kTrackPath), std::int64_t{0});
  EXPECT_THAT(done_before_marker(), IsEmpty());
}

TEST_F(MprisPlayer, PropertiesFollowThePublishedStateAndChangesAreSignalledTogether) {
  auto player = start();
  // Follows start(), and precedes the first change the test makes, so the burst below is heard
  // from its beginning.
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

  // A burst of published states: one signal per change would be a hundred.
  for (int i = 1; i <= 100; ++i) {
    PlayerStateView next;
    {
      std::lock_guard lock(mutex_);
      // The last step gives 100 / 400 = 0.25, which is exact in binary and reached by no other
      // step. Seeing that volume in a signal therefore means the final state has been published.
      state_.volume = static_cast<float>(i) / 400.0f;
      state_.playback_state = PlaybackState::Paused;
      state_.current_track = song("Other");
      next = state_;
    }
    // Called with the lock released, because the player's read callback takes the same mutex. The
    // copy in next was made while it was held.
    player->show(next);
  }
  {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, kWaitLimit, [&] {
      return !signals_.empty() && signals_.back().count("Volume") && signals_.back()["Volume"].get<double>() == 0.25;
    }));
    // Fewer signals than states shows that changes were gathered. The exact number depends on
    // timing, so it is not pinned down.
    EXPECT_LT(signals_.size(), 100u);
    // The status and the title change with the first state of the burst, so they may have
    // travelled in an earlier signal than the final volume. Laying the signals over each other in
    // order gives what a client would now believe.
    Changes last;
    for (auto& changes : signals_) {
      for (auto& [name, value] : changes) last[name] = value;
    }
    EXPECT_EQ(last["PlaybackStatus"].get<std::string>(), "Paused");
    EXPECT_EQ(last["Metadata"].get<Changes>()["xesam:title"].get<std::string>(), "Other");
    // The position moves by itself and is never signalled.
    for (auto& changes : signals_) EXPECT_FALSE(changes.count("Position"));
    // The next wait is for a non-empty list, so leftovers of the burst would satisfy it at once.
    signals_.clear();
  }

  // The track gone: the no-track id alone, and nothing to seek.
  {
    std::lock_guard lock(mutex_);
    // The progress is left at 4 s of 20 s, so it is the missing track that must turn CanSeek off.
    state_.current_track.reset();
    state_.playback_state = PlaybackState::Idle;
  }
  player->show(state());
  {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, kWaitLimit, [&] { return !signals_.empty(); }));
    auto& changes = signals_.back();
    EXPECT_EQ(changes["PlaybackStatus"].get<std::string>(), "Stopped");
    EXPECT_FALSE(changes["CanSeek"].get<bool>());
    auto gone = changes["Metadata"].get<Changes>();
    // Title, artist, length and cover must be gone with the track and not linger from the previous
    // one.
    EXPECT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone["mpris:trackid"].get<sdbus::ObjectPath>(), "/org/mpris/MediaPlayer2/TrackList/NoTrack");
    // The volume is still 0.25, and a signal carries only what changed.
    EXPECT_FALSE(changes.count("Volume"));
  }

  // A seek is announced with where it went.
  {
    std::lock_guard lock(mutex_);
    // This track has the same id as before, so kTrackPath is accepted again. With no current track
    // the call below would be ignored.
    state_.current_track = song("Other");
  }
  proxy_->callMethod("SetPosition").onInterface(kPlayerInterface).withArguments(sdbus::ObjectPath(kTrackPath),
                                                                                std::int64_t{12'345'678});
  std::unique_lock lock(mutex_);
  ASSERT_TRUE(changed_.wait_for(lock, kWaitLimit, [&] { return !seeked_.empty(); }));
  // The engine works in whole milliseconds: 12'345'678 us becomes 12345 ms and is announced as
  // 12'345'000 us. The stored progress still says 4000 ms, so the value must come from the seek
  // itself.
  EXPECT_THAT(seeked_, ElementsAre(12'345'000));
}

TEST_F(MprisPlayer, RaiseAndQuitAreTheTraysOpenAndQuit) {
  auto player = start();
  auto root = [&](const char* name) { return proxy_->getProperty(name).onInterface("org.mpris.MediaPlayer2"); };
  EXPECT_TRUE(root("CanRaise").get<bool>());
  EXPECT_TRUE(root("CanQuit").get<bool>());
  EXPECT_FALSE(root("HasTrackList").get<bool>());
  EXPECT_THAT(root("SupportedUriSchemes").get<std::vector<std::string>>(), IsEmpty());
  // Both callbacks merely write to the log, so Quit ends nothing here. The log is read without
  // waiting for the marker, so each callback must have run before its call returns.
  proxy_->callMethod("Raise").onInterface("org.mpris.MediaPlayer2");
  proxy_->callMethod("Quit").onInterface("org.mpris.MediaPlayer2");
  std::lock_guard lock(mutex_);
  EXPECT_THAT(done_, ElementsAre("raise", "quit"));
}

TEST(DesktopBusWithoutBus, StartingFailsWithATextAndNothingElse) {
  // No socket exists at this path, so connecting fails at once. Both starts must hand the failure
  // back as an error value; an exception would fail the test. The null handler and the empty spec
  // must not change which error is reported.
  const BusAddress nowhere{"unix:path=/nonexistent/corvash-test-bus"};
  auto player = MediaPlayer::start("Corvash", nullptr, nowhere);
  ASSERT_FALSE(player);
  EXPECT_THAT(player.error(), HasSubstr("no session bus"));
  auto item = StatusNotifierItem::start(StatusNotifierSpec{}, nowhere);
  ASSERT_FALSE(item);
  EXPECT_THAT(item.error(), HasSubstr("no session bus"));
}

}  // namespace
}  // namespace desktop::bus
