// The voting booth and the oneliner wall, driven by scripted keys.
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "db/polls.hpp"
#include "db/log.hpp"
#include "db/sql.hpp"
#include "polls/polls.hpp"
#include "tests/support/builtins_support.hpp"
#include "tests/support/style_marks.hpp"
#include "tests/support/ui_support.hpp"
#include "tests/support/width_check.hpp"

using namespace kestrove;
using namespace kestrove::testing;

namespace {

// Sorted by user and answer so that tests can compare the whole list. n is the answer's number
// counted from 1, as the caller types it.
std::vector<std::pair<int64_t, int64_t>> votes(const Db& db) {
  DbGuard g(db);
  // Declared after the guard, so the statement is destroyed before the guard is released.
  Stmt st(g, "SELECT user, n FROM poll_votes ORDER BY user, n");
  std::vector<std::pair<int64_t, int64_t>> out;
  while (st.step()) out.emplace_back(st.int64(0), st.int64(1));
  return out;
}

// The log texts, oldest first.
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
  // Commas and spaces both separate numbers. In "1,1 3 ,9" with four answers the second 1 is a
  // repeat and 9 is out of range, which leaves 1 and 3. Zero, negatives and words are dropped one
  // by one without spoiling the rest, and "+2" counts as 2. A number too big for 64 bits is
  // dropped and not wrapped round to some valid answer.
  const Case cases[] = {
      {"1,1 3 ,9", 4, {1, 3}},
      {"3,1", 3, {1, 3}},
      {"x, -2, 0, +2", 3, {2}},
      {"", 3, {}},
      {"99999999999999999999", 3, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_vote_choices(c.line, c.answers), c.want) << c.line;
}

TEST(CallerLines, ControlCodesAreDropped) {
  struct Case {
    std::string typed, want;
  };
  // Just the control characters go, so the harmless remainder of an escape sequence stays as text:
  // without its ESC, "\x1b[2J" shows as "[2J". U+009B, the single-character form of ESC [, is
  // dropped as well, while the é, also two bytes in UTF-8, is kept. Blanks at both ends are
  // trimmed. The literal with "31mred" is split because the hex escape would otherwise take in the
  // digits.
  const Case cases[] = {
      {"plain words", "plain words"},
      {"\x1b[2Jwiped", "[2Jwiped"},
      {"tab\there", "tabhere"},
      {"c1\xc2\x9b" "31mred", "c131mred"},
      {"\x01rcolour\x07", "rcolour"},
      {"  caf\xc3\xa9  ", "caf\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_caller_line(c.typed), c.want) << c.typed;
}

TEST(Booth, StartingAPollThenVotingShowsTheResults) {
  // After the blank line that ends the answers, the "n" and the Enter leave the poll single-choice
  // and without a closing time, as the checks on multi and closes confirm. The literal is split
  // after the ESC because the "c" of "colour" would be read as a hex digit.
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
  // One row for the caller with answer 2, which is Blue.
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
  // One answer and then the blank line brings the refusal; the space gets past it and the last
  // Enter leaves the booth.
  BuiltinRig rig({"N\r", "Which?\r", "Only one\r", "\r", " ", "\r"});
  // Replaces the theme's styles with readable tags such as <prompt>, so the output shows which
  // style each piece of text was given.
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
    // The second "1" is there in case the booth did ask for a choice: a guest's vote would then
    // turn the count below from 0 into 1.
    BuiltinRig rig({"1\r", "1\r", " ", "\r"});
    // create_poll writes straight to the database before the booth has been entered, so the tables
    // are made here first.
    create_poll_tables(rig.s->db);
    // The author is user 99 and not the caller. The last two arguments are the closing time, where
    // 0 means open without end, and whether several answers may be chosen.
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
  // With these answers 43 columns go to the rest of the line: 60 leaves 17 cells and 80 leaves 37.
  // At 90 there would be room for 47, but the bar stops at 40.
  const Case cases[] = {{80, 37}, {90, 40}, {132, 40}, {60, 17}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cols);
    BuiltinRig rig({"1\r", " ", "\r"});
    rig.s->term.cols = c.cols;
    create_poll_tables(rig.s->db);
    const int64_t id =
        create_poll(rig.s->db, 99, "Bob", "Tea?", {"Yes, a strong cup of tea with milk", "No"}, 1000, 0, false);
    // Three voters, two for the first answer and one for the second, so "(33%)" stands on the
    // second answer's line and can mark the end of the cut-out below.
    record_poll_votes(rig.s->db, id, rig.s->user.id, {1});
    record_poll_votes(rig.s->db, id, 98, {1});
    record_poll_votes(rig.s->db, id, 99, {2});
    rig.run(polls_booth(*rig.s));
    const std::string lines = lines_from_to(rig.seen(), "1 Yes, a strong", "(33%)");
    ASSERT_FALSE(lines.empty()) << rig.seen();
    EXPECT_TRUE(fits_columns(lines, c.cols)) << lines;
    for (const char* answer : {"1 Yes, a strong cup of tea with", "2 No"}) {
      const std::string line = lines_from_to(lines, answer, answer);
      // Filled and empty cells are added up, so the length is the same for both answers however
      // the votes fell.
      EXPECT_EQ(count_of(line, "\u2588") + count_of(line, "\u2591"), c.bar) << line;
    }
  }
}

TEST(Booth, ASysopDeletesAPollWithItsVotes) {
  // The caller has not voted, so the Enter after choosing the poll passes over the vote; then "d"
  // deletes and "y" confirms.
  BuiltinRig rig({"1\r", "\r", "d", "y", "\r"});
  // The poll belongs to user 99, so it is the level and not authorship that allows the deletion.
  rig.s->user.level = 95;
  create_poll_tables(rig.s->db);
  const int64_t id = create_poll(rig.s->db, 99, "Bob", "Tea?", {"Yes", "No"}, 1000, 0, false);
  record_poll_votes(rig.s->db, id, 99, {1});
  rig.run(polls_booth(*rig.s));
  EXPECT_TRUE(list_polls(rig.s->db).empty());
  // Read straight from the table, so votes left behind by a deleted poll would show up here.
  EXPECT_TRUE(votes(rig.s->db).empty());
}

TEST(PollsLogon, OffersUnansweredPollsWithTheirCount) {
  BuiltinRig rig({"n"});
  create_poll_tables(rig.s->db);
  create_poll(rig.s->db, 99, "Bob", "A", {"x", "y"}, 1000, 0, false);
  create_poll(rig.s->db, 99, "Bob", "B", {"x", "y"}, 1000, 0, false);
  rig.run(polls_logon_step(*rig.s));
  EXPECT_NE(rig.seen().find("There are 2 polls you haven't answered. Look now"), std::string::npos);

  // Without polls the logon step must ask nothing, so no key is scripted.
  BuiltinRig none;
  none.run(polls_logon_step(*none.s));
  EXPECT_EQ(none.seen().find("haven't answered"), std::string::npos);

  // One poll; Enter takes the default Yes into the booth, Enter leaves it.
  BuiltinRig one({"\r", "\r"});
  create_poll_tables(one.s->db);
  const int64_t voted = create_poll(one.s->db, 99, "Bob", "Voted", {"x", "y"}, 1000, 0, false);
  // Of the three polls this one is out because the caller has answered it.
  record_poll_votes(one.s->db, voted, one.s->user.id, {1});
  // The closing moment itself counts as closed: by the time the step runs, the clock is at or past
  // this value. That leaves one poll, and the singular wording.
  create_poll(one.s->db, 99, "Bob", "Closes", {"x", "y"}, 1000, now_unix(), false);  // closing now
  create_poll(one.s->db, 99, "Bob", "Open", {"x", "y"}, 1000, 0, false);
  one.run(polls_logon_step(*one.s));
  const std::string seen = one.seen();
  EXPECT_NE(seen.find("There is 1 poll you haven't answered. Look now"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Number to vote or see results"), std::string::npos);
}

// ---- The wall ---------------------------------------------------------------------

TEST(PipeCodes, ColoursAndCut) {
  struct Case {
    std::string text;
    size_t width;
    std::string want;
    size_t visible;
  };
  // |12 turns into the Ctrl-A codes for bright and red, |07 into normal and white, and |17 sets a
  // background. |99 has the form of a code but no colour, so it vanishes, while "|7a" and a lone
  // bar are not codes and stay. Neither the codes nor the Ctrl-A pairs count towards the width:
  // "Hot news" is 8.
  const Case cases[] = {
      {"|12Hot|07 news", 75, "\x01h\x01rHot\x01n\x01w news", 8},
      {"|99gone", 75, "gone", 4},
      {"|7a|", 75, "|7a|", 4},
      {"|17x", 75, "\x01" "4x", 1},
      {"abcdef", 3, "abc", 3},
      {"abc", 0, "", 0},
  };
  for (const Case& c : cases) {
    const auto [out, v] = render_pipe_codes(c.text, c.width);
    EXPECT_EQ(out, c.want) << c.text;
    EXPECT_EQ(v, c.visible) << c.text;
  }
}

TEST(Wall, OwnWallShowsTheLastLinesCleanedAndTakesANewOne) {
  BuiltinRig rig({"y", "Hello \x01rwall\r"});
  rig.settings().main.oneliners.show = 0;  // raised to 3
  for (int i = 1; i <= 5; ++i) add_oneliner(rig.s->db, "Bob", "line " + std::to_string(i));
  add_oneliner(rig.s->db, "Eve", "\x1b[2Jwiped\x1b[0m");  // an old row from before the cleaning
  rig.run(oneliners_wall(*rig.s));
  const std::string raw = rig.raw();
  EXPECT_EQ(raw.find("line 3"), std::string::npos);
  EXPECT_NE(raw.find("line 4"), std::string::npos);
  // The oldest of the shown lines stands at the top.
  EXPECT_LT(raw.find("line 4"), raw.find("line 5"));
  EXPECT_NE(raw.find("[2Jwiped"), std::string::npos);
  EXPECT_EQ(raw.find("\x1b[2Jwiped"), std::string::npos);
  EXPECT_NE(raw.find(" oneliners "), std::string::npos);
  EXPECT_NE(raw.find("Add a oneliner to the wall"), std::string::npos);
  const auto last = recent_oneliners(rig.s->db, 1);
  ASSERT_EQ(last.size(), 1u);
  // Only the control byte was taken out before storing, so the "r" of the colour code remains as
  // text.
  EXPECT_EQ(last[0], (std::pair<std::string, std::string>{"Alice", "Hello rwall"}));
}

TEST(Wall, TheBoxIsWholeOnAnEightyColumnScreen) {
  // Drawn on an 80-column screen that goes to the next line as soon as its
  // last column is written: a row of 80 would leave a blank line under it.
  // The empty wall, and one whose lines fill their rows.
  for (const bool lines : {false, true}) {
    SCOPED_TRACE(lines ? "two lines" : "empty");
    BuiltinRig rig({"n"});
    if (lines) {
      // Longer than any row can hold, so the cut at the right border is tested too.
      add_oneliner(rig.s->db, "Bob", std::string(90, 'x'));
      add_oneliner(rig.s->db, "Eve", "|12Hot|07 news");
    }
    rig.run(oneliners_wall(*rig.s));
    ScreenModel m(80, 24);
    m.wrap_at_once = true;
    m.feed(rig.raw());
    ASSERT_EQ(m.text_at(0, 0, 1), "┌") << m.row_text(0);
    // Searches from the right for the corner and gives 0 when there is none, which fails the check
    // below.
    const int right = [&] {
      for (int x = 79; x > 0; --x)
        if (m.text_at(x, 0, 1) == "┐") return x;
      return 0;
    }();
    // Columns count from 0, so a corner at 78 makes a box of 79 and leaves the last column of the
    // screen unused.
    EXPECT_EQ(right, 78) << m.row_text(0);
    // The blank row, one row per line (or the empty wall's), the blank row.
    const int rows = 2 + (lines ? 2 : 1);
    for (int y = 1; y <= rows; ++y) {
      EXPECT_EQ(m.text_at(0, y, 1), "│") << y << ": " << m.row_text(y);
      EXPECT_EQ(m.text_at(right, y, 1), "│") << y << ": " << m.row_text(y);
      EXPECT_EQ(m.text_at(right + 1, y, 1), " ") << y << ": " << m.row_text(y);
    }
    // The left border goes on into the question.
    EXPECT_EQ(m.text_at(0, rows + 1, 1), "│") << m.row_text(rows + 1);
    EXPECT_NE(m.row_text(rows + 1).find("Add a oneliner to the wall"), std::string::npos) << m.row_text(rows + 1);
    EXPECT_TRUE(fits_columns(rig.seen()));
  }
}

TEST(Wall, RestrictionWSeesTheWallButIsNotAsked) {
  // No keys are given, since the question that would read them must not come up.
  BuiltinRig rig;
  rig.s->user.restrict = "W";
  rig.run(oneliners_wall(*rig.s));
  EXPECT_NE(rig.seen().find("The wall is empty. Be the first."), std::string::npos);
  EXPECT_EQ(rig.seen().find("Add a oneliner"), std::string::npos);
}

// A row as the caller sees it: Ctrl-A codes out, counted in characters.
std::string without_codes(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\x01') {
      // Skips the letter after the Ctrl-A as well. If the Ctrl-A is the last byte, the index moves
      // past the end and the loop stops.
      ++i;
      continue;
    }
    out += raw[i];
  }
  return out;
}
size_t columns(std::string_view text) {
  size_t n = 0;
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so counting the others counts
  // characters: the three bytes of "│" are one column.
  for (unsigned char c : text) n += (c & 0xc0) != 0x80;
  return n;
}

TEST(Wall, RowsAreSeventyNineColumnsAndSystemNamesAreCut) {
  struct Case {
    const char* name;
    WallEntry entry;
    std::string seen_start;  // the row's start as seen
    size_t width;
  };
  // The frame takes five columns: "│ ", ": " and the closing "│". A name of 70 therefore leaves 79
  // - 75 = 4 for the text. A name of 80 is not cut: the text gets nothing and the row grows to 85.
  const Case cases[] = {
      {"system cut to 22", {"Bob", std::string(30, 's'), "hi"}, "│ Bob@" + std::string(22, 's') + ": hi ", 79},
      {"own line", {"Eve", "", "|12Hot|07 news"}, "│ Eve: Hot news ", 79},
      {"name of 70 leaves 4", {std::string(70, 'a'), "", "abcdefgh"}, "│ " + std::string(70, 'a') + ": abcd│", 79},
      {"name of 80 leaves none", {std::string(80, 'a'), "", "text"}, "│ " + std::string(80, 'a') + ": │", 85},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string seen = without_codes(wall_row(c.entry));
    // Searching backwards from position 0 can match only there, so this tests for a prefix.
    EXPECT_EQ(seen.rfind(c.seen_start, 0), 0u) << seen;
    EXPECT_EQ(columns(seen), c.width) << seen;
  }
  // The alias in bright white, "@" and the system in cyan.
  const std::string raw = wall_row({"Bob", "Far BBS", "hi"});
  // The literal is split before "c@" because "c" is a hex digit and would become part of the
  // escape.
  EXPECT_NE(raw.find("\x01h\x01wBob\x01n\x01" "c@Far BBS\x01h\x01k: "), std::string::npos) << raw;
}
