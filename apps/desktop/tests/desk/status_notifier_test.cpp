// The tray icon as a desktop sees it on a private session bus of its own:
// the methods a panel calls, the menu it reads, and the watcher it
// registers with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <sdbus-c++/sdbus-c++.h>

#include "desktop/desk/status_notifier.hpp"
#include "session_bus_fixture.hpp"

namespace desktop::bus {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using platform::shell::ButtonState;
using platform::shell::MenuEntry;
using platform::shell::MouseButton;
using platform::shell::TrayClick;
using testing::kWaitLimit;
using testing::PrivateBus;

// The divider takes a number like the other entries, so on the bus the menu runs from 1 to 5, with
// the separator at 4 and "quit" at 5. "Open_it" carries an underscore for the label check in the
// layout test.
std::vector<MenuEntry> five_entries() {
  return {MenuEntry::item("open", "Open_it"), MenuEntry::item("play-pause", "Play"), MenuEntry::item("next", "Next"),
          MenuEntry::divider(), MenuEntry::item("quit", "Quit")};
}

// Members are destroyed in reverse order, so caller_ closes its connection before bus_ ends the
// daemon. Each test keeps its item in a local variable, which goes before the vectors that the
// item's handlers write to.
class StatusNotifier : public ::testing::Test {
 protected:
  PrivateBus bus_;
  std::unique_ptr<sdbus::IConnection> caller_ = bus_.connect();
  // Guards clicks_ and chosen_. The handlers fill them and the tests read them, with no assumption
  // about which thread a handler runs on.
  std::mutex mutex_;
  std::vector<TrayClick> clicks_;
  std::vector<std::string> chosen_;

  // The handlers capture this, so the returned item must not outlive the fixture.
  std::unique_ptr<StatusNotifierItem> start() {
    auto item = StatusNotifierItem::start(
        StatusNotifierConfig{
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
    // A failed start becomes an exception, which ends the test as failed, so callers use the
    // pointer without checking it.
    if (!item) throw std::runtime_error(item.error());
    return std::move(*item);
  }

  // Calls go out over caller_, a connection of the test's own, and so pass through the bus daemon
  // as a panel's would.
  std::unique_ptr<sdbus::IProxy> proxy(const std::string& name, std::string_view path) {
    return sdbus::createProxy(*caller_, name, std::string(path));
  }
};

TEST_F(StatusNotifier, ClicksOnTheIconReachTheClickHandlerAsTheirButtons) {
  auto item = start();
  EXPECT_THAT(item->bus_name(), ::testing::MatchesRegex(R"(org\.kde\.StatusNotifierItem-[0-9]+-[0-9]+)"));
  auto icon = proxy(item->bus_name(), kStatusNotifierPath);
  // Each call waits for its reply at the end of the statement, so the clicks arrive in this order
  // and can be checked by index without a wait.
  for (const char* method : {"Activate", "ContextMenu", "SecondaryActivate"}) {
    icon->callMethod(method).onInterface("org.kde.StatusNotifierItem").withArguments(10, 20);
  }
  std::lock_guard lock(mutex_);
  ASSERT_EQ(clicks_.size(), 3u);
  EXPECT_EQ(clicks_[0].button, MouseButton::Left);
  EXPECT_EQ(clicks_[1].button, MouseButton::Right);
  EXPECT_EQ(clicks_[2].button, MouseButton::Middle);
  for (const auto& click : clicks_) EXPECT_EQ(click.state, ButtonState::Up);
  EXPECT_THAT(chosen_, ::testing::IsEmpty());
}

TEST_F(StatusNotifier, DescribesItselfAsAnIconWhoseMenuIsSeparate) {
  auto item = start();
  auto icon = proxy(item->bus_name(), kStatusNotifierPath);
  // The type read from the variant is part of the check: get<T>() throws when the property holds
  // another D-Bus type.
  auto get = [&](const char* name) { return icon->getProperty(name).onInterface("org.kde.StatusNotifierItem"); };
  EXPECT_EQ(get("Id").get<std::string>(), "tavilune-tray");
  EXPECT_EQ(get("Title").get<std::string>(), "Corvash");
  EXPECT_EQ(get("Status").get<std::string>(), "Active");
  EXPECT_FALSE(get("ItemIsMenu").get<bool>());
  EXPECT_EQ(get("Menu").get<sdbus::ObjectPath>(), std::string(kTrayMenuPath));
  using Pixmaps = std::vector<sdbus::Struct<int32_t, int32_t, std::vector<uint8_t>>>;
  // The configured text is expected in the third field of the struct, after the icon name and the
  // pixmaps.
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
  // Parent 0 is the root, depth -1 asks for all levels, and an empty list of names asks for all
  // properties.
  menu->callMethod("GetLayout")
      .onInterface("com.canonical.dbusmenu")
      .withArguments(0, -1, std::vector<std::string>{})
      .storeResultsTo(revision, root);
  EXPECT_EQ(root.get<0>(), 0);
  std::vector<std::string> shown;
  // A D-Bus type cannot contain itself, so children travel as variants, each wrapping the same
  // triple of id, properties and children.
  for (auto& child : root.get<2>()) {
    auto entry = child.get<Layout>();
    auto& props = entry.get<1>();
    // Only the separator is expected to have a "type"; the other entries are told by their label
    // and must be enabled.
    if (props.count("type")) {
      shown.push_back(std::to_string(entry.get<0>()) + ":" + props["type"].get<std::string>());
    } else {
      EXPECT_TRUE(props["enabled"].get<bool>());
      shown.push_back(std::to_string(entry.get<0>()) + ":" + props["label"].get<std::string>());
    }
  }
  // An underscore is doubled so that it shows instead of marking a mnemonic.
  EXPECT_THAT(shown, ElementsAre("1:Open__it", "2:Play", "3:Next", "4:separator", "5:Quit"));

  auto click = [&](int32_t id) {
    menu->callMethod("Event")
        .onInterface("com.canonical.dbusmenu")
        .withArguments(id, std::string("clicked"), sdbus::Variant(std::string()), uint32_t{0});
  };
  click(2);
  // Clicking the separator is no error, but it must choose nothing.
  click(4);  // the separator
  click(5);
  // Entry 3 exists, so its absence from chosen_ shows that events other than "clicked" are
  // ignored.
  menu->callMethod("Event")
      .onInterface("com.canonical.dbusmenu")
      .withArguments(3, std::string("hovered"), sdbus::Variant(std::string()), uint32_t{0});
  // The ids end at 5, so 9 is unknown and the error reply surfaces as an exception.
  EXPECT_THROW(click(9), sdbus::Error);
  std::lock_guard lock(mutex_);
  EXPECT_THAT(chosen_, ElementsAre("play-pause", "quit"));
}

// A panel's watcher, recording the items that register with it.
class FakeWatcher {
 public:
  // The method is registered before the name is requested, so an item that reacts to the name's
  // appearance finds something to call. The event loop starts last.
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
  // The loop has to stop first: the mutex, condition and vector that its handler uses are declared
  // last and so are destroyed before the connection.
  ~FakeWatcher() { connection_->leaveEventLoop(); }

  bool wait_for(const std::string& service) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before waiting, so a registration that came earlier counts too. The
    // result is false once the limit has passed.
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
  // Both items live in one process, so their bus names must differ by more than the process.
  auto late = start();
  EXPECT_NE(late->bus_name(), early->bus_name());
  EXPECT_TRUE(watcher.wait_for(late->bus_name()));
}

TEST(StatusNotifierWithoutBus, StartingFailsWithATextAndNothingElse) {
  const BusAddress nowhere{"unix:path=/nonexistent/corvash-test-bus"};
  // The failure comes back as an error in the result, not as an exception.
  auto item = StatusNotifierItem::start(StatusNotifierConfig{}, nowhere);
  ASSERT_FALSE(item);
  EXPECT_THAT(item.error(), HasSubstr("no session bus"));
}

}  // namespace
}  // namespace desktop::bus
