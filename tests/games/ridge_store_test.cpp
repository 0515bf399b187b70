/*
 * Checks the game's stored records on the fixture's database: invitations, match states, results,
 * moves and standings. A match starts as "invited" and goes on to "cancelled" or to "playing" and
 * then "over". Each change names the state it expects to find, so when two nodes act at once only
 * the first succeeds. Results are read back through the store's own functions, or by direct SQL
 * where the number of rows matters.
 */
#include <gtest/gtest.h>

#include "db/games.hpp"
#include "db/sql.hpp"
#include "tests/support/cpu_time.hpp"
#include "tests/support/db_fixture.hpp"

namespace kestrove {
namespace {

using RidgeStore = testing::DbTest;

// Alias, user id and node. An invitation is looked up by the last two, so 2, 2 finds what was sent
// to BOB.
const RidgeSide kAlice{"ALICE", 1, 1};
const RidgeSide kBob{"BOB", 2, 2};

TEST_F(RidgeStore, InvitationIsOfferedForTwoMinutesNewestFirst) {
  const int64_t id = ridge_create_invitation(db, kAlice, kBob, 12345);
  const auto m = ridge_pending_invitation(db, 2, 2);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, id);
  EXPECT_EQ(m->seed, 12345);
  EXPECT_EQ(m->state, "invited");
  EXPECT_EQ(m->beat0, 1'700'000'000'000);  // milliseconds, not the seconds of `created`
  // Creating the invitation counts as the inviter's first heartbeat; the invited side has none
  // yet.
  EXPECT_EQ(m->beat1, 0);
  EXPECT_EQ(m->winner, -1);
  EXPECT_FALSE(ridge_pending_invitation(db, 2, 3));  // the same user on another node
  const int64_t newer = ridge_create_invitation(db, kAlice, kBob, 99);
  EXPECT_EQ(ridge_pending_invitation(db, 2, 2)->id, newer);
  // The limit is inclusive: still offered at exactly 120 seconds, gone at 121.
  clock->advance(std::chrono::seconds(120));
  EXPECT_TRUE(ridge_pending_invitation(db, 2, 2));
  clock->advance(std::chrono::seconds(1));
  EXPECT_FALSE(ridge_pending_invitation(db, 2, 2));
}

TEST_F(RidgeStore, StateChangesAreConditional) {
  const int64_t id = ridge_create_invitation(db, kAlice, kBob, 1);
  EXPECT_TRUE(ridge_set_state(db, id, "invited", "cancelled"));
  EXPECT_FALSE(ridge_set_state(db, id, "invited", "playing"));  // accepted after the cancel
  EXPECT_EQ(ridge_load_match(db, id)->state, "cancelled");
  EXPECT_FALSE(ridge_set_state(db, 999, "invited", "playing"));
  ridge_heartbeat(db, 999, 1);  // a missing row is no error
}

TEST_F(RidgeStore, FinishingTwiceRecordsOnce) {
  const int64_t id = ridge_create_invitation(db, kAlice, kBob, 1);
  ASSERT_TRUE(ridge_set_state(db, id, "invited", "playing"));
  const RidgeMatch m = *ridge_load_match(db, id);
  // There is no outcome to report while the match is still being played.
  EXPECT_FALSE(ridge_match_outcome(db, id, 0));
  EXPECT_TRUE(ridge_finish_match(db, m, 1, "ALICE gave up"));
  // Both sides may try to end the match. The first call decides it; the second returns false and
  // changes neither the winner, the reason nor the results.
  EXPECT_FALSE(ridge_finish_match(db, m, 0, "BOB left"));
  const RidgeMatch after = *ridge_load_match(db, id);
  EXPECT_EQ(after.state, "over");
  EXPECT_EQ(after.winner, 1);
  EXPECT_EQ(after.reason, "ALICE gave up");
  EXPECT_EQ(testing::query_int(db, "SELECT count(*) FROM ridge_results"), 2);
  // The flag tells whether the side asking has won, so the two sides get opposite flags with the
  // same reason.
  EXPECT_EQ(ridge_match_outcome(db, id, 1), (RidgeOutcome{true, "ALICE gave up."}));
  EXPECT_EQ(ridge_match_outcome(db, id, 0), (RidgeOutcome{false, "ALICE gave up."}));
  // A match that no longer exists also ends the game, as a win for whichever side asks.
  EXPECT_EQ(ridge_match_outcome(db, 4242, 0), (RidgeOutcome{true, "The game has gone."}));
}

TEST_F(RidgeStore, ReasonsGetAnUpperCaseFirstLetter) {
  // A reason may begin with a caller's alias, so the first letter can be more than one byte of
  // UTF-8, and its upper case can be longer: one sharp s becomes SS.
  const std::pair<std::string, std::string> cases[] = {
      {"knocked out", "Knocked out"}, {"\303\251lise left", "\303\211lise left"},
      {"\303\237am left", "SSam left"}, {"", ""}, {"1 left", "1 left"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(upper_first(in), want) << in;
}

TEST_F(RidgeStore, SameUserOnBothSidesAndComputerGames) {
  const int64_t id = ridge_create_invitation(db, kAlice, RidgeSide{"ALICE", 1, 3}, 1);
  ridge_set_state(db, id, "invited", "playing");
  EXPECT_TRUE(ridge_finish_match(db, *ridge_load_match(db, id), 0, "knocked out"));
  // A caller who plays himself from two nodes gets one result, not a win and a loss.
  EXPECT_EQ(testing::query_int(db, "SELECT count(*) FROM ridge_results"), 1);
  // Computer games have no match id, so the rule of one result per match and user must not merge
  // them.
  for (int i = 0; i < 3; ++i) ridge_record_result(db, std::nullopt, 1, "ALICE", "cpu", i != 0);
  EXPECT_EQ(testing::query_int(db, "SELECT count(*) FROM ridge_results WHERE kind='cpu'"), 3);
}

TEST_F(RidgeStore, MovesAreStoredOncePerTurn) {
  ridge_put_move(db, 7, 0, 0, 45, 60);
  // The first shot stored for a turn stands, as the other node may already have read and played
  // it.
  ridge_put_move(db, 7, 0, 0, 10, 10);
  EXPECT_EQ(ridge_get_move(db, 7, 0), (std::pair<int32_t, int32_t>{45, 60}));
  EXPECT_FALSE(ridge_get_move(db, 7, 1));
  testing::raw_exec(dir / "data" / "kestrove.db",
                    "INSERT INTO ridge_moves VALUES (7, 1, 1, 4294967296, 50)");
  // 4294967296 is 2 to the 32nd; cut to 32 bits it would become 0 and pass for a real angle, so
  // reading it must fail.
  EXPECT_THROW(ridge_get_move(db, 7, 1), Error);
}

TEST_F(RidgeStore, Standings) {
  EXPECT_TRUE(ridge_standings(db, 15).empty());
  ridge_record_result(db, std::nullopt, 3, "CAROL", "cpu", true);
  ridge_record_result(db, std::nullopt, 3, "CAROL", "cpu", true);
  ridge_record_result(db, 1, 1, "ALICE", "caller", true);
  ridge_record_result(db, 1, 2, "BOB", "caller", false);
  ridge_record_result(db, 2, 2, "BOB", "caller", true);
  // User 2 under a new alias: standings group by user id, so this loss joins BOB's results.
  ridge_record_result(db, std::nullopt, 2, "ROBERT", "cpu", false);
  const auto rows = ridge_standings(db, 15);
  ASSERT_EQ(rows.size(), 3u);
  // One caller win each: fewer caller losses first; the newest alias shows.
  EXPECT_EQ(rows[0], (RidgeStanding{"ALICE", 1, 0, 0, 0}));
  EXPECT_EQ(rows[1], (RidgeStanding{"ROBERT", 1, 1, 0, 1}));
  // After the alias come caller wins and losses, then computer wins and losses. Two wins over the
  // computer rank below one over a caller.
  EXPECT_EQ(rows[2], (RidgeStanding{"CAROL", 0, 0, 2, 0}));
  EXPECT_EQ(ridge_standings(db, 1).size(), 1u);
}

// Nothing removes ended matches, and every lobby looks for an invitation
// each second: the look must not grow with the matches of the past. 100,000
// ended ones, and a look costs what it costs on an empty table (a scan of
// them all takes milliseconds each; CPU time, so a loaded machine does not
// stretch it).
TEST_F(RidgeStore, LookingForAnInvitationDoesNotReadEndedMatches) {
  {
    // The guard lives only in this block, so the connection is given back before the store
    // functions need it.
    DbGuard g(db);
    // These rows carry the test clock's starting time, so they are not too old to be offered; only
    // their state rules them out.
    db_exec(g.conn(),
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
            "INSERT INTO ridge_matches (seed, p0_user, p0_alias, p0_node, p1_user, p1_alias, p1_node, "
            "state, created) SELECT i, 1, 'ALICE', 1, 2, 'BOB', 2, 'over', 1700000000 FROM n;");
  }
  const int64_t id = ridge_create_invitation(db, kAlice, kBob, 7);
  const auto start = testing::process_cpu_time();
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(ridge_pending_invitation(db, 2, 2)->id, id);
    ASSERT_FALSE(ridge_pending_invitation(db, 1, 1));  // most looks find nothing
  }
  // The loop makes 200 looks, which leaves 0.75 milliseconds for each.
  EXPECT_LT(testing::process_cpu_time() - start, std::chrono::milliseconds(150));
}

}  // namespace
}  // namespace kestrove
