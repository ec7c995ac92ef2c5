/*
 * Runs the program's event loop on the thread that calls Shell::run and lets other threads reach
 * it through a shared Core. Work comes in as tasks: post queues them under loop_mutex, serve_loop
 * runs them one at a time, and dispatch wraps a client command in one, with a Responder that
 * carries the reply back. Events go out through broadcast, which queues the same text for each
 * subscriber. After quit, the guards in run end the loop, wait for on_quit, stop the server and
 * stand the deadline down, in that order.
 */
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/thread.hpp"
#include "shell_core.hpp"
#include "shell_ipc.hpp"
#include "shell_signals.hpp"

namespace platform::shell {

namespace detail {

// After end_loop the task is destroyed without being run. Between quit and end_loop it is still
// queued, but serve_loop takes no more, so end_loop destroys it.
void Core::post(std::function<void()> task) {
  {
    std::lock_guard lock(loop_mutex);
    if (!loop_ended) {
      tasks.push_back(std::move(task));
      loop_wake.notify_one();
      return;
    }
  }
  // Dropped outside the lock: destroying a task may reply to a waiting client.
  task = nullptr;
}

// The first call decides the exit code: quit(3) followed by quit(0) ends with 3. Once end_loop has
// run, a new code is ignored too.
void Core::quit(int code) {
  {
    std::lock_guard lock(loop_mutex);
    if (!quit_requested) exit_code = code;
    quit_requested = true;
    loop_wake.notify_one();
    // With neither a handler nor a deadline no thread starts and quit_prepared stays false, which
    // is why StopServer's wait also tests quit_thread_started.
    if (quit_thread_started || loop_ended || (!config.on_quit && !config.quit_deadline)) return;
    quit_thread_started = true;
  }
  // Measured before on_quit runs, so its time counts: with a 5000 ms deadline and an on_quit of
  // 2000 ms, 3000 ms remain for run() to finish.
  const auto asked = std::chrono::steady_clock::now();
  auto thread = base::spawn_thread("shell-quit", 256 * 1024, [self = shared_from_this(), asked] {
    // Called without loop_mutex, so the handler may itself post or quit.
    if (self->config.on_quit) self->config.on_quit(self->handle());
    std::unique_lock lock(self->loop_mutex);
    self->quit_prepared = true;
    self->quit_wake.notify_all();
    if (!self->config.quit_deadline) return;
    // A loop task that does not return, or anything else that holds the
    // end up, must not keep the program alive.
    if (self->quit_wake.wait_until(lock, asked + *self->config.quit_deadline, [&] { return self->run_finished; })) {
      return;
    }
    const int code = self->exit_code;
    // Copied under the lock because finish_run clears the original; the copy also keeps the server
    // it captured alive during the call.
    auto cleanup = self->forced_exit_cleanup;
    lock.unlock();
    base::log("[shell] ", "the program did not end within {} ms of the quit; ending it now",
              self->config.quit_deadline->count());
    if (cleanup) cleanup();
    base::flush_standard_streams();
    // _Exit runs no destructors and no atexit handlers, so the streams are flushed and the cleanup
    // called by hand before it.
    std::_Exit(code);
  });
  if (!thread) {
    base::log("[shell] ", "cannot start the quit thread: {}", thread.error());
    std::lock_guard lock(loop_mutex);
    // on_quit will not be called now, but quit_thread_started stays true; without this flag
    // StopServer would wait for ever.
    quit_prepared = true;
    quit_wake.notify_all();
  }
}

void Core::finish_run() {
  std::lock_guard lock(loop_mutex);
  run_finished = true;
  forced_exit_cleanup = nullptr;
  quit_wake.notify_all();
}

// False on every thread until run() has set loop_thread. run_on_loop relies on this to call its
// body directly on the loop thread, where waiting for a queued task would deadlock.
bool Core::on_loop_thread() {
  std::lock_guard lock(loop_mutex);
  return loop_thread == std::this_thread::get_id();
}

void Core::serve_loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(loop_mutex);
      loop_wake.wait(lock, [&] { return quit_requested || !tasks.empty(); });
      // Tested before the queue is touched, so tasks still waiting when quit arrives are not run.
      if (quit_requested) return;
      task = std::move(tasks.front());
      tasks.pop_front();
    }
    task();
  }
}

void Core::end_loop() {
  // Declared outside the locked block so the tasks die after loop_mutex is released. Their
  // destructors send the error replies of unanswered commands and break the promises run_on_loop
  // waits on. A repeated call finds the queue empty.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(loop_mutex);
    loop_ended = true;
    quit_requested = true;
    dropped.swap(tasks);
  }
}

bool Core::serving() {
  std::lock_guard lock(loop_mutex);
  return !quit_requested;
}

void Core::dispatch(std::string name, std::string body, bool raw, Responder::TypedSink sink) {
  // The responder lives only in the task, so a task dropped at shutdown
  // still answers its client.
  Responder responder(name, std::move(sink));
  post([self = shared_from_this(), name = std::move(name), body = std::move(body), raw,
        responder = std::move(responder)] {
    // A handler may return true and keep a copy of the responder to answer later; the client gets
    // the fallback error only when the last copy goes unanswered.
    const bool handled =
        self->config.on_command && self->config.on_command(CommandCall{name, body, raw, self->handle(), responder});
    if (!handled && !responder.replied()) responder.error(fmt::format("Command {} not found", name));
  });
}

std::shared_ptr<Subscriber> Core::subscribe() {
  auto subscriber = std::make_shared<Subscriber>();
  std::lock_guard lock(events_mutex);
  if (events_closed) {
    // A late subscriber is not listed, so nothing would close it later; it starts out closed
    // instead.
    subscriber->closed = true;
  } else {
    subscribers.push_back(subscriber);
  }
  return subscriber;
}

void Core::unsubscribe(const std::shared_ptr<Subscriber>& subscriber) {
  std::lock_guard lock(events_mutex);
  std::erase(subscribers, subscriber);
}

void Core::close_subscribers() {
  std::vector<std::shared_ptr<Subscriber>> all;
  {
    std::lock_guard lock(events_mutex);
    // Set in the same locked step as the copy, so each subscriber is either in the copy or closed
    // by subscribe, and none is missed.
    events_closed = true;
    all = subscribers;
  }
  for (auto& subscriber : all) {
    std::lock_guard lock(subscriber->mutex);
    subscriber->closed = true;
    if (subscriber->on_ready) subscriber->on_ready();
  }
}

// The text "a\r\nb" becomes "data: a\ndata: b\n\n"; the final blank line ends the event. Empty
// text still gives one empty data line.
void Core::broadcast(std::string event_json) {
  // Server-sent events end a field at a line break; compact JSON has none,
  // but text handed in by callers is split so the stream stays well formed.
  std::string line;
  std::size_t start = 0;
  for (;;) {
    auto end = event_json.find_first_of("\r\n", start);
    line += "data: ";
    line.append(event_json, start, end == std::string::npos ? std::string::npos : end - start);
    line += '\n';
    if (end == std::string::npos) break;
    start = end + (event_json.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  line += '\n';
  const auto limit = config.ipc_limits.max_queued_event_bytes;
  // Held over the whole loop, so concurrent broadcasts reach all subscribers in the same order.
  // The subscriber's mutex is taken second, inside this one.
  std::lock_guard lock(events_mutex);
  for (auto& subscriber : subscribers) {
    std::lock_guard sub_lock(subscriber->mutex);
    if (subscriber->overflowed) continue;
    // Reaching the limit exactly is allowed. With a limit of 100 and 90 bytes queued, a line of 20
    // drops the 90 as well, and the subscriber gets nothing more. One line above the limit
    // overflows even an empty queue.
    if (subscriber->queued_bytes + line.size() > limit) {
      // A reader this far behind has stopped reading; it must not hold the
      // program's memory.
      subscriber->overflowed = true;
      subscriber->lines.clear();
      subscriber->queued_bytes = 0;
    } else {
      subscriber->lines.push_back(line);
      subscriber->queued_bytes += line.size();
    }
    if (subscriber->on_ready) subscriber->on_ready();
  }
}

}  // namespace detail

std::string write_json(const nlohmann::ordered_json& value) {
  // Invalid UTF-8 is replaced rather than thrown on, so odd text in a value cannot make a reply or
  // event fail.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Shared by the copies of a Responder. It passes on at most one reply, and its destructor sends an
// error if there was none.
struct Responder::State {
  std::string command;
  TypedSink sink;
  std::atomic<bool> done{false};

  void send(Reply reply, ReplyKind kind = ReplyKind::Json) {
    // The exchange lets exactly one of several racing threads through; later replies are dropped
    // silently.
    if (done.exchange(true)) return;
    if (sink) sink(std::move(reply), kind);
  }
  ~State() {
    if (done.load()) return;
    try {
      send(base::fail(fmt::format("command {} ended without a reply", command)));
    } catch (...) {
    }
  }
};

// An empty sink must stay empty here: wrapped in a lambda it would pass the test in send and throw
// when called.
Responder::Responder(std::string command, Sink sink)
    : Responder(std::move(command), sink ? TypedSink([sink = std::move(sink)](Reply reply, ReplyKind) {
                                              sink(std::move(reply));
                                            })
                                          : TypedSink()) {}

Responder::Responder(std::string command, TypedSink sink)
    : state_(std::make_shared<State>(std::move(command), std::move(sink))) {}

void Responder::ok(const nlohmann::ordered_json& value) const { state_->send(write_json(value)); }
void Responder::ok_json(std::string json) const { state_->send(std::move(json)); }
void Responder::ok_bytes(std::string bytes) const { state_->send(std::move(bytes), ReplyKind::Bytes); }
void Responder::error(std::string text) const { state_->send(base::fail(std::move(text))); }
void Responder::reply(Reply reply) const { state_->send(std::move(reply)); }
bool Responder::replied() const { return state_->done.load(); }

// AppHandle: paths, state, loop and events. Windows, tray and shortcuts live
// in their own files.

base::Result<std::filesystem::path> AppHandle::data_dir() const {
  return resolve_data_dir(core_->config.env);
}
base::Result<std::filesystem::path> AppHandle::cache_dir() const {
  return resolve_cache_dir(core_->config.env);
}
base::Result<std::filesystem::path> AppHandle::resource_dir() const {
  return shell::resource_dir();
}

bool AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  std::unique_lock lock(core_->state_mutex);
  // One value per type: emplace keeps the first and returns false for a second.
  return core_->states.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> AppHandle::state_erased(std::type_index type) const {
  std::shared_lock lock(core_->state_mutex);
  auto found = core_->states.find(type);
  return found == core_->states.end() ? nullptr : found->second;
}

void AppHandle::post(std::function<void()> task) const { core_->post(std::move(task)); }
void AppHandle::quit(int exit_code) const { core_->quit(exit_code); }
bool AppHandle::on_loop_thread() const { return core_->on_loop_thread(); }

base::Result<void> AppHandle::emit(std::string_view event,
                                   const nlohmann::ordered_json& payload) const {
  return emit_json(event, write_json(payload));
}

base::Result<void> AppHandle::emit_json(std::string_view event, std::string payload_json) const {
  // The event name is escaped as a JSON string, but the payload goes in as it is and must already
  // be JSON: tick with 1 gives {"event":"tick","payload":1}.
  core_->broadcast(fmt::format("{{\"event\":{},\"payload\":{}}}",
                               write_json(std::string(event)), payload_json));
  return base::ok();
}

// Shell

Shell::Shell(ShellConfig config) : core_(std::make_shared<detail::Core>(std::move(config))) {}

// Handles share Core and may outlive the Shell; tasks they post from here on are dropped.
Shell::~Shell() { core_->end_loop(); }

AppHandle Shell::handle() const { return core_->handle(); }

base::Result<int> Shell::run() {
  {
    std::lock_guard lock(core_->loop_mutex);
    // loop_thread is not reset, so a second run() is refused even if the first failed to start.
    if (core_->loop_thread || core_->loop_ended) return base::fail("the shell has already run");
    core_->loop_thread = std::this_thread::get_id();
  }
  // Whatever way run() is left, the loop ends and queued work is dropped
  // before the server goes, so no client waits on a loop that is gone.
  struct EndLoop {
    detail::Core& core;
    ~EndLoop() { core.end_loop(); }
  } end_loop{*core_};

  auto signals = SignalWatcher::start([core = core_] { core->quit(0); });
  if (!signals) return base::fail(signals.error());

  if (core_->config.setup) {
    // Runs on the loop thread before the loop serves: run_on_loop works directly here, while
    // posted tasks wait for serve_loop.
    if (auto setup = core_->config.setup(handle()); !setup) {
      base::panic("Failed to setup app: " + setup.error());
    }
  }

  auto started = IpcServer::start(core_);
  if (!started) return base::fail(started.error());
  std::shared_ptr<IpcServer> server = std::move(*started);
  {
    std::lock_guard lock(core_->loop_mutex);
    core_->forced_exit_cleanup = [server] { server->remove_ipc_file(); };
  }
  // Destroyed before EndLoop and the signal watcher. Ending the loop first answers clients whose
  // commands were still queued while the server can still be there to send it; finish_run comes
  // last so the deadline also covers stopping the server.
  struct StopServer {
    std::shared_ptr<IpcServer> server;
    detail::Core& core;
    ~StopServer() {
      core.end_loop();
      {
        // What the user hears stops before anything else ends.
        std::unique_lock lock(core.loop_mutex);
        core.quit_wake.wait(lock, [&] { return !core.quit_thread_started || core.quit_prepared; });
      }
      server->stop();
      core.finish_run();
    }
  } stop_server{server, *core_};

  core_->serve_loop();
  std::unique_lock lock(core_->loop_mutex);
  const int exit_code = core_->exit_code;
  lock.unlock();
  return exit_code;
}

}  // namespace platform::shell
