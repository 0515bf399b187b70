// The menu editor's door: the level-90 gate.
#include <gtest/gtest.h>

#include <string>

#include "menuedit/menuedit.hpp"
#include "tests/support/builtins_support.hpp"

namespace kestrove {
namespace {

TEST(MenuEditorEntry, OnlyForLevelNinetyAndUp) {
  // 89 and 90 sit on either side of the limit: the first is refused, the second passes.
  struct Case {
    uint8_t level;
    bool refused;
  } cases[] = {{50, true}, {89, true}, {90, false}, {99, false}};
  for (const Case& c : cases) {
    testing::BuiltinRig rig({" "});
    // With ANSI off, a caller who passes the gate stops at the next check, so both outcomes leave
    // a text to look for and no editor screen has to be scripted.
    rig.s->term.ansi = false;
    rig.s->user.level = c.level;
    rig.run(menu_editor(*rig.s));
    EXPECT_EQ(rig.seen().find("The Menu Editor is for the sysop.") != std::string::npos, c.refused) << int(c.level);
    // Past the gate, a terminal without ANSI is told why no screen opens.
    EXPECT_EQ(rig.seen().find("This program needs an ANSI terminal.") != std::string::npos, !c.refused)
        << int(c.level) << rig.seen();
  }
}

TEST(MenuEditorEntry, FilesThatAreNotTomlStopItBeforeAnyScreen) {
  // The first text has an unclosed bracket, the second gives one key twice. Level 99 passes the
  // gate, so the parse error is what stops the editor, before its title is drawn.
  struct Case {
    std::string file, text, shown;
  } cases[] = {
      {"menus/menus.toml", "[[menu]\ncode = 1\n", "Can't read menus.toml: in menus.toml: TOML parse error"},
      {"doors.toml", "[[section]]\ncode = \"A\"\ncode = \"B\"\n", "Can't read the settings: in doors.toml: TOML parse error"},
  };
  for (const Case& c : cases) {
    testing::BuiltinRig rig({" "});
    rig.s->user.level = 99;
    rig.write(c.file, c.text);
    rig.run(menu_editor(*rig.s));
    EXPECT_NE(rig.seen().find(c.shown), std::string::npos) << rig.seen();
    EXPECT_EQ(rig.seen().find("Kestrove Menu Editor"), std::string::npos) << c.file;
  }
}

}  // namespace
}  // namespace kestrove
