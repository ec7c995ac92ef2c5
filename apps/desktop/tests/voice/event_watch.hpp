#pragma once
// A shell serving its command channel on a thread of the test, with one
// subscriber of its event stream that keeps every event in arrival order, as
// the front end would see them.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "library/library_test_support.hpp"
#include "platform/shell.hpp"
#include "platform/shell/ipc_file.hpp"
#include "platform/shell/sse_reader.hpp"
#include "temp_dir.hpp"

namespace desktop::testing {

class EventWatch {
 public:
  EventWatch() {
    std::promise<void> listening;
    auto ready = listening.get_future();
    // Posted tasks run once the server listens and ipc.json is written.
    app_.post([&listening] { listening.set_value(); });
    loop_ = std::async(std::launch::async, [this] { return shell_.run(); });
    ready.wait();
    auto endpoint = platform::shell::read_ipc_file(dir_.path() / platform::shell::kIpcFileName);
    EXPECT_TRUE(endpoint) << endpoint.error();
    if (!endpoint) return;
    std::promise<void> subscribed;
    auto open = subscribed.get_future();
    reader_ = std::thread([this, endpoint = *endpoint, &subscribed] {
      httplib::Client client("127.0.0.1", endpoint.port);
      client.set_bearer_token_auth(endpoint.token);
      client.set_read_timeout(std::chrono::minutes(5));
      platform::shell::SseReader sse;
      bool announced = false;
      client.Get(
          "/events",
          [&](const httplib::Response& res) {
            subscribed.set_value();
            announced = true;
            return res.status == 200;
          },
          [&](const char* data, std::size_t size) {
            sse.feed({data, size}, [&](const std::string& event) {
              std::lock_guard lock(mutex_);
              events_.push_back(event);
              changed_.notify_all();
            });
            return true;
          });
      if (!announced) subscribed.set_value();
    });
    open.wait();
  }

  ~EventWatch() {
    app_.quit(0);
    if (loop_.valid()) loop_.wait();
    if (reader_.joinable()) reader_.join();  // the stream ends with the program
  }

  const platform::shell::AppHandle& app() const { return app_; }

  // Sends a marker and waits for it: every event sent before it has arrived.
  // Gives the events before the marker and forgets them.
  std::vector<std::string> take_all() {
    static int next = 0;
    const std::string marker = R"({"event":"test-marker","payload":)" + std::to_string(++next) + "}";
    (void)app_.emit_json("test-marker", std::to_string(next));
    std::unique_lock lock(mutex_);
    // Only a hang ends this wait.
    changed_.wait_for(lock, std::chrono::minutes(2), [&] {
      return std::find(events_.begin(), events_.end(), marker) != events_.end();
    });
    auto end = std::find(events_.begin(), events_.end(), marker);
    std::vector<std::string> before(events_.begin(), end);
    events_.erase(events_.begin(), end == events_.end() ? end : end + 1);
    return before;
  }

 private:
  base::testing::TempDir dir_;
  platform::shell::Shell shell_{smoke_shell_config(dir_.path())};
  platform::shell::AppHandle app_ = shell_.handle();
  std::future<base::Result<int>> loop_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

}  // namespace desktop::testing
