#include "base/channel.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace kestrove::detail {

namespace asio = boost::asio;

// The waiter sleeps on a timer that never expires; a wake-up cancels it.
// Using an Asio timer keeps the sleeping coroutine known to its io_context,
// so a shutdown destroys it like any other pending operation.
struct Notifier::State {
  std::mutex mutex;
  bool pending = false;                        // a wake-up nobody took yet
  std::shared_ptr<asio::steady_timer> armed;   // the sleeping waiter's timer
  bool woken = false;                          // the waiter was woken, not cancelled
};

Notifier::Notifier() : state_(std::make_shared<State>()) {}

void Notifier::notify() {
  // The cancel happens under the lock, so it cannot meet the waiter's frame
  // being destroyed (a runtime shutting down), which disarms under it too.
  std::lock_guard lk(state_->mutex);
  if (state_->armed) {
    state_->armed->cancel();
    state_->armed.reset();
    state_->woken = true;
  } else {
    state_->pending = true;
  }
}

asio::awaitable<void> Notifier::wait() {
  auto st = state_;
  {
    std::lock_guard lk(st->mutex);
    if (st->pending) {
      st->pending = false;
      co_return;
    }
  }
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  // The timer must not outlive this frame (nor its io_context).
  class Disarm {
   public:
    Disarm(State* st, asio::steady_timer* t) : st_(st), t_(t) {}
    ~Disarm() {
      std::lock_guard lk(st_->mutex);
      if (st_->armed.get() == t_) st_->armed.reset();
    }

   private:
    State* st_;
    asio::steady_timer* t_;
  };
  Disarm disarm(st.get(), timer.get());
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  // Armed under the lock, so a wake-up can never fall between the check
  // above and the start of the wait. (The initiation is a named object: g++
  // 12 destroys a capturing lambda written inside a co_await expression
  // twice.)
  auto arm = [st, timer](auto handler) {
    std::lock_guard lk(st->mutex);
    timer->async_wait(std::move(handler));
    if (st->pending) {
      st->pending = false;
      st->woken = true;
      timer->cancel();
    } else {
      st->armed = timer;
    }
  };
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(arm, token);
  bool woken;
  {
    std::lock_guard lk(st->mutex);
    woken = st->woken;
    st->woken = false;
    if (st->armed == timer) st->armed.reset();
  }
  if (!woken && ec) throw boost::system::system_error(ec);
}

}  // namespace kestrove::detail
