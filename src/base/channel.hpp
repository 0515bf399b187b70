// Channels between tasks: an unbounded queue with any number of senders (on
// any thread, never waiting) and one receiver that waits for the next value.
// Node messages, the event queue and the service's stop signal use it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kestrove {

namespace detail {

// Wakes the one waiting coroutine; a wake-up while nobody waits is kept for
// the next wait. notify() may be called from any thread.
class Notifier {
 public:
  Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  void notify();
  // Waits for a wake-up; the awaiting coroutine's cancellation ends the wait
  // with operation_aborted.
  boost::asio::awaitable<void> wait();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

template <class T>
struct ChannelCore {
  std::mutex mutex;
  std::deque<T> queue;
  size_t senders = 0;
  bool receiver_alive = true;
  Notifier notifier;
  // Called under `mutex`, on the sender's thread, after each send and when
  // the last sender goes: wakes a receiver that waits on something else.
  std::function<void()> on_send;
};

}  // namespace detail

// The sending end; copies share the channel, which closes for the receiver
// when the last sender is gone.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    if (core_) {
      std::lock_guard lk(core_->mutex);
      ++core_->senders;
    }
  }
  Sender(const Sender& o) : Sender(o.core_) {}
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() { reset(); }

  // Queues the value; false (the value dropped) when the receiver is gone.
  bool send(T value) const {
    if (!core_) return false;
    {
      std::lock_guard lk(core_->mutex);
      if (!core_->receiver_alive) return false;
      core_->queue.push_back(std::move(value));
      if (core_->on_send) core_->on_send();
    }
    core_->notifier.notify();
    return true;
  }
  // True while the receiver exists.
  bool is_open() const {
    if (!core_) return false;
    std::lock_guard lk(core_->mutex);
    return core_->receiver_alive;
  }
  explicit operator bool() const noexcept { return core_ != nullptr; }

  // Lets go of the channel (as destroying this sender would).
  void reset() {
    if (!core_) return;
    bool last;
    {
      std::lock_guard lk(core_->mutex);
      last = --core_->senders == 0;
      if (last && core_->on_send) core_->on_send();
    }
    if (last) core_->notifier.notify();
    core_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// The receiving end: one per channel, move-only. Destroying it drops what is
// queued and makes every later send return false.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next value when one is queued; never waits.
  std::optional<T> try_receive() {
    if (!core_) return std::nullopt;
    std::lock_guard lk(core_->mutex);
    if (core_->queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(core_->queue.front()));
    core_->queue.pop_front();
    return v;
  }
  // Waits for the next value; none once every sender is gone and nothing is
  // queued.
  boost::asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      if (!core_) co_return std::nullopt;
      {
        std::lock_guard lk(core_->mutex);
        if (!core_->queue.empty()) {
          std::optional<T> v(std::move(core_->queue.front()));
          core_->queue.pop_front();
          co_return v;
        }
        if (core_->senders == 0) co_return std::nullopt;
      }
      co_await core_->notifier.wait();
    }
  }
  size_t size() const {
    if (!core_) return 0;
    std::lock_guard lk(core_->mutex);
    return core_->queue.size();
  }
  // Whether a receive would not wait: a value is queued or every sender is
  // gone.
  bool ready() const {
    if (!core_) return true;
    std::lock_guard lk(core_->mutex);
    return !core_->queue.empty() || core_->senders == 0;
  }
  // Sets what each later send, and the last sender's going, calls. It runs
  // on the sender's thread under the channel's lock, so it must be quick and
  // must not touch the channel. Dropped with the receiver.
  void on_send(std::function<void()> wake) {
    if (!core_) return;
    std::lock_guard lk(core_->mutex);
    core_->on_send = std::move(wake);
  }
  // The same for the same channel.
  const void* id() const noexcept { return core_.get(); }
  explicit operator bool() const noexcept { return core_ != nullptr; }

 private:
  void close() {
    if (!core_) return;
    std::deque<T> dropped;
    std::function<void()> dropped_wake;  // destroyed outside the lock
    {
      std::lock_guard lk(core_->mutex);
      core_->receiver_alive = false;
      dropped.swap(core_->queue);
      std::swap(dropped_wake, core_->on_send);
    }
    core_.reset();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace kestrove
