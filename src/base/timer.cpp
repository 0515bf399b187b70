/*
 * Turns points on a monotonic clock into waits and hands out the source the process waits with.
 * The base class builds sleep_for() and wait_until() on sleep_until(), so a new source needs only
 * now() and sleep_until(). SystemTimers has its own wait_until(), which takes the result as an
 * error code. timers() reads an atomic pointer without a lock; set_timers() swaps it under a
 * mutex.
 */
#include "base/timer.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>
#include <vector>

namespace asio = boost::asio;

namespace kestrove {

asio::awaitable<void> TimerSource::sleep_for(std::chrono::nanoseconds d) {
  co_await sleep_until(now() + d);
}

asio::awaitable<bool> TimerSource::wait_until(time_point t) {
  bool cancelled = false;
  try {
    co_await sleep_until(t);
  } catch (const boost::system::system_error& e) {
    // Only a cancelled wait becomes false; any other error goes on to the awaiting coroutine.
    if (e.code() != asio::error::operation_aborted) throw;
    cancelled = true;
  }
  co_return !cancelled;
}

TimerSource::time_point SystemTimers::now() const { return clock().now_steady(); }

asio::awaitable<void> SystemTimers::sleep_until(time_point t) {
  auto left = t - now();
  if (left <= std::chrono::nanoseconds::zero()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The maximum stands for no deadline and is set as it is, not worked out from the time left.
  if (t == time_point::max())
    timer.expires_at(asio::steady_timer::time_point::max());
  else
    timer.expires_after(left);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> SystemTimers::wait_until(time_point t) {
  auto left = t - now();
  if (left <= std::chrono::nanoseconds::zero()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  if (t == time_point::max())
    timer.expires_at(asio::steady_timer::time_point::max());
  else
    timer.expires_after(left);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Any error of the wait reads as false here, not only a cancelled one.
  co_return !ec;
}

namespace {
std::mutex g_timers_mutex;
// Installed sources stay alive so a reference from timers() never dangles.
std::vector<std::shared_ptr<TimerSource>> g_retired_timers;
// Null stands for g_system_timers.
std::atomic<TimerSource*> g_timers{nullptr};
SystemTimers g_system_timers;
}  // namespace

TimerSource& timers() {
  TimerSource* t = g_timers.load(std::memory_order_acquire);
  return t ? *t : g_system_timers;
}

void set_timers(std::shared_ptr<TimerSource> t) {
  std::lock_guard lk(g_timers_mutex);
  // The pointer is taken before the move below empties t. The release store pairs with the acquire
  // load in timers(), so a thread that gets the pointer also sees the finished object.
  g_timers.store(t.get(), std::memory_order_release);
  if (t) g_retired_timers.push_back(std::move(t));
}

}  // namespace kestrove
