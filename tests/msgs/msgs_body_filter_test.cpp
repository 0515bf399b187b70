// Bodies from the networks on their way to a reader: one table of hostile
// and legitimate bodies over every face that shows a stored body (the
// terminal reader for ANSI and plain callers, the full-screen editor's
// quote, the line editor's and the web's quote, the web reader).
#include <gtest/gtest.h>

#include <chrono>

#include "msgs/fse.hpp"
#include "msgs/msgs.hpp"
#include "base/bodyfilter.hpp"
#include "tests/support/msgs_support.hpp"
#include "tests/support/term_support.hpp"
#include "web/member/helpers.hpp"

using namespace kestrove;
using namespace kestrove::testing;

namespace {

struct Case {
  const char* what;
  std::string body;
  std::string ansi;                // what an ANSI caller may be sent
  std::string plain;               // what a caller without ANSI may be sent
  std::vector<std::string> gone;   // never seen by anybody
  std::vector<std::string> kept;   // reaches an ANSI reader whole
};

const std::string x75(75, 'x');

std::vector<Case> cases() {
  return {
      {"OSC 52 writes the reader's clipboard, ended by BEL or ST",
       "before\x1b]52;c;ZWNob3M=\x07" "after\r\nst\x1b]52;c;ZWNob3M=\x1b\\end", "beforeafter\r\nstend",
       "beforeafter\r\nstend", {"ZWNob3M=", "]52"}, {}},
      {"OSC 0 sets the window title", "\x1b]0;pwned-title\x07Hello", "Hello", "Hello", {"pwned-title"}, {}},
      {"DSR makes the terminal type the cursor place", "A\x1b[6nB\x1b[5nC", "ABC", "ABC", {"\x1b[6n", "\x1b[5n"}, {}},
      {"DA asks what the terminal is", "D\x1b[cA\x1b[>c\x1b[0c", "DA", "DA", {"\x1b[c", "\x1b[>c", "\x1b[0c"}, {}},
      {"DECRQSS asks for a setting", "R\x1bP$qm\x1b\\Q", "RQ", "RQ", {"$qm"}, {}},
      {"mode changes: the other screen, the hidden cursor, insert mode",
       "\x1b[?1049hS\x1b[?25l\x1b[4hT\x1b[?1049l", "ST", "ST", {"1049", "\x1b[?25l", "\x1b[4h"}, {}},
      {"conceal goes, the colours beside it stay", "\x1b[8mhidden\x1b[1;8;31m red", "hidden\x1b[1;31m red",
       "hidden red", {"\x1b[8m", "8;31"}, {"\x1b[1;31m"}},
      {"C1 forms, and a Ctrl-A that would swallow the ESC",
       "\xC2\x9D" "0;pwned-title\x07" "x\xC2\x9B" "6ny\x01\x1b[?1049hz", "xyz", "xyz",
       {"pwned-title", "1049", "\xC2\x9B", "\xC2\x9D"}, {}},
      {"a kept sequence at the wrap's cut stays whole", x75 + "\x1b[1;31m" + std::string(10, 'y'),
       x75 + "\x1b[1;31m" + std::string(10, 'y'), x75 + std::string(10, 'y'), {"\x1b[1;3\r"}, {"\x1b[1;31m"}},
      {"a hostile sequence at the wrap's cut", x75 + "\x1b[?1049h" + std::string(10, 'y'),
       x75 + std::string(10, 'y'), x75 + std::string(10, 'y'), {"1049"}, {}},
      {"ANSI art: colours, moves, places, save and restore, erase",
       "\x1b[1;33;44m*\x1b[0m\x1b[2C\x1b[1A\x1b[10;5H\x1b[5;5f\x1b[s\x1b[u\x1b" "7\x1b" "8\x1b[2J\x1b[K\x1b[38;5;8m#",
       "\x1b[1;33;44m*\x1b[0m\x1b[2C\x1b[1A\x1b[10;5H\x1b[5;5f\x1b[s\x1b[u\x1b" "7\x1b" "8\x1b[2J\x1b[K\x1b[38;5;8m#",
       "*#", {}, {"\x1b[1;33;44m", "\x1b[10;5H", "\x1b[5;5f", "\x1b[38;5;8m", "\x1b[2J"}},
      {"reset, character sets, screen test, scroll-back erase, cursor shape",
       "\x1b" "c\x1b(0\x1b(B\x1b#8\x1b[3J\x1b[2 qok", "ok", "ok", {"\x1b" "c", "\x1b(0", "\x1b#8", "\x1b[3J"}, {}},
      {"ENQ asks for the answer-back, SO and SI switch the set", "a\x05" "b\x0e" "c\x0f" "d", "abcd", "abcd",
       {"\x05", "\x0e"}, {}},
      {"Ctrl-A codes and plain text pass", "\x01hBright \x01rred", "\x01hBright \x01rred", "\x01hBright \x01rred", {},
       {}},
  };
}

void expect_none_of(const std::string& seen, const Case& c, const char* face) {
  for (const std::string& g : c.gone) EXPECT_EQ(seen.find(g), std::string::npos) << face << ": " << g;
  // Whatever the case, no string, query or mode change gets through.
  for (const char* never : {"\x1b]", "\x1bP", "\x1b[6n", "\x1b[c", "\x1b[?", "\x1b[8m"})
    EXPECT_EQ(seen.find(never), std::string::npos) << face << ": " << never;
}

TEST(BodyFilter, HostileBodiesOverEveryFace) {
  MsgBoard b;
  const User reader = b.add_user("Reader", "secret1", 50);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(filter_body_for_caller(c.body, true), c.ansi);
    EXPECT_EQ(filter_body_for_caller(c.body, false), c.plain);
    Msg m = make_msg("GENERAL", "hostile");
    m.from_name = "Net Writer";
    m.body = c.body;

    // The terminal reader, to an ANSI caller.
    Caller ansi(b, reader);
    ansi.s().term.utf8 = true;
    ansi.run(show_message_header(ansi.s(), m));
    expect_none_of(ansi.seen(), c, "ANSI reader");
    for (const std::string& k : c.kept) EXPECT_NE(ansi.seen().find(k), std::string::npos) << "ANSI reader: " << k;

    // To a caller without ANSI: not one ESC, the reader's own or the body's.
    Caller plain = plain_caller(b, reader);
    plain.run(show_message_header(plain.s(), m));
    EXPECT_EQ(plain.seen().find('\x1b'), std::string::npos) << plain.seen();
    expect_none_of(plain.seen(), c, "plain reader");

    // The full-screen editor's quote: every line marked and put in, saved.
    TermRig rig({{std::chrono::milliseconds(1), "\x11" "a\r\x1a"}});
    rig.term->utf8 = true;
    const FseHeader header{"Net Writer", "Re: hostile", "General"};
    const std::optional<std::string> reply = rig.run(full_screen_edit_on(*rig.term, header, &m, {}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->find('\x1b'), std::string::npos) << *reply;
    expect_none_of(*reply, c, "FSE reply");
    expect_none_of(rig.seen(), c, "FSE screen");

    // The line editor's and the web's quote.
    for (const std::string& line : quote_message(m, 80)) {
      EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
      expect_none_of(line, c, "quote");
    }

    // The web reader shows what the plain text shows.
    const std::string html = message_body_html(m.body);
    EXPECT_EQ(html.find('\x1b'), std::string::npos) << html;
    expect_none_of(html, c, "web");
    EXPECT_EQ(html, message_body_html(c.plain));
  }
}

// An unfinished control string hides no more than its bound of a long body.
TEST(BodyFilter, AnUnfinishedStringEndsAtItsBound) {
  const std::string tail = "the rest of the message";
  const std::string body = "a\x1b]" + std::string(kMaxControlString, 'p') + tail;
  EXPECT_EQ(filter_body_for_caller(body, true), "a" + tail);
  EXPECT_EQ(filter_body_for_caller("a\x1b]0;title", false), "a");
}

}  // namespace
