/*
 * Runs jobs on two thread pools, one whose idle threads stay and one whose idle threads may leave
 * after a keep-alive time. A submitted job is queued, then a sleeper is claimed, a thread started,
 * or the job left for a busy worker; workers take jobs in order of arrival and run them with the
 * pool's mutex released. Shutdown cancels what is still queued and does not wait for running jobs.
 * The texts for panicked and cancelled tasks are made here too.
 */
#include "platform/runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <thread>
#include <vector>

#include "base/thread.hpp"

namespace platform {
namespace detail {

// Each worker shares ownership, so one detached by shutdown can still lock the mutex after the
// Pool is gone.
struct Pool::Shared {
  struct Worker {
    base::Thread thread;
    bool idle = false;
  };

  std::string prefix;
  std::size_t max_threads = 1;
  std::optional<std::chrono::milliseconds> keep_alive;

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::unique_ptr<Job>> queue;
  std::size_t num_threads = 0;
  // Idle threads not yet claimed by a submit, and wake-ups handed out but not
  // yet taken: a submit claims one idle thread, so two submits never count on
  // the same sleeper.
  std::size_t num_idle = 0;
  std::size_t num_notify = 0;
  bool shutting_down = false;
  std::uint64_t next_worker = 0;
  std::map<std::uint64_t, Worker> workers;

  void set_idle(std::uint64_t id, bool idle) {
    // Shutdown empties the map while workers still run, so a missing id is normal here.
    auto it = workers.find(id);
    if (it != workers.end()) it->second.idle = idle;
  }
};

namespace {

void worker_main(const std::shared_ptr<Pool::Shared>& s, std::uint64_t id) {
  std::unique_lock lock(s->mutex);
  for (;;) {
    if (!s->queue.empty()) {
      std::unique_ptr<Job> job = std::move(s->queue.front());
      s->queue.pop_front();
      lock.unlock();
      job->run();
      job.reset();  // the body's captures go outside the lock
      lock.lock();
      continue;
    }
    if (s->shutting_down) break;
    ++s->num_idle;
    s->set_idle(id, true);
    bool leave = false;
    for (;;) {
      bool timed_out = false;
      if (s->keep_alive) {
        timed_out = s->wake.wait_for(lock, *s->keep_alive) == std::cv_status::timeout;
      } else {
        s->wake.wait(lock);
      }
      // Checked before the timeout: a submit may have claimed this thread just as its wait ran
      // out, and leaving then could strand the job. The claim already lowered num_idle, so only
      // the leaving path below lowers it. A spurious wake-up matches neither test and waits again.
      if (s->num_notify > 0) {
        --s->num_notify;
        break;
      }
      if (s->shutting_down || timed_out) {
        --s->num_idle;
        leave = true;
        break;
      }
    }
    s->set_idle(id, false);
    if (leave) break;
  }
  // The lock has been held since the decision to leave, so no submit can count on this thread in
  // between.
  --s->num_threads;
  // A thread that ends on its own is not joined by anyone.
  auto it = s->workers.find(id);
  // After a shutdown the entry is gone, and the handle was already detached or is being joined
  // there.
  if (it != s->workers.end()) {
    it->second.thread.detach();
    s->workers.erase(it);
  }
}

}  // namespace

Pool::Pool(std::string thread_prefix, std::size_t max_threads,
           std::optional<std::chrono::milliseconds> keep_alive)
    : shared_(std::make_shared<Shared>()) {
  shared_->prefix = std::move(thread_prefix);
  // With a limit of 0, submit would queue jobs and never start a thread for them.
  shared_->max_threads = std::max<std::size_t>(max_threads, 1);
  shared_->keep_alive = keep_alive;
}

Pool::~Pool() { shutdown(); }

void Pool::submit(std::unique_ptr<Job> job) {
  const std::shared_ptr<Shared>& s = shared_;
  std::unique_lock lock(s->mutex);
  if (s->shutting_down) {
    lock.unlock();
    job->cancel();
    return;
  }
  s->queue.push_back(std::move(job));
  if (s->num_idle > 0) {
    // With one sleeper, a first submit moves the counts from 1 idle, 0 notified to 0 and 1; a
    // second one arriving before the sleeper wakes sees no idle thread and tries to start another.
    --s->num_idle;
    ++s->num_notify;
    lock.unlock();
    s->wake.notify_one();
    return;
  }
  if (s->num_threads >= s->max_threads) return;  // a busy thread takes it later
  const std::uint64_t id = ++s->next_worker;
  // The new worker blocks on the mutex held here until its map entry exists.
  auto thread = base::spawn_thread(s->prefix + std::to_string(id), base::kDefaultStack,
                                   [s = shared_, id] { worker_main(s, id); });
  if (thread) {
    ++s->num_threads;
    s->workers.emplace(id, Shared::Worker{std::move(*thread), false});
    return;
  }
  // If other threads exist, the job stays queued for them. The lock was never released, so the
  // last entry is still this job.
  if (s->num_threads == 0) {
    // No thread will ever come for it; end it rather than leave its waiter hanging.
    std::unique_ptr<Job> orphan = std::move(s->queue.back());
    s->queue.pop_back();
    lock.unlock();
    orphan->cancel();
  }
}

void Pool::shutdown() {
  const std::shared_ptr<Shared>& s = shared_;
  std::deque<std::unique_ptr<Job>> cancelled;
  std::vector<base::Thread> idle;
  {
    std::lock_guard lock(s->mutex);
    s->shutting_down = true;
    cancelled.swap(s->queue);
    for (auto& [id, worker] : s->workers) {
      // A sleeper already claimed but not yet awake still counts as idle; its job was swapped out
      // above, so it finds the queue empty and can be joined. Busy threads are detached, which
      // also lets a job call shutdown without joining itself.
      if (worker.idle) {
        idle.push_back(std::move(worker.thread));
      } else {
        worker.thread.detach();
      }
    }
    s->workers.clear();
  }
  s->wake.notify_all();
  for (auto& job : cancelled) job->cancel();
  for (auto& thread : idle) thread.join();
}

std::size_t Pool::threads() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->num_threads;
}

TaskId next_task_id() {
  static std::atomic<TaskId> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// The message as a quoted literal: quotes, backslashes and control characters
// escaped, so the description stays one line whatever the panic said.
std::string quoted_literal(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
          // C1 controls, U+0080 to U+009F.
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[++i]));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string task_panicked(TaskId id, std::exception_ptr error) {
  base::PanicInfo info = base::panic_info_from(error);
  // A failure while reporting must not cost the caller the description.
  try {
    base::report_panic(info);
  } catch (...) {
  }
  if (!info.message) return fmt::format("task {} panicked", id);
  return fmt::format("task {} panicked with message {}", id, quoted_literal(*info.message));
}

std::string task_cancelled(TaskId id) { return fmt::format("task {} was cancelled", id); }

}  // namespace detail

Runtime::Runtime(RuntimeOptions options) {
  std::size_t async_threads = options.async_threads;
  // hardware_concurrency may return 0 when the count is unknown.
  if (async_threads == 0) async_threads = std::max(1u, std::thread::hardware_concurrency());
  async_ = std::make_unique<detail::Pool>("async-", async_threads, std::nullopt);
  blocking_ = std::make_unique<detail::Pool>("blocking-", options.max_blocking_threads,
                                             options.blocking_keep_alive);
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  async_->shutdown();
  blocking_->shutdown();
}

std::size_t Runtime::blocking_threads() const { return blocking_->threads(); }

Runtime& default_runtime() {
  // Never destroyed, so process exit does not shut its pools down.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

}  // namespace platform
