// The poll store: one vote per caller and answer, tallies, the open rule,
// and creating and deleting as one step each.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "db/handle.hpp"
#include "db/sql.hpp"
#include "db/polls.hpp"
#include "tests/support/db_fixture.hpp"

using namespace kestrove;
using namespace kestrove::testing;

namespace {

// Checks the poll store on a database file in a temporary folder, made anew for each test and
// removed after it. The tests act through the store's functions and then count table rows with
// plain SQL, so a leftover answer or vote shows even if the functions would not list it. The
// current time is passed in as a number, so the open rule does not hang on the clock. TearDown
// lets go of the database handle before it removes the folder.
struct PollDb : ::testing::Test {
  void SetUp() override {
    dir = make_temp_dir();
    db = db_open(dir / "kestrove.db");
    create_poll_tables(db);
  }
  void TearDown() override {
    db = Db();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // A table name can't be a bound parameter, so it is joined into the SQL; pass only fixed names.
  int64_t count(const std::string& table) {
    DbGuard g(db);
    Stmt st(g, "SELECT COUNT(*) FROM " + table);
    st.step();
    return st.int64(0);
  }
  void exec(const char* sql) {
    DbGuard g(db);
    db_exec(g.conn(), sql);
  }
  std::filesystem::path dir;
  Db db;
};

}  // namespace

TEST_F(PollDb, VotesCountOncePerCallerAndAnswer) {
  // Answers are numbered from 1, so the votes {1, 3} below mean "One" and "Three".
  const int64_t id = create_poll(db, 7, "Alice", "Pick", {"One", "Two", "Three"}, 1000, 0, true);
  record_poll_votes(db, id, 7, {1, 3});
  record_poll_votes(db, id, 7, {1, 3});  // the same choices again
  record_poll_votes(db, id, 8, {1});
  // Three rows are left: caller 7 with answers 1 and 3, caller 8 with answer 1. The repeated call
  // adds none.
  EXPECT_EQ(count("poll_votes"), 3);
  const auto t = poll_tallies(db, id);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].text, "One");
  EXPECT_EQ(t[0].count, 2);
  EXPECT_EQ(t[1].count, 0);  // nobody chose it, still listed
  EXPECT_EQ(t[2].count, 1);
  // This counts callers, not rows: three votes, two voters.
  EXPECT_EQ(poll_voter_count(db, id), 2);
  EXPECT_EQ(user_poll_votes(db, id, 7), (std::vector<int64_t>{1, 3}));
  EXPECT_TRUE(user_poll_votes(db, id, 9).empty());
  // Creating the tables again keeps everything.
  create_poll_tables(db);
  EXPECT_EQ(count("poll_votes"), 3);
}

TEST_F(PollDb, DeletingAPollTakesItsAnswersAndVotes) {
  const int64_t keep = create_poll(db, 7, "Alice", "Keep", {"a", "b"}, 1000, 0, false);
  const int64_t gone = create_poll(db, 7, "Alice", "Gone", {"a", "b"}, 1001, 0, false);
  record_poll_votes(db, keep, 8, {1});
  record_poll_votes(db, gone, 8, {2});
  delete_poll(db, gone);
  delete_poll(db, 12345);  // no such poll: nothing changes
  const auto polls = list_polls(db);
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].question, "Keep");
  // Each poll had two answers and one vote, so what is left belongs to "Keep".
  EXPECT_EQ(count("poll_answers"), 2);
  EXPECT_EQ(count("poll_votes"), 1);
}

TEST_F(PollDb, AFailedCreateOrDeleteKeepsNothingHalfDone) {
  // The trigger lets the first two answers in and fails on the third, so the create breaks off
  // midway and has to be rolled back whole.
  exec("CREATE TRIGGER no_third BEFORE INSERT ON poll_answers WHEN NEW.n = 3 "
       "BEGIN SELECT RAISE(ABORT, 'no third answer'); END;");
  EXPECT_THROW(create_poll(db, 7, "Alice", "Q", {"a", "b", "c"}, 1000, 0, false), Error);
  EXPECT_EQ(count("polls"), 0);
  EXPECT_EQ(count("poll_answers"), 0);

  const int64_t id = create_poll(db, 7, "Alice", "Q", {"a", "b"}, 1000, 0, false);
  record_poll_votes(db, id, 8, {1});
  // Here the poll's own row refuses to go, so any answers and votes already deleted in the same
  // step must come back.
  exec("CREATE TRIGGER keep_polls BEFORE DELETE ON polls BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  EXPECT_THROW(delete_poll(db, id), Error);
  // The votes and answers are still there with their poll.
  EXPECT_EQ(count("poll_votes"), 1);
  EXPECT_EQ(count("poll_answers"), 2);
  EXPECT_EQ(count("polls"), 1);
}

TEST_F(PollDb, OpenRuleAndUnansweredCount) {
  struct Case {
    int64_t closes;
    bool closed;
    bool open_at_1000;
  };
  // A poll is open if it is not closed by hand and its closing time is 0 or later than now. At
  // 1000 a closing time of 1000 is already past, 1001 is not.
  const Case cases[] = {
      {0, false, true},     // never closes by date
      {1000, false, false}, // closes this very second
      {1001, false, true},
      {0, true, false},     // closed by hand
      {5000, true, false},
  };
  for (const Case& c : cases) {
    Poll p;
    p.closes = c.closes;
    p.closed = c.closed;
    EXPECT_EQ(poll_is_open(p, 1000), c.open_at_1000) << c.closes << " " << c.closed;
  }

  EXPECT_EQ(count_unvoted_open_polls(db, 7, 1000), 0u);
  const int64_t a = create_poll(db, 1, "Bob", "A", {"x", "y"}, 10, 0, false);
  const int64_t b = create_poll(db, 1, "Bob", "B", {"x", "y"}, 10, 999, false);  // past
  const int64_t c = create_poll(db, 1, "Bob", "C", {"x", "y"}, 10, 2000, false);
  (void)b;
  // A and C count; B closed at 999.
  EXPECT_EQ(count_unvoted_open_polls(db, 7, 1000), 2u);
  record_poll_votes(db, a, 7, {2});
  // The vote in A leaves only C, which the toggles below close and reopen.
  EXPECT_EQ(count_unvoted_open_polls(db, 7, 1000), 1u);
  toggle_poll_closed(db, c);
  EXPECT_EQ(count_unvoted_open_polls(db, 7, 1000), 0u);
  toggle_poll_closed(db, c);  // reopened
  EXPECT_EQ(count_unvoted_open_polls(db, 7, 1000), 1u);
  // Tables that cannot be read count as no polls.
  exec("DROP TABLE polls");
  EXPECT_EQ(count_unvoted_open_polls(db, 7, 1000), 0u);
}

TEST(PollDate, DayMonthYearInLocalTime) {
  const char* old = std::getenv("TZ");
  // Copied, because setenv may invalidate the pointer getenv returned. TZ belongs to the whole
  // process, so it is put back at the end.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(format_poll_date(0), "01 Jan 1970");
  EXPECT_EQ(format_poll_date(1772668800), "05 Mar 2026");
  ::setenv("TZ", "EST5", 1);
  ::tzset();
  // EST5 is five hours behind UTC, so second 0 falls at 19:00 on the day before.
  EXPECT_EQ(format_poll_date(0), "31 Dec 1969");
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}
