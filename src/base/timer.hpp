// The waits behind every timing rule. Code that waits asks timers() (or a
// TimerSource it was given); tests install FakeTimers, whose clock jumps to
// the next wait whenever everything is blocked, so no test waits in real time.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include "base/clock.hpp"

namespace boost::asio {
class io_context;
}

namespace kestrove {

class TimerSource {
 public:
  using time_point = Clock::steady_point;
  virtual ~TimerSource() = default;
  // The monotonic time the waits are measured against.
  virtual time_point now() const = 0;
  // Waits until `t` (at once when it has passed). A wait cancelled through
  // the awaiting coroutine's cancellation slot ends by throwing
  // boost::system::system_error with operation_aborted.
  virtual boost::asio::awaitable<void> sleep_until(time_point t) = 0;
  boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds d);
};

// Real waits on the process clock (clock().now_steady()).
class SystemTimers final : public TimerSource {
 public:
  time_point now() const override;
  boost::asio::awaitable<void> sleep_until(time_point t) override;
};

// The process-wide source (SystemTimers unless a test replaced it).
TimerSource& timers();
// Replaces the process-wide source; nullptr restores SystemTimers.
void set_timers(std::shared_ptr<TimerSource> t);

// Waits on a ManualClock. run() drives an io_context: it runs every ready
// handler, and when nothing is ready but waits are pending it moves the clock
// to the earliest one and ends it. Single-threaded use.
class FakeTimers final : public TimerSource {
 public:
  explicit FakeTimers(std::shared_ptr<ManualClock> clock);
  ~FakeTimers() override;
  time_point now() const override;
  boost::asio::awaitable<void> sleep_until(time_point t) override;

  // Runs until the io_context has no work left.
  void run(boost::asio::io_context& io);
  // Number of waits pending.
  size_t pending() const;
  ManualClock& clock() { return *clock_; }

 private:
  struct Waiter;
  // Ends every wait due at the clock's time; gives how many.
  size_t fire_due();
  std::shared_ptr<ManualClock> clock_;
  mutable std::mutex mutex_;
  std::multimap<time_point, std::shared_ptr<Waiter>> waiters_;
};

// Installs a ManualClock and FakeTimers as the process-wide clock and timer
// source for its lifetime (tests).
class FakeTime {
 public:
  FakeTime();
  ~FakeTime();
  FakeTime(const FakeTime&) = delete;
  FakeTime& operator=(const FakeTime&) = delete;
  ManualClock& clock() { return *clock_; }
  FakeTimers& timers() { return *timers_; }
  std::shared_ptr<FakeTimers> timers_ptr() { return timers_; }
  void run(boost::asio::io_context& io) { timers_->run(io); }
  // Time passed since this FakeTime was made.
  std::chrono::nanoseconds elapsed() const;

 private:
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<FakeTimers> timers_;
  Clock::steady_point start_;
};

}  // namespace kestrove
