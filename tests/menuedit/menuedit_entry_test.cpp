// The menu editor's door: the level-90 gate.
#include <gtest/gtest.h>

#include "menuedit/menuedit.hpp"
#include "tests/support/builtins_support.hpp"

namespace kestrove {
namespace {

TEST(MenuEditorEntry, OnlyForLevelNinetyAndUp) {
  struct Case {
    uint8_t level;
    bool refused;
  } cases[] = {{50, true}, {89, true}, {90, false}, {99, false}};
  for (const Case& c : cases) {
    testing::BuiltinRig rig({" "});
    rig.s->term.ansi = false;
    rig.s->user.level = c.level;
    rig.run(menu_editor(*rig.s));
    EXPECT_EQ(rig.seen().find("The Menu Editor is for the sysop.") != std::string::npos, c.refused) << int(c.level);
    // Past the gate, a terminal without ANSI is told why no screen opens.
    EXPECT_EQ(rig.seen().find("This program needs an ANSI terminal.") != std::string::npos, !c.refused)
        << int(c.level) << rig.seen();
  }
}

}  // namespace
}  // namespace kestrove
