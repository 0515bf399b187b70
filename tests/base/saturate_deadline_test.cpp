/*
 * Checks integer arithmetic that stops at the limits of its type, and a race between a coroutine
 * and a wait. The arithmetic is a table of pairs with their expected sum, difference and product.
 * The races run one after another in a single coroutine on a fake clock; co_spawn only queues it,
 * and time.run carries it to its end before the results are read.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <stdexcept>
#include <limits>

#include "base/deadline.hpp"
#include "base/saturate.hpp"
#include "base/timer.hpp"
#include "tests/support/fake_time.hpp"

using namespace kestrove;
using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(Saturate, StopsAtTheLimitsOfTheType) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t a, b, add, sub, mul;
  };
  // The true product of kMin and -1 is one more than kMax, so it stops at kMax; kMax times -1 is
  // kMin + 1, which fits and is left exact. 0 - kMin overflows in the same way and gives kMax.
  const Case cases[] = {
      {2, 3, 5, -1, 6},
      {kMax, 1, kMax, kMax - 1, kMax},
      {kMin, -1, kMin, kMin + 1, kMax},
      {kMax, -1, kMax - 1, kMax, -kMax},
      {kMin, 1, kMin + 1, kMin, kMin},
      {kMax, kMax, kMax, 0, kMax},
      {kMin, kMax, -1, kMin, kMin},
      {0, kMin, kMin, kMax, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << " " << c.b);
    EXPECT_EQ(sat_add(c.a, c.b), c.add);
    EXPECT_EQ(sat_sub(c.a, c.b), c.sub);
    EXPECT_EQ(sat_mul(c.a, c.b), c.mul);
  }
  constexpr size_t kTop = std::numeric_limits<size_t>::max();
  EXPECT_EQ(sat_add(kTop - 1, 5), kTop);
  // For an unsigned type the lower limit is 0, so 3 - 5 gives 0 and does not wrap to a huge
  // number.
  EXPECT_EQ(sat_sub(size_t(3), 5), 0u);
  EXPECT_EQ(sat_sub(size_t(5), 3), 2u);
  EXPECT_EQ(sat_mul(kTop / 2, 3), kTop);
}

namespace {

asio::awaitable<int> answer_after(TimerSource& t, std::chrono::milliseconds d, int v) {
  co_await t.sleep_for(d);
  co_return v;
}

asio::awaitable<void> fail_after(TimerSource& t, std::chrono::milliseconds d) {
  co_await t.sleep_for(d);
  throw std::runtime_error("broken");
}

}  // namespace

TEST(RaceAgainst, TellsWhichEndedFirstAndKeepsTheResult) {
  FakeTime time;
  TimerSource& t = time.timers();
  asio::io_context io;
  // The member first tells whether the raced work ended before the wait, even if it ended by
  // throwing: failed has both first and error set.
  Raced<int> quick, slow;
  Raced<void> failed, late;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        quick = co_await race_against(answer_after(t, 10ms, 7), t.sleep_for(1s));
        slow = co_await race_against(answer_after(t, 5s, 8), t.sleep_for(1s));
        // The exception must land in the result; if it came out of co_await, this coroutine would
        // end here and the last race would never run.
        failed = co_await race_against(fail_after(t, 10ms), t.sleep_for(1s));
        late = co_await race_against(fail_after(t, 5s), t.sleep_for(1s));
      },
      asio::detached);
  time.run(io);
  EXPECT_TRUE(quick.first);
  EXPECT_FALSE(quick.error);
  EXPECT_EQ(quick.value, 7);
  EXPECT_FALSE(slow.first);
  EXPECT_TRUE(slow.error);  // cancelled when the time ran out
  EXPECT_TRUE(failed.first);
  EXPECT_TRUE(failed.error);
  EXPECT_FALSE(late.first);
  // The losers were cancelled, not left to run on: no wait outlives a race.
  EXPECT_EQ(time.timers().pending(), 0u);
  // The races need 10ms + 1s + 10ms + 1s = 2.02s; sitting out even one of the 5s losers would go
  // past the bound.
  EXPECT_LT(time.elapsed(), 3s);
}
