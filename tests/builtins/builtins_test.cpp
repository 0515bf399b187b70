// The caller's built-in programs driven by scripted keys: text files, the settings screen, who's online, the last callers, node
// messages, the auto-message and the information menu.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "builtins/builtins.hpp"
#include "tests/support/builtins_support.hpp"
#include "shell/shell.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "db/callers.hpp"
#include "db/log.hpp"
#include "db/readptrs.hpp"
#include "db/users.hpp"

using namespace kestrove;
using namespace kestrove::testing;

namespace {

}  // namespace

// ---- Text files ----------------------------------------------------------------

TEST(TextFiles, ListsRegularFilesOfBothFoldersWithTheirTitles) {
  BuiltinRig rig;
  rig.write("screens/textfiles/rules.txt", "r");
  rig.write("screens/textfiles/Rules_of_play.ans", "p");
  // A name that starts with a dot is listed like any other, and its title stays whole: the leading
  // dot does not count as the start of an extension.
  rig.write("screens/textfiles/.profile", "x");
  // The folder itself is no regular file and is not searched, so neither "sub" nor "inner" may
  // turn up.
  rig.write("screens/textfiles/sub/inner.txt", "hidden");
  // Only the last extension is taken off, which leaves "guide.final".
  rig.write("text/textfiles/guide.final.txt", "g");
  // The link leads to a regular file but is still left out, so a link cannot bring a file into the
  // list.
  std::filesystem::create_symlink(rig.dir / "screens/textfiles/rules.txt", rig.dir / "text/textfiles/link.txt");
  const auto files = text_file_list(*rig.config);
  std::vector<std::string> titles;
  for (const auto& f : files) titles.push_back(text_file_title(f));
  // The screens folder sorts first; within it names are in byte order.
  EXPECT_EQ(titles, (std::vector<std::string>{".profile", "Rules of play", "rules", "guide.final"}));
}

TEST(TextFiles, ShowsThePickedFileThenTheListAgain) {
  // The 2 picks beta without an Enter, the space answers the pause after the file, and Enter at
  // the prompt that comes back quits.
  BuiltinRig rig({"2", " ", "\r"});
  rig.write("text/textfiles/alpha.txt", "First file\r\n");
  // The file holds a code, so the test also shows that text files go through the @ codes and are
  // not sent byte for byte.
  rig.write("text/textfiles/beta.txt", "Second file shown @BBS@\r\n");
  rig.settings().main.bbs.name = "Harbour";
  rig.run(text_files(*rig.s));
  const std::string seen = rig.seen();
  // Once before the file and once after it.
  EXPECT_EQ(count_of(seen, "Text files\n"), 2u);
  EXPECT_NE(seen.find("  1: alpha\n  2: beta\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Second file shown Harbour"), std::string::npos);
  EXPECT_EQ(seen.find("First file"), std::string::npos);
  EXPECT_NE(seen.find("Which or Quit: "), std::string::npos);
}

TEST(TextFiles, NoFilesSaysSo) {
  // No keys are scripted, because with an empty list the program ends by itself without a prompt
  // or a pause.
  BuiltinRig rig;
  rig.run(text_files(*rig.s));
  EXPECT_NE(rig.seen().find("There are no text files here yet."), std::string::npos);
}

// ---- User settings ---------------------------------------------------------------

TEST(UserSettings, GuestAccountsAreRefusedWhateverTheirLevel) {
  BuiltinRig rig({" "});
  rig.s->user.restrict = "g";
  // Well above the 90 that the other tests use for a sysop, which shows that the guest letter is
  // not lifted by level.
  rig.s->user.level = 95;
  rig.run(user_settings(*rig.s));
  EXPECT_NE(rig.seen().find("The guest account's settings can't be changed."), std::string::npos);
  EXPECT_EQ(rig.seen().find("Your settings"), std::string::npos);
}

TEST(UserSettings, ScreenSizeIsHeldToItsBounds) {
  struct Case {
    std::string cols, rows;
    uint16_t want_cols, want_rows;
  };
  // Columns are held to 40 to 255 and rows to 10 to 255; an answer outside is moved to the nearer
  // bound, not refused. An empty answer keeps the old 80 by 24 and does not become the lower
  // bound.
  const Case cases[] = {
      {"20", "5", 40, 10},
      {"999", "999", 255, 255},
      {"132", "50", 132, 50},
      {"", "", 80, 24},  // erased and left empty: unchanged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cols + "x" + c.rows);
    // Two backspaces erase the pre-filled value.
    BuiltinRig rig({"s", "\b\b" + c.cols + "\r", "\b\b" + c.rows + "\r", "q"});
    rig.s->term.paging = false;  // a 10-row screen would pause inside the settings
    rig.run(user_settings(*rig.s));
    // The new size counts for the running session at once, not from the next call on.
    EXPECT_EQ(rig.s->term.cols, c.want_cols);
    EXPECT_EQ(rig.s->term.rows, c.want_rows);
    EXPECT_NE(rig.seen().find(fmt::format("Screen size    {} x {}", c.want_cols, c.want_rows)), std::string::npos);
  }
}

TEST(UserSettings, SavesOnlyWhatTheScreenChanged) {
  // The sysop raises the level and changes the location while the caller is
  // on; the caller then switches pausing on. The sysop's edit stays.
  BuiltinRig rig({"p", "q"});
  {
    // This edits a second copy read from the database. The session's own copy in rig.s->user still
    // has the old level, location and credits, as it would when a sysop saves from elsewhere.
    User u = *user_by_id(rig.s->db, rig.s->user.id);
    u.level = 77;
    u.location = "Set by the sysop";
    u.credits = 500;
    save_user(rig.s->db, u);
  }
  // P switches the setting over, so it has to start from off for the test to see it go on.
  rig.s->user.pause = false;
  rig.run(user_settings(*rig.s));
  // Read afresh from the database, since the session's copy would not tell what was saved.
  const User stored = *user_by_id(rig.s->db, rig.s->user.id);
  EXPECT_TRUE(stored.pause);
  EXPECT_TRUE(rig.s->term.paging);
  // Writing back the session's whole record would undo the sysop's three edits here; the settings
  // screen must save only the fields it changed.
  EXPECT_EQ(stored.level, 77);
  EXPECT_EQ(stored.location, "Set by the sysop");
  EXPECT_EQ(stored.credits, 500);
}

TEST(UserSettings, EachChoiceIsStoredAndShown) {
  // Plain text while UTF-8 is on; Zmodem for a lower-case z; Enter at the
  // editor prompt keeps Line for an editor of FULL; an erased location.
  BuiltinRig rig({"t", "p", "e", "\r", "l", "\x15\r", "r", "jane doe\r", "x", "f", "y", "\r"});
  // Small on purpose: the screen has to find the name Zmodem for it all the same, while a choice
  // made on the screen is stored as a capital, Y below.
  rig.s->user.protocol = "z";
  rig.s->user.editor = "FULL";
  rig.s->user.location = "Harbourside";
  rig.run(user_settings(*rig.s));
  const std::string seen = rig.seen();
  EXPECT_NE(seen.find("File transfer protocol  Zmodem"), std::string::npos);
  // The choice is stored as ascii, but the session goes on in UTF-8, so the screen shows both the
  // terminal in use and the setting.
  EXPECT_NE(seen.find("Terminal       TTY UTF-8 (set: ascii)"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Full-screen or Line editor: L"), std::string::npos);
  const User stored = *user_by_id(rig.s->db, rig.s->user.id);
  EXPECT_EQ(stored.charset, "ascii");
  // Enter takes the offered letter L and stores "line", although the field held "FULL" before.
  EXPECT_EQ(stored.editor, "line");
  // Ctrl-U (\x15) wipes the pre-filled location, so Enter then sends an empty one. Here empty is a
  // real answer, unlike at the screen size, where it means unchanged.
  EXPECT_EQ(stored.location, "");
  // Typed in small letters; the first letter of each word is raised before it is stored.
  EXPECT_EQ(stored.real_name, "Jane Doe");
  EXPECT_TRUE(stored.expert);
  EXPECT_EQ(stored.protocol, "Y");
  EXPECT_NE(seen.find("File transfer protocol  Ymodem"), std::string::npos);
  // Enter at "Which" quits.
  EXPECT_TRUE(seen.ends_with("Which: Q\n")) << seen.substr(seen.size() - 40);
}

TEST(UserSettings, PasswordChange) {
  struct Case {
    std::string name;
    std::vector<std::string> typed;
    std::string said;
    std::string works;  // the password that checks afterwards
  };
  // Five characters are too few and six are enough. The two entries are compared with regard to
  // case, so sixsix and sixsiX differ. After a wrong current password the new one is not asked
  // for, which is why that case has fewer answers.
  const Case cases[] = {
      {"wrong current password", {"w", "nope\r", " ", "q"}, "That isn't right.", "secret99"},
      {"too short", {"w", "secret99\r", "five5\r", "five5\r", " ", "q"},
       "Not changed: too short, or the two were different.", "secret99"},
      {"different", {"w", "secret99\r", "sixsix\r", "sixsiX\r", " ", "q"},
       "Not changed: too short, or the two were different.", "secret99"},
      {"changed", {"w", "secret99\r", "sixsix\r", "sixsix\r", " ", "q"}, "Password changed.", "sixsix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuiltinRig rig(c.typed);
    rig.run(user_settings(*rig.s));
    EXPECT_NE(rig.seen().find(c.said), std::string::npos) << rig.seen();
    // Checked against the stored account, so a refusal that changed the password anyway would be
    // caught, as would a success that stored nothing.
    EXPECT_TRUE(check_password(rig.s->db, rig.s->user.id, c.works));
  }
}

// ---- Who's online ----------------------------------------------------------------

TEST(WhosOnline, EveryNodeWithItsCallerAndTheSysopsStateWords) {
  // The same nodes are shown to both kinds of reader, so the differences below come from the level
  // alone.
  for (const bool sysop : {false, true}) {
    SCOPED_TRACE(sysop ? "sysop" : "caller");
    BuiltinRig rig;
    if (sysop) rig.s->user.level = 90;
    const uint16_t bob = rig.take_node("Bobby Tables The Third Of Harbour", "Quay", 8);
    // An empty alias and user number 0 stand for a node in use whose caller has not logged on yet.
    const uint16_t logging_on = rig.take_node("", "", 0);
    const uint16_t quiet = rig.take_node("Carol", "Dock", 9, true, "SSH");
    user_set_quiet(*rig.server, 9, true);
    node_set_locked(*rig.server, logging_on, true);
    // The rows below are written for fixed node numbers: Alice has 1 and the others take 2, 3 and
    // 4 in the order asked for.
    ASSERT_EQ(bob, 2);
    ASSERT_EQ(quiet, 4);
    rig.run(show_whos_online(*rig.s));
    const std::string seen = rig.seen();
    EXPECT_NE(seen.find("Node  User                  Doing\n"), std::string::npos);
    EXPECT_NE(seen.find("   1  Alice                 at the main menu via Telnet\n"), std::string::npos) << seen;
    // An alias longer than 20 characters is shown whole.
    EXPECT_NE(seen.find("   2  Bobby Tables The Third Of Harbour  at the main menu via Telnet\n"), std::string::npos);
    if (sysop) {
      // The locked state is a sysop's matter, so a plain caller sees the same row without that
      // word.
      EXPECT_NE(seen.find("   3  someone is logging on (locked)\n"), std::string::npos) << seen;
      EXPECT_NE(seen.find("   4  Carol                 at the main menu via SSH (quiet)\n"), std::string::npos);
    } else {
      EXPECT_NE(seen.find("   3  someone is logging on\n"), std::string::npos) << seen;
      // A quiet caller's node looks free to other callers. Only a sysop sees Carol, marked as
      // quiet.
      EXPECT_NE(seen.find("   4  waiting for a caller\n"), std::string::npos);
    }
    // The program returns straight away; no key is scripted, so a pause would have nothing to
    // read.
    EXPECT_EQ(seen.find("[Hit a key]"), std::string::npos);
  }
}

// ---- Last callers ----------------------------------------------------------------

TEST(LastCallers, NewestFirstWithAliasesAndLocationsCutAndThePause) {
  FixedZone utc("UTC");
  BuiltinRig rig({" "});
  User u = user_default();
  u.id = 3;
  u.alias = "A Very Long Alias Beyond Twenty";
  u.location = "Somewhere Far Beyond The Sea Wall";
  // The clock is set before each record_call, because the time of the call is taken from it.
  rig.time.clock().set_unix(0);
  record_call(rig.s->db, u, 2, "Telnet", "10.0.0.1");
  u.alias = "Bob";
  u.location = "Quay";
  // 50400 seconds are 14 hours, so this call shows as 14:00 on the same first day.
  rig.time.clock().set_unix(50400);
  record_call(rig.s->db, u, 3, "SSH", "10.0.0.2");
  rig.run(show_last_callers(*rig.s));
  const std::string seen = rig.seen();
  // The alias column is 20 wide and the location column 24. That cuts the other caller to "A Very
  // Long Alias Be" and "Somewhere Far Beyond The".
  const size_t bob = seen.find("  Bob                  Quay                     SSH      Thu 1 Jan 14:00\n");
  const size_t other = seen.find(
      "  A Very Long Alias Be Somewhere Far Beyond The Telnet   Thu 1 Jan 00:00\n");
  // The columns stay in line: a long alias is cut to its column, as the location is.
  EXPECT_EQ(seen.find("Beyond Twenty"), std::string::npos) << seen;
  EXPECT_NE(bob, std::string::npos) << seen;
  EXPECT_NE(other, std::string::npos) << seen;
  // Bob called later but stands first in the output.
  EXPECT_LT(bob, other);
  EXPECT_NE(seen.find("[Hit a key]"), std::string::npos);
}

TEST(LastCallers, CtrlCStopsTheListButThePauseStillFollows) {
  BuiltinRig rig({" "});
  User u = user_default();
  u.alias = "Caller";
  for (int i = 0; i < 5; ++i) record_call(rig.s->db, u, 2, "Telnet", "10.0.0.1");
  // Typed while the list is going out.
  rig.s->term.input.push_back(3);
  rig.run(show_last_callers(*rig.s));
  const std::string seen = rig.seen();
  // One row gets out before the waiting Ctrl-C is noticed, and the other four are dropped.
  EXPECT_EQ(count_of(seen, "  Caller "), 1u) << seen;
  EXPECT_NE(seen.find("[Hit a key]"), std::string::npos);
  // The stop must not outlast the list. If the flag stayed set, output that follows could be cut
  // short as well.
  EXPECT_FALSE(rig.s->term.abort);
}

// ---- Node messages ---------------------------------------------------------------

TEST(NodeMessages, AnswersToTheNodePrompt) {
  struct Case {
    std::string name;
    std::string answer;
    std::string said;  // empty: nothing after the message prompt
    // The nodes that must have a message waiting afterwards; for those not named the test demands
    // that nothing came.
    std::vector<uint16_t> reached;
  };
  // A reaches the node still logging on and the quiet one too, but not the sender. A number with
  // no one behind it gets an answer, while text that is neither a number nor a lone A ends without
  // a word.
  const Case cases[] = {
      {"one node", "2", "Sent.", {2}},
      {"everyone, in lower case", "a", "Sent.", {2, 3, 4}},
      {"node 0", "0", "No one is on that node.", {}},
      {"a free node", "5", "No one is on that node.", {}},
      {"two letters", "ab", "", {}},
      {"not a number", "x", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Five nodes, of which 2 to 4 are taken below, leave node 5 free for the "free node" case.
    BuiltinRig rig({c.answer + "\r", "Dinner is at six\r"}, 5);
    rig.take_node("Bob", "Quay", 8);
    rig.take_node("", "", 0);                 // someone logging on
    rig.take_node("Carol", "Dock", 9, true);  // quiet
    rig.run(send_node_message(*rig.s));
    const std::string seen = rig.seen();
    // Only what follows the message prompt is judged, as the list of nodes comes before it. Should
    // the prompt be missing, find gives npos and substr throws, so the case fails there.
    const std::string tail = seen.substr(seen.find("Message: "));
    if (c.said.empty()) {
      EXPECT_EQ(tail.find("Sent."), std::string::npos);
      EXPECT_EQ(tail.find("No one"), std::string::npos);
    } else {
      EXPECT_NE(tail.find(c.said), std::string::npos) << tail;
    }
    for (uint16_t node = 1; node <= 5; ++node) {
      const auto got = rig.messages_for(node);
      const bool want = std::find(c.reached.begin(), c.reached.end(), node) != c.reached.end();
      ASSERT_EQ(got.size(), want ? 1u : 0u) << "node " << node;
      if (want) {
        // The \001 and the letter after it are one colour code. Octal escapes end after three
        // digits; written as \x01c, the c would be read as part of the number.
        EXPECT_EQ(got[0], "\001n\001h\001cMessage from \001wAlice\001c on node 1: \001yDinner is at six");
      }
    }
  }
}

TEST(NodeMessages, RestrictedCallersAreRefusedButSysopsAreNot) {
  {
    BuiltinRig rig;
    rig.s->user.restrict = "c";
    rig.run(send_node_message(*rig.s));
    EXPECT_NE(rig.seen().find("Chat is switched off for your account."), std::string::npos);
    // The refusal comes before the list of nodes is drawn.
    EXPECT_EQ(rig.seen().find("Node  User"), std::string::npos);
  }
  {
    BuiltinRig rig({"2\r", "hi\r"});
    rig.s->user.restrict = "C";
    // With the restriction letter still set, the level alone lets the message through to Bob.
    rig.s->user.level = 90;
    rig.take_node("Bob", "Quay", 8);
    rig.run(send_node_message(*rig.s));
    EXPECT_EQ(rig.messages_for(2).size(), 1u);
  }
}

TEST(NodeMessages, ControlCodesNeverReachAnotherScreen) {
  // A UTF-8 caller types the C1 control CSI (U+009B) to clear the other
  // screen; it is taken out, the words stay.
  BuiltinRig rig({"2\r", "hi \xC2\x9B" "2J there\r"});
  rig.take_node("Bob", "Quay", 8);
  rig.run(send_node_message(*rig.s));
  const auto got = rig.messages_for(2);
  ASSERT_EQ(got.size(), 1u);
  // Only the two bytes of the control are gone. The "2J" after it is plain text and stays,
  // harmless without its lead-in.
  EXPECT_TRUE(got[0].ends_with("\001yhi 2J there")) << got[0];
}

TEST(StripControlCodes, KeepsTabsAndLineEndsOnly) {
  struct Case {
    std::string in, out;
  };
  // Bytes below a space go, except tab, CR and LF, and so does DEL. Of the UTF-8 pairs, U+0080 to
  // U+009F are controls, so C2 9B and C2 85 go while C2 A0, the no-break space just past them,
  // stays. After a Ctrl-A only the control goes and its letter is kept: "\001rred" gives "rred".
  const Case cases[] = {
      {"plain text", "plain text"},
      {"a\tb\r\nc", "a\tb\r\nc"},
      {"\001rred\001n", "rredn"},
      {"esc\x1b[2Jhere", "esc[2Jhere"},
      {"bell\a del\x7f", "bell del"},
      {"c1 \xC2\x9B" "x \xC2\x85y", "c1 x y"},
      {"caf\xC3\xA9 \xC2\xA0nbsp", "caf\xC3\xA9 \xC2\xA0nbsp"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_control_codes(c.in), c.out) << c.in;
  // The length of 10 is given because a string made from the literal alone would end at the NUL,
  // and the test would not see the rest.
  EXPECT_EQ(strip_control_codes(std::string("nul\0inside", 10)), "nulinside");
}

// ---- Auto-message ----------------------------------------------------------------

TEST(AutoMessage, EmptyTableShowsNothingAndTheQuestionComesAtOnce) {
  BuiltinRig rig({"\r"});
  // With no message there is nothing to pause for, so this call uses no key and the Enter is still
  // there for the menu's question below.
  rig.run(show_automsg(*rig.s));
  EXPECT_EQ(rig.raw(), "");
  rig.run(automsg_menu(*rig.s));
  const std::string seen = rig.seen();
  EXPECT_EQ(seen.find("[Hit a key]"), std::string::npos);
  EXPECT_NE(seen.find("Write a new auto-message"), std::string::npos);
  // Enter took the offered No, so the table is still empty.
  EXPECT_FALSE(latest_automsg(rig.s->db));
}

TEST(AutoMessage, ShowsTheNewestWithItsDate) {
  FixedZone utc("UTC");
  BuiltinRig rig({" "});
  rig.time.clock().set_unix(1772841600);  // 7 March 2026
  // The clock is not set again between the two, so the newest has to be the one added last, even
  // when both bear the same date.
  add_automsg(rig.s->db, "Old", "older words");
  add_automsg(rig.s->db, "Bob", "line one\r\nline two");
  rig.run(show_automsg(*rig.s));
  const std::string seen = rig.seen();
  EXPECT_NE(seen.find("Auto-message from Bob, 07 Mar 2026:\nline one\nline two\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("older words"), std::string::npos);
  EXPECT_NE(seen.find("[Hit a key]"), std::string::npos);
}

TEST(AutoMessage, WritingOneToThreeLines) {
  struct Case {
    std::string name;
    std::vector<std::string> typed;
    // Empty means that nothing may be stored, which the test keeps apart from storing an empty
    // text.
    std::optional<std::string> stored;
  };
  // Lines are joined with CR LF and none follows the last. A line of spaces counts as blank and
  // ends the text. Three lines are the limit, so that case has no Enter for a fourth.
  const Case cases[] = {
      {"three lines and no fourth prompt", {"y", "one\r", "two\r", "three\r"}, "one\r\ntwo\r\nthree"},
      {"a blank line ends early", {"y", "only\r", "   \r"}, "only"},
      {"a blank first line stores nothing", {"y", "\r"}, std::nullopt},
      {"Enter takes No", {"\r"}, std::nullopt},
      {"control codes are taken out", {"y", "a \xC2\x9B" "b\r", "\r"}, "a b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuiltinRig rig(c.typed);
    rig.run(automsg_menu(*rig.s));
    const auto m = latest_automsg(rig.s->db);
    // An ASSERT, so that below, whenever there is a message, the expected text is there to be read
    // too.
    ASSERT_EQ(m.has_value(), c.stored.has_value());
    if (m) {
      EXPECT_EQ(m->text, *c.stored);
      EXPECT_EQ(m->alias, "Alice");
      EXPECT_NE(rig.seen().find("Saved."), std::string::npos);
    } else {
      EXPECT_EQ(rig.seen().find("Saved."), std::string::npos);
    }
  }
}

TEST(AutoMessage, RestrictionLetterWStopsTheQuestionBelowSysopLevel) {
  for (const uint8_t level : {50, 90}) {
    SCOPED_TRACE(int(level));
    // The space answers the pause after Bob's message and the Enter says No to the question. At
    // level 50 the question does not come, and the Enter is left over.
    BuiltinRig rig({" ", "\r"});
    rig.s->user.restrict = "w";
    rig.s->user.level = level;
    add_automsg(rig.s->db, "Bob", "hello");
    rig.run(automsg_menu(*rig.s));
    const bool asked = rig.seen().find("Write a new auto-message") != std::string::npos;
    // The letter w holds at level 50 and is lifted at 90.
    EXPECT_EQ(asked, level >= 90);
    // The restriction stops only the writing: the current message is shown, with its pause, at
    // both levels.
    EXPECT_NE(rig.seen().find("[Hit a key]"), std::string::npos);
  }
}

// ---- Information -------------------------------------------------------------------

TEST(InfoMenu, KeysAndTheExpertPrompt) {
  // V shows the version page, the space ends its pause, and Enter at the menu counts as Q, which
  // the last check sees echoed.
  BuiltinRig rig({"v", " ", "\r"});
  // An expert gets the short prompt only, so neither the title nor the lines of the menu may
  // appear.
  rig.s->user.expert = true;
  rig.run(info_menu(*rig.s));
  const std::string seen = rig.seen();
  EXPECT_EQ(seen.find("Your statistics"), std::string::npos);
  EXPECT_EQ(seen.find("Information\n"), std::string::npos);
  // The three escaped bytes are U+25A0, a filled square, in UTF-8.
  EXPECT_NE(seen.find("Info \xE2\x96\xA0 [Y,I,V,S,L,U,Q]: V\n"), std::string::npos) << seen;
  // Compared with the function's own result, so the test need not change with the version.
  EXPECT_NE(seen.find(product_line()), std::string::npos);
  EXPECT_NE(seen.find("Up:        0m"), std::string::npos);
  EXPECT_TRUE(seen.ends_with("[Y,I,V,S,L,U,Q]: Q\n"));
}

TEST(InfoMenu, SystemInformationWithoutAScreen) {
  BuiltinRig rig({"i", " ", "q"});
  // A reference into the rig's settings, so the names given here are what the program reads when
  // it runs.
  auto& c = rig.settings();
  c.main.bbs.name = "Harbour Light";
  c.main.bbs.sysop = "Keeper";
  c.main.bbs.location = "The Point";
  rig.run(info_menu(*rig.s));
  const std::string seen = rig.seen();
  // The four nodes and the one user, Alice, come from the rig's defaults.
  EXPECT_NE(seen.find("Harbour Light\nSysop: Keeper\nLocation: The Point\nNodes: 4\n\nUsers: 1  Up: 0m\n"),
            std::string::npos)
      << seen;
  // Nothing counted yet: zeros in all six places.
  EXPECT_NE(seen.find("             Today     Total\nCalls              0         0\nNew users          0         0\n"
                      "Posts              0         0\n"),
            std::string::npos);
}

TEST(InfoMenu, ThisMessageArea) {
  struct Case {
    std::string name;
    // Changes a fresh local area into the kind the case is about; a case that changes nothing
    // tests the local one.
    std::function<void(Area&)> set;
    std::string network;
    std::string scan;
    bool note;
  };
  // An area with an echo tag is described by its echo even if a QWK hub is set as well. With
  // neither it counts as local.
  const Case cases[] = {
      {"local", [](Area&) {}, "local to this BBS", "yes", false},
      {"echo", [](Area& a) { a.ftn_network = "fidonet"; a.ftn_tag = "GENERAL"; }, "fidonet echo GENERAL", "yes", false},
      {"echo wins over qwk",
       [](Area& a) {
         a.ftn_network = "fidonet";
         a.ftn_tag = "GENERAL";
         a.qwk_hub = "HUB";
       },
       "fidonet echo GENERAL", "yes", false},
      {"qwk", [](Area& a) { a.qwk_hub = "HUB"; a.qwk_conf = 12; }, "HUB conference 12", "yes", false},
      {"moderated, off the scan", [](Area& a) { a.moderated = "LEVEL 99"; a.default_scan = false; },
       "local to this BBS", "no", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuiltinRig rig({"s", " ", "q"});
    Group g;
    g.name = "Local";
    Area a = area("GENERAL", "General");
    a.description = "Talk of the town";
    // This has to come before the area is copied into the group on the next line, since later
    // changes to a would not reach the settings.
    c.set(a);
    g.area = {a};
    rig.settings().groups = {g};
    post(rig, "GENERAL", "Bob", "hello", 3);
    // One below the highest number, so that "read up to" cannot be mistaken for either of the two
    // counts beside it, both 3.
    set_lastread(rig.s->db, rig.s->user.id, "GENERAL", 2);
    rig.run(info_menu(*rig.s));
    const std::string seen = rig.seen();
    EXPECT_NE(seen.find("General (Local, code GENERAL)\nTalk of the town\n\nMessages: 3  Highest number: 3  You have "
                        "read up to: 2\nNetwork: " +
                        c.network + "\nIn your new-message scan: " + c.scan),
              std::string::npos)
        << seen;
    // Compared with the flag, so the note must be there for the moderated area and must be missing
    // for the others.
    EXPECT_EQ(seen.find("Posts are checked by the sysop") != std::string::npos, c.note);
  }
  // No areas at all: S shows nothing and the menu comes again.
  BuiltinRig rig({"s", "q"});
  rig.run(info_menu(*rig.s));
  // The menu is drawn at the start and again right after S, with no page and no pause in between.
  EXPECT_EQ(count_of(rig.seen(), "Information\n"), 2u);
  EXPECT_EQ(rig.seen().find("[Hit a key]"), std::string::npos);
}

TEST(InfoMenu, YourStatisticsTakeTheLaterOfCreatedAndFirstOn) {
  FixedZone utc("UTC");
  BuiltinRig rig({"y", " ", "q"});
  // The later of the two dates is shown. The first call here is dated 2023, before the account was
  // made, so the date of creation must win.
  rig.s->user.created = 1772841600;   // 7 March 2026
  rig.s->user.first_on = 1700000000;  // earlier
  rig.s->user.calls = 12;
  rig.run(info_menu(*rig.s));
  EXPECT_NE(rig.seen().find("Calls: 12 (today 0)\nPosts: 0\nUploads: 0  Downloads: 0\nFirst on: 07 Mar 2026\n"),
            std::string::npos)
      << rig.seen();
}

TEST(UserList, NeverLoggedOnAndLongAliases) {
  FixedZone utc("UTC");
  BuiltinRig rig({" "});
  // The account is created first and then saved again with its location and last call, which
  // create_user is not given.
  User bob = create_user(rig.s->db, "Bartholomew Fitzgerald-Smythe", "secret99", 20, 60);
  bob.location = "Quay";
  bob.last_on = 1772841600;
  save_user(rig.s->db, bob);
  rig.run(show_user_list(*rig.s));
  const std::string seen = rig.seen();
  EXPECT_NE(seen.find("  #  Name                  Location                    Last on\n"), std::string::npos);
  // Alice has made no call that was recorded, so the column says "never" and not a date from 1970.
  EXPECT_NE(seen.find("  1  Alice                 Harbourside                 never\n"), std::string::npos) << seen;
  // The alias is cut to 20 characters, "Bartholomew Fitzgera", which keeps the later columns in
  // line. Who's online does not cut and shows a long alias whole.
  EXPECT_NE(seen.find("  2  Bartholomew Fitzgera  Quay                        07 Mar 2026\n"), std::string::npos);
  EXPECT_NE(seen.find("[Hit a key]"), std::string::npos);
}

// ---- Reaching the programs -------------------------------------------------------

TEST(BuiltinsReached, ThroughTheDispatcher) {
  struct Case {
    std::string action;
    // Just enough keys to leave the program again; those that end by themselves have none.
    std::vector<std::string> typed;
    std::string shows;
  };
  // "NodeMsg" is found in spite of its capitals, and "avatar:x" still reaches the avatar program
  // with text after the colon.
  const Case cases[] = {
      {"findtext", {"\r"}, "Text to search for: "},
      {"who", {}, "Node  User                  Doing"},
      {"NodeMsg", {"\r"}, "Send a message to node number"},
      {"bulletins", {" "}, "There are no bulletins."},
      {"gazette", {" "}, "[ ON THE BOARD RIGHT NOW ]"},
      {"lastcallers", {" "}, "Last callers"},
      {"automsg", {"\r"}, "Write a new auto-message"},
      {"userconfig", {"q"}, "Your settings"},
      {"userlist", {" "}, "Last on"},
      {"info", {"q"}, "Information"},
      {"textfiles", {}, "There are no text files here yet."},
      {"avatar:x", {"q"}, "Your avatar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    BuiltinRig rig(c.typed);
    // The dispatcher must report the action as known, apart from what the program itself puts on
    // the screen.
    EXPECT_TRUE(rig.run(shell_run_action(*rig.s, c.action)));
    EXPECT_EQ(rig.seen().find("Unknown command"), std::string::npos);
    EXPECT_NE(rig.seen().find(c.shows), std::string::npos) << rig.seen();
  }
}

TEST(BuiltinsReached, ThroughTheMainMenuKeys) {
  struct Case {
    std::string name;
    std::vector<std::string> typed;  // the key, then what leaves the program
    std::string shows;
  };
  // Control keys are given by number: \x15 is Ctrl-U, the 21st letter, and \x10 is Ctrl-P, the
  // 16th. Commands that start with a slash are typed as two characters.
  const Case cases[] = {
      {"F", {"f", "\r"}, "Text to search for: "},
      {"A", {"a", "\r"}, "Write a new auto-message"},
      {"D", {"d", "q"}, "Your settings"},
      {"U", {"u", " "}, "Last on"},
      {"I", {"i", "q"}, "Information"},
      {"I then L", {"i", "l", " ", "q"}, "Last callers"},
      {"G", {"g"}, "There are no text files here yet."},
      {"Ctrl-U", {"\x15"}, "Node  User"},
      {"Ctrl-P", {"\x10", "\r"}, "Send a message to node number"},
      {"/L", {"/l"}, "Node  User"},
      {"/A", {"/a", "q"}, "Your avatar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because the case is const and the keys that leave the menu are added to it before
    // the rig is built.
    std::vector<std::string> typed = c.typed;
    // The pause before the menu is drawn again, then log off.
    typed.push_back(" ");
    // Has to come last: it logs off, and that is what lets builtin_main_menu return.
    typed.push_back("/o");
    BuiltinRig rig(typed);
    rig.run(builtin_main_menu(*rig.s));
    EXPECT_EQ(rig.seen().find("Unknown command"), std::string::npos);
    EXPECT_NE(rig.seen().find(c.shows), std::string::npos) << rig.seen();
  }
}

TEST(CallerText, LocationsOthersSeeCarryNoControlCodes) {
  // Typed at the settings screen: the C1 control is not stored.
  {
    // Ctrl-U first wipes the location already in the field. The literal is split after \x9B
    // because the 2 that follows is a hex digit and would be read as part of the escape.
    BuiltinRig rig({"l", "\x15" "Dock\xC2\x9B" "2J\r", "q"});
    rig.run(user_settings(*rig.s));
    // The control is taken out before the location is stored, and the printable "2J" stays behind
    // as text.
    EXPECT_EQ(user_by_id(rig.s->db, rig.s->user.id)->location, "Dock2J");
  }
  // Stored some other way: the lists show it without its codes, so it
  // cannot clear the reader's screen (Ctrl-A L).
  BuiltinRig rig({" "});
  User u = user_default();
  u.alias = "Mallory\001L";
  u.location = "Nowhere\001L\x1b[2J";
  // Goes straight to the table of calls, past the cleaning at the settings screen, so the list
  // itself has to make the text fit to show.
  record_call(rig.s->db, u, 2, "Telnet", "10.0.0.1");
  rig.run(show_last_callers(*rig.s));
  // Searched in the raw output, as this is about the bytes sent to the reader's terminal.
  EXPECT_EQ(rig.raw().find("\x1b[2J"), std::string::npos);
  // A colour code goes whole: its letter is no part of the name.
  EXPECT_NE(rig.seen().find("Mallory "), std::string::npos) << rig.seen();
  // Here the letter L goes with its Ctrl-A, whereas strip_control_codes alone would leave it and
  // give "MalloryL". The list therefore has to take out colour codes as pairs.
  EXPECT_EQ(rig.seen().find("MalloryL"), std::string::npos) << rig.seen();
}
