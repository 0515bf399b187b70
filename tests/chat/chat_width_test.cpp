// The chat menu's lines on an 80-column screen.
#include <gtest/gtest.h>

#include <string>

#include "chat/chat.hpp"
#include "tests/support/builtins_support.hpp"
#include "tests/support/width_check.hpp"

namespace kestrove {
namespace {

TEST(ChatMenuWidth, ARequestWithLongNamesFoldsBetweenWords) {
  struct Case {
    uint16_t to_node;  // 0: the sysop is asked
    std::string from, about, whole;
  };
  // Both texts are too long for 80 columns (85 and 102 characters, before the two-space indent),
  // so each has to fold.
  const Case cases[] = {
      {1, "Bartholomew Quincy-Adams", "private chat",
       "Bartholomew Quincy-Adams on node 3 wants to chat with you: private chat (P to answer)"},
      {0, "Maximiliana Featherstone", "the door will not start",
       "Maximiliana Featherstone on node 3 wants to chat with the sysop: the door will not start (P to answer)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.whole);
    testing::BuiltinRig rig({"q"});
    // Level 90 lets the caller see requests made to the sysop, which the second case needs.
    rig.s->user.level = 90;
    rig.s->term.cols = 80;
    rig.server->chat.invite(3, c.from, c.to_node == 0 ? 0 : rig.s->node, c.about);
    rig.run(chat_menu(*rig.s));
    const std::string lines = testing::lines_from_to(rig.seen(), c.from, "answer)");
    ASSERT_FALSE(lines.empty()) << rig.seen();
    EXPECT_TRUE(testing::fits_columns(lines)) << lines;
    // Folded lines go on under the text, indented; the words are all there.
    std::string words;
    // Undoes the fold: a line break and the indent after it become one space, so a word cut in two
    // would show up as a stray space.
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i] == '\n') {
        words += ' ';
        while (i + 1 < lines.size() && lines[i + 1] == ' ') ++i;
      } else {
        words += lines[i];
      }
    }
    // The two leading spaces are the first line's own indent.
    EXPECT_EQ(words, "  " + c.whole);
  }
}

}  // namespace
}  // namespace kestrove
