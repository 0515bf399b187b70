/*
 * Runs the scrolling list, the line editor and the dialogs with scripted keys and checks their
 * layout, colours and results. Two views of the screen are used: the canvas, copied inside the
 * coroutine, shows what a widget leaves behind, and a replay of the terminal writes shows what was
 * visible during a key wait. A list leaves its box on the canvas, whereas the line editor and the
 * dialogs put back what they covered, so those are examined through the replay. Write 0 is the
 * first paint, and each key that keeps a widget waiting adds another.
 */
#include <gtest/gtest.h>

#include "term/ui.hpp"
#include "tests/support/ui_support.hpp"

using namespace kestrove;
using namespace kestrove::testing;
namespace asio = boost::asio;
using asio::awaitable;
using Rows = std::vector<ListRow>;

namespace {

// A row without a value uses the label column alone; the second form adds a value, and one such
// row is enough to give the list a value column.
ListRow row(std::string label) { return ListRow{std::move(label), {}, std::nullopt, false}; }
ListRow row(std::string label, std::string value) {
  return ListRow{std::move(label), {}, std::move(value), false};
}

Rows numbered(int n, const std::string& prefix = "Row ") {
  Rows r;
  for (int i = 0; i < n; ++i) r.push_back(row(prefix + std::to_string(i)));
  return r;
}

// Holds copies, because the screen exists only while the coroutine runs.
struct ListRun {
  ListAction action;
  ListPos pos;
  Canvas canvas;
  CellPos next_box;
  ListGeometry last_list;
  std::vector<std::string> writes;
};

// The defaults put the box at column 2, row 2 of an 80 x 24 terminal, so a test sets just what it
// is about.
struct ListCall {
  Rows rows;
  ListOptions options;
  ListPos pos;
  int pref_col = 2, pref_row = 2;
  std::string title = "Title";
  uint16_t cols = 80, rows_on_screen = 24;
};

// Takes the call by value: the list moves the position in this copy, so the caller's own call can
// be used again from the same start. The final position is in the result.
ListRun run_list(const std::vector<std::string>& keys, ListCall call) {
  UiRig r(keys, call.cols, call.rows_on_screen);
  ListRun out;
  r.run([&](UiScreen& s) -> awaitable<void> {
    out.action = co_await ui_list_select(s, call.title, call.rows, call.pref_col, call.pref_row,
                                         call.pos, call.options);
    out.pos = call.pos;
    out.canvas = s.canvas;
    out.next_box = s.next_box;
    out.last_list = s.last_list;
  });
  out.writes = r.writes();
  return out;
}

ListAction act(ListAction::Kind k, size_t i, char32_t key = 0) { return ListAction{k, i, key}; }
using K = ListAction::Kind;

// The place and size of the box whose top-left corner is at (x, y).
struct Box {
  int w = 0, h = 0;
};
// Follows the top edge right to its corner and the left edge down to its corner, and counts both
// ends. Corners in columns 2 and 25 give a width of 24. When no box starts at the given cell the
// size stays 0 x 0, which fails any comparison with a real size.
Box box_at(const Canvas& c, int x, int y) {
  Box b;
  if (c.at(x, y).ch != U'╔') return b;
  int i = x + 1;
  while (i < c.cols && c.at(i, y).ch != U'╗') ++i;
  b.w = i - x + 1;
  int j = y + 1;
  while (j < c.rows && c.at(x, j).ch != U'╚') ++j;
  b.h = j - y + 1;
  return b;
}
// Copies the replayed cells into a canvas of the same size, so one search serves both views.
Box box_at(const ScreenModel& m, int x, int y) {
  Canvas c = canvas_new(m.cols, m.rows);
  c.cells = m.cells;
  return box_at(c, x, y);
}

}  // namespace

// Fixes the layout of a plain list cell by cell. The longest label asks for 20 + 4 columns, for
// the frame and one blank on each side, and the title for 16 + 8, so both lead to a width of 24.
// Ten rows and two frame lines make the height of 12.
TEST(ScrollingList, GoldenLayoutOfTenShortRows) {
  ListCall call;
  for (int i = 0; i < 10; ++i) call.rows.push_back(row(std::string(size_t(11 + i), char('a' + i))));
  call.title = "Sixteen chars ab";
  ListRun run = run_list({keys::esc}, call);
  EXPECT_EQ(run.action, act(K::Back, 0));
  Box b = box_at(run.canvas, 2, 2);
  EXPECT_EQ(b.w, 24);
  EXPECT_EQ(b.h, 12);
  EXPECT_EQ(canvas_row(run.canvas, 3, 4, 11), "aaaaaaaaaaa");
  EXPECT_EQ(canvas_row(run.canvas, 12, 4, 20), std::string(20, 'j'));
  // The current row's bar spans columns 3 to 24.
  for (int x = 3; x <= 24; ++x) EXPECT_EQ(run.canvas.at(x, 3).attr, ui_colours::list_current) << x;
  // The bar stops short of the frame, which keeps its own colour beside the current row.
  EXPECT_EQ(run.canvas.at(2, 3).attr, ui_colours::box_frame);
  EXPECT_EQ(run.canvas.at(4, 4).attr, ui_colours::list_label);
  // The next box is offered three columns right of and one row below this one, so that a box
  // opened from the list leaves its corner visible.
  EXPECT_EQ(run.next_box, (CellPos{5, 3}));
  EXPECT_EQ(run.last_list, (ListGeometry{2, 2, 24, 10, 20}));
  EXPECT_FALSE(run.canvas.cursor);
  EXPECT_EQ(canvas_row(run.canvas, 23, 1, 25), "Enter Select  Esc Back   ");
  // While waiting, the cursor stood on the first inner column of the current row.
  EXPECT_NE(run.writes[0].rfind("\x1b[4;4H"), std::string::npos);
  EXPECT_EQ(run.writes[0].substr(run.writes[0].size() - 6), "\x1b[4;4H");
}

// With values the width is 4 + 12 + 2 + 30 = 48: frame and blanks, the longest label, a gap, and
// at least 30 columns for the values even when they are shorter. The value column starts at 2 + 2
// + 12 + 2 = 18.
TEST(ScrollingList, GoldenLayoutWithValues) {
  ListCall call;
  call.rows = {row("Alias", "Sysop"), row("Twelve chars", "ten chars!"), row("Level", "90")};
  call.rows[2].heading = true;
  call.pos.selected = 1;
  ListRun run = run_list({keys::esc}, call);
  EXPECT_EQ(box_at(run.canvas, 2, 2).w, 48);
  EXPECT_EQ(run.last_list.label_width, 12);
  EXPECT_EQ(canvas_row(run.canvas, 3, 4, 12), "Alias       ");
  EXPECT_EQ(canvas_row(run.canvas, 3, 18, 6), "Sysop ");
  EXPECT_EQ(run.canvas.at(4, 3).attr, ui_colours::list_label);
  EXPECT_EQ(run.canvas.at(18, 3).attr, ui_colours::list_value);
  // The current row's colour covers the value too, and so does the heading colour two lines down.
  EXPECT_EQ(run.canvas.at(18, 4).attr, ui_colours::list_current);
  EXPECT_EQ(run.canvas.at(4, 5).attr, ui_colours::list_heading);
  EXPECT_EQ(run.canvas.at(18, 5).attr, ui_colours::list_heading);
  // A value wider than its 30 columns keeps 29 and ends in "»".
  call.rows = {row("Key", std::string(60, 'v'))};
  call.pos = {};
  run = run_list({keys::esc}, call);
  // The 30 columns are a least width: 4 + 3 + 2 + 60 = 69 makes room for the longer value.
  EXPECT_EQ(box_at(run.canvas, 2, 2).w, 69);
  // The two rows ask for 4 + 70 + 2 + 30 = 106 columns. The box stops at 80 and the loss falls on
  // the values, which keep 80 - 4 - 70 - 2 = 4 columns and so show three letters and the mark.
  call.rows = {row("Key", std::string(30, 'v')), row(std::string(70, 'k'), "x")};
  run = run_list({keys::esc}, call);
  ListGeometry g = run.last_list;
  EXPECT_EQ(g.box_width, 80);
  EXPECT_EQ(g.label_width, 70);
  // A long label is cut without a mark; the value column has 4 left.
  EXPECT_EQ(canvas_row(run.canvas, 4, 2, 70), std::string(70, 'k'));
  EXPECT_EQ(canvas_row(run.canvas, 3, 74, 4), "vvv»");
}

// An empty list has no row to act on, so Enter and the delete keys do nothing even when editing is
// allowed. Insert still works then and reports index 0. Without editing, Esc is the one key of
// this script that ends the list.
TEST(ScrollingList, EmptyLists) {
  ListCall call;
  ListRun run = run_list({keys::enter, keys::del, keys::backspace, keys::down, keys::insert, "+",
                          "-", "x", keys::esc},
                         call);
  EXPECT_EQ(run.action, act(K::Back, 0));
  EXPECT_EQ(canvas_row(run.canvas, 3, 4, 6), "(none)");
  EXPECT_EQ(run.canvas.at(4, 3).attr, ui_colours::list_heading);
  // Nine keys give nine paints, and the closing write makes ten.
  EXPECT_EQ(run.writes.size(), 10u);  // drawn again after every ignored key

  call.options.editable = true;
  run = run_list({keys::enter, keys::del, keys::backspace, keys::insert}, call);
  EXPECT_EQ(run.action, act(K::Insert, 0));
  EXPECT_EQ(canvas_row(run.canvas, 3, 4, 27), "(none: press Insert to add)");
  // The placeholder counts as a label here: 27 characters and 4 more columns.
  EXPECT_EQ(box_at(run.canvas, 2, 2).w, 31);
  EXPECT_EQ(canvas_row(run.canvas, 23, 1, 48), "Enter Select  Esc Back  Ins Add  Del Remove     ");
}

// The title bar and the hint line leave 22 lines, so the box moves up from its preferred row 2 to
// row 1 and shows 20 items. End selects 99 and puts 99 - 19 = 80 at the top.
TEST(ScrollingList, HundredRowsScrollWithMarks) {
  ListCall call;
  call.rows = numbered(100);
  ListRun run = run_list({keys::end, keys::esc}, call);
  EXPECT_EQ(run.action, act(K::Back, 99));
  EXPECT_EQ(run.pos, (ListPos{99, 80}));
  Box b = box_at(run.canvas, 2, 1);
  EXPECT_EQ(b.h, 22);
  EXPECT_EQ(run.last_list.item_rows, 20);
  int bw = b.w;
  // The marks sit in the frame two columns left of the corner. At the end of the list there are
  // rows above but none below, so '^' is shown and the bottom edge is unbroken.
  EXPECT_EQ(run.canvas.at(2 + bw - 3, 1).ch, U'^');
  EXPECT_EQ(run.canvas.at(2 + bw - 3, 22).ch, U'═');
  // run_list returns the canvas after the last key, so the state before End has to be replayed
  // from the first paint of a separate run.
  ScreenModel before = [&] {
    UiRig r({keys::end, keys::esc});
    ListPos p;
    r.run([&](UiScreen& s) -> awaitable<void> {
      co_await ui_list_select(s, "Title", call.rows, 2, 2, p, call.options);
    });
    return r.screen_after(0);
  }();
  EXPECT_EQ(before.at(2 + bw - 3, 22).ch, U'v');
  EXPECT_EQ(before.at(2 + bw - 3, 1).ch, U'═');
}

// Each script ends with Enter, so the index in the action tells where the moves led. On 24 lines a
// page is the 20 item rows: page down from 5 selects 25 and page up from 30 selects 10.
TEST(ScrollingList, MovingKeys) {
  struct Case {
    const char* name;
    int rows;
    ListPos start;
    std::vector<std::string> keys;
    ListAction action;
  };
  // A start position beyond the rows is corrected before the first key counts: 50 in a list of ten
  // selects 9. Insert, Delete and '+' are ignored in the last case because its options turn on
  // neither editing nor moving.
  const Case cases[] = {
      {"up from the first wraps", 5, {0, 0}, {keys::up, keys::enter}, act(K::Select, 4)},
      {"down from the last wraps", 5, {4, 0}, {keys::down, keys::enter}, act(K::Select, 0)},
      {"page down by the item rows", 100, {5, 0}, {keys::pgdn, keys::enter}, act(K::Select, 25)},
      {"page down stops on the last", 100, {95, 80}, {keys::pgdn, keys::enter}, act(K::Select, 99)},
      {"page up", 100, {30, 20}, {keys::pgup, keys::enter}, act(K::Select, 10)},
      {"home", 100, {30, 20}, {keys::home, keys::enter}, act(K::Select, 0)},
      {"a position past the end moves to the last row", 10, {50, 40}, {keys::enter},
       act(K::Select, 9)},
      {"other keys are ignored", 3, {1, 0},
       {keys::tab, keys::left, keys::right, keys::ctrl_left, keys::ctrl('B'), keys::insert,
        keys::del, "+", "q", keys::enter},
       act(K::Select, 1)},
  };
  for (const auto& tc : cases) {
    ListCall call;
    call.rows = numbered(tc.rows);
    call.pos = tc.start;
    EXPECT_EQ(run_list(tc.keys, call).action, tc.action) << tc.name;
  }
}

// A typed character can end the list, move the selection or do nothing, depending on the options.
// The list reports an edit or a move with the selected row and leaves the change itself to the
// caller.
TEST(ScrollingList, CharactersEndTheListOrJump) {
  struct Case {
    const char* name;
    Rows rows;
    ListOptions options;
    std::vector<std::string> keys;
    ListAction action;
  };
  ListOptions jump;
  jump.letter_jump = true;
  ListOptions q;
  q.extra_keys = "Q";
  ListOptions plus_key;
  plus_key.extra_keys = "+";
  // Carries '+' both as an extra key and as a moving key, to show that moving wins.
  ListOptions movable_plus = plus_key;
  movable_plus.movable = true;
  ListOptions editable;
  editable.editable = true;
  const Rows abc{row("Alpha"), row("Beta"), row("apple")};
  // A jump starts after the current row, so 'a' on "Alpha" finds "apple" at 2, and a second 'a'
  // wraps back to 0. An extra key is reported in upper case: 'q' matches "Q" and comes back as
  // 'Q'.
  const Case cases[] = {
      {"jump to apple", abc, jump, {"a", keys::enter}, act(K::Select, 2)},
      {"jump again to Alpha", abc, jump, {"a", "a", keys::enter}, act(K::Select, 0)},
      {"no match stays", abc, jump, {"z", keys::enter}, act(K::Select, 0)},
      {"no jump without the option", abc, {}, {"b", keys::enter}, act(K::Select, 0)},
      {"extra key upper-cased", abc, q, {keys::down, "q"}, act(K::Key, 1, U'Q')},
      {"plus as an extra key", abc, plus_key, {"+"}, act(K::Key, 0, U'+')},
      {"plus moves when movable", abc, movable_plus, {"+"}, act(K::MoveDown, 0)},
      {"minus moves up", abc, movable_plus, {keys::down, "-"}, act(K::MoveUp, 1)},
      {"delete when editable", abc, editable, {keys::down, keys::del}, act(K::Delete, 1)},
      {"backspace when editable", abc, editable, {keys::backspace}, act(K::Delete, 0)},
      {"insert when editable", abc, editable, {keys::end, keys::insert}, act(K::Insert, 2)},
  };
  for (const auto& tc : cases) {
    ListCall call;
    call.rows = tc.rows;
    call.options = tc.options;
    EXPECT_EQ(run_list(tc.keys, call).action, tc.action) << tc.name;
  }
}

// Checks how a box gives way when its contents or its preferred place do not fit the screen.
TEST(ScrollingList, PlacementAndCutting) {
  ListCall call;
  call.rows = {row(std::string(100, 'x'))};
  ListRun run = run_list({keys::esc}, call);
  // A box of the full 80 columns cannot start at the preferred column 2, so it moves to 0.
  EXPECT_EQ(run.last_list.box_col, 0);
  // Without a value column a cut label does get the mark: of the 76 columns inside, 75 hold
  // letters.
  EXPECT_EQ(canvas_row(run.canvas, 3, 2, 76), std::string(75, 'x') + "»");
  // A preferred row of 0 still keeps the title bar free; a box 30 wide
  // preferred at column 70 moves to column 50.
  call.rows = {row(std::string(26, 'y'))};
  call.pref_col = 70;
  call.pref_row = 0;
  run = run_list({keys::esc}, call);
  // The width is 26 + 4 = 30, and 80 - 30 = 50 is the last column where such a box fits.
  EXPECT_EQ(run.last_list.box_col, 50);
  EXPECT_EQ(box_at(run.canvas, 50, 1).w, 30);
  // A header line sits above the rows; the current row's help replaces the
  // hint; a long title ends in "»".
  call = ListCall{};
  call.rows = {row("one"), row("two")};
  call.rows[1].help = "~F1~ says this";
  call.options.header = "Name       Size";
  call.options.hint = "~Enter~ Open";
  run = run_list({keys::down, keys::esc}, call);
  EXPECT_EQ(canvas_row(run.canvas, 3, 4, 15), "Name       Size");
  EXPECT_EQ(run.canvas.at(4, 3).attr, ui_colours::list_header);
  EXPECT_EQ(canvas_row(run.canvas, 4, 4, 3), "one");
  // The header takes the first line inside the box, so this number, which names the line above the
  // first item, goes from 2 to 3.
  EXPECT_EQ(run.last_list.item_top, 3);
  EXPECT_EQ(canvas_row(run.canvas, 23, 0, 16), " F1 says this   ");
  // Here the header decides the width: its 15 characters and 4 more columns.
  EXPECT_EQ(box_at(run.canvas, 2, 2).w, 19);
  // A title too long for the screen is cut by the box and ends in "»".
  ListCall wide;
  wide.rows = {row("one")};
  wide.title = std::string(80, 't');
  ListRun cut = run_list({keys::esc}, wide);
  // The corners, edge pieces and blanks round the title take six columns. That leaves 74, used for
  // 73 letters and the mark.
  EXPECT_EQ(canvas_row(cut.canvas, 2), "╔═ " + std::string(73, 't') + "» ═╗");
  // The first paint still has "one" selected, which has no help text, so the hint from the options
  // is on the bottom line. After Down the help of "two" takes its place.
  ScreenModel first = [&] {
    UiRig r({keys::esc});
    ListPos p;
    r.run([&](UiScreen& s) -> awaitable<void> {
      co_await ui_list_select(s, call.title, call.rows, 2, 2, p, call.options);
    });
    return r.screen_after(0);
  }();
  EXPECT_EQ(first.row_text(23).substr(0, 13), " Enter Open  ");
}

// The cursor starts at the end, so the first Ctrl-K cuts nothing; after Home the second one clears
// the text and "z" is all that remains.
TEST(LineEditor, HiddenTextShowsBulletsAndTabShowsIt) {
  UiRig r({keys::tab, keys::ctrl('K'), keys::home, keys::ctrl('K'), "z", keys::enter});
  std::optional<std::string> got;
  std::vector<CanvasCell> before;
  Canvas after;
  r.run([&](UiScreen& s) -> awaitable<void> {
    before = canvas_snapshot(s.canvas);
    got = co_await ui_edit_line(s, 10, 5, 12, "secret", 20, std::nullopt, false, true);
    after = s.canvas;
  });
  EXPECT_EQ(got, "z");
  EXPECT_EQ(after.cells, before);  // the field and hint are put back
  EXPECT_FALSE(after.cursor);
  ScreenModel m = r.screen_after(0);
  std::string field;
  for (int x = 10; x < 22; ++x) utf8_append(field, m.at(x, 5).ch);
  // The editor shows one bullet for each character, unlike a form row, so the cursor always
  // matches a place in the text.
  EXPECT_EQ(field, "∙∙∙∙∙∙      ");
  EXPECT_EQ(m.at(10, 5).attr, ui_colours::line_edit);
  // For hidden text the hint offers Tab in place of Ctrl-K, which still works as the script shows.
  std::string hint = " Enter Accept  Esc Cancel  Tab Show/hide  Ctrl-U Clear  Ins Insert/overtype";
  EXPECT_EQ(m.row_text(23), hint + std::string(80 - hint.size(), ' '));
  // The second paint follows Tab and shows the plain text in the same field.
  ScreenModel shown = r.screen_after(1);
  field.clear();
  for (int x = 10; x < 22; ++x) utf8_append(field, shown.at(x, 5).ch);
  EXPECT_EQ(field, "secret      ");
}

// Cancelling gives no value, which a caller can tell from an accepted empty text. The cells under
// the field must come back exactly, although the text was changed and cleared in between.
TEST(LineEditor, EscLeavesTheCanvasAsItWas) {
  UiRig r({"a", "b", keys::ctrl('U'), keys::esc});
  std::optional<std::string> got = "x";
  bool same = false;
  r.run([&](UiScreen& s) -> awaitable<void> {
    canvas_put_text(s.canvas, 10, 5, "underneath", ui_colours::list_value);
    auto before = canvas_snapshot(s.canvas);
    got = co_await ui_edit_line(s, 10, 5, 20, "text", 20, std::nullopt, false, false);
    same = s.canvas.cells == before;
  });
  EXPECT_EQ(got, std::nullopt);
  EXPECT_TRUE(same);
  ScreenModel m = r.screen_after(0);
  std::string hint =
      " Enter Accept  Esc Cancel  Ctrl-U Clear  Ctrl-K Cut to end  Ins Insert/overtype";
  EXPECT_EQ(m.row_text(23), hint + std::string(80 - hint.size(), ' '));
}

TEST(LineEditor, ScrollsInANarrowFieldAndCutsTheStartingText) {
  const std::string thirty = "abcdefghijklmnopqrstuvwxyz0123";
  UiRig r({keys::home, keys::enter});
  std::optional<std::string> got;
  r.run([&](UiScreen& s) -> awaitable<void> {
    got = co_await ui_edit_line(s, 10, 5, 10, thirty, 40, std::nullopt, false, false);
  });
  EXPECT_EQ(got, thirty);
  auto w = r.writes();
  ScreenModel m = r.screen_after(0);
  std::string field;
  for (int x = 10; x < 20; ++x) utf8_append(field, m.at(x, 5).ch);
  // The text gets one column less than the field, so a width of 10 is viewed as 9. With the cursor
  // at 30 the scroll is 30 - 8 = 22, which shows the eight characters from 'w' on, then the
  // cursor's cell and the spare column.
  EXPECT_EQ(field, "wxyz0123  ");
  EXPECT_EQ(w[0].substr(w[0].size() - 7), "\x1b[6;19H");  // the ninth column
  m = r.screen_after(1);
  field.clear();
  for (int x = 10; x < 20; ++x) utf8_append(field, m.at(x, 5).ch);
  // After Home nine characters fit, and the spare column stays blank.
  EXPECT_EQ(field, "abcdefghi ");
  EXPECT_EQ(w[1].substr(w[1].size() - 7), "\x1b[6;11H");

  // Enter on an unchanged text gives it back cut to the limit; a field at
  // the right edge is still two columns wide.
  UiRig r2({keys::enter});
  // From column 78 only two columns are left of the ten asked for. The limit of 20 cuts the text
  // after 't', which is the one character shown beside the cursor.
  r2.run([&](UiScreen& s) -> awaitable<void> {
    got = co_await ui_edit_line(s, 78, 5, 10, thirty, 20, std::nullopt, false, false);
  });
  EXPECT_EQ(got, thirty.substr(0, 20));
  m = r2.screen_after(0);
  EXPECT_EQ(m.at(78, 5).attr, ui_colours::line_edit);
  EXPECT_EQ(m.at(78, 5).ch, U't');
}

// The box is at least 24 wide and is centred: "Saved." gets column (80 - 24) / 2 = 28. The row
// follows from the number of text lines, (22 - 1) / 2 = 10 for one line and (22 - 3) / 2 = 9 for
// three.
TEST(Dialogs, MessageBoxGeometry) {
  struct Case {
    const char* name;
    std::string text;
    bool problem;
    int col, row, w, h;
  };
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += i ? " word" : "word";
  std::string thirty_lines;
  for (int i = 0; i < 30; ++i) thirty_lines += (i ? "\nline " : "line ") + std::to_string(i);
  // The expected size comes from wrap_text itself, so this case checks the placing of the box and
  // not where the words break.
  const size_t longest = wrap_text(hundred, 72)[0].size();
  const int hundred_lines = int(wrap_text(hundred, 72).size());
  const Case cases[] = {
      {"short notice", "Saved.", false, 28, 10, 24, 3},
      {"three-line problem", "one\ntwo\nthree", true, 28, 9, 24, 5},
      {"a hundred words", hundred, false, (80 - int(longest) - 4) / 2,
       std::min(21 - hundred_lines, (22 - hundred_lines) / 2), int(longest) + 4, hundred_lines + 2},
      {"thirty lines", thirty_lines, false, 28, 1, 24, 22},
  };
  for (const auto& tc : cases) {
    UiRig r({"x"});
    bool restored = false;
    r.run([&](UiScreen& s) -> awaitable<void> {
      auto before = canvas_snapshot(s.canvas);
      co_await ui_message_box(s, tc.text, tc.problem);
      restored = s.canvas.cells == before;
    });
    EXPECT_TRUE(restored) << tc.name;
    // The box is gone from the canvas once the call returns, so its geometry is read from the
    // first paint.
    ScreenModel m = r.screen_after(0);
    Box b = box_at(m, tc.col, tc.row);
    EXPECT_EQ(b.w, tc.w) << tc.name;
    EXPECT_EQ(b.h, tc.h) << tc.name;
    EXPECT_EQ(m.row_text(23).substr(0, 13), " Press a key ") << tc.name;
    // A problem uses one colour for its text and its frame, while a notice has separate ones.
    const CellAttr text_attr = tc.problem ? ui_colours::problem : ui_colours::list_value;
    EXPECT_EQ(m.at(tc.col + 2, tc.row + 1).attr, text_attr) << tc.name;
    EXPECT_EQ(m.at(tc.col, tc.row).attr, tc.problem ? ui_colours::problem : ui_colours::box_frame);
    if (tc.problem) {
      EXPECT_NE(m.row_text(tc.row).find(" Problem "), std::string::npos);
    }
  }
  // Thirty lines show the first twenty.
  UiRig r({"x"});
  r.run([&](UiScreen& s) -> awaitable<void> { co_await ui_message_box(s, thirty_lines, false); });
  ScreenModel m = r.screen_after(0);
  EXPECT_NE(m.row_text(21).find("line 19"), std::string::npos);
  EXPECT_EQ(m.row_text(22).find("line 20"), std::string::npos);
}

// The width is the 9 characters of the label, a blank, 50 for the field and 4 for the frame and
// its blanks, 64 in all, centred from column 8. The field therefore covers columns 20 to 69.
// Upper-casing is on for the first prompt and off for the second.
TEST(Dialogs, TextPromptGeometryAndLimit) {
  UiRig r({"a", "b", "c", "d", "e", "f", keys::enter, "z", keys::enter});
  std::optional<std::string> echo, shortp;
  bool restored = false;
  r.run([&](UiScreen& s) -> awaitable<void> {
    auto before = canvas_snapshot(s.canvas);
    echo = co_await ui_prompt_text(s, "New area", "Echo tag:", "", 50, std::nullopt, true, false);
    shortp = co_await ui_prompt_text(s, "T", "Code:", "", 4, std::nullopt, false, false);
    restored = s.canvas.cells == before;
  });
  EXPECT_EQ(echo, "ABCDEF");
  EXPECT_EQ(shortp, "z");
  EXPECT_TRUE(restored);
  ScreenModel m = r.screen_after(0);
  Box b = box_at(m, 8, 10);
  EXPECT_EQ(b.w, 64);
  EXPECT_EQ(b.h, 3);
  std::string label;
  for (int x = 10; x < 19; ++x) utf8_append(label, m.at(x, 11).ch);
  EXPECT_EQ(label, "Echo tag:");
  EXPECT_EQ(m.at(10, 11).attr, ui_colours::list_value);
  EXPECT_EQ(m.at(19, 11).attr, ui_colours::box_inside);
  for (int x = 20; x < 70; ++x) EXPECT_EQ(m.at(x, 11).attr, ui_colours::line_edit) << x;
  EXPECT_EQ(m.at(70, 11).attr, ui_colours::box_inside);
  EXPECT_NE(m.row_text(10).find(" New area "), std::string::npos);
  // Maximum length 4: the field is 10 wide (M held at 10) but takes 4.
  size_t first_short = 7;
  m = r.screen_after(first_short);
  int field_start = -1, field_len = 0;
  for (int x = 0; x < 80; ++x)
    if (m.at(x, 11).attr == ui_colours::line_edit) {
      if (field_start < 0) field_start = x;
      ++field_len;
    }
  // A small limit does not shrink the field below 10 columns, so the width on screen does not tell
  // how much can be typed.
  EXPECT_EQ(field_len, 10);
  UiRig r2({"1", "2", "3", "4", "5", keys::enter});
  r2.run([&](UiScreen& s) -> awaitable<void> {
    shortp = co_await ui_prompt_text(s, "T", "Code:", "", 4, std::nullopt, false, false);
  });
  // The fifth digit is refused and the editor goes on, so Enter accepts the first four.
  EXPECT_EQ(shortp, "1234");
}

// Letter jumps are on in a picker. From "green" at 3, 'b' finds "brown" at 4, and a second 'b'
// wraps to "black" at 0. Down twice ends there as well, because the list wraps.
TEST(Dialogs, PickStartsOnTheInitialChoiceAndJumps) {
  struct Case {
    std::vector<std::string> keys;
    std::optional<size_t> result;
  };
  const Case cases[] = {
      {{keys::enter}, 3},
      {{"b", keys::enter}, 4},
      {{"b", "b", keys::enter}, 0},
      {{keys::esc}, std::nullopt},
      {{keys::down, keys::down, keys::enter}, 0},
  };
  const std::vector<std::string> colours{"black", "blue", "cyan", "green", "brown"};
  for (const auto& tc : cases) {
    UiRig r(tc.keys);
    // 99 is no valid index, so a call that never stored its result would not pass by chance.
    std::optional<size_t> got = 99;
    bool restored = false;
    r.run([&](UiScreen& s) -> awaitable<void> {
      // The picker opens at the place the previous box left for it.
      s.next_box = CellPos{10, 4};
      auto before = canvas_snapshot(s.canvas);
      got = co_await ui_pick(s, "Pick a colour", colours, 3);
      restored = s.canvas.cells == before;
    });
    EXPECT_EQ(got, tc.result);
    EXPECT_TRUE(restored);
    ScreenModel m = r.screen_after(0);
    // The title decides the width, 13 + 8, as the longest colour needs just 5 + 4.
    EXPECT_EQ(box_at(m, 10, 4).w, 21);
    EXPECT_EQ(m.at(12, 8).attr, ui_colours::list_current);  // "green" highlighted
    EXPECT_EQ(m.row_text(23).substr(0, 42), " Enter Pick  Esc Cancel  letter Jump      ");
  }
}

// The box holds the two answers below the question in its title: 17 + 8 = 25 wide, which centres
// it at column 27. "No" is selected at the start, so a hasty Enter declines, and Esc does too. The
// letters y and n answer at once in either case, and other letters are ignored.
TEST(Dialogs, ConfirmCentresItsBoxAndStartsOnNo) {
  struct Case {
    std::vector<std::string> keys;
    bool yes;
  };
  const Case cases[] = {
      {{keys::enter}, false}, {{"y"}, true},         {{"Y"}, true},      {{keys::up, keys::enter}, true},
      {{"n"}, false},         {{keys::esc}, false},  {{"x", keys::enter}, false},
  };
  for (const auto& tc : cases) {
    UiRig r(tc.keys);
    // Starts as the opposite of the expected answer, so the test fails if the result is never
    // stored.
    bool got = !tc.yes;
    bool restored = false;
    r.run([&](UiScreen& s) -> awaitable<void> {
      auto before = canvas_snapshot(s.canvas);
      got = co_await ui_confirm(s, "Delete this area?");
      restored = s.canvas.cells == before;
    });
    EXPECT_EQ(got, tc.yes) << tc.keys[0];
    EXPECT_TRUE(restored);
    ScreenModel m = r.screen_after(0);
    Box b = box_at(m, 27, 10);
    EXPECT_EQ(b.w, 25);
    EXPECT_EQ(b.h, 4);
    EXPECT_EQ(m.at(29, 11).ch, U'Y');
    EXPECT_EQ(m.at(29, 12).attr, ui_colours::list_current);
    EXPECT_EQ(m.row_text(23).substr(0, 32), " Yes  No  Enter Pick  Esc No    ");
  }
}
