// Private mail and netmail: recipients, storing, answers to network
// messages, the mailbox reader and writing mail at the terminal.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/msgs_support.hpp"
#include "db/msgs.hpp"
#include "db/users.hpp"

using namespace kestrove;
using namespace kestrove::testing;

namespace {

// Follows private mail from the typed recipient to the stored row and back to the reader's screen.
// resolve_mail_recipient turns the text into a local user or a network address, send_mail stores
// the message and either tells the recipient's node or queues an export, and read_email and
// send_email are driven by scripted callers. Tests that store anything build a MsgBoard of their
// own, so user numbers, row counts and queued events start afresh. Within a test the order of
// steps matters, because later checks count what earlier sends left behind.
TEST(MailRecipients, Table) {
  MsgBoard b;
  User sysop = b.add_user("Sysop", "secret1", 99);  // user number 1
  b.add_user("Joe", "secret1", 50);
  // This account gives the "a@b" case its point: cutting that text at the @ would find user "a",
  // while the expected answer is that nobody has the whole text as a name.
  b.add_user("a", "secret1", 50);
  User gone = b.add_user("Gone", "secret1", 50);
  gone.deleted = true;
  save_user(b.db, gone);
  // Runs once and makes the fifth account, so its user number is 5, the one the cases "5" and "#5"
  // look up. Adding an account above this line would shift that number.
  for (int i = 5; i <= 5; ++i) b.add_user("Fifth", "secret1", 50);
  using R = MailRecipient;
  // The expected texts pin the order of the checks. With "ME" a netmail address gets the netmail
  // refusal, so M is looked at before E; with "E" alone the same address gets the general one.
  // Level 90 passes with all three letters set.
  struct Case {
    const char* name;
    std::string restrict;
    uint8_t level;
    std::string text;
    // Either the resolved recipient (name, network address, user number) or the refusal shown to
    // the caller. Netmail has an address and number 0; local mail has a number and an empty
    // address.
    std::variant<R, std::string> want;
  } cases[] = {
      {"netmail", "", 50, "Joe@1:2/3", R{"Joe", "1:2/3", 0}},
      {"netmail names and addresses are trimmed", "", 50, "Joe @ 2:250/1 ", R{"Joe", "2:250/1", 0}},
      {"the last @ splits", "", 50, "a@b@1:2/3", R{"a@b", "1:2/3", 0}},
      {"no zone still counts as netmail", "", 50, "Bob@250/1", R{"Bob", "250/1", 0}},
      {"an @ without an address is a user name", "", 50, "a@b", std::string("There is no user by that name.")},
      {"a name in any case gives the stored alias", "", 50, "sYsOp", R{"Sysop", "", 1}},
      {"a number", "", 50, "5", R{"Fifth", "", 5}},
      {"a number with #", "", 50, "#5", R{"Fifth", "", 5}},
      {"a deleted user is nobody", "", 50, "Gone", std::string("There is no user by that name.")},
      {"M forbids netmail before anything else", "ME", 50, "Joe@1:2/3", std::string("You can't send netmail.")},
      {"E forbids netmail too", "E", 50, "Joe@1:2/3", std::string("You can't send mail to them.")},
      {"E still mails user 1", "E", 50, "#1", R{"Sysop", "", 1}},
      {"E forbids other users", "e", 50, "Joe", std::string("You can't send mail to them.")},
      {"S forbids user 1", "S", 50, "Sysop", std::string("You can't send mail to them.")},
      {"E and S mail nobody", "ES", 50, "#1", std::string("You can't send mail to them.")},
      {"a sysop ignores the letters", "MES", 90, "Joe@1:2/3", R{"Joe", "1:2/3", 0}},
  };
  (void)sysop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    User sender = user_default();
    sender.id = 3;
    sender.level = c.level;
    sender.restrict = c.restrict;
    // Comparing variants checks which alternative is held as well as its value, so a refusal can't
    // pass for a recipient.
    EXPECT_EQ(resolve_mail_recipient(b.db, sender, c.text), c.want);
  }
}

TEST(MailReplyTarget, NetworkWritersAreNeverLocalUsers) {
  Msg local = make_msg("GENERAL", "x");
  local.from_name = "Zed";
  Msg fido = local;
  fido.origin = "ftn:fidonet";
  fido.from_net = "2:250/1";
  // Copied after fido got its origin, so only the address differs: a point and a domain must come
  // through unchanged in the reply target.
  Msg fido_point = fido;
  fido_point.from_net = "2:250/1.4@fidonet";
  Msg qwk = local;
  qwk.origin = "qwk:hub1";
  qwk.from_net = "OTHERBBS";
  Msg odd = local;
  odd.origin = "ftn:fidonet";  // no address kept
  using T = std::variant<std::string, std::string>;
  // Both alternatives are strings, so the index alone tells a target (0) from a refusal (1), and
  // each value has to be built with in_place_index.
  const T refused(std::in_place_index<1>,
                  "That message came from another network, which mail from here can't reach. Reply "
                  "in the area instead.");
  EXPECT_EQ(mail_reply_target(local), T(std::in_place_index<0>, "Zed"));
  EXPECT_EQ(mail_reply_target(fido), T(std::in_place_index<0>, "Zed@2:250/1"));
  EXPECT_EQ(mail_reply_target(fido_point), T(std::in_place_index<0>, "Zed@2:250/1.4@fidonet"));
  EXPECT_EQ(mail_reply_target(qwk), refused);
  EXPECT_EQ(mail_reply_target(odd), refused);
}

TEST(SendMail, LocalMailTellsTheRecipientAndNetmailAsksForTheExport) {
  MsgBoard b;
  User alice = b.add_user("Alice", "secret1", 50);
  User bob = b.add_user("Bob", "secret1", 50);
  // Bob has to be on a node before the mail is sent, or there would be no node lines to check for
  // the notice.
  Caller on(b, bob);
  const std::string t = std::to_string(now_unix());
  const Msg first = send_mail(b.state(), alice, {"Bob", "", bob.id}, Draft{"", "lunch", "at noon?", {}, {}, std::nullopt}).stored;
  EXPECT_EQ(first.area, "MAIL");
  EXPECT_TRUE(first.private_);
  EXPECT_EQ(first.to_user, bob.id);
  // The area part of the ID is "mail", and the time stands on both sides of it, where a post in a
  // public area has its message number in front.
  EXPECT_EQ(first.msgid, "<" + t + ".mail." + t + "@kestrove>");
  EXPECT_EQ(on.node_lines(), (std::vector<std::string>{"\x01n\x01h\x01yAlice sent you mail."}));
  EXPECT_TRUE(b.queued_events().empty());

  // A second mail in the same second gets a Message-ID of its own.
  const Msg answer = send_mail(b.state(), bob, {"Alice", "", alice.id}, Draft{"", "Re: lunch", "yes", first, {}, std::nullopt}).stored;
  EXPECT_NE(answer.msgid, first.msgid);
  EXPECT_EQ(answer.reply_msgid, first.msgid);
  // Mail is linked to what it answers by Message-ID alone; the reply number stays 0.
  EXPECT_EQ(answer.reply_to, 0);

  // Netmail waits for the export run, so only with a FidoNet network set up.
  const MailSent nowhere = send_mail(b.state(), alice, {"Joe", "1:2/3", 0}, Draft{"", "hi", "there", {}, {}, std::nullopt});
  EXPECT_EQ(nowhere.refusal, "This BBS has no FidoNet network set up; netmail can't be sent.");
  // Still the two local mails: a refused netmail leaves no row behind.
  EXPECT_EQ(query_int(b.db, "SELECT COUNT(*) FROM msgs"), 2);
  EXPECT_TRUE(b.queued_events().empty());
  // An empty ftn.toml is enough for netmail to be accepted. The temporary stream closes at the end
  // of this statement, so the file is in place before the next send.
  std::ofstream(b.config.home / "ftn.toml") << "";
  const Msg net = send_mail(b.state(), alice, {"Joe", "1:2/3", 0}, Draft{"", "hi", "there", {}, {}, std::nullopt}).stored;
  EXPECT_EQ(net.to_net, "1:2/3");
  EXPECT_EQ(net.to_user, 0);
  EXPECT_EQ(b.queued_events(), (std::vector<std::string>{"export"}));
  // Three rows, three IDs: lunch, its answer and the netmail, though they may all carry the same
  // second.
  EXPECT_EQ(query_int(b.db, "SELECT COUNT(DISTINCT msgid) FROM msgs"), 3);
  // The flag stays 0 because sending only queues the export; the netmail is still waiting for that
  // run.
  EXPECT_EQ(query_int(b.db, "SELECT ftn_exported FROM msgs WHERE id=" + std::to_string(net.id)), 0);
}

TEST(ReadEmail, MailboxKeys) {
  MsgBoard b;
  User alice = b.add_user("Alice", "secret1", 50);
  User bob = b.add_user("Bob", "secret1", 50);
  {
    Caller k = plain_caller(b, bob);
    k.run(read_email(k.s(), false));
    EXPECT_EQ(k.seen(), "You have no mail.\r\n");
  }
  std::vector<int64_t> ids;
  for (int i = 1; i <= 5; ++i)
    ids.push_back(send_mail(b.state(), alice, {"Bob", "", bob.id}, Draft{"", "m" + std::to_string(i), "b", {}, {}, std::nullopt}).stored.id);
  // "-" on the first stays; D on the third shows the fourth; going past the
  // last ends.
  const std::string prompt = "[Q]uit: ";
  // Each step waits for the prompt and then types its keys. From m1: "-" shows m1 again, Enter m2,
  // space m3, "d" deletes m3 and shows m4, "+" shows m5. In the last step the "x" shows nothing
  // new and Enter leaves the box.
  Caller k = plain_caller(b, bob,
                          {{prompt, "-"}, {prompt, "\r"}, {prompt, " "}, {prompt, "d"}, {prompt, "+"},
                           {prompt, "x\r"}});
  k.run(read_email(k.s(), false));
  const std::string out = k.seen();
  std::vector<std::string> order;
  // "Subj: " is six bytes long and each subject two, so the substring taken is exactly "m1" to
  // "m5".
  for (size_t at = out.find("Subj: "); at != std::string::npos; at = out.find("Subj: ", at + 1))
    order.push_back(out.substr(at + 6, 2));
  EXPECT_EQ(order, (std::vector<std::string>{"m1", "m1", "m2", "m3", "m4", "m5"}));
  EXPECT_NE(out.find("Mail (3/5) [Enter] next, [R]eply, [D]elete, [-] back, [Q]uit: D\r\nDeleted.\r\n"),
            std::string::npos);
  EXPECT_NE(out.find("[Q]uit: +\r\n"), std::string::npos);
  // State 1 means deleted. The row itself stays, which is why the count of read messages below is
  // still 5 and not 4.
  EXPECT_EQ(msg_state(b.db, ids[2]), 1);
  EXPECT_EQ(query_int(b.db, "SELECT COUNT(*) FROM msgs WHERE read=1"), 5);
  // Everything read: the unread-only box is empty.
  Caller u = plain_caller(b, bob);
  u.run(read_email(u.s(), true));
  EXPECT_EQ(u.seen(), "You have no mail.\r\n");
}

TEST(SendEmail, WritingAndAnsweringMail) {
  MsgBoard b;
  User alice = b.add_user("Alice", "secret1", 50);
  User bob = b.add_user("Bob", "secret1", 50);
  {
    // The whole dialogue, with the subject refused by the filter list first.
    std::filesystem::create_directories(text_dir(b.config));
    std::ofstream(text_dir(b.config) / "subject.can") << "spam*\n";
    Caller k = plain_caller(b, alice,
                            {{"netmail): ", "bob\r"}, {"Subject: ", "spam offer\r"}});
    k.run(send_email(k.s(), std::nullopt));
    EXPECT_NE(k.seen().find("That subject isn't allowed here."), std::string::npos);
    // The text is typed line by line, and "/s" on a line of its own saves it. That line is not
    // part of the body, as the check for "noon?" shows.
    Caller w = plain_caller(b, alice,
                            {{"netmail): ", "bob\r"}, {"Subject: ", "lunch\r"},
                             {"help", "noon?\r"}, {"", "/s\r"}});
    w.run(send_email(w.s(), std::nullopt));
    EXPECT_NE(w.seen().find("Mail sent to Bob.\r\n"), std::string::npos) << w.seen();
    auto box = mail_for_user(b.db, bob.id, false);
    // Also shows that the refused "spam offer" stored nothing. It is an ASSERT because box[0] is
    // read next and must exist.
    ASSERT_EQ(box.size(), 1u);
    EXPECT_EQ(box[0].body, "noon?");
    EXPECT_EQ(box[0].subject, "lunch");
  }
  {
    // Refusals and an empty recipient end the dialogue.
    Caller k = plain_caller(b, alice, {{"netmail): ", "nobody\r"}});
    k.run(send_email(k.s(), std::nullopt));
    EXPECT_NE(k.seen().find("There is no user by that name.\r\n"), std::string::npos);
    Caller e = plain_caller(b, alice, {{"netmail): ", "\r"}});
    e.run(send_email(e.s(), std::nullopt));
    EXPECT_EQ(e.seen().find("Subject"), std::string::npos);    // Netmail with no FidoNet network is refused before the text is
    // written.
    Caller n = plain_caller(b, alice, {{"netmail): ", "Joe@1:2/3\r"}});
    n.run(send_email(n.s(), std::nullopt));
    EXPECT_NE(n.seen().find("This BBS has no FidoNet network set up; netmail can't be sent."), std::string::npos)
        << n.seen();
    EXPECT_EQ(n.seen().find("Subject"), std::string::npos);
  }
  {
    // Answering from the mailbox offers "Re: " and the subject.
    Caller k = plain_caller(b, bob,
                            {{"[Q]uit: ", "r"}, {"Subject: Re: lunch", "\r"}, {"replying to", "n"}, {"help", "yes\r"},
                             {"", "/s\r"}, {"[Q]uit: ", "q"}});
    k.run(read_email(k.s(), false));
    EXPECT_NE(k.seen().find("Mail sent to Alice."), std::string::npos);
    auto back = mail_for_user(b.db, alice.id, false);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].subject, "Re: lunch");
    EXPECT_FALSE(back[0].reply_msgid.empty());
  }
}

TEST(SendEmail, AnsweringANetworkWriterNeverReachesALocalNamesake) {
  MsgBoard b;
  User reader = b.add_user("Reader", "secret1", 50);
  std::ofstream(b.config.home / "ftn.toml") << "";
  User zed = b.add_user("Zed", "secret1", 50);  // a local user with the writer's name
  Msg echo = make_msg("FIDO", "from afar");
  echo.from_name = "Zed";
  // No local account wrote this. The name matches user Zed, so a reply looked up by name alone
  // would land in his mailbox.
  echo.from_user = 0;
  echo.origin = "ftn:fidonet";
  echo.from_net = "2:250/1";
  post_msg(b.db, echo);
  Msg hub = make_msg("QNET", "via the hub");
  hub.from_name = "Zed";
  hub.from_user = 0;
  hub.origin = "qwk:hub1";
  post_msg(b.db, hub);
  {
    Caller k = plain_caller(b, reader,
                            {{"=Menu) (", "e"}, {"Subject: Re: from afar", "\r"}, {"replying to", "y"}, {"help", "hello\r"},
                             {"", "/s\r"}, {"=Menu) (", "q"}});
    k.run(read_messages(k.s(), "FIDO", 0, false));
    EXPECT_NE(k.seen().find("Netmail to Zed at 2:250/1 queued."), std::string::npos) << k.seen();
  }
  {
    // The refusal returns to the reader's prompt instead of leaving the area, hence the second
    // step.
    Caller k = plain_caller(b, reader, {{"=Menu) (", "e"}, {"=Menu) (", "q"}});
    k.run(read_messages(k.s(), "QNET", 0, false));
    EXPECT_NE(k.seen().find("That message came from another network"), std::string::npos);
    EXPECT_EQ(k.seen().find("Subject"), std::string::npos);
  }
  EXPECT_TRUE(mail_for_user(b.db, zed.id, false).empty());
  const auto sent = mail_from_user(b.db, reader.id);
  // One message from two attempts: the netmail to the FidoNet writer. The QWK attempt stored
  // nothing.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to_net, "2:250/1");
  EXPECT_EQ(sent[0].to_user, 0);
  EXPECT_EQ(b.queued_events(), (std::vector<std::string>{"export"}));
}

}  // namespace
