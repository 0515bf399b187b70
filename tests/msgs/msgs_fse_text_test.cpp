// The full-screen editor's text: the row layout, the cursor's row, every
// editing operation on small texts, the limits, and the saved body.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/charset.hpp"
#include "msgs/fse.hpp"

using namespace kestrove;

namespace {

// Decodes UTF-8 into one element per code point, the unit in which the editor's columns and row
// offsets count. The loop ends because utf8_next moves pos forward.
std::u32string u32(std::string_view s) {
  std::u32string out;
  size_t pos = 0;
  while (pos < s.size()) out.push_back(utf8_next(s, pos));
  return out;
}

// The way back from u32, so that expected texts can be compared and printed as plain strings.
std::string s8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) utf8_append(out, c);
  return out;
}

// Lines joined by "\n", the cursor written as "|" ("\x01" is Ctrl-A).
FseText text_of(const std::string& spec, size_t width = 79) {
  FseText t = FseText::make(width);
  // The lines are pushed one by one below, so the line a new text starts with has to go first or
  // every index would be off by one.
  t.lines.clear();
  std::u32string cur;
  for (char32_t c : u32(spec)) {
    if (c == U'\n') {
      t.lines.push_back(cur);
      cur.clear();
    } else if (c == U'|') {
      t.line = t.lines.size();
      t.col = cur.size();
    } else {
      cur.push_back(c);
    }
  }
  // The last line has no "\n" behind it to push it. An empty spec therefore still gives one empty
  // line, not a text without lines.
  t.lines.push_back(cur);
  return t;
}

// The reverse of text_of: a text and its cursor become one string, so a single comparison checks
// both. The insert or overtype mode is not part of it.
std::string spec_of(const FseText& t) {
  std::string out;
  for (size_t i = 0; i < t.lines.size(); ++i) {
    if (i) out += "\n";
    // A copy, so that the bar never gets into the text under test.
    std::u32string l = t.lines[i];
    // A column past the end of the line makes insert throw, so an operation that leaves the cursor
    // out of range fails its case here.
    if (i == t.line) l.insert(t.col, 1, U'|');
    out += s8(l);
  }
  return out;
}

// Writes each row as line:start-end, with the end exclusive and an L on the last row of its line.
// "abc def" at width 3 gives "0:0-4 0:4-7L ", each row followed by a space.
std::string row_spec(const std::vector<FseRow>& rows) {
  std::string out;
  for (const auto& r : rows)
    out += std::to_string(r.line) + ":" + std::to_string(r.start) + "-" + std::to_string(r.end) +
           (r.last ? "L " : " ");
  return out;
}

}  // namespace

// The space a row breaks at stays with that row, even one place past the width: "abc def" at width
// 3 breaks after offset 4. A word longer than the width is cut at the width, and a colour code's
// two characters stay together. Widths below 2 count as 2.
TEST(FseLayout, RowsTable) {
  const std::string a100(100, 'a');
  struct Case {
    const char* name;
    std::string line;
    size_t width;
    std::string rows;
  } cases[] = {
      {"79 characters are one row", std::string(79, 'x'), 79, "0:0-79L "},
      {"80 ending in a space: the row and an empty last row", std::string(79, 'x') + " ", 79,
       "0:0-80 0:80-80L "},
      {"100 letters: 79 and 21", a100, 79, "0:0-79 0:79-100L "},
      {"a space and 100 letters", " " + a100, 79, "0:0-1 0:1-80 0:80-101L "},
      {"two words at width 3", "abc def", 3, "0:0-4 0:4-7L "},
      {"a Ctrl-A in the 79th place starts the next row", std::string(78, 'x') + "\x01r" + "yy", 79,
       "0:0-78 0:78-82L "},
      {"breaks at the last space within the width", "aaaa bbbb cccc", 10, "0:0-10 0:10-14L "},
      {"width 0 wraps at 2", "abcde", 0, "0:0-2 0:2-4 0:4-5L "},
      {"width 1 wraps at 2", "abcde", 1, "0:0-2 0:2-4 0:4-5L "},
      {"width 2", "abcde", 2, "0:0-2 0:2-4 0:4-5L "},
      {"an empty line is one empty row", "", 79, "0:0-0L "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(row_spec(layout_rows({u32(c.line)}, c.width)), c.rows);
  }
}

TEST(FseLayout, CursorRowTable) {
  // "aaaa bbbb cccc" at width 10: rows 0-10 and 10-14; then "dd".
  const auto rows = layout_rows({u32("aaaa bbbb cccc"), u32("dd")}, 10);
  struct Case {
    size_t line, col;
    FseCursorPlace place;
  } cases[] = {
      {0, 0, {0, 0, true}},   {0, 9, {0, 9, true}},
      // At the end of a row that is not its line's last: the next row's start.
      {0, 10, {1, 0, true}},  {0, 14, {1, 4, true}},
      {1, 2, {2, 2, true}},   {5, 0, {2, 0, false}},
  };
  // Offset 10 belongs to the second row because the first ends before it, while offset 14 still
  // belongs to the second row, the last of its line, which also holds the place behind its final
  // character.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.line) + ":" + std::to_string(c.col));
    EXPECT_EQ(cursor_row(rows, c.line, c.col), c.place);
  }
}

// Each case builds a small text, runs one or more operations on it and compares text and cursor. A
// colour code counts as one character throughout: the cursor, deleting and overtyping take Ctrl-A
// and its letter together. Tabs fill with spaces to the next multiple of 4, so offset 5 gets three
// and offset 8 gets four.
TEST(FseText, OperationsTable) {
  using Op = std::function<void(FseText&)>;
  struct Case {
    const char* name;
    std::string before;
    Op op;
    std::string after;
    // The cases that set 10 need a line of more than one row: "aaaa bbbb cccc" breaks into 0-10
    // and 10-14. End stops at offset 9 on the first row, since offset 10 is already the start of
    // the second.
    size_t width = 79;
  } cases[] = {
      {"typing inserts", "ab|c", [](FseText& t) { t.insert_char(U'x'); }, "abx|c"},
      {"overtype replaces", "ab|c", [](FseText& t) { t.insert = false; t.insert_char(U'x'); }, "abx|"},
      {"overtype on a colour code replaces the pair", "a|\x01rb",
       [](FseText& t) { t.insert = false; t.insert_char(U'x'); }, "ax|b"},
      {"overtype at the end inserts", "ab|", [](FseText& t) { t.insert = false; t.insert_char(U'x'); }, "abx|"},
      {"a colour code goes in whole, also overtyping", "a|b",
       [](FseText& t) { t.insert = false; t.insert_colour_code(U'R'); }, "a\x01R|b"},
      {"Enter splits", "ab|cd", [](FseText& t) { t.split_line(); }, "ab\n|cd"},
      {"backspace removes one", "ab|c", [](FseText& t) { t.backspace(); }, "a|c"},
      {"backspace after a colour code removes the pair", "a\x01r|b", [](FseText& t) { t.backspace(); }, "a|b"},
      {"backspace at column 0 joins", "ab\n|cd", [](FseText& t) { t.backspace(); }, "ab|cd"},
      {"backspace at the very start does nothing", "|ab", [](FseText& t) { t.backspace(); }, "|ab"},
      {"delete on a Ctrl-A removes the pair", "a|\x01rb", [](FseText& t) { t.delete_forward(); }, "a|b"},
      {"delete at a line end joins", "ab|\ncd", [](FseText& t) { t.delete_forward(); }, "ab|cd"},
      {"delete at the very end does nothing", "ab|", [](FseText& t) { t.delete_forward(); }, "ab|"},
      {"tab at offset 5 gives three spaces", "abcde|", [](FseText& t) { t.insert_tab(); }, "abcde   |"},
      {"tab at offset 8 gives four", "abcdefgh|", [](FseText& t) { t.insert_tab(); }, "abcdefgh    |"},
      // One step left from behind a code lands on its Ctrl-A, never between.
      {"left from behind a code skips to the Ctrl-A", "a\x01r|b", [](FseText& t) { t.cursor_left(); }, "a|\x01rb"},
      {"left twice passes the code and one more", "a\x01r|b",
       [](FseText& t) { t.cursor_left(); t.cursor_left(); }, "|a\x01rb"},
      {"left at column 0 goes to the line before", "ab\n|cd", [](FseText& t) { t.cursor_left(); }, "ab|\ncd"},
      {"right over a colour code", "a|\x01rb", [](FseText& t) { t.cursor_right(); }, "a\x01r|b"},
      {"right at a line end goes on", "ab|\ncd", [](FseText& t) { t.cursor_right(); }, "ab\n|cd"},
      {"word right", "|one two three", [](FseText& t) { t.word_right(); }, "one |two three"},
      {"word right at a line end", "one|\ntwo", [](FseText& t) { t.word_right(); }, "one\n|two"},
      {"word left", "one two thr|ee", [](FseText& t) { t.word_left(); }, "one two |three"},
      {"word left over spaces", "one two  |x", [](FseText& t) { t.word_left(); }, "one |two  x"},
      {"word left from column 0", "one two\n|x", [](FseText& t) { t.word_left(); }, "one |two\nx"},
      {"home on a second row", "aaaa bbbb cc|cc", [](FseText& t) { t.row_home(); }, "aaaa bbbb |cccc", 10},
      {"end on a row that breaks stops on its space", "a|aaa bbbb cccc", [](FseText& t) { t.row_end(); },
       "aaaa bbbb| cccc", 10},
      {"end on a last row", "aaaa bbbb c|ccc", [](FseText& t) { t.row_end(); }, "aaaa bbbb cccc|", 10},
      {"down keeps the goal through a short row", std::string(45, 'a') + "|" + std::string(5, 'a') + "\nshort\n" + std::string(60, 'b'),
       [](FseText& t) { t.move_rows(1); t.move_rows(1); }, std::string(45, 'a') + std::string(5, 'a') + "\nshort\n" + std::string(45, 'b') + "|" + std::string(15, 'b')},
      {"up at the top stays on the first row", "a|b\ncd", [](FseText& t) { t.move_rows(-5); }, "a|b\ncd"},
      // The last row, at the offset the move started from.
      {"page down past the end stops at the last row", "a|b\ncd\nef", [](FseText& t) { t.move_rows(10); }, "ab\ncd\ne|f"},
      {"Ctrl-Y on the only line empties it", "ab|c", [](FseText& t) { t.delete_row(); }, "|"},
      {"Ctrl-Y on a line of several removes it", "ab\nc|d\nef", [](FseText& t) { t.delete_row(); }, "ab\n|ef"},
      {"Ctrl-Y on the second row removes just that row", "aaaa bbbb cc|cc", [](FseText& t) { t.delete_row(); },
       "|aaaa bbbb ", 10},
      {"Ctrl-Y on the last line goes to the row before", "ab\nc|d", [](FseText& t) { t.delete_row(); }, "|ab"},
      {"quote lines go in front of the line", "|ab",
       [](FseText& t) { t.insert_lines({" A> hi", ""}); }, " A> hi\n\n|ab"},
      {"quote lines split the line first", "a|b",
       [](FseText& t) { t.insert_lines({" A> hi"}); }, "a\n A> hi\n|b"},
      {"no quote lines, nothing happens", "a|b", [](FseText& t) { t.insert_lines({}); }, "a|b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new text for each case, so the overtype mode set by one does not carry over to the next.
    FseText t = text_of(c.before, c.width);
    c.op(t);
    EXPECT_EQ(spec_of(t), c.after);
  }
}

// A command must fill its line, apart from spaces around it, and its letter may be in either case.
// "/S more" is ordinary text.
TEST(FseText, LineCommands) {
  struct Case {
    std::string line;
    FseCommand cmd;
  } cases[] = {
      {"/S", FseCommand::Save},   {"  /s  ", FseCommand::Save}, {"/a", FseCommand::Abort},
      {"/q", FseCommand::Quote},  {"/?", FseCommand::Help},     {"/h", FseCommand::Help},
      {"/S more", FseCommand::None}, {"/X", FseCommand::None},  {"S", FseCommand::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The "x" line in front shows that only the cursor's line is touched.
    FseText t = text_of("x\n" + c.line + "|");
    // This call changes the text as well as naming the command, so the checks of the text have to
    // come after it.
    EXPECT_EQ(t.line_command(), c.cmd);
    // A recognised command is taken out and leaves its line empty, so it does not end up in the
    // message. Anything else stays as typed.
    if (c.cmd == FseCommand::None) EXPECT_EQ(spec_of(t), "x\n" + c.line + "|");
    else EXPECT_EQ(spec_of(t), "x\n|");
  }
}

// The saved body has the rows as wrapped, joined by CR LF, without the spaces at their ends. In
// the 150-character case the row breaks behind the space at offset 70, and that space is dropped.
TEST(FseText, ResultTable) {
  struct Case {
    const char* name;
    std::string text;
    // A blank text gives no value at all, which is not the same as an empty body.
    std::optional<std::string> body;
  } cases[] = {
      {"a new text is blank", "|", std::nullopt},
      {"spaces and empty lines are blank", "  \n\n |  ", std::nullopt},
      {"leading empty lines stay, trailing ones go", "\n\nhi  \n\n  |", "\r\n\r\nhi"},
      {"a 150-character line saves as two lines", std::string(70, 'a') + " " + std::string(79, 'b') + "|",
       std::string(70, 'a') + "\r\n" + std::string(79, 'b')},
      {"colour codes stay", "\x01rred|", "\x01rred"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_of(c.text).result_text(), c.body);
  }
}

TEST(FseText, LimitsHold) {
  // The 65,535th character is taken (the size before it is 65,535), the
  // next refused; a colour code still goes in.
  FseText t = FseText::make(79);
  t.lines[0] = std::u32string(65533, U'a');
  // The line was set directly, so the cursor has to be put at its end by hand.
  t.col = t.lines[0].size();
  EXPECT_TRUE(t.insert_char(U'b'));
  EXPECT_EQ(t.lines[0].size(), 65534u);
  EXPECT_TRUE(t.insert_char(U'c'));
  // 65,533 letters plus b and c make 65,535. The refused d must leave the size as it was.
  EXPECT_FALSE(t.insert_char(U'd'));
  EXPECT_EQ(t.lines[0].size(), 65535u);
  t.insert_colour_code(U'R');
  // The code's two characters go in past the limit that stopped the letter, so a line can be
  // longer than 65,535.
  EXPECT_EQ(t.lines[0].size(), 65537u);

  // 1000 lines: Enter refused and nothing changes; typing still works.
  FseText full = FseText::make(79);
  // Only 2,000 letters in all, far from the character limit, so it is the number of lines that
  // refuses the Enter.
  full.lines.assign(1000, U"ab");
  full.line = 500;
  full.col = 1;
  EXPECT_FALSE(full.split_line());
  EXPECT_EQ(full.lines.size(), 1000u);
  EXPECT_TRUE(full.insert_char(U'x'));
  // The x between a and b shows that the refused split moved neither the cursor nor the rest of
  // the line.
  EXPECT_EQ(full.lines[500], U"axb");

  // 999 lines, the cursor mid-line: the split makes 1000 and no quote fits.
  FseText near = FseText::make(79);
  // One line short of the limit: splitting "ab" uses up the last free line before the first quote
  // line is tried.
  near.lines.assign(999, U"ab");
  near.line = 10;
  near.col = 1;
  near.insert_lines({"q1", "q2"});
  EXPECT_EQ(near.lines.size(), 1000u);
  EXPECT_EQ(near.line, 11u);
  EXPECT_EQ(near.col, 0u);
  EXPECT_EQ(near.lines[11], U"b");
}
