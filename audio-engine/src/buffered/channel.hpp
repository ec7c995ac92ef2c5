#pragma once
// A one-producer, one-consumer channel, bounded or not. Dropping either end
// closes it: the receiver drains what is queued and then sees the end; the
// sender's next send fails. A sender of a full channel can sleep until there
// is room, and the receiving side can wake it early.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace audio_engine::channel {

template <class T>
struct State {
  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable room;
  std::deque<T> queue;
  std::size_t capacity = 0;  // 0: unbounded
  bool sender_gone = false;
  bool receiver_gone = false;
  bool interrupted = false;
};

enum class SendStatus { Sent, Full, Closed };

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<State<T>> s) : s_(std::move(s)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  ~Sender() { close(); }

  // Takes `value` only when it was sent.
  SendStatus try_send(T& value) {
    std::lock_guard lock(s_->mutex);
    if (s_->receiver_gone) return SendStatus::Closed;
    if (s_->capacity && s_->queue.size() >= s_->capacity) return SendStatus::Full;
    s_->queue.push_back(std::move(value));
    s_->ready.notify_one();
    return SendStatus::Sent;
  }
  // For callers that know there is room (or the channel is unbounded).
  bool send(T value) { return try_send(value) == SendStatus::Sent; }

  // Sleeps while the channel is full, until the receiver takes a value, goes
  // away or calls `interrupt_sender`.
  void wait_for_room() {
    std::unique_lock lock(s_->mutex);
    s_->room.wait(lock, [&] {
      return s_->receiver_gone || s_->interrupted || !s_->capacity || s_->queue.size() < s_->capacity;
    });
    s_->interrupted = false;
  }

 private:
  void close() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    s_->sender_gone = true;
    s_->ready.notify_all();
  }
  std::shared_ptr<State<T>> s_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<State<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  ~Receiver() { close(); }

  // Waits for a value; none once the sender is gone and nothing is queued.
  std::optional<T> recv() {
    std::unique_lock lock(s_->mutex);
    s_->ready.wait(lock, [&] { return !s_->queue.empty() || s_->sender_gone; });
    return pop();
  }
  // None when nothing is queued; `closed` tells whether more can come.
  std::optional<T> try_recv(bool* closed = nullptr) {
    std::lock_guard lock(s_->mutex);
    if (closed) *closed = s_->queue.empty() && s_->sender_gone;
    return pop();
  }

  // Ends the sender's current or next `wait_for_room` at once.
  void interrupt_sender() {
    std::lock_guard lock(s_->mutex);
    s_->interrupted = true;
    s_->room.notify_one();
  }

 private:
  std::optional<T> pop() {
    if (s_->queue.empty()) return std::nullopt;
    T value = std::move(s_->queue.front());
    s_->queue.pop_front();
    s_->room.notify_one();
    return value;
  }
  void close() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    s_->receiver_gone = true;
    // What is still queued goes now, not when the sender lets go.
    s_->queue.clear();
    s_->room.notify_one();
  }
  std::shared_ptr<State<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make(std::size_t capacity) {
  auto s = std::make_shared<State<T>>();
  s->capacity = capacity;
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace audio_engine::channel
