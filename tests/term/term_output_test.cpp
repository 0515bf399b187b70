/*
 * Checks how text with Ctrl-A codes, CP437 bytes and raw escape sequences turns into output bytes,
 * and how the terminal's state follows. The attribute wanted next (attr) and the one last sent
 * (sent_attr) are kept apart: a colour code changes only the first, and the next character printed
 * writes a colour sequence if they differ. Tests of the synchronous calls use a bare Term with a
 * null stream and read its output buffer; those that must be awaited go through a TermRig with a
 * fake clock.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/support/term_support.hpp"

using namespace kestrove;
using kestrove::testing::TermRig;

namespace {

// Texts here write the Ctrl-A byte as '^'.
std::string ca(std::string s) {
  // Every '^' is replaced, so these texts cannot hold a literal one. "^\x01" thus becomes two
  // Ctrl-A bytes, which print as one.
  for (char& c : s)
    if (c == '^') c = '\x01';
  return s;
}

}  // namespace

TEST(TermOutput, CtrlACodesGiveTheBytesOfEachTerminalKind) {
  enum Kind { Ansi, Plain, AnsiUtf8 };
  struct Case {
    std::string text;  // '^' is Ctrl-A
    Kind kind;
    std::string bytes;
  };
  // A colour sequence starts with 0 and states the whole attribute: ^r^hx gives 0;1;31;40 before
  // the x, and ^r^h alone gives nothing. ^_ keeps bright cyan but falls back to normal once blink
  // or a background is set. ^- with nothing saved also goes to normal. Code bytes 127 and 200 move
  // right by their value less 127, so 0 and 73 columns; a plain terminal gets spaces instead. Text
  // is read as UTF-8 and sent as CP437 unless the terminal is UTF-8, with '?' for what has no
  // CP437 byte.
  const Case cases[] = {
      {"^r^h", Ansi, ""},
      {"^r^hx", Ansi, "\x1b[0;1;31;40mx"},
      {"^r^hx", Plain, "x"},
      {"^r^rxx", Ansi, "\x1b[0;31;40mxx"},
      {"^yA^YB", Ansi, "\x1b[0;33;40mAB"},
      {"^c^-x", Ansi, "x"},
      {"^+^bX^-Y", Ansi, "\x1b[0;34;40mX\x1b[0;37;40mY"},
      {"^h^c^_x", Ansi, "\x1b[0;1;36;40mx"},
      {"^h^c^4^_x", Ansi, "x"},
      {"^i^w^_x", Ansi, "x"},
      {"^5^1x", Ansi, "\x1b[0;37;41mx"},
      {"^r^L", Ansi, "\x1b[0;31;40m\x1b[2J\x1b[H"},
      {"^r^L", Plain, "\f"},
      {"^J^'", Ansi, "\x1b[J\x1b[H"},
      {"^J^'", Plain, ""},
      {"^>", Ansi, "\x1b[K"},
      {"^>", Plain, ""},
      {"^<^[^]^/", Ansi, "\b\r\n\r\n"},
      {"^\x01", Ansi, "\x01"},
      {"^\xE2\x95\x9A", Ansi, "\x1b[73C"},  // the code byte 200, given as its character
      {"^\xE2\x95\x9A", Plain, std::string(73, ' ')},
      {"^\x7f", Ansi, "\x1b[0C"},
      {"^\x7f", Plain, ""},
      {"^A^D^Q^T^\"^9x", Ansi, "x"},
      {"ab^Zcd", Ansi, "ab"},
      {"abc^", Ansi, "abc"},
      {"caf\xC3\xA9", Ansi, "caf\x82"},
      {"caf\xC3\xA9", AnsiUtf8, "caf\xC3\xA9"},
      {"\xE2\x96\x91\xE2\x82\xAC", Ansi, "\xB0?"},
      {"\xE2\x96\x91\xE2\x82\xAC", AnsiUtf8, "\xE2\x96\x91\xE2\x82\xAC"},
      {"^g\xE2\x88\x9A", Ansi, "\x1b[0;32;40m\xFB"},
      {"bad\xC3(", Ansi, "bad?("},
      {"\x1b[1;31mx^hy", Ansi, "\x1b[1;31mxy"},
      {"^r\x1b[mx", Ansi, "\x1b[0;31;40m\x1b[mx"},
      {"\x1b[38;5;196mx", Ansi, "\x1b[38;5;196mx"},
      {"\x1b[1;31mx", Plain, "\x1b[1;31mx"},
      {"\x1a", Ansi, ""},
  };
  for (const auto& c : cases) {
    TermRig rig;
    rig.term->ansi = c.kind != Plain;
    rig.term->utf8 = c.kind == AnsiUtf8;
    rig.run(term_print(*rig.term, ca(c.text)));
    // These short texts have not been flushed, so the result is read from the buffer and not from
    // what the stream got.
    EXPECT_EQ(rig.term->output, c.bytes) << "text " << c.text << " kind " << c.kind;
  }
}

TEST(TermOutput, RawSequencesKeepTheAttributeModelInStep) {
  struct Case {
    std::string bytes;
    CellAttr attr;
  };
  // The attribute fields are bold, blink, foreground and background, with 7 as the normal
  // foreground. In 1;-;32 the middle parameter resets, so the bold is lost and green (2) remains.
  // 999 resets as well, while 196 leaves the blink before it alone.
  const Case cases[] = {
      {"\x1b[1;31m", {1, 0, 1, 0}},
      {"\x1b[m", CellAttr::normal()},
      {"\x1b[;1m", {1, 0, 7, 0}},
      {"\x1b[38;5;196m", {0, 1, 7, 0}},  // 38 and 196 ignored, 5 is blink
      {"\x1b[1;44;22m", {0, 0, 7, 4}},
      {"\x1b[1;-;32m", {0, 0, 2, 0}},    // an unreadable parameter counts as 0
      {"\x1b[1;999m", CellAttr::normal()},
      {"\x1b(B\x1b[1m", {1, 0, 7, 0}},   // ESC ( is passed through untracked
  };
  for (const auto& c : cases) {
    Term t(nullptr);
    for (char b : c.bytes) term_put_byte(t, uint8_t(b));
    EXPECT_EQ(t.attr, c.attr) << c.bytes;
    // The sequence itself goes to the peer, so both attributes must move together; if sent_attr
    // lagged behind, the next character would write the colour again.
    EXPECT_EQ(t.sent_attr, c.attr) << c.bytes;
    EXPECT_EQ(t.output, c.bytes);
    // Bytes left here would make the text that follows count as part of the sequence.
    EXPECT_TRUE(t.esc_track.empty());
  }
}

// ESC [J clears only from the cursor on, so the two lines still count. ESC [2J empties the screen,
// and the count for paging starts again from 0.
TEST(TermOutput, ClearScreenSequenceResetsTheLineCount) {
  Term t(nullptr);
  for (char b : std::string("a\nb\n")) term_put_byte(t, uint8_t(b));
  EXPECT_EQ(t.lines, 2);
  for (char b : std::string("\x1b[J")) term_put_byte(t, uint8_t(b));
  EXPECT_EQ(t.lines, 2);
  for (char b : std::string("\x1b[2J")) term_put_byte(t, uint8_t(b));
  EXPECT_EQ(t.lines, 0);
}

TEST(TermOutput, OverlongSequenceStopsBeingTracked) {
  Term t(nullptr);
  // This is 2 + 40 + 1 = 43 bytes. Tracking only watches the bytes go by, so giving up must not
  // hold back or drop any output.
  std::string seq = "\x1b[" + std::string(40, '1') + "m";
  for (char b : seq) term_put_byte(t, uint8_t(b));
  // The tracking gave up after 32 bytes, so the final "m" was plain text.
  EXPECT_EQ(t.attr, CellAttr::normal());
  EXPECT_TRUE(t.esc_track.empty());
  EXPECT_EQ(t.output, seq);
}

TEST(TermOutput, Cp437BytesOnEachKindOfTerminal) {
  Term t(nullptr);
  t.utf8 = true;
  term_put_byte(t, 176);
  term_put_byte(t, 26);
  EXPECT_EQ(t.output, "\xE2\x96\x91");
  t.utf8 = false;
  t.output.clear();
  term_put_byte(t, 176);
  // term_put_byte drops byte 26, but term_buffer_append adds its bytes without that filter, so
  // here the byte stays.
  term_buffer_append(t, "\x1a");
  EXPECT_EQ(t.output, "\xB0\x1a");
}

TEST(TermOutput, PaletteRecoloursUnlessScreenColoursAreKept) {
  Term t(nullptr);
  t.recolour.active = true;
  t.recolour.fg_map[4] = 1;  // blue shows as red
  EXPECT_EQ(term_ctrl_a(t, 'b'), CtrlAAction{});
  term_put_char(t, 'x');
  EXPECT_EQ(t.output, "\x1b[0;31;40mx");
  t.output.clear();
  t.recolour_off = true;
  // No colour code comes between x and y. A new sequence is due because red was sent last and blue
  // is wanted once the map is off; attr holds 4 all along.
  term_put_char(t, 'y');
  EXPECT_EQ(t.output, "\x1b[0;34;40my");
}

TEST(TermOutput, UnknownSentAttributeForcesAColourWrite) {
  Term t(nullptr);
  // The wanted attribute is still normal, which would need no sequence after a known state.
  // Unknown must match nothing, so the full colour is written.
  t.sent_attr = CellAttr::unknown();
  term_put_char(t, 'x');
  EXPECT_EQ(t.output, "\x1b[0;37;40mx");
  t.output.clear();
  t.ansi = false;
  t.attr.fg = 2;
  term_put_char(t, 'y');
  EXPECT_EQ(t.output, "y");
  EXPECT_EQ(t.sent_attr.fg, 2);  // followed all the same
}

TEST(TermOutput, CursorAndRegionSequences) {
  Term t(nullptr);
  // The arguments are column then row, the reverse of their order in the sequence: (80, 24) gives
  // 24;80.
  term_goto(t, 80, 24);
  term_set_scroll_region(t, std::pair<uint16_t, uint16_t>{3, 20});
  term_set_scroll_region(t, std::nullopt);
  EXPECT_EQ(t.output, "\x1b[24;80H\x1b[3;20r\x1b[r");
  t.output.clear();
  t.ansi = false;
  // Of these three calls only the clear has a plain form, a form feed; the other two must add
  // nothing.
  term_goto(t, 1, 1);
  term_set_scroll_region(t, std::nullopt);
  term_cls(t);
  EXPECT_EQ(t.output, "\f");
}

// term_ctrl_a only reports the wait, in milliseconds, and leaves it to the caller to carry out, so
// no clock is needed here.
TEST(TermOutput, DelayCodesAskForTheirTimes) {
  Term t(nullptr);
  EXPECT_EQ(term_ctrl_a(t, ','), (CtrlAAction{CtrlAAction::Delay, 100}));
  EXPECT_EQ(term_ctrl_a(t, ';'), (CtrlAAction{CtrlAAction::Delay, 500}));
  EXPECT_EQ(term_ctrl_a(t, '.'), (CtrlAAction{CtrlAAction::Delay, 1000}));
  EXPECT_EQ(term_ctrl_a(t, 'p').kind, CtrlAAction::Pause);
  EXPECT_EQ(term_ctrl_a(t, 'z').kind, CtrlAAction::Stop);
}

TEST(TermOutput, DelayFlushesThenWaits) {
  TermRig rig;
  // The text before the code must reach the peer before the wait begins: ab goes out at 0 s, the
  // clock moves on 1 s, and cd stays buffered for the next flush.
  rig.run(term_print(*rig.term, ca("ab^.cd")));
  ASSERT_EQ(rig.log->timeline.size(), 1u);
  EXPECT_EQ(rig.log->timeline[0].second, "ab");
  EXPECT_EQ(rig.log->timeline[0].first, std::chrono::nanoseconds(0));
  EXPECT_EQ(rig.time.elapsed(), std::chrono::seconds(1));
  EXPECT_EQ(rig.term->output, "cd");
}

TEST(TermOutput, FlushSendsEverythingInOneWrite) {
  TermRig rig;
  // A pause prompt would flush halfway and change the count of writes.
  rig.term->paging = false;
  std::string text;
  for (int i = 0; i < 500; ++i) text += ca("^h^cline ^y") + std::to_string(i) + "\r\n";
  rig.run(term_print(*rig.term, text));
  rig.run(term_flush(*rig.term));
  EXPECT_EQ(rig.log->writes, 1u);
  EXPECT_EQ(rig.log->flushes, 1u);
  EXPECT_TRUE(rig.term->output.empty());
  rig.run(term_flush(*rig.term));  // nothing to send: no write
  EXPECT_EQ(rig.log->writes, 1u);
}

TEST(TermOutput, WindowSizeFromTheConnection) {
  Term t(nullptr);
  t.window_slot->store(132, 50);
  term_apply_window_size(t);
  EXPECT_EQ(t.cols, 132);
  EXPECT_EQ(t.rows, 50);
  // Too small to use, so the old size stays. The pending mark is cleared all the same, or the
  // refused size would be looked at again on the next call.
  t.window_slot->store(10, 3);
  term_apply_window_size(t);
  EXPECT_EQ(t.cols, 132);
  EXPECT_FALSE(t.window_slot->pending);
  t.window_slot->store(65535, 65535);
  term_apply_window_size(t);
  EXPECT_EQ(t.cols, kMaxTermCols);
  EXPECT_EQ(t.rows, kMaxTermRows);
}

TEST(TermReports, ParseCursorReports) {
  struct Case {
    std::string bytes;
    bool found;
    uint16_t row, col;
    std::string rest;
  };
  // Between the first ESC [ and the R there must be two numbers that fit 16 bits: 65535 passes and
  // 65536 does not. A plus sign is accepted, a minus or an empty number is not. On success rest
  // joins the bytes around the report, so keys typed before and after it are not lost.
  const Case cases[] = {
      {"ab\x1b[24;80Rcd", true, 24, 80, "abcd"},
      {"\x1b[24R", false, 0, 0, ""},
      {"\x1b[24;80", false, 0, 0, ""},
      {"\x1b[+5;+20R", true, 5, 20, ""},
      {"\x1b[65535;65535R", true, 65535, 65535, ""},
      {"\x1b[65536;1R", false, 0, 0, ""},
      {"\x1b[;1R", false, 0, 0, ""},
      {"\x1b[1;-1R", false, 0, 0, ""},
      {"\x1b[x\x1b[2;3R", false, 0, 0, ""},  // the first ESC [ decides
      {"\x1b", false, 0, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = parse_cursor_report(c.bytes);
    ASSERT_EQ(r.has_value(), c.found) << c.bytes;
    if (!r) continue;
    EXPECT_EQ(r->row, c.row);
    EXPECT_EQ(r->col, c.col);
    EXPECT_EQ(r->rest, c.rest);
  }
  EXPECT_FALSE(parse_row_col("1\xff;2").has_value());
}

TEST(TermOutput, ScreenBytesMatchTheByteWriter) {
  // term_print_bytes takes runs and whole sequences in bulk; the result must
  // be what term_put_byte gives byte by byte.
  const std::string inputs[] = {
      "plain \xB0\xDB text\r\n\x1b[1;33;44mcolour\x1b[0m\tend",
      "\x1b[" + std::string(30, '1') + "m" + "x",  // 33 bytes: still tracked
      "\x1b[" + std::string(31, '1') + "m" + "x",  // 34 bytes: given up
      "\x1b[1;31\nmx",                             // a line feed inside
      "\x1b(0q\x1b[2Jz\x1b[",                      // untracked, clear, cut short
      "\x1b[5;1H\x1b[K\x7f\x1a\x1b\x1b[1m!",
  };
  for (bool utf8 : {false, true}) {
    for (const auto& in : inputs) {
      TermRig rig;
      // The reference writer below cannot pause, so paging is off to compare like with like.
      rig.term->paging = false;
      rig.term->utf8 = utf8;
      // Starting above 0 makes the reset by ESC [2J visible: the input that holds it ends at 0
      // instead of 3.
      rig.term->lines = 3;
      rig.run(term_print_bytes(*rig.term, in));
      Term ref(nullptr);
      ref.utf8 = utf8;
      ref.lines = 3;
      for (char b : in) term_put_byte(ref, uint8_t(b));
      EXPECT_EQ(rig.term->output, ref.output) << in;
      EXPECT_EQ(rig.term->attr, ref.attr) << in;
      EXPECT_EQ(rig.term->sent_attr, ref.sent_attr) << in;
      EXPECT_EQ(rig.term->lines, ref.lines) << in;
      // One input ends in a bare ESC [, so both writers must also agree on a sequence that is only
      // half read.
      EXPECT_EQ(rig.term->esc_track, ref.esc_track) << in;
    }
  }
}
