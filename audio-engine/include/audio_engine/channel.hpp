#pragma once
// An unbounded many-to-one channel that keeps messages in sending order and
// reports a closed peer on both sides: a send fails once the receiver is gone,
// and a receive ends once every sender is gone and nothing is queued. The
// engine's command channel, its reply channels and the channel of background
// fetch results are all of this kind.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace audio_engine::mpsc {

namespace detail {
template <class T>
struct State {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_gone = false;
};
}  // namespace detail

enum class RecvStatus { Value, Timeout, Closed };

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) { attach(); }
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { detach(); }

  // False (and `value` dropped) when the receiver is gone.
  bool send(T value) const {
    if (!s_) return false;
    std::lock_guard lock(s_->mutex);
    if (s_->receiver_gone) return false;
    s_->queue.push_back(std::move(value));
    s_->ready.notify_one();
    return true;
  }

  explicit operator bool() const { return s_ != nullptr; }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    ++s_->senders;
  }
  void detach() {
    if (!s_) return;
    // Our reference is moved out first and dropped only after the guard: when
    // the receiver is already gone it is the last one, and the guard must not
    // unlock a mutex that has been freed.
    auto s = std::move(s_);
    std::lock_guard lock(s->mutex);
    if (--s->senders == 0) s->ready.notify_all();
  }
  std::shared_ptr<detail::State<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Waits without a limit; none once every sender is gone and nothing is
  // queued.
  std::optional<T> recv() {
    std::unique_lock lock(s_->mutex);
    s_->ready.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return pop();
  }

  // Waits up to `limit`.
  RecvStatus recv_for(std::chrono::steady_clock::duration limit, std::optional<T>& out) {
    std::unique_lock lock(s_->mutex);
    s_->ready.wait_for(lock, limit, [&] { return !s_->queue.empty() || s_->senders == 0; });
    out = pop();
    if (out) return RecvStatus::Value;
    return s_->senders == 0 ? RecvStatus::Closed : RecvStatus::Timeout;
  }

  // Never waits.
  std::optional<T> try_recv() {
    std::lock_guard lock(s_->mutex);
    return pop();
  }

  bool empty() const {
    std::lock_guard lock(s_->mutex);
    return s_->queue.empty();
  }

 private:
  std::optional<T> pop() {
    if (s_->queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(s_->queue.front()));
    s_->queue.pop_front();
    return value;
  }
  void close() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(s_->mutex);
      s_->receiver_gone = true;
      dropped.swap(s_->queue);
    }
    // Queued messages (and the reply channels inside them) are released
    // outside the lock: their destructors may touch other channels.
    s_.reset();
  }
  std::shared_ptr<detail::State<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::State<T>>();
  return {Sender<T>(s), Receiver<T>(std::move(s))};
}

}  // namespace audio_engine::mpsc
