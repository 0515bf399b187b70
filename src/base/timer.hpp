// The waits behind every timing rule. Code that waits asks timers() (or a
// TimerSource it was given), so a test can install a source of its own
// whose clock jumps to the next wait (tests/support/fake_time.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "base/clock.hpp"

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
  // As sleep_until, but a cancelled wait ends quietly: true when the time
  // came, false when cancelled first. For a limit raced against work that
  // nearly always ends first, whose cancel is no failure to throw.
  virtual boost::asio::awaitable<bool> wait_until(time_point t);
};

// Real waits on the process clock (clock().now_steady()).
class SystemTimers final : public TimerSource {
 public:
  time_point now() const override;
  boost::asio::awaitable<void> sleep_until(time_point t) override;
  boost::asio::awaitable<bool> wait_until(time_point t) override;
};

// The process-wide source (SystemTimers unless a test replaced it).
TimerSource& timers();
// Replaces the process-wide source; nullptr restores SystemTimers.
void set_timers(std::shared_ptr<TimerSource> t);

}  // namespace kestrove
