#pragma once
// The tray icon and the media keys as a Linux desktop reaches them over the
// D-Bus session bus: a StatusNotifierItem with its menu (com.canonical.dbusmenu)
// and an MPRIS2 player. Each serves its own connection on a thread of its
// own; the handlers run on that thread and must not wait for long.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/shell/tray.hpp"

namespace desktop::bus {

inline constexpr std::string_view kStatusNotifierPath = "/StatusNotifierItem";
inline constexpr std::string_view kTrayMenuPath = "/MenuBar";
inline constexpr std::string_view kMprisName = "org.mpris.MediaPlayer2.corvash";
inline constexpr std::string_view kMprisPath = "/org/mpris/MediaPlayer2";

// The session bus, or (tests) the bus at `address`.
struct BusAddress {
  std::optional<std::string> address;
};

struct StatusNotifierSpec {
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
  static base::Result<std::unique_ptr<StatusNotifierItem>> start(StatusNotifierSpec spec, BusAddress bus = {});
  ~StatusNotifierItem();
  const std::string& bus_name() const;

  struct Impl;

 private:
  explicit StatusNotifierItem(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The player's PlayPause, Next and Previous, each handed on as the name of
// the media key it stands for.
class MediaPlayer {
 public:
  static base::Result<std::unique_ptr<MediaPlayer>> start(std::string identity,
                                                          std::function<void(std::string_view key)> on_key,
                                                          BusAddress bus = {});
  ~MediaPlayer();

  struct Impl;

 private:
  explicit MediaPlayer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace desktop::bus
