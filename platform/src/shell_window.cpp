/*
 * Keeps the state of each open window as a record in a map keyed by label, guarded by
 * window_mutex. A Window looks its record up by label on each call, so one that outlives its
 * window gets an error rather than a dangling reference. A close request goes to the program's
 * event handler first, and the record is erased unless the handler prevents it.
 */
#include <fmt/format.h>

#include "shell_core.hpp"

namespace platform::shell {

namespace detail {

// Returns a copy made under the lock, which later changes do not reach.
base::Result<WindowState> Core::window_state(const std::string& label) {
  std::lock_guard lock(window_mutex);
  auto found = windows.find(label);
  if (found == windows.end()) return base::fail(fmt::format("window {} is closed", label));
  return found->second;
}

// Runs `change` with window_mutex held, so its checks and writes are one step. It must not call
// anything that takes this lock, such as window_state. Its error is returned as it is.
base::Result<void> Core::change_window(
    const std::string& label, const std::function<base::Result<void>(WindowState&)>& change) {
  std::lock_guard lock(window_mutex);
  auto found = windows.find(label);
  if (found == windows.end()) return base::fail(fmt::format("window {} is closed", label));
  return change(found->second);
}

}  // namespace detail

base::Result<WindowState> Window::state() const { return core_->window_state(label_); }

base::Result<void> Window::show() const {
  return core_->change_window(label_, [](WindowState& w) {
    w.visible = true;
    return base::ok();
  });
}

// A hidden window gives up its focus, and show does not bring it back.
base::Result<void> Window::hide() const {
  return core_->change_window(label_, [](WindowState& w) {
    w.visible = false;
    w.focused = false;
    return base::ok();
  });
}

base::Result<void> Window::minimize() const {
  return core_->change_window(label_, [](WindowState& w) {
    w.minimized = true;
    w.focused = false;
    return base::ok();
  });
}

base::Result<void> Window::unminimize() const {
  return core_->change_window(label_, [](WindowState& w) {
    w.minimized = false;
    return base::ok();
  });
}

base::Result<void> Window::set_focus() const {
  return core_->change_window(label_, [this](WindowState& w) -> base::Result<void> {
    // Being visible is not enough: a minimized window must be unminimized first.
    if (!w.visible || w.minimized) {
      return base::fail(fmt::format("window {} is not shown", label_));
    }
    w.focused = true;
    return base::ok();
  });
}

std::optional<Window> AppHandle::window(std::string_view label) const {
  std::lock_guard lock(core_->window_mutex);
  if (!core_->windows.contains(label)) return std::nullopt;
  return core_->window(std::string(label));
}

const std::optional<Icon>& AppHandle::default_window_icon() const {
  return core_->config.default_window_icon;
}

base::Result<std::optional<WindowState>> AppHandle::deliver_close_request(
    std::string_view label) const {
  return core_->run_on_loop<std::optional<WindowState>>(
      [core = core_, label = std::string(label)]() -> base::Result<std::optional<WindowState>> {
        // An unknown label fails here, before the handler hears of it.
        if (auto state = core->window_state(label); !state) return base::fail(state.error());
        WindowEvent event(WindowEvent::Kind::CloseRequested);
        if (core->config.on_window_event) core->config.on_window_event(core->window(label), event);
        if (!event.close_prevented()) {
          // Locked only after the handler has returned, since a handler may call hide, which takes
          // the same lock.
          std::lock_guard lock(core->window_mutex);
          core->windows.erase(label);
          // An empty optional means that the window closed; a filled one holds the state of a
          // window that stayed.
          return std::optional<WindowState>();
        }
        // Read again because the handler may have changed it: one that prevents the close and
        // hides the window yields visible as false.
        auto after = core->window_state(label);
        if (!after) return base::fail(after.error());
        return std::optional<WindowState>(*after);
      });
}

}  // namespace platform::shell
