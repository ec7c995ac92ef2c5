#pragma once
// Every thread starts through `spawn_thread`: it is named, gets its stack size,
// and a panic inside it is reported through the panic hook and ends only that
// thread.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace base {

class Thread {
 public:
  Thread() = default;
  Thread(Thread&&) noexcept;
  Thread& operator=(Thread&&) noexcept;
  ~Thread();  // detaches a thread that was not joined

  bool joinable() const;
  // Waits for the thread; true when its body returned normally.
  bool join();
  void detach();

  struct State;

 private:
  friend Result<Thread> spawn_thread(std::string, std::size_t, std::function<void()>);
  explicit Thread(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

inline constexpr std::size_t kDefaultStack = 2 * 1024 * 1024;

// Starts `body` on a new thread named `name` (Linux keeps the first 15 bytes).
Result<Thread> spawn_thread(std::string name, std::size_t stack_size, std::function<void()> body);

// The name given at spawn, or "main"/"<unnamed>".
std::string current_thread_name();
void set_current_thread_name(std::string_view name);

}  // namespace base
