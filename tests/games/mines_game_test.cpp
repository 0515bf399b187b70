#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.hpp"
#include "db/games.hpp"
#include "db/sql.hpp"
#include "games/mines.hpp"
#include "games/mines_internal.hpp"
#include "games/mod.hpp"
#include "tests/support/builtins_support.hpp"
#include "tests/support/style_marks.hpp"

namespace kestrove {
namespace {

using testing::BuiltinRig;
using testing::count_of;
using testing::plain_text;

// The day the fake clock starts on.
int64_t fake_day() { return local_yyyymmdd(1'700'000'000); }

std::string square_name(const MinesBoard& b, uint64_t i) {
  return std::string(1, static_cast<char>('A' + i / b.width)) + std::to_string(i % b.width + 1);
}

// The squares to type, in index order, that clear the board (squares that an
// earlier flood opened are left out).
std::vector<uint64_t> clearing_moves(MinesBoard b) {
  std::vector<uint64_t> out;
  for (uint64_t i = 0; i < b.width * b.height && !mines_is_won(b); ++i) {
    if (b.shafts[i] || b.opened[i]) continue;
    mines_open(b, i);
    out.push_back(i);
  }
  return out;
}

std::vector<std::string> typed_lines(const MinesBoard& b) {
  std::vector<std::string> keys;
  for (uint64_t i : clearing_moves(b)) keys.push_back(square_name(b, i) + "\r");
  return keys;
}

TEST(MinesGame, DailyWinInLineModeIsStoredLoggedAndShownOnce) {
  const int64_t day = fake_day();
  const MinesBoard daily = mines_daily_board(day);
  std::vector<std::string> keys = {"d", "x"};
  for (auto& k : typed_lines(daily)) keys.push_back(k);
  keys.insert(keys.end(), {" ", " ", "d", "\r", "q", "q"});
  BuiltinRig rig(keys);
  ASSERT_EQ(today_yyyymmdd(), day);
  rig.s->term.ansi = false;
  auto [tx, rx] = make_channel<std::string>();
  rig.s->term.messages = std::move(rx);
  tx.send("Bob says hello");
  rig.run(mines_entry(*rig.s));
  const std::string seen = plain_text(rig.seen());
  EXPECT_EQ(count_of(seen, "Cleared in "), 1u) << seen;
  EXPECT_EQ(count_of(seen, "You made the table."), 1u) << seen;
  const auto rows = mines_top_times(rig.s->db, "daily-" + std::to_string(day), 10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].alias, "Alice");
  EXPECT_GE(rows[0].ms, 1);
  const std::string logged = "Alice cleared Vidaradevo Zarozadiz (Daily board) in " + format_ms(rows[0].ms);
  DbGuard g(rig.s->db);
  Stmt st(g, "SELECT count(*) FROM log WHERE text=?1");
  st.binds(logged);
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.int64(0), 1) << logged;
  // The second visit to the daily board the same day is unscored.
  EXPECT_EQ(count_of(seen, "You have had your scored try at today's board."), 1u) << seen;
  // Held through the game, delivered afterwards.
  EXPECT_EQ(seen.find("Bob says hello"), std::string::npos);
  ASSERT_TRUE(rig.s->term.messages.has_value());
  EXPECT_EQ(rig.s->term.messages->try_receive(), "Bob says hello");
  EXPECT_TRUE(rig.s->term.paging);
}

TEST(MinesGame, LeavingBeforeTheFirstOpeningKeepsTheDailyTry) {
  BuiltinRig rig({"d", "x", "q", "q"});
  rig.run(mines_entry(*rig.s));
  const std::string seen = plain_text(rig.seen());
  EXPECT_EQ(seen.find("Leave this board?"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Today's board starts with a clear patch opened for you."), std::string::npos);
  EXPECT_FALSE(mines_daily_played(rig.s->db, rig.s->user.id, fake_day()));
}

// Full screen: the cursor starts on the first open square of the daily
// patch; hjkl move it, Space opens; the clock runs from the first Space.
TEST(MinesGame, DailyWinOnTheFullScreen) {
  const int64_t day = fake_day();
  const MinesBoard daily = mines_daily_board(day);
  uint64_t cur = 0;
  while (!daily.opened[cur]) ++cur;
  std::vector<std::string> keys = {"d", "x"};
  size_t first_space = 0;
  for (uint64_t target : clearing_moves(daily)) {
    int64_t dx = int64_t(target % 16) - int64_t(cur % 16);
    int64_t dy = int64_t(target / 16) - int64_t(cur / 16);
    for (; dy > 0; --dy) keys.push_back("j");
    for (; dy < 0; ++dy) keys.push_back("k");
    for (; dx > 0; --dx) keys.push_back("l");
    for (; dx < 0; ++dx) keys.push_back("h");
    if (!first_space) first_space = keys.size();
    keys.push_back(" ");
    cur = target;
  }
  const size_t presses = keys.size() - first_space - 1;
  keys.insert(keys.end(), {" ", " ", "q"});
  BuiltinRig rig(keys);
  rig.run(mines_entry(*rig.s));
  const auto rows = mines_top_times(rig.s->db, "daily-" + std::to_string(day), 10);
  ASSERT_EQ(rows.size(), 1u);
  // Keys come 100 ms apart.
  EXPECT_EQ(rows[0].ms, int64_t(presses) * 100);
  const std::string seen = plain_text(rig.seen());
  EXPECT_NE(seen.find("Cleared in " + format_ms(rows[0].ms) + "."), std::string::npos) << seen;
  EXPECT_NE(seen.find("You made the table."), std::string::npos);
  EXPECT_TRUE(mines_daily_played(rig.s->db, rig.s->user.id, day));
}

// The menus' questions take their styles from the caller's theme; the
// game's own colours stay.
TEST(MinesGame, QuestionsTakeTheCallersStyles) {
  BuiltinRig rig({"t", "1", " ", "q"});
  rig.s->term.styles = testing::style_marks();
  rig.run(mines_entry(*rig.s));
  const std::string seen = plain_text(rig.seen());
  for (const char* line : {"\n\n<prompt>Which: <input>",
                           "\n<prompt>Which table: 1<prompt>-3<prompt>, D<prompt>aily or Q<prompt>uit: <input>"})
    EXPECT_NE(seen.find(line), std::string::npos) << line << "\n" << seen;
}

TEST(MinesGame, FullScreenFlagsLeaveQuestionAndWrap) {
  // Beginner: cursor E5. Up from the top row wraps; F flags (shafts left
  // drops to 9); Space on it is refused; unflag, open; Q asks, N goes on.
  BuiltinRig rig({"1", "x", "f", " ", "f", " ", "q", "n", "k", "k", "k", "k", "k", "q", "y", "q"});
  rig.run(mines_entry(*rig.s));
  const std::string seen = plain_text(rig.seen());
  EXPECT_NE(seen.find("Shafts left: 9"), std::string::npos) << seen;
  EXPECT_NE(seen.find("That square is flagged. Press F to take the flag off first."), std::string::npos);
  EXPECT_EQ(count_of(seen, "Leave this board? (Y/N)"), 2u);
  EXPECT_TRUE(mines_top_times(rig.s->db, "beginner", 10).empty());
}

// The mend: a daily try used meanwhile on another node leaves this play
// unscored rather than giving the caller a second daily time.
TEST(MinesGame, ADailyClaimLostToAnotherNodeLeavesThePlayUnscored) {
  const int64_t day = fake_day();
  MinesGame game;
  game.board = mines_daily_board(day);
  game.claim_day = day;
  game.board_key = "daily-" + std::to_string(day);
  game.title = "Daily board";
  std::vector<std::string> keys = typed_lines(game.board);
  keys.push_back(" ");
  BuiltinRig rig(keys);
  rig.s->term.ansi = false;
  rig.s->term.paging = false;  // as the door entry holds it
  ASSERT_TRUE(mines_daily_claim(rig.s->db, rig.s->user.id, day));
  MinesPlayEnd end;
  try {
    end = rig.run(mines_play_lines(*rig.s, game));
  } catch (const Error& e) {
    FAIL() << e.joined() << plain_text(rig.seen());
  }
  EXPECT_EQ(end.kind, MinesPlayEnd::Kind::Won);
  EXPECT_TRUE(end.claim_refused);
  rig.run(mines::after_play(*rig.s, game, end));
  EXPECT_TRUE(mines_top_times(rig.s->db, *game.board_key, 10).empty());
}

TEST(MinesGame, LineModeCommands) {
  // Help, two lines that name no square, an empty line, a flag, then Q
  // before any opening (leaves at once); a second board: open E5, Q asks
  // (no), Q asks again (yes).
  BuiltinRig rig({"1", "x", "?\r", " ", "x C12\r", "Z9\r", "\r", "f A1\r", "q\r", "1", "x",
                  "E5\r", "q\r", "n", "q\r", "y", "q"});
  rig.s->term.ansi = false;
  rig.run(mines_entry(*rig.s));
  const std::string seen = plain_text(rig.seen());
  EXPECT_NE(seen.find("Open a square by typing its row letter and column number"), std::string::npos);
  EXPECT_EQ(count_of(seen, "That is not a square on this board."), 2u) << seen;
  EXPECT_NE(seen.find("Shafts left: 9"), std::string::npos);
  EXPECT_EQ(count_of(seen, "Leave this board"), 2u) << seen;
  EXPECT_TRUE(mines_top_times(rig.s->db, "beginner", 10).empty());
}

TEST(MinesGame, LineModeBoardText) {
  MinesGame g;
  g.board = mines_board_new(9, 9, 10);
  g.title = "Beginner";
  const std::string text = mines_board_text(g, 0, false);
  const std::string want_head =
      "\r\nVidaradevo Zarozadiz - Beginner   Shafts left: 10   Time: 0s\r\n\r\n"
      "    " + std::string(18, ' ') + "\r\n"
      "    1 2 3 4 5 6 7 8 9 \r\n"
      " A  . . . . . . . . . \r\n";
  EXPECT_EQ(text.substr(0, want_head.size()), want_head);
  MinesGame e;
  e.board = mines_board_new(30, 16, 99);
  e.title = "Expert";
  const std::string et = mines_board_text(e, 61'999, false);
  EXPECT_NE(et.find("Time: 61s"), std::string::npos);
  EXPECT_NE(et.find("    " + std::string(18, ' ') + "1 1 1 1 1 1 1 1 1 1 2 2 2 2 2 2 2 2 2 2 3 \r\n"
                    "    1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 \r\n"),
            std::string::npos)
      << et;
  EXPECT_NE(et.find(" P  "), std::string::npos);
}

TEST(MinesGame, FastestTimesScreen) {
  BuiltinRig rig;
  rig.run(mines_show_scores(*rig.s, "Expert", "expert", std::nullopt));
  EXPECT_NE(plain_text(rig.seen()).find("No times yet. Yours could be the first."), std::string::npos);

  const Db& db = rig.s->db;
  for (int i = 0; i < 11; ++i) mines_add_score(db, "expert", 1, "Player" + std::to_string(i), 1000 + i);
  const int64_t slow = mines_add_score(db, "expert", 1, "Slow", 99'000);
  const int64_t tie = mines_add_score(db, "expert", 1, "An extremely long caller name", 1000);
  BuiltinRig a;
  a.s->db = db;
  a.run(mines_show_scores(*a.s, "Expert", "expert", slow));
  std::string seen = plain_text(a.seen());
  EXPECT_NE(seen.find("A good clear, but not fast enough for the top ten this time."), std::string::npos);
  EXPECT_EQ(seen.find("Slow"), std::string::npos);
  // The tie ranks below the older 1.0s; the name is cut to 25.
  EXPECT_NE(seen.find("   1. " + fit_left("Player0", 25) + "       1.0s"), std::string::npos) << seen;
  EXPECT_NE(seen.find("   2. An extremely long caller        1.0s"), std::string::npos) << seen;
  EXPECT_NE(seen.find("  10. Player8 "), std::string::npos) << seen;
  BuiltinRig b;
  b.s->db = db;
  b.run(mines_show_scores(*b.s, "Expert", "expert", tie));
  seen = plain_text(b.seen());
  EXPECT_NE(seen.find("You made the table."), std::string::npos);
}

}  // namespace
}  // namespace kestrove
