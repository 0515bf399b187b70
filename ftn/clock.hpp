// The library's clock. Everything here that needs "now" (packet dates, bundle
// weekdays, packet names, stale busy flags, the binkp TIME line) asks it, so a
// program can tie it to its own clock and tests can fix the time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace ftn {

using FtnClock = std::function<std::chrono::system_clock::time_point()>;

// Replaces the clock; an empty function restores the system clock.
void ftn_set_clock(FtnClock clock);
std::chrono::system_clock::time_point ftn_now();
// Now as whole seconds since 1970-01-01 00:00 UTC.
std::int64_t ftn_now_unix();

}  // namespace ftn
