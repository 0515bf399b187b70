#include "fake_time.hpp"

#include "base/blocking.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cstdio>
#include <vector>

namespace asio = boost::asio;

namespace kestrove {

ManualClock::ManualClock(int64_t unix_start) : unix_ns_(unix_start * 1'000'000'000) {}

int64_t ManualClock::now_unix() const { return unix_ns_.load() / 1'000'000'000; }
int64_t ManualClock::now_unix_ms() const { return unix_ns_.load() / 1'000'000; }

Clock::steady_point ManualClock::now_steady() const {
  return steady_point(std::chrono::nanoseconds(steady_ns_.load()));
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  unix_ns_ += d.count();
  steady_ns_ += d.count();
}

void ManualClock::set_unix(int64_t t) { unix_ns_ = t * 1'000'000'000; }

struct FakeTimers::Waiter {
  explicit Waiter(const asio::any_io_executor& ex)
      : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool fired = false;
};

FakeTimers::FakeTimers(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}
FakeTimers::~FakeTimers() = default;

TimerSource::time_point FakeTimers::now() const { return clock_->now_steady(); }

asio::awaitable<void> FakeTimers::sleep_until(time_point t) {
  if (t <= now()) co_return;
  // time_point::max() means for ever: run() never moves the clock to it.
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lk(mutex_);
    waiters_.emplace(t, waiter);
  }
  boost::system::error_code ec;
  co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!waiter->fired) {
    std::lock_guard lk(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->second == waiter) {
        waiters_.erase(it);
        break;
      }
    }
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

size_t FakeTimers::fire_due() {
  std::vector<std::shared_ptr<Waiter>> due;
  {
    std::lock_guard lk(mutex_);
    auto now = clock_->now_steady();
    while (!waiters_.empty() && waiters_.begin()->first <= now) {
      due.push_back(waiters_.begin()->second);
      waiters_.erase(waiters_.begin());
    }
  }
  for (auto& w : due) {
    w->fired = true;
    w->timer.cancel();
  }
  return due.size();
}

void FakeTimers::run(asio::io_context& io) {
  int64_t stalled_at = -1;
  for (;;) {
    io.restart();
    if (io.poll() > 0) continue;
    if (fire_due() > 0) continue;
    if (held_.load() > 0) {
      io.restart();
      if (io.run_one() == 0) return;
      continue;
    }
    time_point next{};
    bool have_next = false, have_never = false;
    {
      std::lock_guard lk(mutex_);
      if (!waiters_.empty()) {
        next = waiters_.begin()->first;
        have_next = next != time_point::max();
        have_never = !have_next;
      }
    }
    const int64_t in_flight = detail::blocking_jobs_in_flight();
    if (have_next && in_flight > 0 && in_flight != stalled_at) {
      // A job on the blocking pool is still running: its result comes
      // first, as it would in real time, before the clock jumps (on a
      // loaded machine a settings save's sync can take seconds). Jobs that
      // wait for their session (a script reading a key) don't count; any
      // other job that waits on the clock is let through after the grace,
      // once, until the number of running jobs changes.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      bool resumed = false;
      while (detail::blocking_jobs_in_flight() > 0 && std::chrono::steady_clock::now() < give_up) {
        io.restart();
        if (io.run_one_for(std::chrono::milliseconds(5)) > 0) {
          resumed = true;
          break;
        }
      }
      if (resumed) continue;
      stalled_at = detail::blocking_jobs_in_flight();
      if (stalled_at > 0)
        std::fprintf(stderr, "test clock: %lld blocking job(s) still running after 10 s; the clock moves on\n",
                     static_cast<long long>(stalled_at));
    }
    if (have_next) {
      auto now = clock_->now_steady();
      if (next > now) clock_->advance(next - now);
      fire_due();
      continue;
    }
    if (io.stopped()) return;
    io.restart();
    if (have_never) {
      // Everything left waits for ever unless real I/O wakes it: give real
      // I/O a moment, then give up (the caller sees what did not finish).
      if (io.run_one_for(std::chrono::milliseconds(20)) == 0) return;
      continue;
    }
    // Only real I/O is pending: wait for it.
    io.run_one();
  }
}

size_t FakeTimers::pending() const {
  std::lock_guard lk(mutex_);
  return waiters_.size();
}

FakeTime::FakeTime()
    : clock_(std::make_shared<ManualClock>()),
      timers_(std::make_shared<FakeTimers>(clock_)),
      start_(clock_->now_steady()) {
  set_clock(clock_);
  set_timers(timers_);
}

FakeTime::~FakeTime() {
  set_timers(nullptr);
  set_clock(nullptr);
}

std::chrono::nanoseconds FakeTime::elapsed() const { return clock_->now_steady() - start_; }

}  // namespace kestrove
