// The oneliner wall, driven by scripted keys.
#include <gtest/gtest.h>

#include "db/log.hpp"
#include "oneliners/oneliners.hpp"
#include "tests/support/builtins_support.hpp"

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

TEST(Wall, RowsAreEightyColumnsAndSystemNamesAreCut) {
  struct Case {
    const char* name;
    WallEntry entry;
    std::string seen_start;  // the row's start as seen
    size_t width;
  };
  const Case cases[] = {
      {"system cut to 22", {"Bob", std::string(30, 's'), "hi"}, "│ Bob@" + std::string(22, 's') + ": hi ", 80},
      {"own line", {"Eve", "", "|12Hot|07 news"}, "│ Eve: Hot news ", 80},
      {"name of 70 leaves 5", {std::string(70, 'a'), "", "abcdefgh"}, "│ " + std::string(70, 'a') + ": abcde│", 80},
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
