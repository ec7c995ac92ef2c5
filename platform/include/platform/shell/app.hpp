#pragma once
// AppHandle: the running application as commands and background work see
// it. Cheap to copy, usable from any thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>

#include "base/result.hpp"
#include "platform/shell/tray.hpp"
#include "platform/shell/window.hpp"

namespace platform::shell {

class AppHandle {
 public:
  // The path resolver, asked afresh on every call.
  base::Result<std::filesystem::path> data_dir() const;
  base::Result<std::filesystem::path> cache_dir() const;
  base::Result<std::filesystem::path> resource_dir() const;

  // Managed state, one value per type, never replaced: false when a value of
  // that type is already stored (the first one stays).
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(state_erased(typeid(T)));
  }

  // Runs `task` on the event-loop thread. A task posted after the loop ended
  // is dropped unrun.
  void post(std::function<void()> task) const;
  // Ends the event loop; run() then returns `exit_code` (the first one asked).
  void quit(int exit_code) const;
  bool on_loop_thread() const;

  // Sends an event to every subscriber of the event stream.
  base::Result<void> emit(std::string_view event, const nlohmann::ordered_json& payload) const;
  // The same with a payload that is already-written JSON text.
  base::Result<void> emit_json(std::string_view event, std::string payload_json) const;

  std::optional<Window> window(std::string_view label) const;
  const std::optional<Icon>& default_window_icon() const;

  base::Result<void> create_tray(TrayIconConfig config) const;
  // Registers a global shortcut by key name, without modifiers.
  base::Result<void> register_shortcut(std::string_view key) const;
  bool is_shortcut_registered(std::string_view key) const;

  // Desktop events. Each runs its handler on the event-loop thread (in place
  // when called there, else posted and waited for).
  // A click on the tray icon; true when the click opens the tray menu.
  base::Result<bool> deliver_tray_click(TrayClick click) const;
  // A choice in the tray menu; fails for an id the menu does not hold.
  base::Result<void> deliver_menu(std::string_view item_id) const;
  // A press or release of a registered shortcut; fails for any other key.
  base::Result<void> deliver_shortcut(std::string_view key, ShortcutState state) const;
  // A close request for the window; the window's state afterwards, or none
  // when it closed.
  base::Result<std::optional<WindowState>> deliver_close_request(std::string_view label) const;

 private:
  friend struct detail::Core;
  explicit AppHandle(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_erased(std::type_index type) const;

  std::shared_ptr<detail::Core> core_;
};

}  // namespace platform::shell
