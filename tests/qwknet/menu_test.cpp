// The offline mail menu driven by typed keys (the transfers themselves are
// the end-to-end test's, with Debian's rz and sz).
#include <gtest/gtest.h>

#include "qwknet/qwknet.hpp"
#include "tests/support/builtins_support.hpp"
#include "tests/support/msgs_support.hpp"
#include "tests/support/style_marks.hpp"
#include "db/log.hpp"
#include "db/msgs.hpp"
#include "db/readptrs.hpp"

namespace kestrove::testing {
namespace {

// Plays typed keys into the offline mail menu and then checks the screen text, the raw bytes and
// what was stored in the database. Settings, groups, the expert flag and styles are put in place
// before the menu runs. Each key script also has to lead out of the menu again, by Q or by Enter
// alone.
TEST(OfflineMenu, PacketLimitIsKeptWithinItsRange) {
  struct Case {
    std::string typed;
    std::optional<std::string> stored;
  };
  // Numbers out of range are moved to the nearest end, 0 to 100 and 999999 to 50000. Enter alone
  // and Ctrl-C (\x03) store nothing, which the empty optional stands for.
  for (const Case& c : std::vector<Case>{{"0\r", "100"}, {"999999\r", "50000"}, {"250\r", "250"}, {"\r", {}},
                                         {"\x03", {}}}) {
    SCOPED_TRACE(c.typed);
    // A new rig for each case keeps one case's stored limit out of the next, so the question shows
    // the default of 5000 each time.
    BuiltinRig rig({"c", c.typed, "q"});
    rig.run(qwk_offline_menu(*rig.s));
    EXPECT_EQ(kv_get(rig.s->db, "qwk_max:" + std::to_string(rig.s->user.id)), c.stored);
    const std::string seen = rig.seen();
    EXPECT_NE(seen.find("QWK offline mail"), std::string::npos);
    EXPECT_NE(seen.find("Download a QWK packet of your new messages"), std::string::npos);
    EXPECT_NE(seen.find("Most messages in one packet (now 5000): "), std::string::npos) << seen;
  }
}

TEST(OfflineMenu, ExpertsSeeOnlyThePromptAndEnterLeaves) {
  // Enter alone is taken as Q, which the menu also prints after its prompt.
  BuiltinRig rig({"\r"});
  rig.s->user.expert = true;
  rig.run(qwk_offline_menu(*rig.s));
  const std::string seen = rig.seen();
  EXPECT_EQ(seen.find("Packet settings"), std::string::npos) << seen;
  EXPECT_NE(seen.find("QWK"), std::string::npos);
  EXPECT_NE(seen.find("[C,S,P,U,D,Q]: Q"), std::string::npos) << seen;
  // The choices are cyan; no stray byte stands before them.
  const std::string raw = rig.raw();
  // The escape sequence resets the attributes and sets cyan on black.
  EXPECT_NE(raw.find("\x1b[0;36;40m[C,S,P,U,D,Q]: "), std::string::npos) << raw;
  EXPECT_EQ(raw.find('\x1c'), std::string::npos) << raw;
}

TEST(OfflineMenu, NothingNewSendsNothingAndPointersByDate) {
  // D tries a download, P and N set the pointers to now, the second P is left with Q, and the last
  // Q leaves the menu.
  BuiltinRig rig({"d", "p", "n", "p", "q", "q"});
  rig.settings().groups = two_groups();
  Msg m;
  m.area = "GENERAL";
  m.from_name = "Bob";
  m.to_name = "All";
  m.subject = "old";
  m.body = "x\r\n";
  m.origin = "local";
  m.date = now_unix() - 10;
  const Msg stored = post_msg(rig.s->db, m);
  // The only message is marked as read up to its number, so the download finds nothing to pack.
  set_lastread(rig.s->db, rig.s->user.id, "GENERAL", stored.num);
  rig.run(qwk_offline_menu(*rig.s));
  const std::string seen = rig.seen();
  EXPECT_NE(seen.find("No new messages to pack."), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Start your Zmodem download"), std::string::npos);
  EXPECT_NE(seen.find("Pointers set in 4 areas."), std::string::npos) << seen;
  // Setting the pointers to now puts each at its area's last message: that is the stored one in
  // GENERAL, and 0 in CHAT, where nothing was posted.
  EXPECT_EQ(get_lastread(rig.s->db, rig.s->user.id, "GENERAL"), stored.num);
  EXPECT_EQ(get_lastread(rig.s->db, rig.s->user.id, "CHAT"), 0);
}

// The menu's heading, questions, notices and successes take their styles
// from the caller's theme.
TEST(OfflineMenu, LinesTakeTheCallersStyles) {
  BuiltinRig rig({"c", "\r", "d", "p", "n", "q"});
  rig.settings().groups = two_groups();
  // The marks print as names such as <heading>, so a style change can be found in the screen text.
  rig.s->term.styles = style_marks();
  rig.run(qwk_offline_menu(*rig.s));
  const std::string seen = rig.seen();
  // The style ends before the line break. In the pointer question each key letter is followed by
  // <prompt>, which goes back to the question's style after the letter.
  for (const char* line : {"<heading>QWK offline mail<plain>\n\n",
                           "<prompt>Most messages in one packet (now ",
                           "<notice>No new messages to pack.<plain>\n",
                           "<prompt>Set pointers so that new messages start N<prompt>ow (nothing new), D<prompt>ays ago, "
                           "or Q<prompt>uit: <input>",
                           "<success>Pointers set in 4 areas.<plain>\n",
                           "[C,S,P,U,D,Q]: <input>"})
    EXPECT_NE(seen.find(line), std::string::npos) << line << "\n" << seen;
}

}  // namespace
}  // namespace kestrove::testing
