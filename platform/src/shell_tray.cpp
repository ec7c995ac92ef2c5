/*
 * Holds the tray icon and the registered shortcuts, and routes clicks, menu choices and key
 * presses to the program's handlers. The state is read and changed under desktop_mutex. The
 * deliver methods pass their work to run_on_loop: each checks the state under the lock, releases
 * it and only then calls the handler, so a handler can call methods here that take the same lock.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "shell_core.hpp"

namespace platform::shell {

namespace {

// Positions in the W3C keyboard code enumeration that key codes follow; only
// the keys this program registers are listed.
constexpr std::array<std::pair<std::string_view, std::uint32_t>, 3> kKeyCodes{{
    {"MediaPlayPause", 131},
    {"MediaTrackNext", 134},
    {"MediaTrackPrevious", 135},
}};

}  // namespace

// The match is exact, including case: "MediaTrackNext" gives 134, "mediatracknext" gives nothing.
std::optional<std::uint32_t> shortcut_key_code(std::string_view key) {
  for (const auto& [name, code] : kKeyCodes) {
    if (name == key) return code;
  }
  return std::nullopt;
}

base::Result<void> AppHandle::create_tray(TrayIconConfig config) const {
  std::lock_guard lock(core_->desktop_mutex);
  // There is one tray icon at a time; a second call fails and leaves the first as it was.
  if (core_->tray) return base::fail(fmt::format("tray icon {} already exists", core_->tray->id));
  core_->tray = std::move(config);
  return base::ok();
}

base::Result<void> AppHandle::register_shortcut(std::string_view key) const {
  // Keys without a code are refused here, which deliver_shortcut counts on when it dereferences
  // the code of a registered key.
  if (!shortcut_key_code(key)) return base::fail(fmt::format("unknown key {}", key));
  std::lock_guard lock(core_->desktop_mutex);
  if (!core_->shortcuts.emplace(key).second) {
    return base::fail(fmt::format("{} is already registered", key));
  }
  return base::ok();
}

bool AppHandle::is_shortcut_registered(std::string_view key) const {
  std::lock_guard lock(core_->desktop_mutex);
  return core_->shortcuts.contains(key);
}

base::Result<bool> AppHandle::deliver_tray_click(TrayClick click) const {
  return core_->run_on_loop<bool>([core = core_, click]() -> base::Result<bool> {
    TrayClickHandler handler;
    bool menu_shown = false;
    {
      std::lock_guard lock(core->desktop_mutex);
      if (!core->tray) return base::fail("no tray icon");
      handler = core->tray->on_click;
      const bool has_menu = !core->tray->menu.empty();
      // Only the release of a button can show the menu, so a press and release do not show it
      // twice. With a non-empty menu, a right release gives true, and a left one does so only if
      // show_menu_on_left_click is set. The handler below runs in either case.
      if (click.state == ButtonState::Up) {
        menu_shown = has_menu && (click.button == MouseButton::Right ||
                                  (click.button == MouseButton::Left &&
                                   core->tray->show_menu_on_left_click));
      }
    }
    if (handler) handler(core->handle(), click);
    return menu_shown;
  });
}

base::Result<void> AppHandle::deliver_menu(std::string_view item_id) const {
  // The id is copied into a string, so the closure does not depend on the caller's text staying
  // alive.
  return core_->run_on_loop<void>([core = core_, id = std::string(item_id)]() -> base::Result<void> {
    TrayMenuHandler handler;
    {
      std::lock_guard lock(core->desktop_mutex);
      if (!core->tray) return base::fail("no tray icon");
      const auto& menu = core->tray->menu;
      // A separator never matches, even if its id is equal, and an empty menu rejects every id.
      if (std::none_of(menu.begin(), menu.end(),
                       [&](const MenuEntry& e) { return !e.separator && e.id == id; })) {
        return base::fail(fmt::format("no menu item {}", id));
      }
      handler = core->tray->on_menu;
    }
    if (handler) handler(core->handle(), id);
    return base::ok();
  });
}

base::Result<void> AppHandle::deliver_shortcut(std::string_view key, ShortcutState state) const {
  return core_->run_on_loop<void>(
      [core = core_, key = std::string(key), state]() -> base::Result<void> {
        {
          std::lock_guard lock(core->desktop_mutex);
          if (!core->shortcuts.contains(key)) return base::fail(fmt::format("{} is not registered", key));
        }
        // Without a handler, a registered key still counts as delivered.
        if (core->config.on_shortcut) {
          core->config.on_shortcut(core->handle(), Shortcut{key, *shortcut_key_code(key)}, state);
        }
        return base::ok();
      });
}

}  // namespace platform::shell
