// The byte pipe between a connection and its caller session.
#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/channel.hpp"
#include "session/pipe.hpp"

namespace kestrove {

namespace {

// A ring of at most `limit` bytes. Its storage grows as bytes wait and
// shrinks again when the ring runs empty, so an idle caller holds little.
class ByteRing {
 public:
  explicit ByteRing(size_t limit) : limit_(limit) {}
  size_t size() const { return size_; }
  size_t space() const { return limit_ - size_; }
  // Takes what fits and returns that count. Storage is empty until the first byte arrives; with n
  // at 0 the loop is skipped, so the modulo never divides by zero.
  size_t push(std::span<const uint8_t> in) {
    size_t n = std::min(in.size(), space());
    if (size_ + n > data_.size()) grow(size_ + n);
    for (size_t done = 0; done < n;) {
      size_t at = (head_ + size_) % data_.size();
      // A copy stops at the end of the storage and goes on from the front: with 4096 bytes of
      // storage, head_ 4000 and size_ 50, it writes 46 bytes at 4050 and the rest at 0.
      size_t run = std::min(n - done, data_.size() - at);
      std::copy_n(in.data() + done, run, data_.data() + at);
      size_ += run;
      done += run;
    }
    return n;
  }
  size_t pop(std::span<uint8_t> out) {
    size_t n = std::min(out.size(), size_);
    for (size_t done = 0; done < n;) {
      size_t run = std::min(n - done, data_.size() - head_);
      std::copy_n(data_.data() + head_, run, out.data() + done);
      head_ = (head_ + run) % data_.size();
      size_ -= run;
      done += run;
    }
    if (size_ == 0) {
      head_ = 0;
      // Swapping with a new vector gives the memory back, which clear() would not do.
      if (data_.size() > kKeep) std::vector<uint8_t>().swap(data_);
    }
    return n;
  }

 private:
  static constexpr size_t kKeep = 4096;
  void grow(size_t need) {
    size_t cap = std::max<size_t>(kKeep, data_.size());
    while (cap < need) cap *= 2;
    // push() has already held `need` to the limit, so this cut never goes below it: for a limit of
    // 10000 and a need of 9000, 4096 doubles to 16384 and is cut to 10000.
    cap = std::min(cap, limit_);
    std::vector<uint8_t> bigger(cap);
    // Lays the waiting bytes out from index 0, oldest first, which is why head_ restarts at 0.
    for (size_t i = 0; i < size_; ++i) bigger[i] = data_[(head_ + i) % data_.size()];
    data_.swap(bigger);
    head_ = 0;
  }
  size_t limit_;
  std::vector<uint8_t> data_;
  size_t head_ = 0;
  size_t size_ = 0;
};

std::system_error gone() { return std::system_error(EPIPE, std::generic_category(), "the connection is gone"); }

}  // namespace

// Owned jointly by the SessionPipe and its NearEnd, so either may go first. The mutex guards the
// rings, the flags and `wake`; notifiers and `wake` are called after it is released.
struct SessionPipe::State {
  explicit State(size_t limit) : capacity(limit), to_session(limit), to_caller(limit) {}
  const size_t capacity;
  std::mutex mutex;
  ByteRing to_session;
  ByteRing to_caller;
  bool input_ended = false;  // the caller sent end-of-file
  bool far_closed = false;   // the connection has ended
  bool near_shut = false;    // the session shut its end down or let it go
  bool near_taken = false;
  detail::Notifier readable;  // the session waits for input
  detail::Notifier writable;  // the session waits for room
  std::function<void()> wake;

  void wake_far() {
    std::function<void()> w;
    {
      std::lock_guard lk(mutex);
      // The callback is copied and run outside the lock because it may call read_far or write_far,
      // which take the same mutex. A copy already taken can still run just after on_near_activity
      // has replaced it.
      w = wake;
    }
    if (w) w();
  }
};

class SessionPipe::NearEnd final : public ConnStream {
 public:
  explicit NearEnd(std::shared_ptr<State> st) : st_(std::move(st)) {}
  ~NearEnd() override { shut(); }

  boost::asio::awaitable<size_t> read_some(std::span<uint8_t> buf) override {
    for (;;) {
      if (std::optional<size_t> n = try_read(buf)) co_return *n;
      co_await st_->readable.wait();
    }
  }

  // No value means nothing has come yet; 0 means the end. Bytes still waiting are handed out
  // before the end is reported, even after the connection closed. An empty `buf` would also give
  // 0, so pass room for at least one byte.
  std::optional<size_t> try_read(std::span<uint8_t> buf) override {
    size_t n = 0;
    {
      std::lock_guard lk(st_->mutex);
      if (st_->to_session.size() == 0) {
        if (st_->input_ended || st_->far_closed || st_->near_shut) return 0;
        return std::nullopt;
      }
      n = st_->to_session.pop(buf);
    }
    // Room again for what the caller sends.
    st_->wake_far();
    return n;
  }

  // Sends in pieces as read_far makes room, so `data` must stay valid until the write finishes. It
  // can throw after part of the data has already gone into the ring.
  boost::asio::awaitable<void> write(std::span<const uint8_t> data) override {
    while (!data.empty()) {
      size_t n = 0;
      {
        std::lock_guard lk(st_->mutex);
        if (st_->far_closed || st_->near_shut) throw gone();
        n = st_->to_caller.push(data);
      }
      if (n > 0) {
        data = data.subspan(n);
        st_->wake_far();
      }
      if (!data.empty()) co_await st_->writable.wait();
    }
  }

  // All or nothing, unlike write(): on false no byte was taken, and the caller can pass the same
  // data to write().
  bool write_without_waiting(std::span<const uint8_t> data) override {
    {
      std::lock_guard lk(st_->mutex);
      // A connection that is gone, or too little room: write() says so or waits.
      if (st_->far_closed || st_->near_shut || st_->to_caller.space() < data.size()) return false;
      st_->to_caller.push(data);
    }
    st_->wake_far();
    return true;
  }

  // Bytes go straight into the shared ring; this end has no buffer of its own.
  bool holds_output() const override { return false; }

  boost::asio::awaitable<void> shutdown() override {
    shut();
    co_return;
  }

 private:
  void shut() {
    {
      std::lock_guard lk(st_->mutex);
      // The destructor calls this again after shutdown(), and the far side is woken just once.
      // Output already in the ring stays there for read_far.
      if (st_->near_shut) return;
      st_->near_shut = true;
    }
    st_->wake_far();
  }
  std::shared_ptr<State> st_;
};

SessionPipe::SessionPipe(size_t capacity) : state_(std::make_shared<State>(capacity)) {}
SessionPipe::~SessionPipe() = default;

std::shared_ptr<SessionPipe> SessionPipe::make(size_t capacity) {
  return std::shared_ptr<SessionPipe>(new SessionPipe(capacity));
}

size_t SessionPipe::capacity() const { return state_->capacity; }

std::unique_ptr<ConnStream> SessionPipe::take_near_end() {
  std::lock_guard lk(state_->mutex);
  // The near end is given out once; later calls get null, even after the first one was destroyed.
  if (state_->near_taken) return nullptr;
  state_->near_taken = true;
  return std::make_unique<NearEnd>(state_);
}

// Nothing is called for activity that came before, so check read_far once after setting this. The
// callback runs on the thread where the near end was used.
void SessionPipe::on_near_activity(std::function<void()> wake) {
  std::lock_guard lk(state_->mutex);
  state_->wake = std::move(wake);
}

// May take fewer bytes than given, or 0 when the ring is full; the caller keeps the rest and tries
// again once woken. No value means that either end has closed.
std::optional<size_t> SessionPipe::write_far(std::span<const uint8_t> bytes) {
  size_t n = 0;
  {
    std::lock_guard lk(state_->mutex);
    if (state_->near_shut || state_->far_closed) return std::nullopt;
    n = state_->to_session.push(bytes);
  }
  if (n > 0) state_->readable.notify();
  return n;
}

size_t SessionPipe::far_space() const {
  std::lock_guard lk(state_->mutex);
  return state_->to_session.space();
}

// Ends only the input: the session reads what is waiting and then gets 0, while its output still
// flows to read_far.
void SessionPipe::shut_far_write() {
  {
    std::lock_guard lk(state_->mutex);
    state_->input_ended = true;
  }
  state_->readable.notify();
}

std::optional<size_t> SessionPipe::read_far(std::span<uint8_t> buf) {
  size_t n = 0;
  {
    std::lock_guard lk(state_->mutex);
    if (state_->to_caller.size() == 0) {
      if (state_->near_shut || state_->far_closed) return 0;
      return std::nullopt;
    }
    n = state_->to_caller.pop(buf);
  }
  // A write() held up by a full ring looks for room again.
  state_->writable.notify();
  return n;
}

void SessionPipe::close_far() {
  {
    std::lock_guard lk(state_->mutex);
    state_->far_closed = true;
  }
  // Both are notified because the session may be waiting in either direction: a reader drains what
  // is left and then gets 0, a writer throws.
  state_->readable.notify();
  state_->writable.notify();
}

}  // namespace kestrove
