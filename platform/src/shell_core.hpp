#pragma once
// The shared state behind Shell, AppHandle and Window.
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "lock_order.hpp"
#include "platform/shell.hpp"

namespace platform::shell::detail {

// One reader of the event stream: lines wait here until its connection
// writes them.
struct Subscriber {
  RankedMutex<LockRank::Subscriber> mutex;
  std::deque<std::string> lines;
  std::size_t queued_bytes = 0;
  bool closed = false;
  // It stopped reading and too much piled up: its stream ends.
  bool overflowed = false;
  // Called, with `mutex` held, when a line arrives or the stream is closed.
  std::function<void()> on_ready;
};

struct Core : std::enable_shared_from_this<Core> {
  explicit Core(ShellConfig cfg) : config(std::move(cfg)) {
    windows.emplace(config.window.label, WindowState{});
  }

  AppHandle handle() { return AppHandle(shared_from_this()); }
  Window window(std::string label) { return Window(shared_from_this(), std::move(label)); }

  // Event loop.
  void post(std::function<void()> task);
  // Ends the loop; the first quit also starts the quit thread (on_quit, then
  // the quit deadline).
  void quit(int code);
  // run() is done: the quit deadline stands down.
  void finish_run();
  bool on_loop_thread();
  // Runs the loop until quit; queued tasks left at the end are dropped.
  void serve_loop();
  void end_loop();

  // Runs `body` on the loop thread and waits for its result.
  template <class R>
  base::Result<R> run_on_loop(std::function<base::Result<R>()> body) {
    if (on_loop_thread()) return body();
    auto promise = std::make_shared<std::promise<base::Result<R>>>();
    auto future = promise->get_future();
    post([promise, body = std::move(body)] { promise->set_value(body()); });
    try {
      return future.get();
    } catch (const std::future_error&) {
      return base::fail("the shell has stopped");
    }
  }

  // The loop takes tasks: it has not been asked to quit.
  bool serving();
  // Commands: hands the call to the installed handler on the loop thread.
  void dispatch(std::string name, std::string body, bool raw, Responder::TypedSink sink);

  // Events.
  std::shared_ptr<Subscriber> subscribe();
  void unsubscribe(const std::shared_ptr<Subscriber>& subscriber);
  void close_subscribers();
  void broadcast(std::string event_json);

  // Windows.
  base::Result<WindowState> window_state(const std::string& label);
  base::Result<void> change_window(const std::string& label,
                                   const std::function<base::Result<void>(WindowState&)>& change);

  ShellConfig config;

  std::mutex loop_mutex;
  std::condition_variable loop_wake;
  std::deque<std::function<void()>> tasks;
  std::optional<std::thread::id> loop_thread;
  bool quit_requested = false;
  bool loop_ended = false;
  int exit_code = 0;
  std::condition_variable quit_wake;  // quit_prepared, run_finished
  bool quit_thread_started = false;
  bool quit_prepared = false;  // on_quit has returned
  bool run_finished = false;
  // Removes ipc.json when the quit deadline ends the process.
  std::function<void()> forced_exit_cleanup;

  std::shared_mutex state_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

  std::mutex window_mutex;
  std::map<std::string, WindowState, std::less<>> windows;

  std::mutex desktop_mutex;
  std::optional<TrayIconConfig> tray;
  std::set<std::string, std::less<>> shortcuts;

  RankedMutex<LockRank::Events> events_mutex;
  std::vector<std::shared_ptr<Subscriber>> subscribers;
  bool events_closed = false;
};

}  // namespace platform::shell::detail
