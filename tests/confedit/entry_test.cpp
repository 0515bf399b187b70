// The configuration editor's door: who may open it, settings that don't
// read, and its registration as the built-in door "config".
#include <gtest/gtest.h>

#include <fstream>

#include "confedit/screens.hpp"
#include "session/registry.hpp"
#include "tests/support/session_support.hpp"

namespace kestrove {
namespace {

using testing::Board;
using testing::OnNode;

TEST(ConfigEditorDoor, WhoGetsIn) {
  struct Case {
    uint8_t level;
    std::string kestrove_toml;  // empty: none written
    bool ansi;
    std::string shown;
  } cases[] = {
      {89, "", true, "Configuration is for the sysop."},
      {90, "[bbs\n", true, "Can't read the settings: "},
      {90, "", true, "Kestrove Configuration \u2502 Harbour Light"},
  };
  for (const Case& c : cases) {
    Board b;
    if (!c.kestrove_toml.empty()) std::ofstream(b.dir / "kestrove.toml") << c.kestrove_toml;
    // The sysop leaves the top menu at once.
    OnNode on(b, {{"", "\x1b"}});
    on.s->user.level = c.level;
    on.s->term.ansi = c.ansi;
    on.s->term.utf8 = true;
    on.s->term.cols = 80;
    on.s->term.rows = 24;
    testing::run_fake(b.time, b.io, confedit_entry(*on.s));
    EXPECT_NE(on.seen().find(c.shown), std::string::npos) << int(c.level) << ": " << on.seen();
  }
  EXPECT_NE(testing::full_features()->builtin_door("config"), nullptr);
}

}  // namespace
}  // namespace kestrove
