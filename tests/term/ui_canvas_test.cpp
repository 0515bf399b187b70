/*
 * Draws on in-memory canvases and compares what ends up in the cells: characters, read back as
 * UTF-8 through canvas_row, and attributes, read through at(). The span test goes a step further
 * and checks which cells canvas_changed_spans hands out for sending. That call also marks what it
 * reports as seen, so the order of drawing and asking matters there, and a call whose result is
 * dropped still has an effect. The last two tests need no canvas and check the cutting and
 * wrapping of plain strings.
 */
#include <gtest/gtest.h>

#include "term/ui.hpp"
#include "tests/support/ui_support.hpp"

using namespace kestrove;
using kestrove::testing::canvas_row;

namespace {

const CellAttr kRed{0, 0, 1, 0};

// Keeps only the column and length of each span, so that a case can list plain pairs; the row has
// to be checked separately.
std::vector<std::pair<int, int>> span_places(const std::vector<CanvasSpan>& spans) {
  std::vector<std::pair<int, int>> out;
  for (const auto& s : spans) out.emplace_back(s.col, int(s.cells.size()));
  return out;
}

}  // namespace

TEST(Canvas, PutTextClipsAtTheEdgesAndCountsPlaced) {
  Canvas c = canvas_new(80, 24);
  // Only columns 78 and 79 are left in the row, so two of the five characters are placed.
  EXPECT_EQ(canvas_put_text(c, 78, 0, "Hello", kRed), 2);
  EXPECT_EQ(canvas_row(c, 0, 78), "He");
  EXPECT_EQ(c.at(79, 0).attr, kRed);
  EXPECT_EQ(canvas_put_text(c, 80, 0, "Hello", kRed), 0);
  EXPECT_EQ(canvas_put_text(c, 0, 24, "Hello", kRed), 0);
  EXPECT_EQ(canvas_put_text(c, 0, 0, "", kRed), 0);
  // Wide characters still take one cell each.
  EXPECT_EQ(canvas_put_text(c, 0, 1, "日本", kRed), 2);
  EXPECT_EQ(canvas_row(c, 1, 0, 3), "日本 ");
}

TEST(Canvas, ControlCharactersAndTheirCp437PicturesBecomeQuestionMarks) {
  Canvas c = canvas_new(20, 3);
  // A replaced character still fills one cell, so what follows keeps its column: 13 characters in,
  // 13 cells out.
  canvas_put_text(c, 0, 0, "a\tb\nc\x7f☺→•§¶▲▼", CellAttr{});
  EXPECT_EQ(canvas_row(c, 0, 0, 13), "a?b?c????????");
  // The \x01 is replaced like other control characters and the h after it stays as text, so a
  // colour code has no effect inside a canvas.
  canvas_put_text(c, 0, 1, "é│█€⌂\x01h", CellAttr{});
  EXPECT_EQ(canvas_row(c, 1, 0, 7), "é│█€⌂?h");
}

TEST(Canvas, BoxesAndTitles) {
  struct Case {
    int w, h;
    const char* title;
    std::vector<std::string> rows;
  };
  // Corners, one line piece and one blank on each side take six columns, which leaves w - 6 for
  // the title: 6 of 12 for "A lon»", and none in a box 6 wide, where the title is dropped.
  const Case cases[] = {
      {2, 2, "x", {"╔╗", "╚╝"}},
      {6, 3, "Title", {"╔════╗", "║    ║", "╚════╝"}},
      {20, 3, "Pick a colour", {"╔═ Pick a colour ══╗", "║                  ║", "╚══════════════════╝"}},
      {12, 2, "A long title", {"╔═ A lon» ═╗", "╚══════════╝"}},
      {9, 2, "ab", {"╔═ ab ══╗", "╚═══════╝"}},
  };
  for (const auto& tc : cases) {
    Canvas c = canvas_new(30, 6);
    canvas_draw_box(c, 1, 1, tc.w, tc.h, tc.title, kRed, CellAttr{1, 0, 3, 4}, CellAttr{0, 0, 7, 4});
    for (size_t r = 0; r < tc.rows.size(); ++r)
      EXPECT_EQ(canvas_row(c, 1 + int(r), 1, tc.w), tc.rows[r]) << tc.w << "x" << tc.h;
    EXPECT_EQ(c.at(0, 1).ch, U' ');  // nothing left of the box
  }
  Canvas c = canvas_new(10, 4);
  // A box one column wide or one row high has no room for two corners, so nothing is drawn.
  canvas_draw_box(c, 0, 0, 1, 4, "", kRed, kRed, kRed);
  canvas_draw_box(c, 0, 0, 4, 1, "", kRed, kRed, kRed);
  EXPECT_EQ(canvas_row(c, 0), std::string(10, ' '));
  // Frame, title and inside each take their own attribute.
  canvas_draw_box(c, 0, 0, 10, 3, "ab", CellAttr{1, 0, 6, 4}, CellAttr{1, 0, 3, 4}, CellAttr{0, 0, 7, 4});
  EXPECT_EQ(c.at(0, 0).attr, (CellAttr{1, 0, 6, 4}));
  // Column 4 holds the b of "╔═ ab", after the corner, the line piece, the blank and the a.
  EXPECT_EQ(c.at(4, 0).attr, (CellAttr{1, 0, 3, 4}));
  EXPECT_EQ(c.at(1, 1).attr, (CellAttr{0, 0, 7, 4}));
}

TEST(Canvas, FrameAndHintRow) {
  Canvas c = canvas_new(30, 5);
  canvas_draw_frame(c, "A title much longer than thirty columns");
  EXPECT_EQ(canvas_row(c, 0), " A title much longer than thir");
  EXPECT_EQ(c.at(29, 0).attr, ui_colours::title);
  // The shade character takes several bytes in UTF-8, so the row is built by appending strings
  // rather than with std::string(30, ch).
  std::string shade;
  for (int i = 0; i < 30; ++i) shade += "░";
  for (int r = 1; r <= 3; ++r) EXPECT_EQ(canvas_row(c, r), shade);
  EXPECT_EQ(c.at(5, 3).attr, ui_colours::backdrop);
  EXPECT_EQ(canvas_row(c, 4), std::string(30, ' '));
  EXPECT_EQ(c.at(0, 4).attr, ui_colours::hint);

  // Each ~ switches between the plain and the key colour and takes no cell, so ~~ shows nothing.
  // After the leading blank, Enter fills columns 1 to 5 and Esc columns 15 to 17.
  canvas_draw_hint(c, "~Enter~ Select  ~Esc~ Back~~!");
  EXPECT_EQ(canvas_row(c, 4), " Enter Select  Esc Back!      ");
  const CellAttr key = ui_colours::hint_key, plain = ui_colours::hint;
  const CellAttr want[] = {plain, key, key, key, key, key, plain, plain, plain, plain, plain,
                       plain, plain, plain, plain, key,  key,  key,  plain, plain, plain,
                       plain, plain, plain, plain, plain, plain, plain, plain, plain};
  for (int x = 0; x < 30; ++x) EXPECT_EQ(c.at(x, 4).attr, want[x]) << "column " << x;
}

TEST(Canvas, RestoreOnlyIntoTheSameSize) {
  Canvas c = canvas_new(10, 3);
  auto snap = canvas_snapshot(c);
  canvas_put_text(c, 0, 0, "changed", kRed);
  canvas_restore(c, snap);
  EXPECT_EQ(canvas_row(c, 0), std::string(10, ' '));
  Canvas other = canvas_new(9, 3);
  canvas_put_text(other, 0, 0, "keep", kRed);
  canvas_restore(other, snap);
  EXPECT_EQ(canvas_row(other, 0, 0, 4), "keep");
}

TEST(Canvas, ChangedSpansBridgeGapsOfFourAndSkipTheBottomRightCell) {
  Canvas c = canvas_new(80, 24);
  // Nothing has been sent from a new canvas, so the first call reports every row in full, except
  // for the last cell of the bottom row.
  auto first = canvas_changed_spans(c);
  ASSERT_EQ(first.size(), 24u);
  for (int r = 0; r < 23; ++r) EXPECT_EQ(first[size_t(r)].cells.size(), 80u);
  EXPECT_EQ(first[23].cells.size(), 79u);
  EXPECT_TRUE(canvas_changed_spans(c).empty());

  struct Case {
    std::vector<int> changed;
    std::vector<std::pair<int, int>> spans;  // column, length
  };
  // A gap of up to four unchanged cells is sent along with its neighbours. For {0, 4, 8, 13} the
  // gaps are 3, 3 and 4, which gives one span of 14; moving the last cell to 14 makes its gap 5
  // and splits it off.
  const Case cases[] = {
      {{3, 8}, {{3, 6}}},           // four unchanged between: one span
      {{3, 9}, {{3, 1}, {9, 1}}},   // five: two
      {{10, 15}, {{10, 6}}},
      {{10, 16}, {{10, 1}, {16, 1}}},
      {{0, 4, 8, 13}, {{0, 14}}},
      {{0, 4, 8, 14}, {{0, 9}, {14, 1}}},
      {{79}, {{79, 1}}},
  };
  for (const auto& tc : cases) {
    for (int x : tc.changed) canvas_put_text(c, x, 5, "x", kRed);
    auto spans = canvas_changed_spans(c);
    EXPECT_EQ(span_places(spans), tc.spans);
    for (const auto& s : spans) EXPECT_EQ(s.row, 5);
    // Puts the blanks back and drops the resulting spans, so that the next case starts with
    // nothing pending.
    for (int x : tc.changed) canvas_put_text(c, x, 5, " ", CellAttr{});
    canvas_changed_spans(c);
  }
  // The same character and attribute drawn again is no change; another
  // attribute is.
  canvas_put_text(c, 0, 0, " ", CellAttr{});
  EXPECT_TRUE(canvas_changed_spans(c).empty());
  canvas_put_text(c, 0, 0, " ", kRed);
  EXPECT_EQ(canvas_changed_spans(c).size(), 1u);
  // The bottom-right cell never goes out, changed or not.
  canvas_put_text(c, 78, 23, "ab", kRed);
  EXPECT_EQ(span_places(canvas_changed_spans(c)), (std::vector<std::pair<int, int>>{{78, 1}}));
  canvas_mark_unseen(c);
  EXPECT_EQ(canvas_changed_spans(c).size(), 24u);
}

TEST(Canvas, ClipToWidth) {
  EXPECT_EQ(clip_to_width("abcdef", 6), "abcdef");
  EXPECT_EQ(clip_to_width("abcdef", 9), "abcdef");
  // The mark counts towards the width: four letters and » make five columns.
  EXPECT_EQ(clip_to_width("abcdef", 5), "abcd»");
  EXPECT_EQ(clip_to_width("abcdef", 1), "»");
  EXPECT_EQ(clip_to_width("abcdef", 0), "");
  EXPECT_EQ(clip_to_width("äöüßé", 4), "äöü»");
}

TEST(Canvas, WrapText) {
  using L = std::vector<std::string>;
  EXPECT_EQ(wrap_text("one two three", 7), (L{"one two", "three"}));
  EXPECT_EQ(wrap_text("abcdefghij", 4), (L{"abcd", "efgh", "ij"}));
  EXPECT_EQ(wrap_text("a\n\nb", 10), (L{"a", "", "b"}));
  EXPECT_EQ(wrap_text("", 10), (L{""}));
  // The long word first moves to a line of its own and is cut only there, rather than filling up
  // the line after "ab".
  EXPECT_EQ(wrap_text("ab cdefghij", 4), (L{"ab", "cdef", "ghij"}));
  EXPECT_EQ(wrap_text("a  b", 10), (L{"a  b"}));
  EXPECT_EQ(wrap_text("ab", 0), (L{"a", "b"}));  // no endless loop at width 0
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += (i ? " word" : "word");
  for (const auto& l : wrap_text(hundred, 72)) EXPECT_LE(l.size(), 72u);
}
