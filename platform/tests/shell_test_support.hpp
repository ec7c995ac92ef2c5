#pragma once
// A shell running on a thread of the test, with its data directory in a
// fresh temporary folder.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "platform/shell.hpp"
#include "platform/shell/data_lock.hpp"
#include "shell_ipc.hpp"

namespace platform::shell::test_support {

inline std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "shell-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

inline EnvLookup smoke_env(const std::filesystem::path& dir) {
  return [dir = dir.string()](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == kSmokeDirVariable) return dir;
    return std::nullopt;
  };
}

class RunningShell {
 public:
  // `config.env` is replaced by the temporary smoke folder.
  explicit RunningShell(ShellConfig config = {}) : dir_(make_temp_dir()) {
    // Held as the program holds it, so that clients take this for a program.
    auto lock = take_data_dir_lock(dir_);
    if (!lock || !lock->has_value()) throw std::runtime_error("cannot lock the shell's folder");
    lock_.emplace(std::move(**lock));
    config.env = smoke_env(dir_);
    shell_ = std::make_unique<Shell>(std::move(config));
    // Tasks run only once the server listens and ipc.json is written.
    std::promise<void> listening;
    auto ready = listening.get_future();
    shell_->handle().post([&listening] { listening.set_value(); });
    thread_ = std::thread([this] { result_ = shell_->run(); });
    ready.wait();
    endpoint_ = *read_ipc_file(ipc_file());
  }
  ~RunningShell() {
    stop();
    std::filesystem::remove_all(dir_);
  }

  // Quits the loop and waits for run() to return.
  base::Result<int> stop(int exit_code = 0) {
    if (thread_.joinable()) {
      shell_->handle().quit(exit_code);
      thread_.join();
    }
    return result_;
  }

  // Waits for run() to return by itself.
  base::Result<int> wait() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

  AppHandle app() const { return shell_->handle(); }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path ipc_file() const { return dir_ / kIpcFileName; }
  const IpcEndpoint& endpoint() const { return endpoint_; }
  EnvLookup env() const { return smoke_env(dir_); }

  // A client that carries the token.
  std::unique_ptr<httplib::Client> client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", endpoint_.port);
    c->set_bearer_token_auth(endpoint_.token);
    return c;
  }

 private:
  std::filesystem::path dir_;
  std::optional<base::ExclusiveFileLock> lock_;
  std::unique_ptr<Shell> shell_;
  std::thread thread_;
  base::Result<int> result_ = base::fail("not run");
  IpcEndpoint endpoint_;
};

}  // namespace platform::shell::test_support
