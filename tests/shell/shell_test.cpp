// The action dispatcher and the built-in main menu, driven by scripted keys.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/assets.hpp"
#include "base/log.hpp"
#include "msgs/msgs.hpp"
#include "session/services.hpp"
#include "shell/menus.hpp"
#include "shell/shell.hpp"
#include "tests/support/shell_support.hpp"
#include "db/log.hpp"
#include "db/msgs.hpp"
#include "db/readptrs.hpp"

using namespace kestrove;
using namespace kestrove::testing;

namespace {

Area area(std::string code, std::string name) {
  Area a;
  a.code = std::move(code);
  a.name = std::move(name);
  return a;
}

// A level above the caller's own closes the group to them; the default of 0 leaves it open to the
// callers in these tests.
Group group(std::string name, std::vector<Area> areas, uint8_t level = 0) {
  Group g;
  g.name = std::move(name);
  // Built from g.name, because the name parameter has already been moved from. "Local" gives
  // "Local talk", the text the groups listing is checked against.
  g.description = g.name + " talk";
  g.level = level;
  g.area = std::move(areas);
  return g;
}

// Three groups; the second is for sysops only.
void three_groups(ShellRig& rig) {
  // The tests check zero-based positions (Local 0, Sysop 1, Net 2), while the caller sees numbers
  // from 1. The closed group keeps its number, so an ordinary caller is offered 1 and 3 with a gap
  // between them.
  rig.settings().groups = {
      group("Local", {area("GENERAL", "General"), area("CHAT", "Chat")}),
      group("Sysop", {area("SYSOP", "Sysop Only")}, 90),
      group("Net", {area("NET1", "Network One")}),
  };
}

// Puts n messages into one area, with subjects counted from 0. Message numbers start at 1, so in
// an area that was empty "subject 0" is message 1 and "subject 6" is message 7.
void post(ShellRig& rig, std::string area_code, std::string to, int n) {
  for (int i = 0; i < n; ++i) {
    // The area code and the addressee are copied on each pass, not moved, since the next message
    // needs them again.
    Msg m = make_msg(area_code, "subject " + std::to_string(i), 2);
    m.to_name = to;
    post_msg(rig.s->db, m);
  }
}

// One run of the dispatcher: the action text, the keys typed while it runs, and what must hold
// afterwards. The positions after the run are zero-based and default to the starting place, so a
// row that leaves them out also checks that the action moved nothing.
struct ActionCase {
  std::string name;
  std::string action;
  std::vector<std::string> keys;
  // The value the dispatcher returns. Only the logoff row expects false.
  bool result;
  std::string output;  // exactly what the caller sees, escapes taken out
  size_t group_after = 0;
  size_t area_after = 0;
  // Runs once the three groups are in place and before the action, so it can post messages or move
  // the caller. Null means the row starts from the plain rig.
  std::function<void(ShellRig&)> setup = nullptr;
};

// Screen text without its Ctrl-A colour codes.
std::string without_ctrl_a(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A colour code is two bytes, so the byte after Ctrl-A is skipped with it: "\x01hW" becomes
    // "W". A Ctrl-A at the very end moves the index past the end, which simply ends the loop.
    if (text[i] == '\x01') ++i;
    else out += text[i];
  }
  return out;
}

// The records of one module's logger while the capture lives.
struct LogCapture {
  // Adds a sink to the module's logger, so records reach the test as well as the sinks already
  // there. The ring holds 64 records, and older ones are overwritten after that.
  explicit LogCapture(std::string_view module)
      : log(module_log(module)), sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    log->sinks().push_back(sink);
  }
  // Takes off whichever sink is last, so a sink added to the same logger during this object's life
  // has to be removed before it ends. Nested captures on one module do this by being destroyed in
  // reverse order.
  ~LogCapture() { log->sinks().pop_back(); }
  std::shared_ptr<spdlog::logger> log;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
};

}  // namespace

TEST(ShellRunAction, ActionTexts) {
  // Index 1 is Chat, the last area of Local. From here nextarea has to wrap to 0, and a change of
  // group shows whether the area goes back to 0 as well.
  auto at_last_area = [](ShellRig& r) { msg_state(*r.s).area = 1; };
  // The frame characters take several bytes in UTF-8, so the std::string constructor that repeats
  // a single char cannot build these runs.
  auto repeat = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  auto rule = [&](int n) { return repeat("\xE2\x94\x80", n); };
  auto dots = [&](int n) { return repeat("\xC2\xB7", n); };
  // The rows the list action should print for seven messages: the number counts from 1 and the
  // subject from 0, so the last row pairs 7 with "subject 6".
  std::string seven_listed;
  for (int i = 0; i < 7; ++i)
    seven_listed += fmt::format("    {} Alice                  All                      subject {}\n",
                                i + 1, i);
  // Output is compared whole, so echoes, blank lines and erasures count. In the scantoyou row the
  // nine characters of "[Yes] No " are each wiped by backspace, space, backspace before the answer
  // "No" is written. That row also addresses "alice" in lower case, and the messages are still
  // found for the caller.
  const std::vector<ActionCase> cases = {
      {"unknown keyword, argument shown", "frobnicate:x", {}, true, "Unknown command frobnicate:x.\n"},
      {"a long text whole, its control sequence dropped whole",
       "frobnicate:" + std::string(60, 'x') + "\x1b[2J", {}, true,
       "Unknown command frobnicate:" + std::string(60, 'x') + ".\n"},
      {"space before the keyword", " who", {}, true, "Unknown command  who.\n"},
      {"space after the keyword", "who ", {}, true, "Unknown command who .\n"},
      {"empty action", "", {}, true, "Unknown command .\n"},
      {"too long to be a keyword", "scantoyouxyz", {}, true, "Unknown command scantoyouxyz.\n"},
      {"sysop below level 90", "SYSOP", {}, true, "Unknown command SYSOP.\n"},
      {"logoff asks nothing", "LogOff:now", {}, false, ""},
      {"door with no such code", "door:nosuch", {}, true, ""},
      {"door code is not trimmed", "door: lord", {}, true, ""},
      {"menu neither menu nor script", "menu:nothing", {}, true, "There is no menu called nothing.\n"},
      {"pickarea past the group", "pickarea", {"3\r"}, true, "Area number: 3\n"},
      {"pickarea zero", "pickarea", {"0\r"}, true, "Area number: 0\n"},
      {"pickarea empty", "pickarea", {"\r"}, true, "Area number: \n"},
      {"pickarea in range", "pickarea", {"2\r"}, true, "Area number: 2\n", 0, 1},
      {"nextarea wraps", "nextarea", {}, true, "", 0, 0, at_last_area},
      {"prevarea wraps", "PrevArea", {}, true, "", 0, 1},
      {"nextgroup skips a closed group", "nextgroup", {}, true, "", 2, 0, at_last_area},
      {"prevgroup wraps to the last visible", "prevgroup", {}, true, "", 2, 0},
      {"groups, Enter changes nothing", "groups", {"\r"}, true,
       "\nNum  Group\n*  1  Local                Local talk\n   3  Net                  Net talk\n"
       "\nWhich, Quit or [1]: \n",
       0, 1, at_last_area},
      {"groups, a choice shows its areas", "groups", {"3\r"}, true,
       "\nNum  Group\n*  1  Local                Local talk\n   3  Net                  Net talk\n"
       "\nWhich, Quit or [1]: 3\n\nNet message areas:\n\nNum \xE2\x94\x82  Msgs \xE2\x94\x82 Name\n"
       "*  1\xE2\x94\x82     0 \xE2\x94\x82 Network One\n\nWhich, Quit or [1]: \n",
       2, 0, at_last_area},
      {"jump with nothing new", "jump", {}, true, "No areas with new messages.\n"},
      {"jump to the first area with new messages", "jump", {}, true, "Now in Chat.\n", 0, 1,
       [](ShellRig& r) {
         // Both Chat and NET1 have something new. Jump must stop at Chat, the nearer one, and stay
         // in group 0.
         post(r, "CHAT", "All", 1);
         post(r, "NET1", "All", 1);
       }},
      {"list in an empty area", "list", {}, true, "No messages in this area.\n"},
      {"list from a number, then quit", "list", {"0\r", "q\r"}, true,
       "List messages from (1-7) [7]: 0\n\n      From                   To                     A Subject\n" +
           seven_listed + "\nRead from message number [1] or Quit: Q\n",
       0, 0,
       [](ShellRig& r) {
         post(r, "GENERAL", "All", 7);
         // The pointer lies beyond the seven messages, and the prompt still offers 7 as its
         // default. The typed 0 is below the range, and the listing then starts at message 1.
         set_lastread(r.s->db, r.s->user.id, "GENERAL", 10);
       }},
      {"scantoyou with nothing", "scantoyou", {}, true, "No new messages to you.\n"},
      {"scantoyou stops at No", "scantoyou", {"n"}, true,
       "\n\xE2\x94\x8C" + rule(24) + dots(4) + "\n\xE2\x94\x82 Subj: subject 0\n\xE2\x94\x82 To  : alice\n"
       "\xE2\x94\x82 From: Alice\n\xE2\x94\x82 Date: Tue Nov 14 2023 22:13:20 UTC (0 minutes ago)\n"
       "\xE2\x94\x94" + rule(47) + dots(6) + "\nbody of subject 0\n"
       "[\xE2\x88\x9A] Continue? [Yes] No \b \b\b \b\b \b\b \b\b \b\b \b\b "
       "\b\b \b\b \bNo\n",
       0, 0,
       [](ShellRig& r) { post(r, "CHAT", "alice", 2); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each row, so messages, position and read pointers from one row cannot affect
    // the next.
    ShellRig rig(paced_keys(c.keys));
    three_groups(rig);
    if (c.setup) c.setup(rig);
    bool result = rig.run(shell_run_action(*rig.s, c.action));
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(rig.seen(), c.output);
    EXPECT_EQ(msg_state(*rig.s).group, c.group_after);
    EXPECT_EQ(msg_state(*rig.s).area, c.area_after);
    // Holds for the logoff row too: the dispatcher reports a log-off through its return value and
    // leaves the session's flag alone.
    EXPECT_FALSE(rig.s->logging_off);
  }
}

// A theme's [styles] reach the caller: a line that means a refusal or a
// notice goes out in the theme's codes for it, as the same line written
// with those codes would on an unthemed terminal.
TEST(ShellRunAction, ThemeStylesDrawRefusalsAndNotices) {
  struct Case {
    const char* action;
    const char* themed;  // the line as written with the theme's codes
  };
  // One refusal and one notice. Each letter of a style becomes one Ctrl-A code in front of the
  // text, so "nhm" gives \001n\001h\001m, and a closing \001n ends the line.
  const Case cases[] = {
      {"frobnicate", "\001n\001h\001mUnknown command frobnicate.\001n\r\n"},
      {"list", "\001n\001cNo messages in this area.\001n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    ShellRig themed;
    three_groups(themed);
    // The directories must exist first, because ofstream does not create them.
    std::filesystem::create_directories(themed.dir / "themes" / "mine");
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before the theme is applied below.
    std::ofstream(themed.dir / "themes" / "mine" / "theme.toml")
        << "[styles]\nrefusal = \"nhm\"\nnotice = \"nc\"\n";
    themed.settings().main.bbs.theme = "mine";
    session_apply_theme(*themed.s);
    themed.run(shell_run_action(*themed.s, c.action));

    // The reference rig has no theme and prints the hand-written codes directly. Comparing raw
    // bytes then shows that the theme produced those very codes.
    ShellRig written;
    written.run(term_print(written.s->term, c.themed));
    EXPECT_EQ(themed.raw(), written.raw());

    // The same action without a theme: the words must match and the bytes must differ, which
    // proves the theme changed the colours and nothing else.
    ShellRig house;
    three_groups(house);
    house.run(shell_run_action(*house.s, c.action));
    EXPECT_EQ(plain_text(house.raw()), plain_text(themed.raw()));
    EXPECT_NE(house.raw(), themed.raw());
  }
}

TEST(ShellRunAction, ScanToYouMarksWhatItShows) {
  // One message to Alice below the last-read pointer but unread, one read
  // and below it (skipped), one above it.
  ShellRig rig(paced_keys({"\r", "\r"}));
  three_groups(rig);
  post(rig, "GENERAL", "Alice", 3);
  // The caller has read up to message 2 of 3, so message 1 can only turn up through its own unread
  // mark.
  set_lastread(rig.s->db, rig.s->user.id, "GENERAL", 2);
  mark_msg_read(rig.s->db, msg_by_num(rig.s->db, "GENERAL", 2)->id);
  EXPECT_TRUE(rig.run(shell_run_action(*rig.s, "scantoyou")));
  // Two prompts for three messages: 1 and 3 were shown, and 2 was passed over.
  EXPECT_EQ(count_of(rig.seen(), "Continue?"), 2u);
  for (int n = 1; n <= 3; ++n) EXPECT_TRUE(msg_by_num(rig.s->db, "GENERAL", n)->read) << n;
  // Message 3 was shown and marked read, yet the pointer stays at 2. The scan changes the marks on
  // messages, not the caller's place in the area.
  EXPECT_EQ(get_lastread(rig.s->db, rig.s->user.id, "GENERAL"), 2);
}

TEST(ShellRunAction, MenuKeywordRunsAMenuOfTheFile) {
  ShellRig rig(paced_keys({"b"}));
  rig.write_menus("[[menu]]\ncode = \"games\"\ntitle = \"Games\"\n[[menu.item]]\nkey = \"B\"\naction = \"back\"\n");
  // The name after "menu:" is trimmed and matched without regard to case, so " Games " finds the
  // code "games". Door codes are treated differently: the table above expects "door: lord" to keep
  // its space.
  EXPECT_TRUE(rig.run(shell_run_action(*rig.s, "menu: Games ")));
  EXPECT_NE(rig.seen().find("┌─ Games "), std::string::npos);
}

// A menus.toml that does not read fails the action where it is logged and
// shown, rather than sending the menu's name on to the scripts.
TEST(ShellRunAction, MenuKeywordWithAnUnreadableMenusFileFailsTheAction) {
  ShellRig rig(paced_keys({}));
  // The parser stops at the third line, where item is a number, and the log check below looks for
  // that line number.
  rig.write_menus("[[menu]]\ncode = \"games\"\nitem = 3\n");
  // A failed action still returns true, so the call goes on.
  EXPECT_TRUE(rig.run(shell_run_action(*rig.s, "menu: games")));
  EXPECT_NE(rig.seen().find("That could not be read or saved just now"), std::string::npos) << rig.seen();
  // Recent entries are joined before searching, so the check does not depend on which of the last
  // five holds the failure.
  std::string logged;
  for (const LogEntry& e : recent_log(rig.s->db, 5)) logged += e.text + "\n";
  EXPECT_NE(logged.find("action menu: games failed: "), std::string::npos) << logged;
  EXPECT_NE(logged.find("TOML parse error at line 3"), std::string::npos) << logged;
}

// ---- The built-in main menu ----------------------------------------------------------

TEST(MainMenu, KeysEchoRedrawAndLogOff) {
  // Z and K are unlisted (echoed, no redraw); Enter and "?" redraw; "!" is
  // unlisted for a caller below level 90; "/O" logs off at once.
  ShellRig rig(paced_keys({"z", "\r", "?", "k", "!", "/", "o"}));
  three_groups(rig);
  rig.run(builtin_main_menu(*rig.s));
  // One clear for the first draw, one for Enter and one for "?". The unlisted keys add none.
  EXPECT_EQ(count_of(rig.raw(), "\x1b[2J"), 3u);
  const std::string seen = rig.seen();
  EXPECT_EQ(count_of(seen, "Main menu (no menu/main screen found)"), 3u);
  EXPECT_NE(seen.find(": Z\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find(": K\n"), std::string::npos);
  EXPECT_NE(seen.find(": !\n"), std::string::npos);
  // An unlisted key is echoed in upper case and then ignored; it never reaches the dispatcher's
  // complaint about unknown commands.
  EXPECT_EQ(seen.find("Unknown command"), std::string::npos) << seen;
  EXPECT_NE(seen.find(": /O\n"), std::string::npos);
}

TEST(MainMenu, WShowsWhosOnlineAsTheScreenSays) {
  const AssetFile* screen = find_asset("text/menu/main.msg");
  ASSERT_TRUE(screen);
  // Colour codes may sit between the key letter and its label, so they are removed before the
  // search.
  EXPECT_NE(without_ctrl_a(screen->bytes).find("W Who's online"), std::string::npos);

  // The space answers the pause after the listing; without it the "/" would be spent on the pause.
  ShellRig rig(paced_keys({"w", " ", "/", "o"}));
  rig.run(builtin_main_menu(*rig.s));
  const std::string seen = rig.seen();
  EXPECT_NE(seen.find(": W\n\nNode  User                  Doing\n"), std::string::npos) << seen;
  EXPECT_TRUE(paused_before_clear(rig.raw(), "Node  User"));
}

TEST(MainMenu, WhatTheLogOnPrintedIsReadBeforeTheFirstDraw) {
  // The log-on's last step found no new messages; the main menu, built-in
  // or from menus.toml, waits for a key before it clears the screen.
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "menus.toml" : "built-in");
    // Both scripts open with a space for the pause. The built-in menu then leaves with "/O", while
    // the file's logoff item asks first and takes Enter as yes.
    ShellRig rig(named ? paced_keys({" ", "o", "\r"}) : paced_keys({" ", "/", "o"}));
    if (named) {
      rig.settings().main.bbs.main_menu = "main";
      rig.write_menus("[[menu]]\ncode = \"main\"\n[[menu.item]]\nkey = \"O\"\naction = \"logoff\"\n");
    }
    // The session comes in as a parameter and nothing is captured, because a coroutine lambda's
    // captures live in the lambda object and not in the coroutine's own frame.
    auto log_on_then_menu = [](Session& s) -> boost::asio::awaitable<void> {
      co_await term_print(s.term, "Search all groups for new messages? Yes\r\n");
      co_await shell_run_action(s, "newscan");
      co_await builtin_main_menu(s);
    };
    rig.run(log_on_then_menu(*rig.s));
    EXPECT_TRUE(paused_before_clear(rig.raw(), "No new messages."));
  }
}

TEST(MainMenu, PromptShowsTheCurrentGroupAndArea) {
  ShellRig rig(paced_keys({"/", "o"}));
  three_groups(rig);
  // Set directly to the zero-based index 1, which the prompt shows as "[2] Chat".
  msg_state(*rig.s).area = 1;
  rig.run(builtin_main_menu(*rig.s));
  EXPECT_NE(rig.seen().find("■ Main ■ "), std::string::npos) << rig.seen();
  EXPECT_NE(rig.seen().find("[1] Local [2] Chat: "), std::string::npos) << rig.seen();
}

TEST(MainMenu, AreaAndGroupNumbers) {
  // A message after the entry is followed by the pause before the redraw.
  ShellRig rig(paced_keys({"#", "\r", " ", "2", "\r", "/", "#", "9\r", " ", "/", "3", "\r", "/", "o"}));
  three_groups(rig);
  EXPECT_FALSE(rig.run_to_hangup(builtin_main_menu(*rig.s))) << rig.seen();
  const std::string seen = rig.seen();
  EXPECT_NE(seen.find("Area number (* at the menu lists them): \nThis group has areas 1 to 2.\n"),
            std::string::npos)
      << seen;
  EXPECT_NE(seen.find("/#\nGroup number (1-3): 9\nThere are groups 1 to 3.\n"), std::string::npos);
  // The digit typed after the slash already stands in the group prompt, so only Enter is needed.
  EXPECT_NE(seen.find("/3\nGroup number (1-3): 3\n"), std::string::npos);
  EXPECT_EQ(msg_state(*rig.s).group, 2u);
  // Area 2 was picked earlier in the script; changing to group 3 put the area back to the first.
  EXPECT_EQ(msg_state(*rig.s).area, 0u);
}

TEST(MainMenu, DigitAtTheMenuPicksAnArea) {
  ShellRig rig(paced_keys({"2", "\r", "/", "o"}));
  three_groups(rig);
  rig.run(builtin_main_menu(*rig.s));
  // The digit starts the area number and Enter completes it: 2 becomes index 1.
  EXPECT_EQ(msg_state(*rig.s).area, 1u);
}

TEST(MainMenu, LogOffQuestionAndStepping) {
  // "}" and "]" step; O asks, N stays; O again with Enter logs off.
  ShellRig rig(paced_keys({"}", "]", "o", "n", "o", "\r"}));
  three_groups(rig);
  rig.run(builtin_main_menu(*rig.s));
  EXPECT_EQ(count_of(rig.seen(), "Do you wish to logoff?"), 2u);
  // Stepping the group from 0 passes the closed Sysop group and lands on 2. Net has a single area,
  // so the area ends at 0.
  EXPECT_EQ(msg_state(*rig.s).group, 2u);
  EXPECT_EQ(msg_state(*rig.s).area, 0u);
}

TEST(MainMenu, CtrlKeysAndPauseBeforeRedraw) {
  // Ctrl-K shows the help and waits; J prints two lines after the last key,
  // so the next pass pauses before it clears.
  ShellRig rig(paced_keys({"\x0b", " ", "j", " ", "/", "o"}));
  three_groups(rig);
  rig.run(builtin_main_menu(*rig.s));
  const std::string seen = rig.seen();
  EXPECT_NE(seen.find("Ctrl-key menu\nCtrl-U  Who's online\nCtrl-P  Send a private message to another "
                      "node\nCtrl-C  Stop a listing or command\nCtrl-K  This menu\n[Hit a key]"),
            std::string::npos)
      << seen;
  EXPECT_NE(seen.find("No areas with new messages.\n[Hit a key]"), std::string::npos);
}

TEST(MainMenu, ExpertGetsOnlyThePrompt) {
  // Enter makes the menu redraw for an ordinary caller, so this also checks that an expert gets no
  // clear on a redraw.
  ShellRig rig(paced_keys({"z", "\r", "/", "o"}));
  rig.s->user.expert = true;
  rig.run(builtin_main_menu(*rig.s));
  EXPECT_EQ(rig.raw().find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(rig.seen().find("Main menu"), std::string::npos);
}

TEST(MainMenu, EndsAtOnceWhenLoggingOffOrPutOff) {
  ShellRig rig(paced_keys({}));
  // The flag is set before the menu starts. With no keys scripted, the menu has to return before
  // it prints or reads.
  rig.s->logging_off = true;
  rig.run(builtin_main_menu(*rig.s));
  EXPECT_EQ(rig.raw(), "");

  ShellRig off(paced_keys({}));
  off.s->put_off->store(true);
  // Being put off ends the menu with an exception, unlike logging off, where it returns normally.
  EXPECT_THROW(off.run(builtin_main_menu(*off.s)), Error);
}

TEST(MainMenu, NamedMenuRunsAndRestartsTheChoice) {
  // Back from the named menu shows it again; its log-off item ends the call.
  ShellRig rig(paced_keys({"x", "o", "\r"}));
  // The setting is trimmed and matched without regard to case, so " Main " finds "main".
  rig.settings().main.bbs.main_menu = " Main ";
  rig.write_menus(
      "[[menu]]\ncode = \"main\"\ntitle = \"Sysop's Main\"\n"
      "[[menu.item]]\nkey = \"X\"\naction = \"back\"\n"
      "[[menu.item]]\nkey = \"O\"\naction = \"logoff\"\n");
  rig.run(builtin_main_menu(*rig.s));
  EXPECT_EQ(count_of(rig.seen(), "┌─ Sysop's Main "), 2u);
  // The menu loop sets the flag when an item logs off, which the dispatcher alone does not do.
  EXPECT_TRUE(rig.s->logging_off);
}

TEST(MainMenu, MissingNamedMenuWarnsAndUsesTheBuiltInOne) {
  // Created before both rigs, so it gathers the warnings of both runs in order.
  LogCapture capture("kestrove::shell");
  ShellRig rig(paced_keys({"/", "o"}));
  rig.settings().main.bbs.main_menu = "lobby";
  rig.write_menus("[[menu]]\ncode = \"main\"\n");
  rig.run(builtin_main_menu(*rig.s));
  EXPECT_NE(rig.seen().find("Main menu (no menu/main screen found)"), std::string::npos);

  ShellRig broken(paced_keys({"/", "o"}));
  broken.settings().main.bbs.main_menu = "main";
  // This file does contain the code "main" but cannot be parsed, so the fallback is reached by a
  // different path from the one above.
  broken.write_menus("[[menu]]\ncode = \"main\"\nitem = 3\n");
  broken.run(builtin_main_menu(*broken.s));

  auto lines = capture.sink->last_formatted();
  // One warning for each run. The assertion stops the test here if the count differs, since the
  // lines below index into the vector.
  ASSERT_EQ(lines.size(), 2u);
  // The brackets are empty because the file was read without error and merely has no "lobby"; in
  // the second warning they carry the parse error.
  EXPECT_NE(lines[0].find("main menu lobby is missing from menus.toml or not open to this caller (); "
                          "using the built-in one"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("main menu main is missing from menus.toml or not open to this caller (in "
                          "menus.toml: TOML parse error at line 3"),
            std::string::npos)
      << lines[1];
}
