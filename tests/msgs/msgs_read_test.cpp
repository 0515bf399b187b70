// Reading: the header display, the message list, the reader's keys and its
// last-read pointer, the new-message scan and moving messages.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "session/avatars.hpp"
#include "term/display.hpp"
#include "tests/support/scripted_stream.hpp"
#include "base/timer.hpp"
#include "tests/support/cpu_time.hpp"
#include "tests/support/msgs_support.hpp"
#include "db/log.hpp"
#include "db/msgs.hpp"
#include "db/readptrs.hpp"

using namespace kestrove;
using namespace kestrove::testing;

namespace {

// One key at each reader prompt.
std::vector<DialogStream::Step> at_prompts(const std::vector<std::string>& keys) {
  std::vector<DialogStream::Step> out;
  for (const auto& k : keys) out.push_back({"=Menu) (", k});
  return out;
}

// The subjects of the messages shown, in order ("Subj: " lines).
std::vector<std::string> shown_subjects(const std::string& out) {
  std::vector<std::string> got;
  const std::string tag = "Subj: ";
  for (size_t at = out.find(tag); at != std::string::npos; at = out.find(tag, at + 1)) {
    size_t end = out.find("\r\n", at);
    got.push_back(out.substr(at + tag.size(), end - at - tag.size()));
  }
  return got;
}

// GENERAL with messages s1..sN.
void fill(MsgBoard& b, int n, const std::string& area = "GENERAL") {
  for (int i = 1; i <= n; ++i) b.post(area, "s" + std::to_string(i));
}

TEST(ShowMessageHeader, BuiltInBoxAndBody) {
  FixedZone zone("UTC");
  MsgBoard b;
  User u = b.add_user("Reader", "secret1", 50);
  Msg m = make_msg("GENERAL", "Hello \x1b[2Jthere\x07\x01l!");
  m.to_name = "Bob";
  m.to_net = "1:2/3";
  m.tz = 60;
  m.body = "first\r\n  > quoted\r\n>\r\nabcdef> no";
  Caller k = plain_caller(b, u);
  k.run(show_message_header(k.s(), m));
  auto times = [](const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  const std::string line = "\xE2\x94\x80", dot = "\xC2\xB7";
  const std::string want = "\r\n\xE2\x94\x8C" + times(line, 24) + times(dot, 4) + "\r\n" +
                           "\xE2\x94\x82 Subj: Hello there!\r\n" +
                           "\xE2\x94\x82 To  : Bob (1:2/3)\r\n" +
                           "\xE2\x94\x82 From: Alice\r\n" +
                           "\xE2\x94\x82 Date: " + format_datetime_long(m.date, 60) +
                           " UTC+0100 (0 minutes ago)\r\n" + "\xE2\x94\x94" + times(line, 47) +
                           times(dot, 6) + "\r\n";
  EXPECT_EQ(k.seen().substr(0, want.size()), want);
  EXPECT_NE(k.seen().find("first\r\n  > quoted\r\n>\r\nabcdef> no\r\n"), std::string::npos);
  ASSERT_TRUE(msg_state(k.s()).current);
  EXPECT_EQ(msg_state(k.s()).current->subject, m.subject);

  // Quotes are green: a ">" among the first six characters after the
  // leading blanks, at least two bytes long.
  Caller c(b, u);
  c.s().term.utf8 = true;
  c.run(show_message_header(c.s(), m));
  const std::string green = "\x1b[0;32;40m";
  EXPECT_NE(c.seen().find(green + "  > quoted"), std::string::npos);
  EXPECT_EQ(c.seen().find(green + ">\r\n"), std::string::npos);
  EXPECT_EQ(c.seen().find(green + "abcdef>"), std::string::npos);
}

TEST(ShowMessageHeader, WrapWidthFollowsTheTerminal) {
  MsgBoard b;
  User u = b.add_user("Reader", "secret1", 50);
  Msg m = make_msg("GENERAL", "w");
  m.body = std::string(100, 'x');
  for (auto [cols, width] : std::vector<std::pair<uint16_t, size_t>>{{80, 79}, {40, 39}, {10, 20}, {21, 20}}) {
    SCOPED_TRACE(cols);
    Caller k = plain_caller(b, u);
    k.s().term.cols = cols;
    k.run(show_message_header(k.s(), m));
    EXPECT_NE(k.seen().find("\r\n" + std::string(width, 'x') + "\r\n"), std::string::npos);
  }
}

TEST(ShowMessageHeader, TheSendersAvatarStandsBesideTheBoxWhenItFits) {
  MsgBoard b;
  User writer = b.add_user("Writer", "secret1", 50);
  User reader = b.add_user("Reader", "secret1", 50);
  Avatar a;
  for (size_t i = 0; i < a.size(); i += 2) {
    a[i] = 'W';
    a[i + 1] = 0x1E;
  }
  avatar_save(b.db, writer.id, a);
  struct Case {
    const char* what;
    bool ansi;
    uint16_t cols;
    int64_t from_user;
    bool drawn;
  };
  const Case cases[] = {
      {"ANSI, 80 columns", true, 80, writer.id, true},
      {"ANSI, 60 columns", true, 60, writer.id, true},
      {"too narrow", true, 59, writer.id, false},
      {"no ANSI", false, 80, writer.id, false},
      {"a sender without an avatar", true, 80, reader.id, false},
      {"a network sender (no account)", true, 80, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Msg m = make_msg("GENERAL", "with avatar", c.from_user);
    Caller k(b, reader);
    k.s().term.ansi = c.ansi;
    k.s().term.utf8 = true;
    k.s().term.cols = c.cols;
    k.run(show_message_header(k.s(), m));
    const std::string out = k.seen();
    const std::string up = "\x1b[6A", at = fmt::format("\x1b[{}G", c.cols - 10);
    EXPECT_EQ(out.find(up) != std::string::npos, c.drawn);
    if (c.drawn) {
      // Six rows, each at column cols - 10, after the box and before the body.
      size_t rows = 0;
      for (size_t p = out.find(at); p != std::string::npos; p = out.find(at, p + 1)) ++rows;
      EXPECT_EQ(rows, 6u);
      EXPECT_LT(out.find("Date"), out.find(up));
      EXPECT_LT(out.find(up), out.find("body of with avatar"));
    }
  }
  // Switched off by its owner: none.
  kv_set(b.db, fmt::format("avatar_off:{}", writer.id), "1");
  Caller k(b, reader);
  k.s().term.utf8 = true;
  k.run(show_message_header(k.s(), make_msg("GENERAL", "off", writer.id)));
  EXPECT_EQ(k.seen().find("\x1b[6A"), std::string::npos);
}

TEST(ShowMessageHeader, AThemeScreenReplacesTheBox) {
  MsgBoard b;
  b.write_screen("menu/msghdr", "Custom header\r\n");
  User u = b.add_user("Reader", "secret1", 50);
  Caller k = plain_caller(b, u);
  k.run(show_message_header(k.s(), make_msg("GENERAL", "subject here")));
  EXPECT_NE(k.seen().find("Custom header"), std::string::npos);
  EXPECT_EQ(k.seen().find("Subj"), std::string::npos);
  EXPECT_NE(k.seen().find("body of subject here"), std::string::npos);
}

TEST(ShowMessageHeader, StoppingTheBodyClearsTheFlag) {
  MsgBoard b;
  User u = b.add_user("Reader", "secret1", 50);
  Msg m = make_msg("GENERAL", "long");
  for (int i = 0; i < 100; ++i) m.body += "line " + std::to_string(i) + "\r\n";
  // Paging on: N at the first pause stops the body.
  Caller k = plain_caller(b, u, {{"[Hit a key]", "n"}});
  k.s().term.paging = true;
  k.run(show_message_header(k.s(), m));
  EXPECT_EQ(k.seen().find("line 99"), std::string::npos);
  EXPECT_FALSE(k.s().term.abort);
}

TEST(ListMessages, LiveMessagesFromANumberWithCutColumns) {
  MsgBoard b;
  User u = b.add_user("Reader", "secret1", 50);
  const Msg m1 = b.post("GENERAL", "one");
  const Msg m2 = b.post("GENERAL", "two");
  Msg net = make_msg("GENERAL", std::string(40, 's'));
  net.from_name = std::string(30, 'f');
  net.origin = "qwk:hub1";
  post_msg(b.db, net);
  delete_msg(b.db, m1.id);
  delete_msg(b.db, m2.id);
  Caller k = plain_caller(b, u);
  k.run(list_messages(k.s(), "GENERAL", 1));
  const std::string want = "\r\n      From                   To                     A Subject\r\n"
                           "    3 " + std::string(22, 'f') + " All                    * " +
                           std::string(25, 's') + "\r\n";
  EXPECT_EQ(k.seen(), want);
}

TEST(Reader, KeysMoveAndThePointerNeverMovesBack) {
  struct Case {
    const char* name;
    int64_t start;
    bool scan;
    std::vector<std::string> keys;
    std::vector<std::string> shown;
    int64_t pointer;
    bool quit = false;
  } cases[] = {
      {"start 0 is the first; Enter at the last leaves", 0, false, {"\r", "+", " "}, {"s1", "s2", "s3"}, 3},
      {"- at the first shows the first again", 0, false, {"-", "q"}, {"s1", "s1"}, 1},
      {"a number is a position; past the end keeps it", 1, false, {"7\r", "3\r", "n"}, {"s2", "s2", "s3"}, 3},
      {"reading an older message keeps the pointer", 2, false, {"1\r", "q"}, {"s3", "s1"}, 3},
      {"a start at the end shows the last outside a scan", 3, false, {"q"}, {"s3"}, 3},
      {"a start at the end passes the area over in a scan", 3, true, {}, {}, 0},
      {"Q in a scan quits the scan", 0, true, {"q"}, {"s1"}, 1, true},
      {"Ctrl-C in a scan quits the scan", 0, true, {"\x03"}, {"s1"}, 1, true},
      {"N in a scan leaves only the area", 0, true, {"N"}, {"s1"}, 1},
      {"A shows the message again; other keys only prompt", 0, false, {"a", "z", "#", "q"}, {"s1", "s1"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MsgBoard b;
    fill(b, 3);
    User u = b.add_user("Reader", "secret1", 50);
    Caller k = plain_caller(b, u, at_prompts(c.keys));
    const bool quit = k.run(read_messages(k.s(), "general", c.start, c.scan));
    EXPECT_EQ(shown_subjects(k.seen()), c.shown);
    EXPECT_EQ(get_lastread(b.db, u.id, "GENERAL"), c.pointer);
    EXPECT_EQ(quit, c.quit);
  }
}

TEST(Reader, EnteringAreas) {
  MsgBoard b;
  b.config.groups[0].area[1].read_level = 99;
  fill(b, 2, "CHAT");
  hold_msg(b.db, b.post("GENERAL", "held").id);
  User u = b.add_user("Reader", "secret1", 50);
  {
    Caller k = plain_caller(b, u);
    EXPECT_FALSE(k.run(read_messages(k.s(), "", 0, false)));
    EXPECT_EQ(k.seen(), "No message areas here yet.\r\n");
  }
  {
    Caller k = plain_caller(b, u);
    msg_state(k.s()).group = 1;
    EXPECT_FALSE(k.run(read_messages(k.s(), "CHAT", 0, false)));
    EXPECT_EQ(k.seen(), "");
    EXPECT_EQ(msg_state(k.s()).group, 1u);  // not made current
  }
  {
    // Held messages are no messages; the area still becomes current.
    Caller k = plain_caller(b, u);
    msg_state(k.s()).group = 1;
    EXPECT_FALSE(k.run(read_messages(k.s(), "GENERAL", 0, false)));
    EXPECT_EQ(k.seen(), "No messages in this area.\r\n");
    EXPECT_EQ(msg_state(k.s()).group, 0u);
    EXPECT_EQ(msg_state(k.s()).area, 0u);
    EXPECT_EQ(online_nodes(b.state())[0].doing, "reading messages in General chat");
  }
}

TEST(Reader, DeleteRightsAndDeletedMessagesStayReadable) {
  struct Case {
    const char* name;
    uint8_t level;
    bool own;
    bool deletes;
  } cases[] = {
      {"level 89 deletes its own", 89, true, true},
      {"someone else's gives only the prompt", 50, false, false},
      {"a sysop deletes any", 90, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MsgBoard b;
    User u = b.add_user("Reader", "secret1", c.level);
    const Msg m1 = b.post("GENERAL", "s1", c.own ? u.id : 999);
    b.post("GENERAL", "s2");
    std::vector<DialogStream::Step> steps = at_prompts({"d"});
    if (c.deletes) steps.push_back({"Delete this message", "y"});
    for (const auto& s : at_prompts({"+", "-", "q"})) steps.push_back(s);
    Caller k = plain_caller(b, u, steps);
    k.run(read_messages(k.s(), "GENERAL", 0, false));
    EXPECT_EQ(msg_state(b.db, m1.id), c.deletes ? 1 : 0);
    EXPECT_EQ(k.seen().find("Deleted.") != std::string::npos, c.deletes);
    if (!c.deletes) {
      EXPECT_EQ(k.seen().find("Delete this message"), std::string::npos);
    }
    // Still reachable with "+" and "-" until the caller leaves.
    EXPECT_EQ(shown_subjects(k.seen()), (std::vector<std::string>{"s1", "s2", "s1"}));
  }
}

TEST(Reader, AMessageRemovedWhileReadIsNoCrash) {
  MsgBoard b;
  fill(b, 3);
  User u = b.add_user("Reader", "secret1", 50);
  const int64_t second = msg_by_num(b.db, "GENERAL", 2)->id;
  const int64_t third = msg_by_num(b.db, "GENERAL", 3)->id;
  // While message 1 is on the screen and the reader holds the area's list,
  // another node deletes message 2 and the sysop's upkeep purges message 3.
  std::vector<DialogStream::Step> steps = at_prompts({"+", "+", "-", "q"});
  steps[0].action = [&] {
    delete_msg(b.db, second);
    raw_exec(b.db.path(), "DELETE FROM msgs WHERE id=" + std::to_string(third));
  };
  Caller k = plain_caller(b, u, steps);
  const bool quit = k.run(read_messages(k.s(), "GENERAL", 0, false));
  EXPECT_FALSE(quit);
  const std::string out = k.seen();
  // Message 3 was never fetched before it went: only the notice shows.
  EXPECT_EQ(shown_subjects(out), (std::vector<std::string>{"s1", "s2", "s2"}));
  EXPECT_NE(out.find("body of s2"), std::string::npos);
  EXPECT_NE(out.find("This message has been removed from the message base."), std::string::npos);
  EXPECT_EQ(get_lastread(b.db, u.id, "GENERAL"), 3);
}

TEST(Reader, ThreadViewAndThreadMoves) {
  MsgBoard b;
  User u = b.add_user("Reader", "secret1", 50);
  // A chain of 15 replies, then a lone message.
  Msg prev = b.post("GENERAL", "root");
  for (int i = 1; i <= 14; ++i) {
    Msg m = make_msg("GENERAL", "Re: root");
    m.reply_to = prev.num;
    m.msgid = "<r" + std::to_string(i) + ">";
    prev = post_msg(b.db, m);
  }
  b.post("GENERAL", "lone");
  Caller k = plain_caller(b, u, at_prompts({"]", "T", "[", "[", "16\r", "t", ">", "<", "q"}));
  k.run(read_messages(k.s(), "GENERAL", 0, false));
  const std::string out = k.seen();
  EXPECT_NE(out.find("Thread: root (15 messages)\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("    1 Alice to All "), std::string::npos);
  EXPECT_NE(out.find(">    2   Alice to All "), std::string::npos);
  EXPECT_NE(out.find("   13 " + std::string(24, ' ') + "Alice"), std::string::npos);
  EXPECT_NE(out.find("   15 " + std::string(24, ' ') + "Alice"), std::string::npos);
  EXPECT_EQ(out.find(std::string(26, ' ') + "Alice"), std::string::npos);
  EXPECT_NE(out.find("That's the first message in this thread."), std::string::npos);
  EXPECT_NE(out.find("Thread: lone (1 messages)\r\n>   16 Alice"), std::string::npos);
  EXPECT_NE(out.find("That's the last message in this thread."), std::string::npos);
  EXPECT_EQ(shown_subjects(out),
            (std::vector<std::string>{"root", "Re: root", "root", "lone"}));
}

// `count` messages without links, numbered from `first` on.
void fill_unlinked(MsgBoard& b, int64_t first, int64_t count) {
  raw_exec(b.db.path(),
           fmt::format("WITH RECURSIVE n(i) AS (SELECT {0} UNION ALL SELECT i+1 FROM n WHERE i<{1}) "
                       "INSERT INTO msgs (area, num, from_name, from_user, to_name, to_user, subject, date, tz, "
                       "body, reply_to, msgid, reply_msgid, origin, from_net, to_net, private, read, deleted, "
                       "extra, imported, ftn_exported, qwk_exported) SELECT 'GENERAL', i, 'Writer', 0, 'All', "
                       "0, 'filler ' || i, 1700000000 + i, 0, 'body', 0, '<f' || i || '>', '', 'local', '', '', "
                       "0, 0, 0, '', 0, 0, 0 FROM n",
                       first, first + count - 1));
}

TEST(Reader, ThreadsReachAcrossTheWholeArea) {
  // A message, 1,500 others, a reply to it, 1,500 more and a reply to the
  // reply: farther apart than the reader holds around any of them. The
  // thread once ended at the stretch: "<" on the reply said it was the
  // first, and "T" showed a thread of one. Linked by number, and linked by
  // Message-ID alone (as from a network).
  struct Case {
    const char* what;
    bool by_num;
  };
  for (const Case c : {Case{"by number", true}, Case{"by Message-ID", false}}) {
    SCOPED_TRACE(c.what);
    MsgBoard b;
    User u = b.add_user("Reader", "secret1", 50);
    const Msg root = b.post("GENERAL", "root");
    fill_unlinked(b, 2, 1500);
    auto answer = [&](const Msg& to, const std::string& subject) {
      Msg m = make_msg("GENERAL", subject);
      m.reply_to = c.by_num ? to.num : 0;
      m.reply_msgid = c.by_num ? "" : to.msgid;
      m.msgid = "<" + subject + ">";
      return post_msg(b.db, m);
    };
    const Msg reply = answer(root, "Re: root");
    ASSERT_EQ(reply.num, 1502);
    fill_unlinked(b, 1503, 1500);
    const Msg again = answer(reply, "Re: Re: root");
    ASSERT_EQ(again.num, 3003);
    Caller k = plain_caller(b, u, at_prompts({"<", "t", ">", ">", "t", ">", "<", "<", "q"}));
    k.run(read_messages(k.s(), "GENERAL", 1501, false));
    const std::string out = k.seen();
    EXPECT_EQ(shown_subjects(out),
              (std::vector<std::string>{"Re: root", "root", "Re: root", "Re: Re: root", "Re: root", "root"}));
    EXPECT_EQ(out.find("That's the first message in this thread."), std::string::npos) << out;
    EXPECT_NE(out.find("That's the last message in this thread."), std::string::npos);
    // The thread view from either end: all three, indented by reply level,
    // the current one marked; the prompt counts places in the whole area.
    EXPECT_NE(out.find("Thread: root (3 messages)\r\n>    1 Alice to All "), std::string::npos) << out;
    EXPECT_NE(out.find("\r\n  1502   Alice to All "), std::string::npos);
    EXPECT_NE(out.find("\r\n  3003     Alice to All "), std::string::npos);
    EXPECT_NE(out.find("Thread: root (3 messages)\r\n     1 Alice to All "), std::string::npos);
    EXPECT_NE(out.find("\r\n> 3003     Alice to All "), std::string::npos);
    EXPECT_EQ(out.find("(1 messages)"), std::string::npos);
    EXPECT_NE(out.find("(1 of 3003)"), std::string::npos);
    EXPECT_NE(out.find("(3003 of 3003)"), std::string::npos);
    EXPECT_EQ(get_lastread(b.db, u.id, "GENERAL"), 3003);
  }
}

TEST(Reader, HelpAndMovingForSysops) {
  MsgBoard b;
  fill(b, 1);
  User u = b.add_user("Reader", "secret1", 50);
  {
    Caller k = plain_caller(b, u, at_prompts({"?", "m", "q"}));
    k.run(read_messages(k.s(), "GENERAL", 0, false));
    EXPECT_NE(k.seen().find("Reading messages\r\nEnter  Next message      -  Previous"), std::string::npos);
    EXPECT_EQ(k.seen().find("Move to which area"), std::string::npos);
  }
  User boss = b.add_user("Boss", "secret1", 90);
  Caller k = plain_caller(b, boss, {{"=Menu) (", "m"}, {"GENERAL): ", "chat\r"}, {"=Menu) (", "q"}});
  k.run(read_messages(k.s(), "GENERAL", 0, false));
  EXPECT_NE(k.seen().find("Moved to CHAT as message 1."), std::string::npos);
  EXPECT_TRUE(b.logged("Boss moved message 1 from GENERAL to CHAT"));
  EXPECT_EQ(area_counts(b.db, "GENERAL").first, 0);
}

TEST(Reader, TheLogNamesTheAreasAsTheSettingsSpellThem) {
  // The message base keeps area codes upper-case; the log lines of a move
  // and a delete name them as areas.toml does.
  MsgBoard b;
  b.config.groups[0].area[0].code = "General";
  b.config.groups[0].area[1].code = "Chat";
  b.post("general", "one");
  b.post("GENERAL", "two");
  User boss = b.add_user("Boss", "secret1", 90);
  std::vector<DialogStream::Step> steps = at_prompts({"m"});
  steps.push_back({"GENERAL): ", "chat\r"});
  for (const auto& s : at_prompts({"+", "d"})) steps.push_back(s);
  steps.push_back({"Delete this message", "y"});
  for (const auto& s : at_prompts({"q"})) steps.push_back(s);
  Caller k = plain_caller(b, boss, steps);
  k.run(read_messages(k.s(), "general", 0, false));
  EXPECT_TRUE(b.logged("Boss moved message 1 from General to Chat"));
  EXPECT_TRUE(b.logged("Boss deleted Alice's message 2 in General"));
  EXPECT_EQ(area_counts(b.db, "chat").first, 1);
}

TEST(MoveMessage, TargetsAndNumbers) {
  MsgBoard b;
  User boss = b.add_user("Boss", "secret1", 90);
  // CHAT's highest number is a deleted message 17.
  for (int i = 1; i <= 17; ++i) b.post("CHAT", "c" + std::to_string(i));
  for (int i = 1; i <= 17; ++i) delete_msg(b.db, msg_by_num(b.db, "CHAT", i)->id);
  const Msg parent = b.post("GENERAL", "parent");
  Msg reply = make_msg("GENERAL", "reply");
  reply.reply_to = parent.num;
  reply.reply_msgid = "<parent>";
  reply = post_msg(b.db, reply);
  struct Case {
    std::string typed;
    std::string seen;
  } cases[] = {
      {"\r", "Move to which area (code, e.g. GENERAL): \r\n"},
      {"nowhere\r", "NOWHERE\r\nNo area with that code.\r\n"},
      {"chat\r", "CHAT\r\nMoved to CHAT as message 18.\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    Caller k = plain_caller(b, boss, {{"GENERAL): ", c.typed}});
    k.run(move_message(k.s(), reply));
    EXPECT_TRUE(k.seen().ends_with(c.seen)) << k.seen();
  }
  const Msg moved = *msg_by_id(b.db, reply.id);
  EXPECT_EQ(moved.area, "CHAT");
  EXPECT_EQ(moved.num, 18);
  EXPECT_EQ(moved.reply_to, 0);
  EXPECT_EQ(moved.reply_msgid, "<parent>");
  EXPECT_TRUE(b.logged("Boss moved message 2 from GENERAL to CHAT"));

  // A message purged meanwhile is not reported as moved.
  raw_exec(b.db.path(), "DELETE FROM msgs WHERE id=" + std::to_string(reply.id));
  Caller k = plain_caller(b, boss, {{"GENERAL): ", "CHAT\r"}});
  k.run(move_message(k.s(), reply));
  EXPECT_NE(k.seen().find("That message is no longer in the message base."), std::string::npos);
}

TEST(NewMessageScan, AnnouncesAreasWithNewMessages) {
  MsgBoard b;
  User u = b.add_user("Scanner", "secret1", 50);
  {
    Caller k = plain_caller(b, u);
    k.run(new_message_scan(k.s(), true));
    EXPECT_EQ(k.seen(), "\r\nNo new messages.\r\n");
  }
  fill(b, 3, "GENERAL");
  fill(b, 2, "FIDO");
  set_lastread(b.db, u.id, "GENERAL", 1);
  {
    // Only the current group: FIDO is passed over.
    Caller k = plain_caller(b, u, at_prompts({"n"}));
    k.run(new_message_scan(k.s(), false));
    EXPECT_NE(k.seen().find("\r\nLocal           General chat" + std::string(33, ' ') + "New:    2 of 3\r\n"),
              std::string::npos)
        << k.seen();
    EXPECT_EQ(k.seen().find("Fido echo"), std::string::npos);
    EXPECT_EQ(shown_subjects(k.seen()), (std::vector<std::string>{"s2"}));
  }
  {
    // Stopped part-way last time: it goes on after the highest shown; N
    // ends one area, and Q ends the whole scan without the closing text.
    Caller k = plain_caller(b, u, at_prompts({"n", "q"}));
    k.run(new_message_scan(k.s(), true));
    EXPECT_EQ(shown_subjects(k.seen()), (std::vector<std::string>{"s3", "s1"}));
    EXPECT_EQ(k.seen().find("No new messages."), std::string::npos);
    EXPECT_EQ(msg_state(k.s()).group, 1u);  // the last area read is current
  }
  {
    // With the current group having nothing new, only the closing text.
    Caller k = plain_caller(b, u);
    k.run(new_message_scan(k.s(), false));
    EXPECT_EQ(k.seen(), "\r\nNo new messages.\r\n");
  }
  // A pointer above the highest number (deleted at the end) means nothing new.
  set_lastread(b.db, u.id, "FIDO", 99);
  Caller k = plain_caller(b, u);
  k.run(new_message_scan(k.s(), true));
  EXPECT_EQ(k.seen(), "\r\nNo new messages.\r\n");
}

TEST(Reader, AnAreaOfMoreThanAHundredThousandMessages) {
  // One chain of replies, linked by number and by Message-ID (each link
  // an indexed look-up, or the thread view would walk the area). The
  // reader once loaded the first 100,000 on entry: a new-scan from the
  // 100,000th found nothing new after it.
  MsgBoard b;
  User u = b.add_user("Reader", "secret1", 50);
  raw_exec(b.db.path(),
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<100002) "
           "INSERT INTO msgs (area, num, from_name, from_user, to_name, to_user, subject, date, tz, "
           "body, reply_to, msgid, reply_msgid, origin, from_net, to_net, private, read, deleted, "
           "extra, imported, ftn_exported, qwk_exported) SELECT 'GENERAL', i, 'Writer', 0, 'All', "
           "0, 'subject ' || i, 1700000000 + i, 0, 'body of ' || i, CASE WHEN i>1 THEN i-1 ELSE 0 "
           "END, '<' || i || '>', CASE WHEN i>1 THEN '<' || (i-1) || '>' ELSE '' END, 'local', '', '', 0, 0, "
           "0, '', 0, 0, 0 FROM n");
  const auto start = process_cpu_time();
  {
    // From the first: a jump far on, one on, the thread (followed up at
    // most 1,000 links, so the view's 1,001 reach the message itself), and
    // a jump back to the first.
    Caller k = plain_caller(b, u, at_prompts({"99999\r", "+", "t", "1\r", "q"}));
    k.run(read_messages(k.s(), "GENERAL", 0, false));
    EXPECT_EQ(shown_subjects(k.seen()), (std::vector<std::string>{"subject 1", "subject 99999",
                                                                  "subject 100000", "subject 1"}));
    EXPECT_NE(k.seen().find("(1 of 100002)"), std::string::npos);
    EXPECT_NE(k.seen().find("(100000 of 100002)"), std::string::npos);
    EXPECT_NE(k.seen().find("Thread: subject 99000 (1001 messages)"), std::string::npos);
    EXPECT_EQ(get_lastread(b.db, u.id, "GENERAL"), 100000);
  }
  {
    // A new-scan from the 100,000th goes on to the last, and back.
    Caller k = plain_caller(b, u, at_prompts({"+", "-", "-", "q"}));
    EXPECT_TRUE(k.run(read_messages(k.s(), "GENERAL", 100000, true)));
    EXPECT_EQ(shown_subjects(k.seen()), (std::vector<std::string>{"subject 100001", "subject 100002",
                                                                  "subject 100001", "subject 100000"}));
    EXPECT_NE(k.seen().find("(100001 of 100002)"), std::string::npos);
    EXPECT_EQ(get_lastread(b.db, u.id, "GENERAL"), 100002);
  }
  {
    // Enter past the end of the stretch held (1,000 on from the start)
    // loads the next one and goes on in order; "-" past the start of that
    // one (1,000 back) the same way back.
    set_lastread(b.db, u.id, "GENERAL", 0);
    std::vector<std::string> keys(1001, "+");
    keys.insert(keys.end(), 1002, "-");
    keys.push_back("q");
    Caller k = plain_caller(b, u, at_prompts(keys));
    k.run(read_messages(k.s(), "GENERAL", 49000, false));
    const auto shown = shown_subjects(k.seen());
    ASSERT_EQ(shown.size(), 2004u);
    for (size_t i = 0; i <= 1001; ++i) ASSERT_EQ(shown[i], "subject " + std::to_string(49001 + i));
    for (size_t i = 0; i <= 1002; ++i) ASSERT_EQ(shown[1001 + i], "subject " + std::to_string(50002 - i));
    EXPECT_NE(k.seen().find("(50002 of 100002)"), std::string::npos);
    EXPECT_NE(k.seen().find("(49000 of 100002)"), std::string::npos);
    EXPECT_EQ(get_lastread(b.db, u.id, "GENERAL"), 50002);
  }
  const auto took = process_cpu_time() - start;
  EXPECT_LT(took, std::chrono::seconds(20));
}

}  // namespace
