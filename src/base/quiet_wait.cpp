/*
 * Waits until a time point and turns cancellation into a false result, using a steady_timer
 * directly for SystemTimers and the source's own sleep_until for any other source.
 */
#include "base/quiet_wait.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace asio = boost::asio;

namespace kestrove {

asio::awaitable<bool> wait_until_quietly(TimerSource& waits, TimerSource::time_point t) {
  if (dynamic_cast<SystemTimers*>(&waits) == nullptr) {
    // Another source (a test's fake time) keeps its own way of waiting.
    try {
      co_await waits.sleep_until(t);
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted) throw;
      co_return false;
    }
    co_return true;
  }
  // Measured on the source's clock and set as a duration, so the timer's clock need not agree with
  // it.
  auto left = t - waits.now();
  if (left <= std::chrono::nanoseconds::zero()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  if (t == TimerSource::time_point::max())
    timer.expires_at(asio::steady_timer::time_point::max());
  else
    timer.expires_after(left);
  // as_tuple hands back the error code as a value, so cancelling gives false here without a throw.
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

asio::awaitable<void> quiet_wait_until(TimerSource& waits, TimerSource::time_point t) {
  co_await wait_until_quietly(waits, t);
}

}  // namespace kestrove
