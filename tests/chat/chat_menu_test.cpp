#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/chat.hpp"
#include "db/log.hpp"
#include "tests/support/builtins_support.hpp"

namespace kestrove {
namespace {

using testing::BuiltinRig;

using testing::has;

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(ChatMenu, OptionsSwitchAndShow) {
  BuiltinRig rig({"d", "d", "q"});
  rig.run(chat_menu(*rig.s));
  const std::string seen = rig.seen();
  EXPECT_EQ(count_of(seen, "Others can ask you to chat: on"), 2u) << seen;
  EXPECT_EQ(count_of(seen, "Others can ask you to chat: off"), 1u) << seen;
  EXPECT_EQ(kv_get(rig.s->db, "chat_nopage:" + std::to_string(rig.s->user.id)), "0");
}

TEST(ChatMenu, RequestsThatCannotBeMade) {
  struct Case {
    std::vector<std::string> typed;
    std::string answer;
  };
  const Case cases[] = {
      {{"p", "1\r", " ", "q"}, "Nobody is on that node."},  // the caller's own node
      {{"p", "0\r", " ", "q"}, "Nobody is on that node."},
      {{"p", "3\r", " ", "q"}, "Nobody is on that node."},  // still logging on
  };
  for (const Case& c : cases) {
    BuiltinRig rig(c.typed);
    rig.take_node("", "", 0);
    rig.take_node("", "", 0);
    rig.run(chat_menu(*rig.s));
    const std::string seen = rig.seen();
    const size_t at = seen.find(c.answer);
    ASSERT_NE(at, std::string::npos) << seen;
    // The menu clears the screen next: the line waits for a key first.
    EXPECT_NE(seen.find("[Hit a key]", at), std::string::npos) << seen;
    EXPECT_TRUE(rig.server->chat.invites_snapshot().empty());
  }
}

// While the sysop is not available only exemption C (either case) may
// page; a refused caller is told so and no page is made.
TEST(ChatMenu, ThePageIsRefusedWhileTheSysopIsAwayUnlessExempt) {
  struct Case {
    bool available;
    std::string exempt;
    bool refused;
  };
  const Case cases[] = {
      {false, "", true}, {false, "AB", true}, {false, "C", false},
      {false, "xc", false}, {true, "", false},
  };
  for (const Case& c : cases) {
    BuiltinRig rig(c.refused ? std::vector<std::string>{"c", " ", "q"}
                             : std::vector<std::string>{"c", "a stuck upload\r", "q", "q"});
    rig.s->user.exempt = c.exempt;
    rig.server->chat.sysop_available = c.available;
    rig.run(chat_menu(*rig.s));
    const std::string seen = rig.seen();
    const std::string what = c.exempt + (c.available ? " available" : " away");
    EXPECT_EQ(has(seen, "The sysop isn't available for chat right now. Leave feedback with E (e-mail) instead."),
              c.refused) << what;
    if (c.refused) {
      EXPECT_TRUE(has(seen.substr(seen.find("The sysop isn't available")), "[Hit a key]")) << what;
    }
    EXPECT_EQ(has(seen, "What would you like to chat about?"), !c.refused) << what;
    // An allowed page waits for the sysop until Q.
    EXPECT_EQ(has(seen, "Paging the sysop."), !c.refused) << what;
  }
}

// What a caller types in a room is echoed in the caller's own character
// set, whatever the character.
TEST(ChatMenu, TypingInARoomEchoesInTheCallersCharacterSet) {
  struct Case {
    bool utf8;
    std::string typed, echo;
  };
  const Case cases[] = {
      {true, "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {false, "caf\x82 \x9c", "caf\x82 \x9c"},  // é and £ in CP437
  };
  for (const Case& c : cases) {
    BuiltinRig rig({"j", "\r", c.typed});
    rig.s->term.utf8 = c.utf8;
    EXPECT_TRUE(rig.run_to_hangup(chat_menu(*rig.s)));
    const std::string raw = rig.raw();
    EXPECT_TRUE(has(raw.substr(raw.find("/? help")), c.echo)) << c.utf8 << " " << raw.substr(raw.find("/? help"));
  }
}

TEST(ChatMenu, ALineOfWhiteSpaceSaysNothing) {
  // No-break spaces are white space too: the line is empty once trimmed.
  BuiltinRig rig({"j", "\r", "hi\r", "\xc2\xa0 \xc2\xa0\r", "/q\r", "q"});
  rig.s->term.utf8 = true;
  rig.run(chat_menu(*rig.s));
  std::vector<std::string> said;
  for (const ChatEvent& e : rig.s->server->chat.room_history("Main", 0))
    if (e.kind == ChatEventKind::Say) said.push_back(e.text);
  EXPECT_EQ(said, std::vector<std::string>{"hi"});
}

TEST(ChatMenu, PendingRequestsAndPagesAreListed) {
  for (uint8_t level : {uint8_t(50), uint8_t(90)}) {
    BuiltinRig rig({"q"});
    rig.s->user.level = level;
    rig.server->chat.invite(3, "Bob", rig.s->node, "private chat");
    rig.server->chat.invite(4, "Carol", 0, "a door will not start");
    rig.run(chat_menu(*rig.s));
    const std::string seen = rig.seen();
    EXPECT_NE(seen.find("Bob on node 3 wants to chat with you: private chat (P to answer)"),
              std::string::npos)
        << seen;
    EXPECT_EQ(seen.find("Carol on node 4 wants to chat with the sysop: a door will not start") !=
                  std::string::npos,
              level >= 90)
        << seen;
  }
}

}  // namespace
}  // namespace kestrove
