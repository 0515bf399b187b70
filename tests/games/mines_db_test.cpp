/*
 * Checks the stored times and the once-a-day claims against a test database with a clock that
 * moves only when told. Scores are kept apart by board key, while a claim belongs to one user and
 * one day. The last test races two threads for the same claim, since looking first and claiming
 * afterwards would not be enough to keep it single.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "db/games.hpp"
#include "tests/support/db_fixture.hpp"

namespace kestrove {
namespace {

using MinesDb = testing::DbTest;

TEST_F(MinesDb, TablesComeWithTheDatabaseAndEnsuringAgainChangesNothing) {
  EXPECT_EQ(testing::query_int(db, "SELECT count(*) FROM sqlite_master WHERE name IN "
                                   "('mines_scores', 'mines_daily', 'mines_scores_board')"),
            3);
  // This row is here to show that ensuring the tables again keeps what they hold.
  mines_add_score(db, "beginner", 1, "Alice", 5000);
  mines_tables_ensure(db);
  mines_tables_ensure(db);
  EXPECT_EQ(mines_top_times(db, "beginner", 10).size(), 1u);
}

TEST_F(MinesDb, TopTimesFastestFirstTiesByAgeAndLimited) {
  EXPECT_TRUE(mines_top_times(db, "expert", 10).empty());
  const int64_t a = mines_add_score(db, "expert", 1, "Alice", 9000);
  clock->advance(std::chrono::seconds(5));
  const int64_t b = mines_add_score(db, "expert", 2, "Bob", 7000);
  // Carol ties with Alice at 9000 but was added later, so she must rank below her; the faster Bob
  // comes first although he was added after Alice.
  const int64_t c = mines_add_score(db, "expert", 3, "Carol", 9000);
  mines_add_score(db, "beginner", 3, "Carol", 1);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  const auto rows = mines_top_times(db, "expert", 10);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (MinesScore{b, "Bob", 7000, 1'700'000'005}));
  EXPECT_EQ(rows[1], (MinesScore{a, "Alice", 9000, 1'700'000'000}));
  EXPECT_EQ(rows[2].id, c);
  EXPECT_EQ(mines_top_times(db, "expert", 2).size(), 2u);
  EXPECT_EQ(mines_top_times(db, "daily-20250101", 10).size(), 0u);
}

TEST_F(MinesDb, DailyTryOncePerDay) {
  EXPECT_FALSE(mines_daily_played(db, 4, 20250101));
  EXPECT_FALSE(mines_daily_played(db, 4, 20250101));  // looking writes nothing
  EXPECT_TRUE(mines_daily_claim(db, 4, 20250101));
  EXPECT_TRUE(mines_daily_played(db, 4, 20250101));
  EXPECT_FALSE(mines_daily_claim(db, 4, 20250101));
  EXPECT_TRUE(mines_daily_claim(db, 4, 20250102));
  EXPECT_TRUE(mines_daily_claim(db, 5, 20250101));
  EXPECT_EQ(testing::query_int(db, "SELECT count(*) FROM mines_daily"), 3);
}

TEST_F(MinesDb, TwoClaimsAtOnceGiveOneTrue) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> wins{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        // Each round uses a new day number, so earlier claims cannot decide it. The 40 claims must
        // leave 20 rows, one per round.
        if (mines_daily_claim(db, 9, 20250000 + round)) ++wins;
      });
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1) << round;
  }
  EXPECT_EQ(testing::query_int(db, "SELECT count(*) FROM mines_daily WHERE user_id=9"), 20);
}

}  // namespace
}  // namespace kestrove
