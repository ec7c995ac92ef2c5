#pragma once
// Tray icon and global shortcuts. The headless build drives them through the
// IPC's /shell routes; a desktop integration calls the same deliver_* entry
// points of AppHandle.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::shell {

class AppHandle;

struct Icon {
  std::vector<std::uint8_t> bytes;
};

// A menu entry: an item with its id and caption, or a separator.
struct MenuEntry {
  std::string id;
  std::string label;
  bool separator = false;

  static MenuEntry item(std::string id, std::string label) {
    return MenuEntry{std::move(id), std::move(label), false};
  }
  static MenuEntry divider() { return MenuEntry{{}, {}, true}; }
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayClick {
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

using TrayMenuHandler = std::function<void(const AppHandle&, const std::string& item_id)>;
using TrayClickHandler = std::function<void(const AppHandle&, const TrayClick&)>;

struct TrayIconConfig {
  std::string id;
  std::string tooltip;
  std::optional<Icon> icon;
  std::vector<MenuEntry> menu;
  // Off: a left click reaches only the click handler and the menu opens on
  // the context click alone.
  bool show_menu_on_left_click = true;
  TrayMenuHandler on_menu;
  TrayClickHandler on_click;
};

enum class ShortcutState { Pressed, Released };

struct Shortcut {
  std::string key;  // W3C code name, e.g. "MediaPlayPause"
  std::uint32_t code = 0;
};

// The handler of every shortcut event; runs on the event-loop thread.
using ShortcutHandler =
    std::function<void(const AppHandle&, const Shortcut&, ShortcutState)>;

// The key code of a key name the shortcut facility knows.
std::optional<std::uint32_t> shortcut_key_code(std::string_view key);

}  // namespace platform::shell
