#pragma once
// SIGINT and SIGTERM end the program in order: the handler only writes a
// byte to a pipe, and a thread of ours turns it into a call.
#include <functional>
#include <memory>

#include "base/result.hpp"
#include "base/thread.hpp"

namespace platform::shell {

class SignalWatcher {
 public:
  static base::Result<std::unique_ptr<SignalWatcher>> start(std::function<void()> on_signal);
  // Puts the previous handlers back and stops the thread.
  ~SignalWatcher();

  struct Impl;

 private:
  explicit SignalWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::shell
