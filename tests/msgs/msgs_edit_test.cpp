// Writing at the terminal: the choice of editor, the full-screen editor's
// frame, the line editor's keys and commands, and posting in an area.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tests/support/msgs_support.hpp"
#include "tests/support/shell_support.hpp"
#include "tests/support/width_check.hpp"
#include "db/msgs.hpp"
#include "db/users.hpp"
#include "db/sql.hpp"

using namespace kestrove;
using namespace kestrove::testing;

namespace {

// Repeats a whole string, which the std::string constructor does only for a single char. The
// editor's rule needs this because its line character takes three bytes in UTF-8. With n at 0 the
// result is empty.
std::string times(const std::string& piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// All conditions must hold: the setting is exactly "full" in lower case, the terminal has ANSI,
// and it is at least 40 columns by 16 rows. The rows pin both limits from each side: 39 columns or
// 15 rows is refused, 40 by 16 is accepted.
TEST(EditorChoice, FullScreenNeedsTheSettingAndTheTerminal) {
  struct Case {
    std::string editor;
    bool ansi;
    uint16_t cols, rows;
    bool full;
  } cases[] = {
      {"full", true, 80, 24, true},  {"full", true, 80, 15, false}, {"full", true, 39, 24, false},
      {"full", false, 80, 24, false}, {"Full", true, 80, 24, false}, {"line", true, 80, 24, false},
      {"", true, 80, 24, false},      {"full", true, 40, 16, true},
  };
  MsgBoard b;
  User u = b.add_user("Writer", "secret1", 50);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.editor + " " + std::to_string(c.cols) + "x" + std::to_string(c.rows));
    Caller k(b, u);
    k.s().user.editor = c.editor;
    k.s().term.ansi = c.ansi;
    k.s().term.cols = c.cols;
    k.s().term.rows = c.rows;
    EXPECT_EQ(wants_full_screen_editor(k.s()), c.full);
  }
}

// While the editor runs, run_full_screen_editor turns paging off and takes the node message
// channel away from the terminal, so that neither can write over the edited screen. Both have to
// come back when the editor returns and also when it throws, which is why the test runs twice.
TEST(FullScreenFrame, PagingAndNodeMessagesComeBackWhateverHappens) {
  MsgBoard b;
  User u = b.add_user("Writer", "secret1", 50);
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    Caller k(b, u);
    k.s().term.paging = true;
    Session& s = k.s();
    // Both start as true, so an editor that was never called would fail the checks below instead
    // of passing them by chance.
    bool paging_inside = true, messages_inside = true;
    FullScreenEditor editor = [&]() -> boost::asio::awaitable<std::optional<std::string>> {
      paging_inside = s.term.paging;
      messages_inside = s.term.messages.has_value();
      k.on->sender.send("a line from node 2");
      // Thrown inside the coroutine, the error comes out where the frame awaits the editor. Code
      // placed only after that await would not run, so the restoring must also happen on the way
      // out of an exception.
      if (fails) throw Error::disconnected("hung up");
      co_return std::string("text");
    };
    if (fails) {
      EXPECT_THROW(k.run(run_full_screen_editor(s, editor)), Error);
    } else {
      auto body = k.run(run_full_screen_editor(s, editor));
      EXPECT_EQ(body, "text");
      // The fake editor prints nothing itself, so the sequence that clears the screen and homes
      // the cursor comes from the frame.
      EXPECT_NE(k.seen().find("\x1b[2J\x1b[H"), std::string::npos);
    }
    EXPECT_FALSE(paging_inside);
    EXPECT_FALSE(messages_inside);
    EXPECT_TRUE(s.term.paging);
    ASSERT_TRUE(s.term.messages.has_value());
    // The line sent meanwhile waited in the channel.
    EXPECT_EQ(k.node_lines(), (std::vector<std::string>{"a line from node 2"}));
  }
}

TEST(FullScreenFrame, WhatFollowsItIsReadBeforeTheNextScreenClears) {
  // The editor clears the screen as it ends; the one line said after it
  // ("Posted in ...") is waited on before a menu clears it in turn, as after
  // the line editor's /S.
  MsgBoard b;
  User u = b.add_user("Writer", "secret1", 50);
  for (bool full : {true, false}) {
    SCOPED_TRACE(full ? "full-screen editor" : "line editor");
    // Who uses the first step differs. The fake full-screen editor reads no keys, so its first
    // blank already answers the pause; the line editor takes the first step to write and save
    // "hello", and the second blank is left for the pause.
    Caller k(b, u, typed_steps({full ? " " : "hello\r/S\r", " "}));
    Session& s = k.s();
    s.term.ansi = true;
    FullScreenEditor editor = [&]() -> boost::asio::awaitable<std::optional<std::string>> {
      co_return std::string("text");
    };
    // The order matters: the line is printed, the pause waits for a key, and only then is the
    // screen cleared. The lambda must outlive the coroutine, which reaches s and editor through
    // its captures; k.run finishes it while the lambda is still in scope.
    auto post_then_menu = [&]() -> boost::asio::awaitable<void> {
      if (full) {
        (void)co_await run_full_screen_editor(s, editor);
      } else {
        (void)co_await line_editor(s, std::nullopt);
      }
      co_await term_print(s.term, "Posted in General as message 1.\r\n");
      co_await term_pause_before_clear(s.term);
      term_cls(s.term);
      co_await term_flush(s.term);
    };
    k.run(post_then_menu());
    EXPECT_TRUE(paused_before_clear(k.seen(), "Posted in General as message 1."));
  }
}

TEST(LineEditor, ListingFitsTheScreenWithTheTextFoldedUnderItself) {
  MsgBoard b;
  User u = b.add_user("Writer", "secret1", 50);
  // Fifteen pieces of five characters make 75, and "ab" brings it to 77. An 80-column terminal
  // gives a line width of 78, and a line wraps as soon as it is full, so one less is the most that
  // Enter can still end.
  std::string longest;  // 77 characters, the most a line may hold
  for (int i = 0; i < 15; ++i) longest += "abcd ";
  longest += "ab";
  ASSERT_EQ(longest.size(), 77u);
  Caller k = plain_caller(b, u, typed_steps({longest + "\r", "short\r", "/L\r", "/S\r"}));
  k.s().term.cols = 80;
  EXPECT_EQ(k.run(line_editor(k.s(), std::nullopt)), longest + "\r\nshort");
  // The number and its blanks, "  1: ", take five columns, so 77 characters would need 82. The
  // last word "ab" therefore moves to a second row, indented by five.
  const std::string listing = lines_from_to(plain_text(k.seen()), "  1: abcd", "  2: short");
  ASSERT_FALSE(listing.empty()) << k.seen();
  EXPECT_TRUE(fits_columns(listing)) << listing;
  EXPECT_NE(listing.find("\n     ab"), std::string::npos) << listing;  // under the text, not the number
  // Joined again, the rows must give back the text in its order. The comparison leaves out the
  // final "ab", two characters, whose place was checked above.
  std::string words = unfolded(listing);
  EXPECT_EQ(words.find("  1: " + longest.substr(0, longest.size() - 2)), 0u) << words;
}

// Two columns are kept free, and the result is held between 20 and 78: 40 columns give 38, 10 and
// even 1 give 20, and 132 gives 78. The rule drawn on the screen shows the width from outside.
TEST(LineEditor, WidthFollowsTheTerminal) {
  MsgBoard b;
  User u = b.add_user("Writer", "secret1", 50);
  for (auto [cols, width] : std::vector<std::pair<uint16_t, size_t>>{{80, 78}, {40, 38}, {10, 20}, {132, 78}, {1, 20}}) {
    SCOPED_TRACE(cols);
    Caller k = plain_caller(b, u, typed_steps({"/a\r", "y"}));
    k.s().term.cols = cols;
    EXPECT_EQ(k.run(line_editor(k.s(), std::nullopt)), std::nullopt);
    // The line breaks on both sides fix the rule's length exactly. The search for one character
    // more then makes sure that no wider rule was drawn anywhere else.
    const std::string rule = "\r\n" + times("\xE2\x94\x80", width) + "\r\n";
    EXPECT_NE(k.seen().find(rule), std::string::npos);
    EXPECT_EQ(k.seen().find(times("\xE2\x94\x80", width + 1)), std::string::npos);
  }
}

// Saved lines are joined with CRLF and have none at the end. Only a whole typed line can be a
// command, blanks around it aside, so "/Save" is text. In the backspace row, "ab" loses its b, c
// and a tab follow, d is typed and erased, then e: "ac e", with the tab as one blank. The literals
// are split after \x08 and \x7f because a following c or e would be read as part of the hex
// escape.
TEST(LineEditor, CommandsTable) {
  struct Case {
    const char* name;
    std::string keys;
    std::optional<std::string> body;
    std::string seen = "";
  } cases[] = {
      {"/s saves", "hello\r/s\r", "hello"},
      {"/S with blanks around saves", "hello\r  /S \r", "hello"},
      {"/D2 deletes the second line", "a\rb\rc\r/D2\r/S\r", "a\r\nc", "Line 2 deleted.\r\n"},
      {"/D02 too", "a\rb\rc\r/D02\r/S\r", "a\r\nc", "Line 2 deleted.\r\n"},
      {"/D+2 too", "a\rb\rc\r/d+2\r/S\r", "a\r\nc", "Line 2 deleted.\r\n"},
      {"bad /D numbers do nothing", "a\rb\rc\r/D4\r/D0\r/D-1\r/Dx\r/D\r/S\r", "a\r\nb\r\nc"},
      {"/D100 is five bytes and text", "a\r/D100\r/S\r", "a\r\n/D100"},
      {"unknown commands are text", "/X\r/\r/Save\r/S\r", "/X\r\n/\r\n/Save"},
      {"/C then /S gives nothing", "a\r/C\r/S\r", std::nullopt, "Cleared.\r\n"},
      {"only blank lines give nothing", "\r   \r/S\r", std::nullopt},
      {"blank lines at the start stay, at the end go", "\r a \r\r  \r/S\r", "\r\n a "},
      {"/L lists with numbers", "a\rbb\r/L\r/S\r", "a\r\nbb", "  1: a\r\n  2: bb\r\n"},
      {"/? shows help", "/?\r/A\ry", std::nullopt,
       "/S save, /A abort, /L list the lines, /D# delete line #, /C clear all\r\n"},
      {"/A and no goes on", "a\r/A\rnb\r/s\r", "a\r\nb", "Abort this message? "},
      {"backspace and tab", "ab\x08" "c\td\x7f" "e\r/S\r", "ac e"},
      {"backspace on an empty line does nothing", "\x08\x08x\r/S\r", "x"},
  };
  MsgBoard b;
  User u = b.add_user("Writer", "secret1", 50);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Caller k = plain_caller(b, u, typed_steps({c.keys}));
    auto body = k.run(line_editor(k.s(), std::nullopt));
    // nullopt, not an empty string, is the answer for an aborted message and for one with nothing
    // but blank lines. Callers can tell from it that there is nothing to post.
    EXPECT_EQ(body, c.body);
    if (!c.seen.empty()) {
      EXPECT_NE(k.seen().find(c.seen), std::string::npos) << k.seen();
    }
  }
}

// A line wraps when its 20th character arrives, not at the 21st. "aaaa bbbb cccc dddde" is exactly
// 20 long, so the e sets off the wrap: five characters are wiped, "dddde" starts the next line and
// XYZ follows it. The blank at the break is dropped, so 17 blanks after "/S" become 16. A word
// that fills the whole line has no break and is cut after 20.
TEST(LineEditor, WordWrapCarriesTheLastWord) {
  MsgBoard b;
  User u = b.add_user("Writer", "secret1", 50);
  struct Case {
    const char* name;
    std::string keys;
    std::string body;
    std::string seen;
  } cases[] = {
      {"the last word moves to the next line", "aaaa bbbb cccc ddddeXYZ\r/S\r",
       "aaaa bbbb cccc\r\nddddeXYZ", "dddde" + times("\b \b", 5) + "\r\ndddde"},
      {"one long word is cut with nothing carried", std::string(25, 'x') + "\r/S\r",
       std::string(20, 'x') + "\r\n" + std::string(5, 'x'), std::string(20, 'x') + "\r\n"},
      {"a wrapped line is text even when it looks like a command",
       "/S" + std::string(17, ' ') + "x\r/S\r", "/S" + std::string(16, ' ') + "\r\nx", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Caller k = plain_caller(b, u, typed_steps({c.keys}));
    k.s().term.cols = 22;  // lines of 20
    EXPECT_EQ(k.run(line_editor(k.s(), std::nullopt)), c.body);
    if (!c.seen.empty()) {
      EXPECT_NE(k.seen().find(c.seen), std::string::npos);
    }
  }
}

TEST(LineEditor, CtrlCAsksToAbortAndDropsTheLine) {
  MsgBoard b;
  User u = b.add_user("Writer", "secret1", 50);
  // The second step waits until "hal" has been echoed, so Ctrl-C arrives in the middle of an
  // unfinished line. After the "n" that line is gone, while "kept", already ended by Enter,
  // remains.
  Caller k = plain_caller(b, u, {{"", "kept\rhal"}, {"hal", "\x03"}, {"Abort this message", "n"},
                                 {"", "next\r/S\r"}});
  EXPECT_EQ(k.run(line_editor(k.s(), std::nullopt)), "kept\r\nnext");
}

TEST(LineEditor, TheThousandAndFirstLineSaves) {
  MsgBoard b;
  User u = b.add_user("Writer", "secret1", 50);
  std::string keys;
  for (int i = 0; i < 1001; ++i) keys += "l\r";
  Caller k = plain_caller(b, u, typed_steps({keys}));
  auto body = k.run(line_editor(k.s(), std::nullopt));
  ASSERT_TRUE(body);
  // 1001 lines joined need 1000 separators, so no line was lost and none was added.
  EXPECT_EQ(count_of(*body, "\r\n"), 1000u);
  EXPECT_EQ(k.seen().find("Abort"), std::string::npos);
}

// The mark before a quoted line comes from the author's initials, JS for John Smith; empty lines
// get none. The letter j in restrict takes the question away from a caller at level 50, but at
// level 90 it is asked even with J set.
TEST(LineEditor, QuotingTheAnsweredMessage) {
  MsgBoard b;
  Msg answered = make_msg("GENERAL", "topic");
  answered.from_name = "John Smith";
  answered.body = "first line\r\n\r\nsecond";
  struct Case {
    const char* name;
    uint8_t level;
    std::string restrict;
    bool asked;
  } cases[] = {
      {"an ordinary caller is asked", 50, "", true},
      {"letter j: no question", 50, "j", false},
      {"a sysop with J is asked", 90, "J", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one board, so level and letter go into the alias to give each row its own
    // user: Q50, Q50j and Q90J.
    User u = b.add_user(std::string("Q") + std::to_string(c.level) + c.restrict, "secret1", c.level);
    u.restrict = c.restrict;
    std::vector<DialogStream::Step> steps;
    // The answer is put in the dialogue only for rows that expect the question. In the row without
    // it, the first step has to be the editor's help line.
    if (c.asked) steps.push_back({"Quote the message you are replying to", "y"});
    steps.push_back({"help", "/L\r/S\r"});
    Caller k = plain_caller(b, u, steps);
    auto body = k.run(line_editor(k.s(), answered));
    EXPECT_EQ(k.seen().find("Quote the message") != std::string::npos, c.asked);
    if (c.asked) {
      // The quote alone is posted, without the empty line after it.
      EXPECT_EQ(body, " JS> first line\r\n\r\n JS> second");
      EXPECT_NE(k.seen().find("  1:  JS> first line\r\n  2: \r\n  3:  JS> second\r\n  4: \r\n"),
                std::string::npos);
    } else {
      // Without a quote and without typed text there is nothing to save.
      EXPECT_EQ(body, std::nullopt);
    }
  }
  // In colour the quote shows green under the rule.
  User u = b.add_user("Colour", "secret1", 50);
  Caller k(b, u, {{"replying to", "y"}, {"help", "/S\r"}});
  k.s().term.utf8 = true;
  k.run(line_editor(k.s(), answered));
  EXPECT_NE(k.seen().find("\x1b[0;32;40m JS> first line"), std::string::npos);
}

// Each row stops the dialogue at another point, from a missing area to a held post. In the row
// that posts to All, three backspaces remove the offered "All", so Enter sends an empty name. A
// held message is stored and counts as a post, but earns no credits.
TEST(PostInArea, TheDialogue) {
  struct Case {
    const char* name;
    std::function<void(MsgBoard&)> setup;
    std::vector<DialogStream::Step> steps;
    std::vector<std::string> seen;
    std::vector<std::string> not_seen;
    int64_t stored;  // messages stored in GENERAL
  } cases[] = {
      {"no current area", [](MsgBoard& b) { b.config.groups.clear(); }, {},
       {"There are no message areas.\r\n"}, {"To:"}, 0},
      {"below the post level", [](MsgBoard& b) { b.config.groups[0].area[0].post_level = 60; }, {},
       {"You can't post in this area.\r\n"}, {"To:"}, 0},
      {"an empty To posts to All", [](MsgBoard&) {},
       {{"To: All", "\b\b\b\r"}, {"Subject: ", "hi\r"}, {"help", "text\r/S\r"}},
       {"Posting in General chat\r\n", "Posted in General chat as message 1.\r\n"}, {}, 1},
      {"an empty subject ends silently", [](MsgBoard&) {},
       {{"To: All", "\r"}, {"Subject: ", "\r"}},
       {}, {"Enter your message", "aborted"}, 0},
      {"a refused subject", [](MsgBoard& b) {
         std::filesystem::create_directories(text_dir(b.config));
         // The directory has to exist first, as ofstream does not create one. The stream is a
         // temporary, closed at the end of the statement, so the pattern is in the file before the
         // dialogue reads it.
         std::ofstream(text_dir(b.config) / "subject.can") << "bad*\n";
       },
       {{"To: All", "\r"}, {"Subject: ", "bad words\r"}},
       {"That subject isn't allowed here.\r\n"}, {"Enter your message"}, 0},
      {"an abandoned body", [](MsgBoard&) {},
       {{"To: All", "\r"}, {"Subject: ", "hi\r"}, {"help", "/C\r/S\r"}},
       {"Message aborted.\r\n"}, {"Posted"}, 0},
      {"a held post", [](MsgBoard& b) { b.config.groups[0].area[0].moderated = "LEVEL 10"; },
       {{"To: All", "\r"}, {"Subject: ", "hi\r"}, {"help", "text\r/S\r"}},
       {"Thanks. Posts here are checked by the sysop first; yours will appear once approved.\r\n"},
       {"Posted in"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MsgBoard b;
    c.setup(b);
    // Credits are set after the row's setup and hold for all rows, so the refused and abandoned
    // ones also prove that nothing is earned without a post.
    b.config.main.credits.enabled = true;
    b.config.main.credits.per_post = 5;
    User u = b.add_user("Writer", "secret1", 50);
    Caller k = plain_caller(b, u, c.steps);
    k.run(post_in_area(k.s()));
    for (const auto& s : c.seen) EXPECT_NE(k.seen().find(s), std::string::npos) << s << "\n" << k.seen();
    for (const auto& s : c.not_seen) EXPECT_EQ(k.seen().find(s), std::string::npos) << s;
    // The table is counted directly, without regard to the state of a message, so the held post is
    // included.
    EXPECT_EQ(query_int(b.db, "SELECT COUNT(*) FROM msgs WHERE area='GENERAL'"), c.stored);
    const bool posted = k.seen().find("Posted in") != std::string::npos;
    const bool held = k.seen().find("Thanks. Posts") != std::string::npos;
    // The condition groups as (posted || held) ? 1 : 0. The credits below depend on posted alone.
    EXPECT_EQ(k.s().user.posts, posted || held ? 1 : 0);
    EXPECT_EQ(k.s().user.credits, posted ? 5 : 0);
    // Stored with the post, not at the end of the call.
    const User stored = *user_by_id(b.db, u.id);
    EXPECT_EQ(stored.posts, k.s().user.posts);
    EXPECT_EQ(stored.credits, k.s().user.credits);
    if (c.stored) {
      const Msg m = *msg_by_id(b.db, query_int(b.db, "SELECT MAX(id) FROM msgs"));
      EXPECT_EQ(m.to_name, "All");
      EXPECT_EQ(m.subject, "hi");
      EXPECT_EQ(m.body, "text");
    }
  }
}

TEST(PostInArea, TwoNodesOfOneUserAndASysopsEditAllCount) {
  // Both nodes hold the copy read at log-on; the sysop changes the row
  // after that. Every post adds to the stored row, and each node's copy
  // shows the stored counts afterwards.
  MsgBoard b;
  b.config.main.credits.enabled = true;
  b.config.main.credits.per_post = 5;
  const User u = b.add_user("Writer", "secret1", 50);
  const std::vector<DialogStream::Step> post = {{"To: All", "\r"}, {"Subject: ", "hi\r"},
                                                {"help", "text\r/S\r"}};
  Caller one = plain_caller(b, u, post);
  Caller two = plain_caller(b, u, post);
  // The guard is a temporary that gives up the write connection at the end of this statement. Kept
  // in a variable, it would still be held when the posts below need to write.
  db_exec(db_lock(b.db).conn(), "UPDATE users SET level=60, credits=100 WHERE alias='Writer'");
  one.run(post_in_area(one.s()));
  two.run(post_in_area(two.s()));
  const User stored = *user_by_id(b.db, u.id);
  EXPECT_EQ(stored.posts, 2);
  // The sysop's 100 plus 5 for each of two posts gives 110. A node that wrote back its own copy
  // from log-on would lose the 100, the other node's post and the new level.
  EXPECT_EQ(stored.credits, 110);
  EXPECT_EQ(stored.level, 60);
  // The first node posted before the second, so its copy shows 1 post and 105 credits and is not
  // refreshed by the later post.
  EXPECT_EQ(one.s().user.posts, 1);
  EXPECT_EQ(one.s().user.credits, 105);
  EXPECT_EQ(two.s().user.posts, 2);
  EXPECT_EQ(two.s().user.credits, 110);
}

TEST(PostInArea, AHeldWriteLockStopsOnlyThePoster) {
  // Another thread holds the write connection (an import, say) when the
  // post is stored. The other caller on the same network thread must still
  // get its listing; only that listing lets the lock go, so a post stored in
  // place would hold the thread until the holder gives up.
  MsgBoard b;
  const User u = b.add_user("Writer", "secret1", 50);
  const User other = b.add_user("Other", "secret1", 50);
  b.post("GENERAL", "older");
  Caller two = plain_caller(b, other);
  // held tells that the holder thread has the write connection; release tells that the listing is
  // done and the connection can go.
  std::promise<void> held, release;
  // Written by the holder thread and read here only after join, so it needs no lock or atomic.
  bool released_by_listing = false;
  std::thread holder;
  // Runs as the last step of the poster's dialogue, before the post is stored. It returns only
  // when the lock is surely taken and has the listing queued on the same io context.
  auto take_lock = [&] {
    holder = std::thread([&] {
      DbGuard g = db_lock(b.db);
      held.set_value();
      // After ten seconds without a release the holder gives up and the guard goes. The post can
      // then finish, and the test fails on the flag instead of hanging.
      released_by_listing =
          release.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    });
    held.get_future().wait();
    auto listing = [&]() -> boost::asio::awaitable<void> {
      co_await list_messages(two.s(), "GENERAL", 1);
      release.set_value();
    };
    // The lambda itself is passed, not the result of calling it: co_spawn keeps its own copy until
    // the coroutine ends, while listing is gone as soon as take_lock returns. The variables it
    // refers to belong to the test and live longer.
    boost::asio::co_spawn(b.io, listing, boost::asio::detached);
  };
  Caller one = plain_caller(
      b, u, {{"To: All", "\r"}, {"Subject: ", "hi\r"}, {"help", "text\r/S\r", {}, take_lock}});
  one.run(post_in_area(one.s()));
  // The thread must be joined before the flag is read, and before its object is destroyed, which
  // would end the program.
  holder.join();
  EXPECT_TRUE(released_by_listing);
  EXPECT_NE(two.seen().find("older"), std::string::npos);
  EXPECT_NE(one.seen().find("Posted in General chat as message 2."), std::string::npos) << one.seen();
}

TEST(PostInArea, RepliesOfferTheAuthorAndSubject) {
  MsgBoard b;
  User u = b.add_user("Writer", "secret1", 50);
  User alice = b.add_user("Alice", "secret1", 50);
  const Msg one = b.post("GENERAL", "one", alice.id);
  const Msg two = b.post("GENERAL", "two");
  delete_msg(b.db, two.id);
  hold_msg(b.db, b.post("GENERAL", "three").id);
  // The subject is changed only in this copy, while the stored message is still called "one". The
  // prompt must offer what it was handed, and a subject that already begins with "re:" in lower
  // case gets no second prefix.
  Msg answered = one;
  answered.subject = "re: lunch";
  Caller k = plain_caller(b, u,
                          {{"To: Alice", "\r"}, {"Subject: re: lunch", "\r"}, {"replying to", "n"},
                           {"help", "sure\r/S\r"}});
  k.run(post_in_area(k.s(), answered));
  // Held and deleted messages keep their numbers: this one is 4.
  EXPECT_NE(k.seen().find("Posted in General chat as message 4.\r\n"), std::string::npos) << k.seen();
  const Msg m = *msg_by_num(b.db, "GENERAL", 4);
  // Accepting the offered name also links the reply to Alice's user record. The answered message
  // is kept in two ways, by its number in the area and by its message id.
  EXPECT_EQ(m.to_user, alice.id);
  EXPECT_EQ(m.reply_to, one.num);
  EXPECT_EQ(m.reply_msgid, one.msgid);
  EXPECT_EQ(m.subject, "re: lunch");
  EXPECT_EQ(online_nodes(b.state())[0].doing, "posting in General chat");
  // Ctrl-C at the To prompt also means All.
  Caller c = plain_caller(b, u, {{"To: Alice", "\x03"}, {"Subject: ", "x\r"}, {"replying to", "n"},
                                 {"help", "y\r/S\r"}});
  c.run(post_in_area(c.s(), answered));
  EXPECT_EQ(msg_by_num(b.db, "GENERAL", 5)->to_name, "All");
}

}  // namespace
