// The full-screen editor's painter on a recording terminal (bytes sent for
// each change) and whole runs of the editor over scripted keys.
#include <gtest/gtest.h>

#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/charset.hpp"
#include "base/timer.hpp"
#include "db/records.hpp"
#include "msgs/fse.hpp"
#include "msgs/msgs.hpp"
#include "term/ansi.hpp"
#include "tests/support/term_support.hpp"

using namespace kestrove;
using namespace kestrove::testing;

namespace {

FseCells plain(std::u32string_view s) {
  FseCells out;
  for (char32_t c : s) out.push_back({c, CellAttr::normal()});
  return out;
}

struct PaintRig {
  PaintRig() {
    rig.term->utf8 = true;
    view = FseView::make(80, 24);
  }
  // The bytes one step adds to the terminal's output.
  template <class F>
  std::string bytes_of(F step) {
    rig.term->output.clear();
    step();
    return rig.term->output;
  }
  TermRig rig;
  FseView view;
};

std::u32string u(std::string_view s) {
  std::u32string out;
  size_t pos = 0;
  while (pos < s.size()) out.push_back(utf8_next(s, pos));
  return out;
}

}  // namespace

TEST(FsePaint, SendsOnlyWhatChanged) {
  PaintRig p;
  Term& t = *p.rig.term;
  const std::string first = p.bytes_of([&] { paint_text_row(p.view, t, 0, plain(U"hello world")); });
  EXPECT_EQ(first, "\x1b[4;1Hhello world\x1b[K");
  // The same cells again: nothing at all.
  EXPECT_EQ(p.bytes_of([&] { paint_text_row(p.view, t, 0, plain(U"hello world")); }), "");
  // A character typed mid-row: from it to the end of the row.
  EXPECT_EQ(p.bytes_of([&] { paint_text_row(p.view, t, 0, plain(U"hello, world")); }), "\x1b[4;6H, world");
  // Overtyped: the row keeps its length, so only the changed cell.
  EXPECT_EQ(p.bytes_of([&] { paint_text_row(p.view, t, 0, plain(U"hello; world")); }), "\x1b[4;6H;");
  // Shortened at its end: only the clear at the new end.
  EXPECT_EQ(p.bytes_of([&] { paint_text_row(p.view, t, 0, plain(U"hello; worl")); }), "\x1b[4;12H\x1b[K");
  // The cursor is known after painting: a row after it needs no move.
  p.bytes_of([&] { goto_cached(p.view, t, 5, 10); });
  EXPECT_EQ(p.bytes_of([&] { goto_cached(p.view, t, 5, 10); }), "");
}

TEST(FsePaint, ScrollingMovesTheWindow) {
  PaintRig p;
  Term& t = *p.rig.term;
  for (size_t k = 0; k < p.view.height; ++k) paint_text_row(p.view, t, k, plain(U"row"));
  // One row up: one line feed inside the scroll region, the region reset,
  // then only the opened bottom row needs painting.
  EXPECT_EQ(p.bytes_of([&] { scroll_window(p.view, t, 1); }), "\x1b[4;23r\x1b[23;1H\n\x1b[r");
  EXPECT_FALSE(p.view.cursor_known);
  for (size_t k = 0; k + 1 < p.view.height; ++k)
    EXPECT_EQ(p.bytes_of([&] { paint_text_row(p.view, t, k, plain(U"row")); }), "");
  EXPECT_EQ(p.bytes_of([&] { paint_text_row(p.view, t, p.view.height - 1, plain(U"new")); }), "\x1b[23;1Hnew");
  // Two down: reverse index twice at the top row.
  EXPECT_EQ(p.bytes_of([&] { scroll_window(p.view, t, -2); }), "\x1b[4;23r\x1b[4;1H\x1bM\x1bM\x1b[r");
  // A window or more: nothing sent, every row painted again with a clear.
  EXPECT_EQ(p.bytes_of([&] { scroll_window(p.view, t, long(p.view.height)); }), "");
  EXPECT_EQ(p.bytes_of([&] { paint_text_row(p.view, t, 0, plain(U"row")); }), "\x1b[4;1Hrow\x1b[K");
}

TEST(FsePaint, CellsOfTextRows) {
  const CellAttr green{0, 0, 2, 0}, red{0, 0, 1, 0}, marker{1, 0, 7, 4};
  // A quoted line is green on every row.
  const std::u32string q = u("   > quoted text here");
  const auto rows = layout_rows({q}, 10);
  ASSERT_GE(rows.size(), 2u);
  for (const auto& r : rows) EXPECT_EQ(text_row_cells(q, r, 10).front().attr, green);
  // A single ">" is no quote.
  EXPECT_EQ(text_row_cells(U">", {0, 0, 1, true}, 79).front().attr, CellAttr::normal());
  // A colour code shows as two marker cells; red runs to the row's end and
  // the next row of the line starts white again.
  const std::u32string c = u("ab\x01rcd efgh ijkl");
  const auto crow = layout_rows({c}, 8);
  const FseCells cells = text_row_cells(c, crow[0], 8);
  ASSERT_GE(cells.size(), 5u);
  EXPECT_EQ(cells[2], (FseCell{U'^', marker}));
  EXPECT_EQ(cells[3], (FseCell{U'r', marker}));
  EXPECT_EQ(cells[4], (FseCell{U'c', red}));
  EXPECT_EQ(text_row_cells(c, crow[1], 8).front().attr, CellAttr::normal());
  // Control characters (a tab, an escape, a C1 control) show as a dot.
  const std::u32string ctl = U"a\tb\x1b" U"c\u009b";
  for (size_t i : {1u, 3u, 5u}) EXPECT_EQ(text_row_cells(ctl, {0, 0, 6, true}, 79)[i].ch, U'\u00B7');
  // A status text is cut at the columns minus one.
  EXPECT_EQ(coded_text_cells(std::string(100, 'x'), 79).size(), 79u);
  EXPECT_EQ(coded_text_cells("\x01h\x01rab", 79), (FseCells{{U'a', {1, 0, 1, 0}}, {U'b', {1, 0, 1, 0}}}));
}

namespace {

struct EditRun {
  explicit EditRun(std::string keys, uint16_t cols = 80, uint16_t rows = 24)
      : EditRun(std::vector<ScriptedStream::Chunk>{{std::chrono::milliseconds(1), std::move(keys)}}, cols, rows) {}
  // Keys that come one chunk after another: the editor writes its output
  // before each wait, so every chunk's effect is one write of its own
  // (keys that come together are painted together).
  EditRun(std::vector<ScriptedStream::Chunk> chunks, uint16_t cols = 80, uint16_t rows = 24)
      : rig(std::move(chunks)) {
    rig.term->utf8 = true;
    rig.term->cols = cols;
    rig.term->rows = rows;
  }
  std::optional<std::string> run(const Msg* quoted = nullptr, FseOptions o = {}) {
    return rig.run(full_screen_edit_on(*rig.term, header, quoted, o));
  }
  TermRig rig;
  FseHeader header{"Alice", "Harbour lights", "General"};
};

Msg answered() {
  Msg m;
  m.from_name = "Bob Lighthouse Keeper";
  m.body = "First line.\r\n\r\nThird line.";
  return m;
}

}  // namespace

TEST(FseEditor, RunsTable) {
  struct Case {
    const char* name;
    std::string keys;
    std::optional<std::string> body;
    bool quote = false;
    FseOptions options = {};
  } cases[] = {
      {"typed text saves with Ctrl-Z", "hello\rworld\x1a", "hello\r\nworld"},
      {"/s on its own line saves", "hello\r/s\r", "hello"},
      {"a blank save asks, y gives nothing", "\x1a" "y", std::nullopt},
      {"a blank save asks, n goes on", "\x1an" "ok\x1a", "ok"},
      {"Ctrl-C asks; Y gives up", "text\x03Y", std::nullopt},
      {"menu s saves", "text\x1bs", "text"},
      {"menu then Esc returns", "te\x1b\x1bxt\x1a", "text"},
      {"the colour prompt puts a code in", "a\x01rb\x1a", "a\x01Rb"},
      {"X at the colour prompt puts nothing", "a\x01xb\x1a", "ab"},
      {"colours off: Ctrl-A does nothing", "a\x01rb\x1a", "arb", false, {false, false}},
      {"Ctrl-Q with Enter quotes the current line", "\x11\rreply\x1a", " BL> First line.\r\n\r\nreply", true},
      // Line 2 of the quote is blank and unmarked: only the two marked go in.
      {"marking lines 1 and 3", "\x11 \x1b[B \r\x1a", " BL> First line.\r\n BL> Third line.", true},
      {"a marked blank quote line goes in without the prefix", "\x11" "a\r\x1a",
       " BL> First line.\r\n\r\n BL> Third line.", true},
      {"/q quotes too", "/q\r\r\x1a", " BL> First line.", true},
      {"Esc closes the quote window", "\x11\x1bok\x1a", "ok", true},
      {"a long line is saved hard-wrapped", std::string(70, 'a') + " " + std::string(79, 'b') + "\x1a",
       std::string(70, 'a') + "\r\n" + std::string(79, 'b')},
      {"help and a key go back", "\x1bhxok\x1a", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EditRun r(c.keys);
    const Msg m = answered();
    EXPECT_EQ(r.run(c.quote ? &m : nullptr, c.options), c.body);
  }
}

TEST(FseEditor, DrawsTheFrame) {
  EditRun r("hi\x1a");
  const Msg m = answered();
  r.run(&m);
  const std::string seen = r.rig.seen();
  // The area starts at column 37 behind a short name.
  EXPECT_NE(seen.find("\x1b[1;1H"), std::string::npos);
  const std::string to = "To\x1b[0;34;40m: \x1b[0;1;36;40mAlice" + std::string(36 - 12, ' ');
  EXPECT_NE(seen.find(to), std::string::npos) << seen;
  EXPECT_NE(seen.find("Harbour lights"), std::string::npos);
  EXPECT_NE(seen.find("Ctrl-Q"), std::string::npos);
  EXPECT_NE(seen.find("Line \x1b[0;1;37;40m1"), std::string::npos);
  EXPECT_NE(seen.find("quotes the message you are replying to."), std::string::npos);
  // No quote source: no Ctrl-Q in the hint, and Ctrl-Q says so.
  EditRun plain_run("\x11\x1a" "y");
  plain_run.run();
  EXPECT_EQ(plain_run.rig.seen().find("Ctrl-Q"), std::string::npos);
  EXPECT_NE(plain_run.rig.seen().find("There is nothing to quote here."), std::string::npos);
}

TEST(FseEditor, TypingMidRowSendsLittle) {
  // "hello world", the cursor five places left, then one character: for the
  // text row only the characters from the typed one to the row's end go out,
  // then the status row's changed cell and the cursor's place.
  const auto ms = std::chrono::milliseconds(1);
  std::vector<ScriptedStream::Chunk> chunks{{ms, "hello world"}};
  for (int i = 0; i < 5; ++i) chunks.push_back({ms, "\x1b[D"});
  chunks.push_back({ms, "x"});
  chunks.push_back({ms, "\x1a"});
  EditRun r(std::move(chunks));
  EXPECT_EQ(r.run(), "hello xworld");
  const auto& tl = r.rig.log->timeline;
  // The frame, "hello world", five moves, "x": each one write.
  ASSERT_EQ(tl.size(), 8u);
  // The cursor already stands at row 4, column 7, so no move: the text
  // colour (the status row was painted last), the typed character and the
  // rest of the row, no clear; then only the status row's column digit
  // (Col 7 becomes Col 8) and the cursor's new place.
  EXPECT_EQ(tl.back().second, "\x1b[0;37;40mxworld\x1b[24;18H\x1b[0;1;37;40m8\x1b[4;8H");
}

namespace {

// The screen a terminal of cols x rows shows after the bytes.
AnsiGrid screen_after(std::string_view bytes, uint16_t cols, uint16_t rows) {
  AnsiGrid g = ansi_grid_new(cols, rows, false);
  ansi_render(g, bytes, true);
  return g;
}

std::string row_text(const AnsiGrid& g, size_t y) {
  std::string out;
  for (const AnsiCell& c : g.rows[y]) utf8_append(out, c.ch);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string screen_text(const AnsiGrid& g) {
  std::string out;
  for (size_t y = 0; y < g.rows.size(); ++y) out += std::to_string(y + 1) + "|" + row_text(g, y) + "\n";
  return out;
}

}  // namespace

TEST(FseEditor, FloodsAndTinySizesHoldTheLimits) {
  // 70,000 characters pasted: the text stops at its limit and saves.
  EditRun r(std::string(70000, 'x') + "\x1a", 80, 24);
  auto body = r.run();
  ASSERT_TRUE(body);
  size_t letters = std::count(body->begin(), body->end(), 'x');
  EXPECT_EQ(letters, 65535u);
  // What has come of the paste is painted once per read of it, not once per
  // character (which sent 2.7 MB for this paste); the refusal message is on
  // the status row.
  EXPECT_LT(r.rig.seen().size(), 200000u);
  EXPECT_NE(r.rig.seen().find("The message is as long as it can be."), std::string::npos);
  // A terminal of 5 rows and 20 columns: no text window, still no crash.
  EditRun tiny("abc\x1a", 20, 5);
  EXPECT_EQ(tiny.run(), "abc");
  // The largest terminal the terminal layer takes (512 x 256): the text
  // still wraps at 79, the window has 252 rows, the status row is row 256.
  EditRun huge(std::string(100, 'y') + "\r\x1b[A\x1b[A\x1b[6~\x1a", 512, 256);
  EXPECT_EQ(huge.run(), std::string(79, 'y') + "\r\n" + std::string(21, 'y'));
  const AnsiGrid g = screen_after(huge.rig.seen(), 512, 256);
  EXPECT_EQ(row_text(g, 3), std::string(79, 'y'));
  EXPECT_EQ(row_text(g, 255).rfind("[ Line 3/3 ", 0), 0u) << row_text(g, 255);
}


TEST(FseEditor, ChangedPartsAddUpToAFullRepaint) {
  // Whatever the edits, what the terminal shows after the editor's painting
  // of only the changed parts (with scrolls in the scroll region) is what a
  // full repaint (Ctrl-L) then draws: character, colour and cursor.
  using namespace std::string_literals;
  const std::string para = "The keeper lit the lamp at dusk and wrote the hour in the log before the fog "
                           "came in over the rocks and the ships went by in the dark. ";
  std::string many;
  for (int i = 0; i < 30; ++i) many += "line " + std::to_string(i) + "\r";
  struct Case {
    const char* name;
    std::string keys;
    bool quote = false;
    uint16_t cols = 80, rows = 24;
  } cases[] = {
      {"typing past the window scrolls", para + para + para + "\r" + many},
      {"back up a page and down again", many + "\x1b[5~\x1b[5~" + "\x1b[B\x1b[B\x1b[6~\x1b[A"},
      {"up past the top scrolls down a row at a time", many + "\x1b[5~\x1b[6~\x1b[6~" + std::string(25, 'x') +
                                                           "\x1b[A\x1b[A\x1b[A\x1b[A\x1b[A\x1b[A"},
      {"typing mid-paragraph re-flows the rows after it", para + para + "\x1b[A\x1b[A" + "inserted words here"},
      {"deleting shortens rows and removes them", para + para + "\r" + many + "\x1b[5~" + "\x19\x19\x19" +
                                                     "\x7f\x7f\x7f\x1b[3~\x1b[3~"},
      {"joining lines at both ends", "one\rtwo\rthree\x1b[A\x1b[H\x7f\x1b[F\x1b[3~"},
      {"overtype and colour codes", "plain text here\x1b[H\x16XY\x16\x01r" "red\x01" "4blue\x1b[F\x01n" "end"},
      {"control characters show as dots", "a\tb\x1b[H\x01" "g" "c"},
      {"the help screen, then back", para + "\x1bh" "x" "more"},
      {"the command menu, then back", para + "\x1b" "c" "more"},
      {"the quote window, then back", "start\x11 \x1b[B\x1b[A \x1b" "after", true},
      {"a quote inserted, then edits", "start\x1b[H\x11" "a\r" "x", true},
      {"a small screen", para + para + many + "\x1b[5~", false, 40, 16},
      {"a large screen", para + para + para + many + "\x1b[5~\x1b[B", false, 132, 50},
  };
  const auto ms = std::chrono::milliseconds(1);
  for (const auto& c : cases)
    for (bool one_by_one : {false, true}) {
    SCOPED_TRACE(std::string(c.name) + (one_by_one ? ", key by key" : ", all at once"));
    // The edits come in one piece or a key at a time (typed characters that
    // come together are painted together), one a millisecond; then Ctrl-L
    // and a save.
    std::vector<ScriptedStream::Chunk> chunks;
    if (one_by_one) {
      for (size_t i = 0; i < c.keys.size();) {
        size_t n = 1;
        if (c.keys[i] == '\x1b' && i + 1 < c.keys.size() && c.keys[i + 1] == '[') {
          n = 2;
          while (i + n < c.keys.size() && (c.keys[i + n] < 0x40 || c.keys[i + n] > 0x7E)) ++n;
          ++n;
        }
        chunks.push_back({ms, c.keys.substr(i, n)});
        i += n;
      }
    } else {
      chunks.push_back({ms, c.keys});
    }
    const auto repaint_at = std::chrono::milliseconds(chunks.size() + 1);
    chunks.push_back({ms, "\x0c"});
    chunks.push_back({ms, "\x1a"});
    EditRun r(std::move(chunks), c.cols, c.rows);
    const Msg m = answered();
    ASSERT_TRUE(r.run(c.quote ? &m : nullptr));
    std::string before, all;
    for (const auto& [at, bytes] : r.rig.log->timeline) {
      if (at < repaint_at) before += bytes;
      all += bytes;
    }
    ASSERT_LT(before.size(), all.size());
    const AnsiGrid edited = screen_after(before, c.cols, c.rows);
    const AnsiGrid repainted = screen_after(all, c.cols, c.rows);
    EXPECT_EQ(screen_text(edited), screen_text(repainted));
    EXPECT_TRUE(edited.rows == repainted.rows) << "the colours differ";
    EXPECT_EQ(std::pair(edited.x, edited.y), std::pair(repainted.x, repainted.y));
  }
}

TEST(FseEditor, HeaderRowsTable) {
  // The header fields as drawn: cut to their room, the area only where it
  // fits, and no control character of a name or subject reaches the
  // terminal (an escape in a subject would move the cursor or clear the
  // screen; a Ctrl-A goes and its letter stays).
  const std::string forty(40, 'n');
  struct Case {
    const char* name;
    FseHeader header;
    uint16_t cols;
    std::string row1, row2;
  } cases[] = {
      {"the area at column 37", {"Alice", "Harbour lights", "General"}, 80,
       "\u250C\u2500 To: Alice" + std::string(24, ' ') + "Area: General", "\u2502  Subj: Harbour lights"},
      {"width 43: no area; 30 characters of a long name", {forty, "Hi", "General"}, 44,
       "\u250C\u2500 To: " + std::string(30, 'n'), "\u2502  Subj: Hi"},
      {"a long subject is cut at the width minus 10", {"Alice", std::string(100, 's'), ""}, 80,
       "\u250C\u2500 To: Alice", "\u2502  Subj: " + std::string(69, 's')},
      {"control characters are left out", {"Al\x01rice", "\x1b[2J\x1b[1;1Hgone\x07\r\n", "Gen\x1b[Keral"}, 80,
       "\u250C\u2500 To: Alrice" + std::string(23, ' ') + "Area: Gen[Keral", "\u2502  Subj: [2J[1;1Hgone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EditRun r("x\x1a", c.cols, 24);
    r.header = c.header;
    ASSERT_EQ(r.run(), "x");
    const std::string seen = r.rig.seen();
    const AnsiGrid g = screen_after(seen, c.cols, 24);
    EXPECT_EQ(row_text(g, 0), c.row1);
    EXPECT_EQ(row_text(g, 1), c.row2);
    // The only clear of the whole screen is the editor's own, at the start.
    size_t clears = 0;
    for (size_t at = seen.find("\x1b[2J"); at != std::string::npos; at = seen.find("\x1b[2J", at + 1)) ++clears;
    EXPECT_EQ(clears, 1u);
  }
}

namespace {

// The caller's window changes to cols x rows at `at` (telnet's NAWS or the
// SSH window change lands in the slot; the editor looks at the next key).
boost::asio::awaitable<void> resize_at(Term& t, std::chrono::microseconds at, uint16_t cols, uint16_t rows) {
  co_await timers().sleep_for(at);
  t.window_slot->store(cols, rows);
}

}  // namespace

TEST(FseEditor, ResizesReWrapAndRedraw) {
  // A 150-character paragraph at 80 x 24; then 60 x 20 (re-wraps at 59),
  // 100 x 7 (too few rows: ignored) and 100 x 30 (79 again, 26 rows), one
  // key after each change.
  using namespace std::chrono_literals;
  std::string para;
  while (para.size() < 150) para += "lamp and fog ";
  para.resize(150);
  EditRun r(std::vector<ScriptedStream::Chunk>{{1ms, para}, {1ms, "x"}, {1ms, "y"}, {1ms, "z"}, {1ms, "\x1a"}});
  Term& t = *r.rig.term;
  boost::asio::co_spawn(r.rig.io, resize_at(t, 1500us, 60, 20), boost::asio::detached);
  boost::asio::co_spawn(r.rig.io, resize_at(t, 2500us, 100, 7), boost::asio::detached);
  boost::asio::co_spawn(r.rig.io, resize_at(t, 3500us, 100, 30), boost::asio::detached);
  const auto body = r.run();
  // Saved as last shown: wrapped at 79.
  std::vector<std::string> rows79;
  const std::u32string typed = u(para + "xyz");
  for (const auto& row : layout_rows({typed}, 79)) {
    std::string text;
    for (size_t i = row.start; i < row.end; ++i) utf8_append(text, typed[i]);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    rows79.push_back(text);
  }
  ASSERT_EQ(rows79.size(), 2u);
  EXPECT_EQ(body, rows79[0] + "\r\n" + rows79[1]);

  // What each key's arrival wrote.
  std::map<long, std::string> at;
  for (const auto& [when, bytes] : r.rig.log->timeline)
    at[long(std::chrono::duration_cast<std::chrono::milliseconds>(when).count())] += bytes;
  // 60 x 20: a new screen; the paragraph in rows of at most 59.
  const AnsiGrid small = screen_after(at[2], 60, 20);
  const auto rows59 = layout_rows({u(para + "x")}, 59);
  ASSERT_EQ(rows59.size(), 3u);
  for (size_t k = 0; k < 3; ++k) {
    std::string text;
    for (size_t i = rows59[k].start; i < rows59[k].end && i < rows59[k].start + 59; ++i)
      utf8_append(text, typed[i]);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    EXPECT_EQ(row_text(small, 3 + k), text) << screen_text(small);
  }
  EXPECT_EQ(row_text(small, 19).rfind("[ Line 3/3 ", 0), 0u) << screen_text(small);
  EXPECT_NE(row_text(small, 0).find("To: Alice"), std::string::npos);
  // 7 rows: no new screen.
  EXPECT_EQ(at[3].find("\x1b[2J"), std::string::npos) << at[3];
  EXPECT_NE(at[3].find('y'), std::string::npos);
  // 100 x 30: a new screen; two rows of 79, the status row is row 30.
  const AnsiGrid large = screen_after(at[4], 100, 30);
  EXPECT_EQ(row_text(large, 3), rows79[0]) << screen_text(large);
  EXPECT_EQ(row_text(large, 4), rows79[1]) << screen_text(large);
  EXPECT_EQ(row_text(large, 29).rfind("[ Line 2/2 ", 0), 0u) << screen_text(large);
  // The area starts at column 37 at every width that has room for it.
  EXPECT_EQ(u(row_text(large, 0)).find(U"Area: General"), 36u) << row_text(large, 0);
}
