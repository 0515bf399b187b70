// Time that moves only when told to: a ManualClock, FakeTimers whose waits
// end as soon as everything else is blocked (the clock jumps to the next
// one), and FakeTime, which installs both for a test's lifetime. No test
// waits in real time.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "base/clock.hpp"
#include "base/timer.hpp"

namespace boost::asio {
class io_context;
}

namespace kestrove {

// A clock that moves only when told to.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t unix_start = 1'700'000'000);
  int64_t now_unix() const override;
  int64_t now_unix_ms() const override;
  steady_point now_steady() const override;
  void advance(std::chrono::nanoseconds d);
  void set_unix(int64_t t);

 private:
  std::atomic<int64_t> unix_ns_;
  std::atomic<int64_t> steady_ns_{0};
};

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
  // While held, run() never moves the clock: with nothing ready it waits
  // for real I/O instead. A test's own peer on a real socket holds while it
  // expects bytes that are on their way, so a wait of the code under test
  // cannot end just because the kernel was slow to report them.
  void hold() { ++held_; }
  void release() { --held_; }
  ManualClock& clock() { return *clock_; }

 private:
  struct Waiter;
  // Ends every wait due at the clock's time; gives how many.
  size_t fire_due();
  std::shared_ptr<ManualClock> clock_;
  mutable std::mutex mutex_;
  std::multimap<time_point, std::shared_ptr<Waiter>> waiters_;
  std::atomic<int> held_{0};
};

// hold() for a scope.
class ClockHold {
 public:
  explicit ClockHold(FakeTimers& t) : t_(&t) { t_->hold(); }
  ~ClockHold() { t_->release(); }
  ClockHold(const ClockHold&) = delete;
  ClockHold& operator=(const ClockHold&) = delete;

 private:
  FakeTimers* t_;
};

// Installs a ManualClock and FakeTimers as the process-wide clock and timer
// source for its lifetime.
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
