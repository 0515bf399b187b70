// The ANSI renderer against what a terminal shows: wrapping, scrolling,
// scroll regions, clearing, cursor moves, colours, Ctrl-A codes, malformed
// and split input, the row cap, and the HTML and text writers.
#include "test_paths.hpp"
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "term/ansi.hpp"
#include "base/charset.hpp"
#include "term/display.hpp"

namespace kestrove {
namespace {

std::string row_text(const AnsiGrid& g, size_t r) {
  std::string s;
  for (const auto& c : g.rows.at(r)) utf8_append(s, c.ch);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

AnsiGrid render(std::string_view bytes, size_t cols = 80, size_t rows = 25, bool grows = true,
                bool utf8 = false) {
  AnsiGrid g = ansi_grid_new(cols, rows, grows);
  ansi_render(g, bytes, utf8);
  return g;
}

std::string lines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) {
    if (i > from) s += "\r\n";
    s += "line " + std::to_string(i);
  }
  return s;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(AnsiRender, WrapHappensWhenTheNextCharacterArrives) {
  std::string full(80, 'x');
  AnsiGrid g = render(full + "\r\n" + "next", 80, 25, true);
  EXPECT_EQ(row_text(g, 0), full);
  EXPECT_EQ(row_text(g, 1), "next");
  EXPECT_EQ(row_text(g, 2), "");

  g = render(full + "y", 80, 25, true);
  EXPECT_EQ(row_text(g, 1), "y");
  EXPECT_EQ(g.x, 1u);
  EXPECT_EQ(g.y, 1u);

  // A cursor moved right to column 80 wraps the next character too.
  g = render(std::string(79, 'a') + "\x1b[C" + "b");
  EXPECT_EQ(g.x, 1u);
  EXPECT_EQ(row_text(g, 1), "b");
}

TEST(AnsiRender, FixedGridsScrollAndGrowingGridsGrow) {
  AnsiGrid fixed = render(lines(1, 30), 80, 24, false);
  ASSERT_EQ(fixed.rows.size(), 24u);
  EXPECT_EQ(row_text(fixed, 0), "line 7");
  EXPECT_EQ(row_text(fixed, 23), "line 30");

  AnsiGrid page = render(lines(1, 30), 80, 25, true);
  ASSERT_EQ(page.rows.size(), 30u);
  EXPECT_EQ(row_text(page, 0), "line 1");
  EXPECT_EQ(row_text(page, 29), "line 30");
  EXPECT_EQ(render(lines(1, 30) + "\r\n").rows.size(), 31u);
}

TEST(AnsiRender, ClearingBlanksWithTheDefaultCell) {
  // A page that grew to 60 rows goes back to its first 25 on ESC[2J; a
  // fixed screen keeps its row count.
  AnsiGrid page = render(lines(1, 60) + "\x1b[2J");
  EXPECT_EQ(page.rows.size(), 25u);
  EXPECT_EQ(page.x, 0u);
  EXPECT_EQ(page.y, 0u);
  AnsiGrid fixed = render(lines(1, 60) + "\x1b[2J", 80, 24, false);
  EXPECT_EQ(fixed.rows.size(), 24u);
  EXPECT_EQ(row_text(fixed, 23), "");

  // The pen's background never leaks into blanking.
  AnsiGrid blue = render("hello\x1b[44m\x1b[2J", 80, 25, false);
  for (const auto& row : blue.rows)
    for (const auto& cell : row) EXPECT_EQ(cell, AnsiCell{});
  EXPECT_EQ(blue.pen.bg, 4);

  // A form feed and Ctrl-A L clear as ESC[2J does.
  EXPECT_EQ(render(lines(1, 40) + "\x0c").rows.size(), 25u);
  EXPECT_EQ(render(lines(1, 40) + "\x01L").rows.size(), 25u);
}

TEST(AnsiRender, EraseSequences) {
  const std::string screen = "aaaa\r\nbbbb\r\ncccc\x1b[2;3H";
  for (const char* erase : {"\x1b[J", "\x1b[0J", "\x1b[1J", "\x1b[5J"}) {
    AnsiGrid g = render(screen + erase);
    EXPECT_EQ(row_text(g, 0), "aaaa") << erase;
    EXPECT_EQ(row_text(g, 1), "bb") << erase;
    EXPECT_EQ(row_text(g, 2), "") << erase;
  }
  for (const char* erase : {"\x1b[K", "\x1b[1K", "\x1b[2K"}) {
    AnsiGrid g = render(screen + erase);
    EXPECT_EQ(row_text(g, 1), "bb") << erase;
    EXPECT_EQ(row_text(g, 2), "cccc") << erase;
  }
}

TEST(AnsiRender, CursorMoves) {
  struct Case {
    const char* what;
    std::string input;
    size_t x, y;
  };
  const Case cases[] = {
      {"home", "abc\r\ndef\x1b[H", 0, 0},
      {"home with an empty first number", "abc\r\ndef\x1b[;H", 0, 0},
      {"column 0 means the first", "\x1b[5;0H", 0, 4},
      {"column past the width stops at the last", "\x1b[5;200H", 79, 4},
      {"f moves as H does", "\x1b[3;7f", 6, 2},
      {"up stops at the top", "\r\n\r\n\x1b[99A", 0, 0},
      {"a private marker is dropped", "\x1b[10;1H\x1b[?5A", 0, 4},
      {"right stops at the width, not one short", "\x1b[500C", 80, 0},
      {"left stops at 0", "abc\x1b[9D", 0, 0},
      {"backspace stops at 0", "a\b\b\b", 0, 0},
      {"down grows a page", "\x1b[40B", 0, 40},
      {"save and restore", "\x1b[3;4H\x1b[s\x1b[10;10H\x1b[u", 3, 2},
      {"tab to the next multiple of 8", "abc\t", 8, 0},
      {"tab past the last column", std::string(78, ' ') + "\t", 80, 0},
      {"huge counts saturate", "\x1b[18446744073709551615C\x1b[18446744073709551615D", 0, 0},
      {"a number too large for 64 bits reads as 0", "\x1b[5C\x1b[99999999999999999999D", 4, 0},
  };
  for (const auto& c : cases) {
    AnsiGrid g = render(c.input);
    EXPECT_EQ(g.x, c.x) << c.what;
    EXPECT_EQ(g.y, c.y) << c.what;
  }

  // On a fixed screen cursor moves stop at the last row.
  AnsiGrid fixed = render("\x1b[99B", 80, 24, false);
  EXPECT_EQ(fixed.y, 23u);
  EXPECT_EQ(fixed.rows.size(), 24u);

  // A tab at column 72 of a 75-column grid goes to 80; the next character wraps.
  AnsiGrid narrow = render(std::string(72, ' ') + "\tz", 75);
  EXPECT_EQ(row_text(narrow, 1), "z");

  // A position saved at row 40 of a page, restored after a clear, grows the
  // page back before anything is drawn there.
  AnsiGrid page = render("\x1b[41;1H\x1b[s\x1b[2J\x1b[uX");
  EXPECT_EQ(page.rows.size(), 41u);
  EXPECT_EQ(row_text(page, 40), "X");
}

TEST(AnsiRender, GraphicRendition) {
  struct Case {
    const char* what;
    std::string input;
    CellAttr pen;
  };
  const Case cases[] = {
      {"bright red on blue", "\x1b[1;31;44m", CellAttr{1, 0, 1, 4}},
      {"the bright foreground forms", "\x1b[91m", CellAttr{1, 0, 1, 0}},
      {"an empty list resets", "\x1b[1;33;41m\x1b[m", CellAttr::normal()},
      {"the 256-colour form is read number by number", "\x1b[38;5;196m", CellAttr{0, 1, 7, 0}},
      {"default colours", "\x1b[1;5;32;45m\x1b[39;49;22;25m", CellAttr::normal()},
      {"a broken number reads as 0", "\x1b[1;31m\x1b[3-1m", CellAttr::normal()},
      {"Ctrl-A colours", "\x01h\x01r\x01" "4", CellAttr{1, 0, 1, 4}},
      {"Ctrl-A lower case and normal", "\x01y\x01i\x01n\x01" "c", CellAttr{0, 0, 6, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.input).pen, c.pen) << c.what;

  AnsiGrid g = render("a\x1b[1;31mb");
  EXPECT_EQ(g.rows[0][0].attr, CellAttr::normal());
  EXPECT_EQ(g.rows[0][1].attr, (CellAttr{1, 0, 1, 0}));
}

TEST(AnsiRender, ScrollRegions) {
  auto numbered = [] {
    std::string s;
    for (int i = 0; i < 25; ++i) s += "\x1b[" + std::to_string(i + 1) + ";1Hrow" + std::to_string(i);
    return s;
  };
  AnsiGrid g = render(numbered() + "\x1b[5;10r", 80, 25, false);
  ASSERT_TRUE(g.scroll_region);
  EXPECT_EQ(*g.scroll_region, (std::pair<size_t, size_t>(4, 9)));
  EXPECT_EQ(g.x, 0u);
  EXPECT_EQ(g.y, 0u);

  // A line feed on the region's bottom row scrolls only the region.
  ansi_render(g, "\x1b[10;1H\nnew", false);
  EXPECT_EQ(row_text(g, 3), "row3");
  EXPECT_EQ(row_text(g, 4), "row5");
  EXPECT_EQ(row_text(g, 8), "row9");
  EXPECT_EQ(row_text(g, 9), "new");
  EXPECT_EQ(row_text(g, 10), "row10");

  // ESC M on the region's top row scrolls the region down.
  ansi_render(g, "\x1b[5;1H\x1bM", false);
  EXPECT_EQ(row_text(g, 4), "");
  EXPECT_EQ(row_text(g, 5), "row5");
  EXPECT_EQ(row_text(g, 9), "row9");
  EXPECT_EQ(row_text(g, 10), "row10");

  for (const char* off : {"\x1b[r", "\x1b[5;5r", "\x1b[5;30r", "\x1b[1;25r"}) {
    AnsiGrid h = render("\x1b[5;10r", 80, 25, false);
    ansi_render(h, off, false);
    EXPECT_FALSE(h.scroll_region) << off;
  }
  // A page has no regions.
  EXPECT_FALSE(render("\x1b[5;10r").scroll_region);

  // ESC M on row 0 without a region inserts a blank first row.
  AnsiGrid m = render(numbered() + "\x1b[H\x1bM", 80, 25, false);
  EXPECT_EQ(row_text(m, 0), "");
  EXPECT_EQ(row_text(m, 1), "row0");
  EXPECT_EQ(row_text(m, 24), "row23");
}

TEST(AnsiRender, MalformedAndSplitInput) {
  struct Case {
    const char* what;
    std::string input;
    std::string text;
  };
  const Case cases[] = {
      {"a sequence runs to its first final character", "\x1b[123 hello", "ello"},
      {"an unfinished sequence ends the input", "AB\x1b[12;3", "AB"},
      {"ESC [ at the very end", "AB\x1b[", "AB"},
      {"a lone ESC at the end is drawn", "AB\x1b", "AB\u2190"},
      {"ESC and another character: both drawn", "\x1b" "7", "\u21907"},
      {"a lone Ctrl-A at the end is drawn", "AB\x01", "AB\u263A"},
      {"unknown Ctrl-A codes vanish", "a\x01Zb\x01Pc\x01+d\x01[e\x01\x01" "f", "abcdef"},
      {"NUL, BEL and Ctrl-Z are ignored", std::string("a\0b\x07" "c\x1a" "d", 7), "abcd"},
  };
  for (const auto& c : cases) {
    std::string s;
    AnsiGrid g = render(c.input);
    // The CP437 graphic of ESC (U+2190) and Ctrl-A (U+263A) stand in for
    // the control characters the cells hold.
    for (const auto& cell : g.rows[0]) {
      char32_t ch = cell.ch == 0x1B ? U'\u2190' : cell.ch == 0x01 ? U'\u263A' : cell.ch;
      utf8_append(s, ch);
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    EXPECT_EQ(s, c.text) << c.what;
  }

  // A stream fed in two pieces: no half-read sequence is carried over.
  AnsiGrid g = ansi_grid_new(80, 25, true);
  ansi_render(g, "AB\x1b[1", false);
  EXPECT_EQ(row_text(g, 0), "AB");
  ansi_render(g, ";31mC", false);
  EXPECT_EQ(row_text(g, 0), "AB;31mC");
  EXPECT_EQ(g.pen, CellAttr::normal());

  // UTF-8 input: characters whole, invalid bytes as U+FFFD.
  AnsiGrid u = render("\xe2\x94\x82\xff" "a", 80, 25, true, true);
  EXPECT_EQ(row_text(u, 0), "\u2502\uFFFDa");
  // CP437 input: the upper half through the table.
  EXPECT_EQ(row_text(render("\xb3\xc4"), 0), "\u2502\u2500");
}

TEST(AnsiRender, CtrlACursorRight) {
  AnsiGrid g = render("\x01\xb3" "x");
  EXPECT_EQ(row_text(g, 0), std::string(52, ' ') + "x");
  // Never past the width.
  g = render(std::string(70, 'a') + "\x01\xff");
  EXPECT_EQ(g.x, 80u);
  // The same code in UTF-8 form.
  g = render("\x01\xe2\x94\x82", 80, 25, true, true);
  EXPECT_EQ(g.x, 52u);
}

TEST(AnsiRender, GrowingGridsStopAtTheRowCap) {
  // A hostile cursor move cannot make the page allocate without end.
  for (const char* move : {"\x1b[999999999B", "\x1b[4000000000;1H", "\x1b[18446744073709551615;1H"}) {
    AnsiGrid g = render(std::string(move) + "end");
    EXPECT_EQ(g.rows.size(), kAnsiMaxRows) << move;
    EXPECT_EQ(g.y, kAnsiMaxRows - 1) << move;
    EXPECT_EQ(row_text(g, kAnsiMaxRows - 1), "end") << move;
  }
  // Past the cap the page scrolls and keeps the newest rows.
  std::string many;
  for (int i = 0; i < 12'000; ++i) many += std::to_string(i) + "\r\n";
  AnsiGrid g = render(many + "last");
  ASSERT_EQ(g.rows.size(), kAnsiMaxRows);
  EXPECT_EQ(row_text(g, kAnsiMaxRows - 1), "last");
  EXPECT_EQ(row_text(g, 0), "2001");
  // A huge height asked for is held to the cap too.
  EXPECT_EQ(ansi_grid_new(80, 1'000'000, true).rows.size(), kAnsiMaxRows);
}

TEST(AnsiHtml, EmptyGridAndRuns) {
  const std::string span_open = "<span style=\"color:#aaaaaa;background:#000000\">";
  EXPECT_EQ(ansi_grid_to_html(ansi_grid_new(80, 25, true)),
            "<pre class=\"ansi\">" + span_open + std::string(80, ' ') + "</span>\n</pre>");
  EXPECT_EQ(ansi_grid_to_text(ansi_grid_new(80, 25, true)), "");

  // Blinking halfway through red text keeps one span; bright starts a new one.
  AnsiGrid g = render("\x1b[31mab\x1b[5mcd\x1b[1me", 6, 1, false);
  EXPECT_EQ(ansi_grid_to_html(g),
            "<pre class=\"ansi\"><span style=\"color:#aa0000;background:#000000\">abcd</span>"
            "<span style=\"color:#ff5555;background:#000000\">e</span>"
            "<span style=\"color:#aaaaaa;background:#000000\"> </span>\n</pre>");

  // Markup characters are escaped, quotes are not; a blank row with a
  // coloured background is kept.
  g = render("<a href=\"x\">&</a>\r\n\x1b[44m \x1b[m", 20, 3, false);
  std::string html = ansi_grid_to_html(g);
  EXPECT_NE(html.find("&lt;a href=\"x\"&gt;&amp;&lt;/a&gt;"), std::string::npos);
  EXPECT_NE(html.find("background:#0000aa\"> </span>"), std::string::npos);
  EXPECT_EQ(std::count(html.begin(), html.end(), '\n'), 2);
}

TEST(AnsiHtml, GoldenScreen) {
  // A small piece of ANSI art: colours, a box in CP437, positioning.
  const std::string dir = KESTROVE_TEST_DATA "/ansi/";
  AnsiGrid g = ansi_grid_new(80, 25, true);
  ansi_render(g, decode_screen_bytes(read_file(dir + "box.ans")), false);
  EXPECT_EQ(ansi_grid_to_html(g), read_file(dir + "box.html"));
  EXPECT_EQ(ansi_grid_to_text(g) + "\n", read_file(dir + "box.txt"));
}

TEST(AnsiText, TrailingWhiteSpaceGoes) {
  AnsiGrid g = render("  a \xff\r\n\r\n b\t\r\n\r\n\r\n", 80, 25, true);
  // 0xFF is the CP437 no-break space: white space too.
  EXPECT_EQ(ansi_grid_to_text(g), "  a\n\n b");
}

}  // namespace
}  // namespace kestrove
