#pragma once
// The tray icon as a Linux desktop reaches it over the session bus: a
// StatusNotifierItem with its menu (com.canonical.dbusmenu).
//
// Threads: the item serves its own connection on the "tray-bus" thread; the
// click and menu handlers run there and must return at once. Everything the
// item shows is fixed when it starts.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "desktop/desk/bus_loop.hpp"
#include "platform/shell/tray.hpp"

namespace desktop::bus {

inline constexpr std::string_view kStatusNotifierPath = "/StatusNotifierItem";
inline constexpr std::string_view kTrayMenuPath = "/MenuBar";

struct StatusNotifierConfig {
  std::string id;
  std::string title;
  std::string tooltip;
  std::vector<platform::shell::MenuEntry> menu;
  // A click on the icon (Activate: left, ContextMenu: right, SecondaryActivate: middle).
  std::function<void(const platform::shell::TrayClick&)> on_click;
  // A menu item chosen, by its id.
  std::function<void(const std::string&)> on_menu;
};

// The icon under "org.kde.StatusNotifierItem-<pid>-<n>", registered with the
// desktop's StatusNotifierWatcher now and whenever a watcher appears later.
class StatusNotifierItem {
 public:
  static base::Result<std::unique_ptr<StatusNotifierItem>> start(StatusNotifierConfig config, BusAddress bus = {});
  // Ends the serving thread before anything it serves goes.
  ~StatusNotifierItem();
  const std::string& bus_name() const;

  struct Impl;

 private:
  explicit StatusNotifierItem(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace desktop::bus
