#pragma once
// The task runtime. Command bodies run as tasks; whatever blocks (files, the
// network, waiting for the engine) goes to the blocking pool, which grows on
// demand so that one slow body never holds up another. A task that panics or
// throws ends as an error value carrying the runtime's failure description;
// the thread that ran it goes on serving the pool.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/panic.hpp"
#include "base/result.hpp"

namespace platform {

// Process-wide, counting from 1; it names the task in failure descriptions.
using TaskId = std::uint64_t;

namespace detail {

class Job {
 public:
  virtual ~Job() = default;
  virtual void run() noexcept = 0;
  // The job will never run (the pool is shut down or cannot start a thread).
  virtual void cancel() noexcept = 0;
};

// A pool of named threads, started on demand up to `max_threads`; with a
// keep-alive, an idle thread ends after that long without work.
class Pool {
 public:
  Pool(std::string thread_prefix, std::size_t max_threads,
       std::optional<std::chrono::milliseconds> keep_alive);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void submit(std::unique_ptr<Job> job);
  // Queued jobs are cancelled and idle threads joined; a thread still running
  // a job finishes it and then ends.
  void shutdown();
  std::size_t threads() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

TaskId next_task_id();
// "task {} panicked with message {}" / "task {} panicked"; also reports the
// panic through the panic hook.
std::string task_panicked(TaskId id, std::exception_ptr error);
// "task {} was cancelled".
std::string task_cancelled(TaskId id);

template <class T>
class TaskState {
 public:
  using Done = std::move_only_function<void(base::Result<T>)>;

  explicit TaskState(TaskId id) : id_(id) {}
  TaskId id() const { return id_; }

  void complete(base::Result<T> result) noexcept {
    std::unique_lock lock(mutex_);
    finished_ = true;
    if (!done_) {
      result_.emplace(std::move(result));
      lock.unlock();
      ready_.notify_all();
      return;
    }
    Done done = std::move(done_);
    lock.unlock();
    deliver(done, std::move(result));
  }

  void on_done(Done done) {
    std::unique_lock lock(mutex_);
    if (!finished_) {
      done_ = std::move(done);
      return;
    }
    base::Result<T> result = std::move(*result_);
    result_.reset();
    lock.unlock();
    deliver(done, std::move(result));
  }

  base::Result<T> wait() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return result_.has_value(); });
    base::Result<T> result = std::move(*result_);
    result_.reset();
    return result;
  }

  bool finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }

 private:
  // A continuation that throws has nobody to answer to; it is reported like a
  // panic at a thread's edge and goes no further.
  static void deliver(Done& done, base::Result<T> result) noexcept {
    try {
      done(std::move(result));
    } catch (...) {
      try {
        base::report_current_exception();
      } catch (...) {
      }
    }
  }

  const TaskId id_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  bool finished_ = false;
  std::optional<base::Result<T>> result_;
  Done done_;
};

template <class T, class F>
class TaskJob final : public Job {
 public:
  TaskJob(std::shared_ptr<TaskState<T>> state, F body)
      : state_(std::move(state)), body_(std::move(body)) {}

  void run() noexcept override {
    base::Result<T> result = invoke();
    state_->complete(std::move(result));
  }
  void cancel() noexcept override { state_->complete(base::fail(task_cancelled(state_->id()))); }

 private:
  base::Result<T> invoke() noexcept {
    try {
      if constexpr (std::is_void_v<T>) {
        std::invoke(body_);
        return {};
      } else {
        return base::Result<T>(std::in_place, std::invoke(body_));
      }
    } catch (...) {
      return base::fail(task_panicked(state_->id(), std::current_exception()));
    }
  }

  std::shared_ptr<TaskState<T>> state_;
  F body_;
};

// What a task made from `F` gives back (by value).
template <class F>
using TaskResult = std::remove_cvref_t<std::invoke_result_t<F&>>;

}  // namespace detail

// The handle of one task. Dropping it does not stop the task: a body that has
// started runs to its end even when nobody waits for it.
template <class T>
class Task {
 public:
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;

  // A task that has already ended with `result`, for a command that answers
  // at once without handing anything to a pool.
  static Task finished(base::Result<T> result) {
    auto state = std::make_shared<detail::TaskState<T>>(detail::next_task_id());
    state->complete(std::move(result));
    return Task(std::move(state));
  }

  TaskId id() const { return id_; }
  bool is_finished() const { return state_ && state_->finished(); }

  // Blocks until the task has ended: its value, or the failure description
  // when it panicked or was cancelled. Once per task.
  base::Result<T> wait() {
    if (!state_) base::panic("task result already taken");
    auto state = std::move(state_);
    return state->wait();
  }

  // Hands the result to `done` when the task ends, on the thread that ends it
  // (on this thread, at once, when it has already ended). An async body uses
  // this instead of `wait` so that it holds no runtime thread while the
  // blocking work runs. Once per task, instead of `wait`.
  void then(std::move_only_function<void(base::Result<T>)> done) {
    if (!state_) base::panic("task result already taken");
    auto state = std::move(state_);
    state->on_done(std::move(done));
  }

 private:
  friend class Runtime;
  explicit Task(std::shared_ptr<detail::TaskState<T>> state)
      : id_(state->id()), state_(std::move(state)) {}

  TaskId id_;
  std::shared_ptr<detail::TaskState<T>> state_;
};

struct RuntimeOptions {
  // Threads for async task bodies; 0 means one per processor.
  std::size_t async_threads = 0;
  std::size_t max_blocking_threads = 512;
  std::chrono::milliseconds blocking_keep_alive{10'000};
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // Shuts down.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `body` on the blocking pool (threads "blocking-N"). When every pool
  // thread is busy a new one starts, up to the bound; beyond it the task
  // waits for a free thread.
  template <class F>
  auto spawn_blocking(F body) -> Task<detail::TaskResult<F>> {
    return submit(*blocking_, std::move(body));
  }

  // Runs an async task body on the small fixed pool (threads "async-N"). Such
  // a body hands blocking work to `spawn_blocking` and continues with `then`.
  template <class F>
  auto spawn(F body) -> Task<detail::TaskResult<F>> {
    return submit(*async_, std::move(body));
  }

  // Tasks that have not started end as cancelled, and so does every task
  // spawned afterwards; idle threads are joined, busy ones end after their
  // current task.
  void shutdown();

  // Threads of the blocking pool alive now.
  std::size_t blocking_threads() const;

 private:
  template <class F>
  static auto submit(detail::Pool& pool, F body) -> Task<detail::TaskResult<F>> {
    using T = detail::TaskResult<F>;
    auto state = std::make_shared<detail::TaskState<T>>(detail::next_task_id());
    pool.submit(std::make_unique<detail::TaskJob<T, F>>(state, std::move(body)));
    return Task<T>(std::move(state));
  }

  std::unique_ptr<detail::Pool> async_;
  std::unique_ptr<detail::Pool> blocking_;
};

// The process-wide runtime, made on first use and never destroyed (threads
// still running at exit must not find it gone).
Runtime& default_runtime();

}  // namespace platform
