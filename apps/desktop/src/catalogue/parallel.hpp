#pragma once
// The scoped worker threads of one catalogue search.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/thread.hpp"
#include "desktop/core/playback_request.hpp"

namespace desktop {

// A thread joined when it goes out of scope, unwinding included, for bodies
// that borrow the frame that started them (base::Thread detaches instead).
class ScopedThread {
 public:
  ScopedThread() = default;
  explicit ScopedThread(base::Thread thread) : thread_(std::move(thread)) {}
  ScopedThread(ScopedThread&&) noexcept = default;
  ScopedThread& operator=(ScopedThread&& other) noexcept {
    if (this != &other) {
      thread_.join();
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  ~ScopedThread() { thread_.join(); }

  bool joinable() const { return thread_.joinable(); }
  // Waits for the thread; true when its body returned normally.
  bool join() { return thread_.join(); }

 private:
  base::Thread thread_;
};

// Runs every job on a thread of its own, all started before any is waited
// for, and gives their results in job order. A job whose thread ends
// abnormally gives nothing; the others are unaffected. A job whose thread
// cannot be started runs on the calling thread instead, so nothing hangs.
// `meanwhile` runs on the calling thread once every job has started. Every
// started thread is joined before this returns or unwinds: the jobs write
// into this frame. Each job runs under the caller's playback request, so a
// cancelled request stops the tool runs and downloads of every job.
template <class T>
std::vector<std::optional<T>> run_in_parallel(const std::string& name, std::vector<std::function<T()>> jobs,
                                              const std::function<void()>& meanwhile = nullptr) {
  std::vector<std::optional<T>> results(jobs.size());
  // Declared after what the jobs borrow, so joined before any of it goes.
  std::vector<ScopedThread> threads(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    auto body = [&results, &jobs, i, request = current_playback_request()] {
      PlaybackRequestScope scope(request);
      results[i] = jobs[i]();
    };
    auto thread = base::spawn_thread(name, base::kDefaultStack, body);
    if (thread) {
      threads[i] = ScopedThread(std::move(*thread));
    } else {
      try {
        body();
      } catch (...) {
        results[i].reset();
      }
    }
  }
  if (meanwhile) meanwhile();
  for (std::size_t i = 0; i < threads.size(); ++i) {
    if (threads[i].joinable() && !threads[i].join()) results[i].reset();
  }
  return results;
}

}  // namespace desktop
