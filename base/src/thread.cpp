/*
 * Runs a function on a POSIX thread with a chosen name and stack size. `spawn_thread` puts name
 * and body into a `State` shared by the `Thread` handle and `thread_main`, so either side may
 * finish first. `join` waits and reports whether the body returned without throwing; a handle
 * destroyed or overwritten unjoined detaches its thread.
 */
#include "base/thread.hpp"

#include <pthread.h>

#include <atomic>
#include <cstring>

#include "base/panic.hpp"

namespace base {

struct Thread::State {
  pthread_t handle{};
  std::string name;
  std::function<void()> body;
  std::atomic<bool> ok{false};
  // Touched only through the handle, never by the running thread, hence not atomic.
  bool joinable = true;
};

namespace {
thread_local std::string t_name;

void* thread_main(void* arg) {
  // The start routine owns one reference until the body ends.
  auto* owned = static_cast<std::shared_ptr<Thread::State>*>(arg);
  std::shared_ptr<Thread::State> state = std::move(*owned);
  delete owned;
  set_current_thread_name(state->name);
  try {
    state->body();
    state->ok = true;
  } catch (...) {
    // `ok` stays false here, which is how `join` learns of the exception.
    report_current_exception();
  }
  // Frees the captures now, since a handle may keep the state alive much longer.
  state->body = nullptr;
  return nullptr;
}
}  // namespace

Thread::Thread(Thread&&) noexcept = default;
Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    detach();
    state_ = std::move(other.state_);
  }
  return *this;
}
Thread::~Thread() { detach(); }

bool Thread::joinable() const { return state_ && state_->joinable; }

bool Thread::join() {
  if (!joinable()) return false;
  pthread_join(state_->handle, nullptr);
  state_->joinable = false;
  return state_->ok;
}

void Thread::detach() {
  if (!joinable()) return;
  pthread_detach(state_->handle);
  state_->joinable = false;
}

Result<Thread> spawn_thread(std::string name, std::size_t stack_size, std::function<void()> body) {
  auto state = std::make_shared<Thread::State>();
  state->name = std::move(name);
  state->body = std::move(body);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_size > 0) pthread_attr_setstacksize(&attr, stack_size);
  // The new thread deletes this box; if creation fails, it is deleted below.
  auto* arg = new std::shared_ptr<Thread::State>(state);
  int rc = pthread_create(&state->handle, &attr, thread_main, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    return fail(std::string("failed to spawn thread: ") + std::strerror(rc));
  }
  return Thread(std::move(state));
}

std::string current_thread_name() {
  if (!t_name.empty()) return t_name;
  return "<unnamed>";
}

void set_current_thread_name(std::string_view name) {
  t_name = std::string(name);
  // Linux allows 15 bytes plus the terminator; `t_name` keeps the full name.
  std::string short_name = t_name.substr(0, 15);
  pthread_setname_np(pthread_self(), short_name.c_str());
}

}  // namespace base
