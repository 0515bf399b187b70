// The oneliner wall, driven by scripted keys.
#include <gtest/gtest.h>

#include "db/log.hpp"
#include "oneliners/oneliners.hpp"
#include "tests/support/builtins_support.hpp"
#include "tests/support/ui_support.hpp"
#include "tests/support/width_check.hpp"

using namespace kestrove;
using namespace kestrove::testing;

TEST(PipeCodes, ColoursAndCut) {
  struct Case {
    std::string text;
    size_t width;
    std::string want;
    size_t visible;
  };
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
  EXPECT_LT(raw.find("line 4"), raw.find("line 5"));
  EXPECT_NE(raw.find("[2Jwiped"), std::string::npos);
  EXPECT_EQ(raw.find("\x1b[2Jwiped"), std::string::npos);
  EXPECT_NE(raw.find(" oneliners "), std::string::npos);
  EXPECT_NE(raw.find("Add a oneliner to the wall"), std::string::npos);
  const auto last = recent_oneliners(rig.s->db, 1);
  ASSERT_EQ(last.size(), 1u);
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
      add_oneliner(rig.s->db, "Bob", std::string(90, 'x'));
      add_oneliner(rig.s->db, "Eve", "|12Hot|07 news");
    }
    rig.run(oneliners_wall(*rig.s));
    ScreenModel m(80, 24);
    m.wrap_at_once = true;
    m.feed(rig.raw());
    ASSERT_EQ(m.text_at(0, 0, 1), "┌") << m.row_text(0);
    const int right = [&] {
      for (int x = 79; x > 0; --x)
        if (m.text_at(x, 0, 1) == "┐") return x;
      return 0;
    }();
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
      ++i;
      continue;
    }
    out += raw[i];
  }
  return out;
}
size_t columns(std::string_view text) {
  size_t n = 0;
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
  const Case cases[] = {
      {"system cut to 22", {"Bob", std::string(30, 's'), "hi"}, "│ Bob@" + std::string(22, 's') + ": hi ", 79},
      {"own line", {"Eve", "", "|12Hot|07 news"}, "│ Eve: Hot news ", 79},
      {"name of 70 leaves 4", {std::string(70, 'a'), "", "abcdefgh"}, "│ " + std::string(70, 'a') + ": abcd│", 79},
      {"name of 80 leaves none", {std::string(80, 'a'), "", "text"}, "│ " + std::string(80, 'a') + ": │", 85},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string seen = without_codes(wall_row(c.entry));
    EXPECT_EQ(seen.rfind(c.seen_start, 0), 0u) << seen;
    EXPECT_EQ(columns(seen), c.width) << seen;
  }
  // The alias in bright white, "@" and the system in cyan.
  const std::string raw = wall_row({"Bob", "Far BBS", "hi"});
  EXPECT_NE(raw.find("\x01h\x01wBob\x01n\x01" "c@Far BBS\x01h\x01k: "), std::string::npos) << raw;
}
