// Waits for races that are mostly lost: a key wait's time limit, a write's
// time limit. Ending such a wait by cancelling it is the normal case, so
// on the real timers a cancelled wait ends with an error code instead of an
// exception.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/timer.hpp"

namespace kestrove {

// Waits until `t`: true when it came, false when the wait was cancelled.
boost::asio::awaitable<bool> wait_until_quietly(TimerSource& waits, TimerSource::time_point t);

// The same, for race_against's wait.
boost::asio::awaitable<void> quiet_wait_until(TimerSource& waits, TimerSource::time_point t);

}  // namespace kestrove
