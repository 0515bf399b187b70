// The e-mail menu, driven by scripted keys.
#include <gtest/gtest.h>

#include <fstream>

#include "msgs/msgs.hpp"
#include "tests/support/shell_support.hpp"
#include "db/msgs.hpp"

using namespace kestrove;
using namespace kestrove::testing;

// The stray "z" must not end the menu. Only the Enter after it does, and the prompt echoes that
// Enter as Q.
TEST(EmailMenu, PromptCountsUnreadAndEnterQuits) {
  ShellRig rig(paced_keys({"z", "\r"}));
  Msg m = make_msg("MAIL", "hello", 2);
  // User 7 is the rig's own caller, so both posts count in the prompt as 2 unread.
  m.to_user = 7;
  post_msg(rig.s->db, m);
  post_msg(rig.s->db, m);
  rig.run(email_menu(*rig.s));
  const std::string seen = rig.seen();
  EXPECT_NE(seen.find("E-mail\n  S Send mail to a user\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("■ E-mail ■ (2 unread) [S,F,N,R,U,K,Q]: Q\n"), std::string::npos) << seen;
}

TEST(EmailMenu, NetmailAddressesAndSentMail) {
  // N: no "@" refused; empty line silent; an address goes on to the
  // subject (left empty: nothing sent). K: restricted.
  ShellRig rig(
      paced_keys({"n", "Joe Bloggs\r", "n", "\r", "N", "Joe Bloggs@21:1/100\r", "\r", "k", "a", "q"}));
  // Expert mode draws the menu without clearing the screen, which the last check of this test
  // relies on.
  rig.s->user.expert = true;
  rig.s->user.restrict = "k";
  std::ofstream(rig.config->home / "ftn.toml") << "";  // a FidoNet network is set up
  rig.run(email_menu(*rig.s));
  const std::string seen = rig.seen();
  EXPECT_NE(seen.find("That needs a FidoNet address after the @, e.g. Joe Bloggs@21:1/100."),
            std::string::npos);
  // Of the three N commands only the one with a full address gets as far as the subject.
  EXPECT_EQ(count_of(seen, "Subject: "), 1u);
  EXPECT_EQ(count_of(seen, "Unknown command"), 0u);
  EXPECT_TRUE(mail_from_user(rig.s->db, rig.s->user.id).empty());
  EXPECT_NE(seen.find("Reading sent mail is switched off for your account."), std::string::npos);
  EXPECT_NE(seen.find("File attachments aren't available on this BBS."), std::string::npos);
  // One prompt for each command: n, n, N, k, a and q make six. A key swallowed by the wrong
  // question would change the count.
  EXPECT_EQ(count_of(seen, "(0 unread)"), 6u);
  EXPECT_EQ(rig.raw().find("\x1b[2J"), std::string::npos);
}

TEST(EmailMenu, ShortRefusalsAreReadBeforeTheMenuIsDrawnAgain) {
  ShellRig rig(paced_keys({"a", " ", "k", " ", "n", "Joe\r", " ", "q"}));
  rig.run(email_menu(*rig.s));
  const std::string raw = rig.raw();
  EXPECT_TRUE(paused_before_clear(raw, "File attachments aren't available on this BBS."));
  EXPECT_TRUE(paused_before_clear(raw, "You haven't sent any mail."));
  EXPECT_TRUE(paused_before_clear(raw, "That needs a FidoNet address after the @"));
  // One clear for the first menu and one for the redraw after each of the three refusals.
  EXPECT_EQ(count_of(raw, "\x1b[2J"), 4u);
}

TEST(EmailMenu, SentMailAsksNextAfterEach) {
  ShellRig rig(paced_keys({"k", "\r", "n", "w", "\r", "\r", "\r", "q"}));
  rig.s->user.level = 90;
  // At level 90 this restriction does not stop K from listing the mail.
  rig.s->user.restrict = "K";
  for (int i = 0; i < 3; ++i) {
    Msg m = make_msg("MAIL", "sent " + std::to_string(i), 7);
    m.to_user = 2;
    post_msg(rig.s->db, m);
  }
  rig.run(email_menu(*rig.s));
  // K asks after the first message (Enter) and the second (n stops it), so 2. W goes through all
  // three, so 3.
  EXPECT_EQ(count_of(rig.seen(), "Next?"), 2u + 3u);

  ShellRig none(paced_keys({"w", " ", "q"}));
  none.run(email_menu(*none.s));
  EXPECT_NE(none.seen().find("You haven't sent any mail."), std::string::npos);
}
