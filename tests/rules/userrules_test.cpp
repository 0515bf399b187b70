// The level every editor and import stores: 0 to 99 whatever number came in,
// with no wrap-around of large numbers into a small level.
#include <gtest/gtest.h>

#include <limits>

#include "rules/users/userrules.hpp"

using namespace kestrove;

TEST(UserLevel, NumbersPastEitherEndAreThatEnd) {
  struct Case {
    int64_t given;
    uint8_t level;
  };
  const Case cases[] = {
      {0, 0},
      {1, 1},
      {90, 90},
      {99, 99},
      {100, 99},
      {255, 99},
      {256, 99},   // would wrap to 0 as a byte
      {355, 99},   // would wrap to 99 as a byte, by luck
      {356, 99},   // would wrap to 100
      {-1, 0},
      {-156, 0},   // would wrap to 100
      {std::numeric_limits<int64_t>::max(), 99},
      {std::numeric_limits<int64_t>::min(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(int(user_level(c.given)), int(c.level)) << c.given;
}
