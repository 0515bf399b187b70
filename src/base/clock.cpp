/*
 * Gives wall-clock and monotonic time through one replaceable clock, and turns Unix seconds into
 * local dates and text. Readers load an atomic pointer without a lock, null standing for the
 * system clock, while set_clock runs under a mutex. The shorthands and today's date go through
 * clock(), so a swapped clock changes them as well.
 */
#include "base/clock.hpp"

#include <ctime>
#include <mutex>
#include <vector>

namespace kestrove {

int64_t SystemClock::now_unix() const {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t SystemClock::now_unix_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Clock::steady_point SystemClock::now_steady() const { return std::chrono::steady_clock::now(); }

namespace {
std::mutex g_clock_mutex;
// Clocks once installed are kept alive, so a reference handed out by clock()
// never dangles when a test swaps clocks.
std::vector<std::shared_ptr<Clock>> g_retired;
std::atomic<const Clock*> g_clock{nullptr};
const SystemClock g_system_clock;
}  // namespace

const Clock& clock() {
  const Clock* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : g_system_clock;
}

void set_clock(std::shared_ptr<Clock> c) {
  std::lock_guard lk(g_clock_mutex);
  // Must come before the move below, which empties `c`. The release pairs with the acquire in
  // clock(), so a reader sees a fully built clock.
  g_clock.store(c.get(), std::memory_order_release);
  if (c) g_retired.push_back(std::move(c));
}

int64_t now_unix() { return clock().now_unix(); }
int64_t now_unix_ms() { return clock().now_unix_ms(); }

int64_t local_yyyymmdd(int64_t unix_secs) {
  std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0: 124, 1 and 9 give 2024 * 10000 + 2 * 100 + 9 =
  // 20240209.
  return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

int64_t today_yyyymmdd() { return local_yyyymmdd(now_unix()); }

std::string format_local_time(int64_t unix_secs, const char* format) {
  // Dates from the year -262144 to 262143 only; anything outside is no time.
  constexpr int64_t kFirst = -8334632937600;  // -262144-01-01 00:00:00 UTC
  constexpr int64_t kLast = 8210298412799;    // 262143-12-31 23:59:59 UTC
  if (unix_secs < kFirst || unix_secs > kLast) return "";
  std::time_t t = std::time_t(unix_secs);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return "";
  char buf[128];
  // strftime returns 0 when the text and its terminator do not fit, so a result too long for the
  // buffer comes back empty.
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace kestrove
