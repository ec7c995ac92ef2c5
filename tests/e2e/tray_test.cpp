// The tray icon as a user meets it: through the shell's desktop routes, and
// as a StatusNotifierItem on a private session bus of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "kelo_harness.hpp"
#include "private_bus.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;

// Checks the tray icon from two sides: through the shell's client commands and HTTP routes, then
// through D-Bus calls to the item the running program puts on a private bus. Window state is
// compared as a whole string with the two constants here, so field order and spacing count too. A
// test hides the window with a window-close request before the tray action that should show it or
// quit. The last test uses the same harness for the list of pets and has nothing to do with the
// tray.
constexpr const char* kShown = R"({"label":"main","visible":true,"minimized":false,"focused":true})";
constexpr const char* kHidden = R"({"label":"main","visible":false,"minimized":false,"focused":false})";

// Asks until the window reports `state` or the wait limit has passed: the
// desktop's calls reach the window through the event loop, after they return.
bool window_becomes(Kelo& kelo, std::string_view state) {
  const auto until = std::chrono::steady_clock::now() + kWaitLimit;
  while (std::chrono::steady_clock::now() < until) {
    if (kelo.request("GET", "/shell/window").body == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(Tray, LeftClickBringsBackTheHiddenWindowAndTheMenuOpensOnTheContextClickOnly) {
  Kelo kelo;
  ASSERT_EQ(kelo.request("POST", "/shell/window-close").body, kHidden);
  struct Case {
    const char* button;
    const char* menu;
    const char* window;
  };
  // The order matters: right and middle must leave the window hidden, so they run before left,
  // which shows it. With left first, the other two would find the window already shown.
  for (const Case& c : {Case{"right", R"({"menu_shown":true})", kHidden},
                        Case{"middle", R"({"menu_shown":false})", kHidden},
                        Case{"left", R"({"menu_shown":false})", kShown}}) {
    SCOPED_TRACE(c.button);
    const auto click = kelo.client({"shell", "tray-click", c.button});
    EXPECT_EQ(click.exit_code, 0) << click.err;
    EXPECT_EQ(click.out, std::string(c.menu) + "\n");
    EXPECT_EQ(kelo.request("GET", "/shell/window").body, c.window);
  }

  // The left click has just shown the window, so it is hidden again; otherwise the menu's "open"
  // would prove nothing.
  kelo.request("POST", "/shell/window-close");
  EXPECT_EQ(kelo.client({"shell", "tray-menu", "open"}).exit_code, 0);
  EXPECT_EQ(kelo.request("GET", "/shell/window").body, kShown);
  EXPECT_EQ(kelo.client({"shell", "tray-menu", "stop"}).exit_code, 1);
}

TEST(Tray, QuitEndsTheProgramWithZeroWhileTheWindowIsHidden) {
  Kelo kelo;
  kelo.request("POST", "/shell/window-close");
  kelo.client({"shell", "tray-menu", "quit"});
  EXPECT_EQ(kelo.wait_exit(), 0);
  // Looked at after the exit, since ipc.json is to be gone once the program has ended in order.
  EXPECT_FALSE(fs::exists(kelo.dir() / "ipc.json"));
}

TEST(TrayOnTheDesktop, StatusNotifierItemShowsTheWindowOnActivateAndItsMenuQuits) {
  // The bus comes before the program, which needs its address at start, and so also outlives it.
  PrivateBus bus;
  Kelo kelo({.env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}});
  // The name holds the process id, so it can be built only once the program runs.
  const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(kelo.pid()) + "-1";

  const auto id = bus.call(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties.Get",
                           {"org.kde.StatusNotifierItem", "Id"});
  EXPECT_EQ(id.exit_code, 0) << id.err;
  EXPECT_THAT(id.out, HasSubstr("'tavilune-tray'"));

  kelo.request("POST", "/shell/window-close");
  const auto activated = bus.call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", {"0", "0"});
  EXPECT_EQ(activated.exit_code, 0) << activated.err;
  EXPECT_TRUE(window_becomes(kelo, kShown));

  // The menu as a panel reads it, then its last entry chosen.
  const auto layout = bus.call(item, "/MenuBar", "com.canonical.dbusmenu.GetLayout", {"0", "-1", "[]"});
  EXPECT_EQ(layout.exit_code, 0) << layout.err;
  EXPECT_THAT(layout.out, HasSubstr("'Открыть Corvash'"));
  // The number 5 ties this line to the click below: the entry is chosen by its id, not by its
  // label.
  EXPECT_THAT(layout.out, HasSubstr("(5, {'enabled': <true>, 'label': <'Выйти'>"));
  const auto quit = bus.call(item, "/MenuBar", "com.canonical.dbusmenu.Event", {"5", "clicked", "<''>", "0"});
  EXPECT_EQ(quit.exit_code, 0) << quit.err;
  EXPECT_EQ(kelo.wait_exit(), 0);
}

TEST(Pets, ListedAsDataUrlsAndTheFolderIsMadeOnTheFirstCall) {
  Kelo kelo({.files = {{"pets/fox/pet.json", R"({"spritesheetPath":"fox.PNG","cols":4})"},
                       {"pets/fox/fox.PNG", "ab"}}});
  const auto reply = kelo.call("pets_list");
  EXPECT_EQ(reply.status, 200);
  // The base64 text YWI= is the two bytes "ab". The upper-case .PNG still gives image/png, the
  // display name falls back to the folder's name, and settings absent from pet.json come out as
  // null.
  EXPECT_EQ(reply.body,
            R"([{"id":"fox","displayName":"fox","description":"","sheet":"data:image/png;base64,YWI=",)"
            R"("config":{"clips":null,"cols":4,"pixelArt":null,"rows":null}}])");

  Kelo empty;
  EXPECT_EQ(empty.call("pets_list").body, "[]");
  EXPECT_TRUE(fs::is_directory(empty.dir() / "pets"));
}

}  // namespace
}  // namespace e2e
