#pragma once
// The window model of the headless shell: one state per window, changed by
// the operations a desktop offers, and close requests that a handler may refuse.
#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"

namespace platform::shell {

namespace detail {
struct Core;
}

struct WindowConfig {
  std::string label = "main";
  std::string title;
};

struct WindowState {
  bool visible = true;
  bool minimized = false;
  bool focused = true;
};

class Window {
 public:
  const std::string& label() const { return label_; }
  // Fails once the window is closed.
  base::Result<WindowState> state() const;
  base::Result<void> show() const;
  base::Result<void> hide() const;
  base::Result<void> minimize() const;
  base::Result<void> unminimize() const;
  // Fails while the window is hidden or minimized: only a shown window can
  // take the focus.
  base::Result<void> set_focus() const;

 private:
  friend struct detail::Core;
  Window(std::shared_ptr<detail::Core> core, std::string label)
      : core_(std::move(core)), label_(std::move(label)) {}
  std::shared_ptr<detail::Core> core_;
  std::string label_;
};

class WindowEvent {
 public:
  enum class Kind { CloseRequested };

  explicit WindowEvent(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  // Keeps the window open after a close request.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  Kind kind_;
  bool close_prevented_ = false;
};

// Runs on the event-loop thread.
using WindowEventHandler = std::function<void(const Window&, WindowEvent&)>;

}  // namespace platform::shell
