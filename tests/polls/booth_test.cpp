// The voting booth, driven by scripted keys.
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "db/polls.hpp"
#include "db/log.hpp"
#include "db/sql.hpp"
#include "polls/polls.hpp"
#include "tests/support/builtins_support.hpp"
#include "tests/support/style_marks.hpp"
#include "tests/support/width_check.hpp"

using namespace kestrove;
using namespace kestrove::testing;

namespace {

std::vector<std::pair<int64_t, int64_t>> votes(const Db& db) {
  DbGuard g(db);
  Stmt st(g, "SELECT user, n FROM poll_votes ORDER BY user, n");
  std::vector<std::pair<int64_t, int64_t>> out;
  while (st.step()) out.emplace_back(st.int64(0), st.int64(1));
  return out;
}

std::vector<std::string> activity(const Db& db) {
  DbGuard g(db);
  Stmt st(g, "SELECT text FROM log ORDER BY id");
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.text(0));
  return out;
}

}  // namespace

TEST(VoteChoices, ParsesSortsAndKeepsOnlyRealAnswers) {
  struct Case {
    std::string line;
    size_t answers;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {"1,1 3 ,9", 4, {1, 3}},
      {"3,1", 3, {1, 3}},
      {"x, -2, 0, +2", 3, {2}},
      {"", 3, {}},
      {"99999999999999999999", 3, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_vote_choices(c.line, c.answers), c.want) << c.line;
}

TEST(Booth, StartingAPollThenVotingShowsTheResults) {
  BuiltinRig rig({"N\r", "Best \x1b" "colour?\r", "Red\r", "Blue\r", "\r", "n", "\r", " ",  // start
                  "1\r", "2\r", "\r",                                                       // vote
                  "\r"});                                                                   // leave
  rig.run(polls_booth(*rig.s));
  const auto polls = list_polls(rig.s->db);
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].question, "Best colour?");
  EXPECT_EQ(polls[0].author_name, "Alice");
  EXPECT_FALSE(polls[0].multi);
  EXPECT_EQ(polls[0].closes, 0);
  EXPECT_EQ(votes(rig.s->db), (std::vector<std::pair<int64_t, int64_t>>{{rig.s->user.id, 2}}));
  const std::string seen = rig.seen();
  EXPECT_NE(seen.find("Your poll is up."), std::string::npos);
  EXPECT_NE(seen.find("Thanks for voting."), std::string::npos);
  EXPECT_NE(seen.find("1 voter."), std::string::npos);
  EXPECT_NE(seen.find("(100%)"), std::string::npos);
  EXPECT_NE(seen.find("C close, Enter to go on"), std::string::npos);  // the author's choice
  const auto log = activity(rig.s->db);
  EXPECT_NE(std::find(log.begin(), log.end(), "Alice started a poll: Best colour?"), log.end());
}

// The booth's heading, questions and refusals take their styles from the
// caller's theme.
TEST(Booth, LinesTakeTheCallersStyles) {
  BuiltinRig rig({"N\r", "Which?\r", "Only one\r", "\r", " ", "\r"});
  rig.s->term.styles = style_marks();
  rig.run(polls_booth(*rig.s));
  const std::string seen = rig.seen();
  for (const char* line : {"<heading>Polls<plain>\n\n<plain>  There are no polls yet.\n",
                           "\n<prompt>Number to vote or see results, N<prompt> to start a poll, Enter to quit: <input>",
                           "\n<prompt>Question: <input>",
                           "<prompt>Answers, one per line, up to 9 (blank line to finish):<plain>\n",
                           "1<plain>: <input>",
                           "<refusal>A poll needs at least two answers.<plain>\n"})
    EXPECT_NE(seen.find(line), std::string::npos) << line << "\n" << seen;
}

TEST(Booth, ACallerWhoVotedOrAGuestGoesStraightToTheResults) {
  struct Case {
    const char* name;
    bool voted;
    std::string restrict;
  };
  const Case cases[] = {{"voted", true, ""}, {"guest", false, "G"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuiltinRig rig({"1\r", "1\r", " ", "\r"});
    create_poll_tables(rig.s->db);
    const int64_t id = create_poll(rig.s->db, 99, "Bob", "Tea?", {"Yes", "No"}, 1000, 0, false);
    if (c.voted) record_poll_votes(rig.s->db, id, rig.s->user.id, {2});
    rig.s->user.restrict = c.restrict;
    rig.run(polls_booth(*rig.s));
    EXPECT_EQ(rig.seen().find("Your choice"), std::string::npos);
    EXPECT_EQ(votes(rig.s->db).size(), c.voted ? 1u : 0u);
  }
}

TEST(Booth, ResultLinesFitTheScreen) {
  // The bar takes the room the answer lines leave: on 80 columns it is
  // shorter than the 40 a wide screen gets, and no line reaches the edge.
  struct Case {
    uint16_t cols;
    size_t bar;  // cells of the bar on every answer line
  };
  const Case cases[] = {{80, 37}, {90, 40}, {132, 40}, {60, 17}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cols);
    BuiltinRig rig({"1\r", " ", "\r"});
    rig.s->term.cols = c.cols;
    create_poll_tables(rig.s->db);
    const int64_t id =
        create_poll(rig.s->db, 99, "Bob", "Tea?", {"Yes, a strong cup of tea with milk", "No"}, 1000, 0, false);
    record_poll_votes(rig.s->db, id, rig.s->user.id, {1});
    record_poll_votes(rig.s->db, id, 98, {1});
    record_poll_votes(rig.s->db, id, 99, {2});
    rig.run(polls_booth(*rig.s));
    const std::string lines = lines_from_to(rig.seen(), "1 Yes, a strong", "(33%)");
    ASSERT_FALSE(lines.empty()) << rig.seen();
    EXPECT_TRUE(fits_columns(lines, c.cols)) << lines;
    for (const char* answer : {"1 Yes, a strong cup of tea with", "2 No"}) {
      const std::string line = lines_from_to(lines, answer, answer);
      EXPECT_EQ(count_of(line, "\u2588") + count_of(line, "\u2591"), c.bar) << line;
    }
  }
}

TEST(Booth, ASysopDeletesAPollWithItsVotes) {
  BuiltinRig rig({"1\r", "\r", "d", "y", "\r"});
  rig.s->user.level = 95;
  create_poll_tables(rig.s->db);
  const int64_t id = create_poll(rig.s->db, 99, "Bob", "Tea?", {"Yes", "No"}, 1000, 0, false);
  record_poll_votes(rig.s->db, id, 99, {1});
  rig.run(polls_booth(*rig.s));
  EXPECT_TRUE(list_polls(rig.s->db).empty());
  EXPECT_TRUE(votes(rig.s->db).empty());
}

TEST(PollsLogon, OffersUnansweredPollsWithTheirCount) {
  BuiltinRig rig({"n"});
  create_poll_tables(rig.s->db);
  create_poll(rig.s->db, 99, "Bob", "A", {"x", "y"}, 1000, 0, false);
  create_poll(rig.s->db, 99, "Bob", "B", {"x", "y"}, 1000, 0, false);
  rig.run(polls_logon_step(*rig.s));
  EXPECT_NE(rig.seen().find("There are 2 polls you haven't answered. Look now"), std::string::npos);

  BuiltinRig none;
  none.run(polls_logon_step(*none.s));
  EXPECT_EQ(none.seen().find("haven't answered"), std::string::npos);

  // One poll; Enter takes the default Yes into the booth, Enter leaves it.
  BuiltinRig one({"\r", "\r"});
  create_poll_tables(one.s->db);
  const int64_t voted = create_poll(one.s->db, 99, "Bob", "Voted", {"x", "y"}, 1000, 0, false);
  record_poll_votes(one.s->db, voted, one.s->user.id, {1});
  create_poll(one.s->db, 99, "Bob", "Closes", {"x", "y"}, 1000, now_unix(), false);  // closing now
  create_poll(one.s->db, 99, "Bob", "Open", {"x", "y"}, 1000, 0, false);
  one.run(polls_logon_step(*one.s));
  const std::string seen = one.seen();
  EXPECT_NE(seen.find("There is 1 poll you haven't answered. Look now"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Number to vote or see results"), std::string::npos);
}
