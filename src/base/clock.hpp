// The one clock behind every time stamp, day key and timing rule. Tests swap
// in a clock of their own so idle limits, time limits and lock-outs need no
// waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace kestrove {

class Clock {
 public:
  using steady_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  // UTC Unix seconds.
  virtual int64_t now_unix() const = 0;
  // UTC Unix milliseconds (whole seconds unless the clock knows better).
  virtual int64_t now_unix_ms() const { return now_unix() * 1000; }
  // Monotonic time for deadlines and intervals.
  virtual steady_point now_steady() const = 0;
};

class SystemClock final : public Clock {
 public:
  int64_t now_unix() const override;
  int64_t now_unix_ms() const override;
  steady_point now_steady() const override;
};

// The process-wide clock (the system clock unless a test replaced it).
const Clock& clock();
// Replaces the process-wide clock; pass nullptr to restore the system clock.
void set_clock(std::shared_ptr<Clock> c);

// Shorthands over clock().
int64_t now_unix();
int64_t now_unix_ms();
// Today's local date as YYYYMMDD.
int64_t today_yyyymmdd();
// The local date of a Unix time as YYYYMMDD.
int64_t local_yyyymmdd(int64_t unix_secs);

// A Unix time as local time with a strftime format; empty for a time no
// calendar holds.
std::string format_local_time(int64_t unix_secs, const char* format);

}  // namespace kestrove
