/*
 * Drives a running shell through its HTTP routes for window, tray and shortcuts, and checks both
 * the JSON replies and what the installed handlers saw. Window tests compare a close request that
 * a handler refuses with one that nobody refuses. The tray test records handler calls in a list
 * shared between the shell's thread and the test, and empties that list after each group of
 * requests. Its order matters: the quit item comes last because it ends the shell.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "shell_test_support.hpp"

namespace platform::shell {
namespace {

using test_support::RunningShell;

// A request without an answer becomes the JSON string "no answer", so the comparison in the test
// fails with readable text. The HTTP status is not looked at, so error replies come back the same
// way as good ones.
nlohmann::json post_json(httplib::Client& client, const std::string& path, const std::string& body = "") {
  auto res = client.Post(path, body, "application/json");
  if (!res) return "no answer";
  return nlohmann::json::parse(res->body);
}

TEST(ShellWindow, CloseRequestRefusedByTheHandlerHidesTheWindow) {
  std::atomic<int> requests{0};
  ShellConfig config;
  // The handler holds the counter by reference; the counter is declared before the shell and so
  // outlives it.
  config.on_window_event = [&](const Window& window, WindowEvent& event) {
    if (event.kind() != WindowEvent::Kind::CloseRequested) return;
    ++requests;
    // Without this call the window would be closed for good, as the next test shows; hiding it
    // keeps it available for show().
    event.prevent_close();
    (void)window.hide();
  };
  RunningShell shell(std::move(config));
  auto client = shell.client();
  const nlohmann::json hidden = {{"label", "main"}, {"visible", false}, {"minimized", false}, {"focused", false}};

  EXPECT_EQ(post_json(*client, "/shell/window-close"), hidden);
  // A window that is already hidden still gets close requests, so the handler runs a second time.
  EXPECT_EQ(post_json(*client, "/shell/window-close"), hidden);
  EXPECT_EQ(requests, 2);
  auto state = client->Get("/shell/window");
  ASSERT_TRUE(state);
  EXPECT_EQ(nlohmann::json::parse(state->body), hidden);

  // Bringing it back: focus needs a shown, unminimized window.
  auto window = *shell.app().window("main");
  ASSERT_TRUE(window.minimize());
  EXPECT_FALSE(window.set_focus());
  ASSERT_TRUE(window.unminimize());
  // No longer minimized, but still hidden by the close requests above, so focus fails again.
  EXPECT_FALSE(window.set_focus());
  ASSERT_TRUE(window.show());
  ASSERT_TRUE(window.set_focus());
  const WindowState shown = *window.state();
  EXPECT_TRUE(shown.visible);
  EXPECT_FALSE(shown.minimized);
  EXPECT_TRUE(shown.focused);
}

TEST(ShellWindow, CloseRequestNobodyRefusesClosesTheWindow) {
  RunningShell shell;
  auto client = shell.client();
  // With no handler to refuse, the reply is null instead of a window state, and the window handle
  // is gone afterwards.
  EXPECT_EQ(post_json(*client, "/shell/window-close"), nullptr);
  EXPECT_FALSE(shell.app().window("main"));
  auto state = client->Get("/shell/window");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->body, "null");
  // Closing again is an error with status 400, not a silent success.
  auto again = client->Post("/shell/window-close", "", "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 400);
  EXPECT_EQ(again->body, R"("window main is closed")");
}

// Handler calls are added on the shell's thread and taken on the test's thread, hence the mutex.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
  // Leaves an empty list behind, so each check sees just what happened since the one before.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
};

// The enum value is used as an index, so the names must stay in the enum's order.
std::string describe(const TrayClick& click) {
  static const char* kButtons[] = {"left", "right", "middle"};
  return fmt::format("click {} {}", kButtons[static_cast<int>(click.button)],
                     click.state == ButtonState::Up ? "up" : "down");
}

TEST(ShellTray, ShellRoutesReachTheInstalledHandlers) {
  auto seen = std::make_shared<Seen>();
  ShellConfig config;
  // The shared pointer is captured by value, which keeps the list alive as long as the handler
  // exists.
  config.on_shortcut = [seen](const AppHandle& app, const Shortcut& key, ShortcutState state) {
    seen->add(fmt::format("{} {} {} {}", key.key, key.code,
                          state == ShortcutState::Pressed ? "pressed" : "released",
                          app.on_loop_thread() ? "loop" : "elsewhere"));
  };
  config.setup = [seen](const AppHandle& app) -> base::Result<void> {
    TrayIconConfig tray;
    tray.id = "tavilune-tray";
    tray.tooltip = "tip";
    tray.menu = {MenuEntry::item("open", "Open"), MenuEntry::item("play-pause", "Play"),
                 MenuEntry::divider(), MenuEntry::item("quit", "Quit")};
    // With this off, a left click reports menu_shown false and goes to on_click alone, while a
    // right click reports true.
    tray.show_menu_on_left_click = false;
    tray.on_menu = [seen](const AppHandle& app, const std::string& id) {
      seen->add(fmt::format("menu {} {}", id, app.on_loop_thread() ? "loop" : "elsewhere"));
      if (id == "quit") app.quit(0);
    };
    tray.on_click = [seen](const AppHandle&, const TrayClick& click) { seen->add(describe(click)); };
    // A tray that cannot be made fails the whole setup with its own error.
    if (auto made = app.create_tray(std::move(tray)); !made) return made;
    return app.register_shortcut("MediaPlayPause");
  };
  RunningShell shell(std::move(config));
  auto client = shell.client();

  // An empty body means the left button, and one request yields both halves of a click, down and
  // then up.
  EXPECT_EQ(post_json(*client, "/shell/tray-click"), (nlohmann::json{{"menu_shown", false}}));
  EXPECT_THAT(seen->take(), ::testing::ElementsAre("click left down", "click left up"));
  EXPECT_EQ(post_json(*client, "/shell/tray-click", R"({"button":"right"})"),
            (nlohmann::json{{"menu_shown", true}}));
  EXPECT_THAT(seen->take(), ::testing::ElementsAre("click right down", "click right up"));
  // An unknown button is answered with the expected form and must not produce a click; the list
  // taken further down would show one.
  EXPECT_EQ(post_json(*client, "/shell/tray-click", R"({"button":"side"})"),
            R"(expected {"button":"left"|"right"|"middle"})");

  EXPECT_EQ(post_json(*client, "/shell/tray-menu/play-pause"), nullptr);
  EXPECT_EQ(post_json(*client, "/shell/tray-menu/nope"), "no menu item nope");
  // The unknown item "nope" left no entry, and the known one ran on the loop thread.
  EXPECT_THAT(seen->take(), ::testing::ElementsAre("menu play-pause loop"));

  EXPECT_EQ(post_json(*client, "/shell/shortcut/MediaPlayPause/pressed"), nullptr);
  EXPECT_EQ(post_json(*client, "/shell/shortcut/MediaPlayPause/released"), nullptr);
  EXPECT_EQ(post_json(*client, "/shell/shortcut/MediaTrackNext/pressed"),
            "MediaTrackNext is not registered");
  // The key that was not registered got an error reply and never reached the handler.
  EXPECT_THAT(seen->take(), ::testing::ElementsAre("MediaPlayPause 131 pressed loop",
                                                   "MediaPlayPause 131 released loop"));

  // Registering in setup already claimed this key, so a second attempt is refused by name.
  EXPECT_EQ(shell.app().register_shortcut("MediaPlayPause").error(), "MediaPlayPause is already registered");
  EXPECT_EQ(shell.app().register_shortcut("KeyQ").error(), "unknown key KeyQ");
  EXPECT_FALSE(shell.app().create_tray({}));

  // The tray's quit item ends the program with exit code 0.
  EXPECT_EQ(post_json(*client, "/shell/tray-menu/quit"), nullptr);
  // Waits for the end the menu item caused; the test itself does not stop the shell.
  auto code = shell.wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
}

}  // namespace
}  // namespace platform::shell
