// The full-screen message editor's text: lines as the caller typed them
// (a line is what Enter ends), the screen rows they wrap into at the wrap
// width, and every editing operation the editor's keys call.
//
// Lines are never stored wrapped: the rows are laid out again from the
// current lines and width whenever they are needed, so an edit anywhere in
// a long line re-flows the rest of it and a new width re-flows everything.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "term/term.hpp"

namespace kestrove {

// One screen row of one line: characters [start, end) of line `line`.
struct FseRow {
  size_t line = 0;
  size_t start = 0;
  size_t end = 0;
  bool last = false;  // the last row of its line
  bool operator==(const FseRow&) const = default;
};

enum class FseCommand { None, Save, Abort, Quote, Help };

inline constexpr size_t kFseMaxLines = 1000;
// Typing stops once the text (each line's length plus one) is past this.
inline constexpr size_t kFseMaxSize = 65535;

struct FseText {
  std::optional<size_t> goal;  // offset a run of vertical moves keeps to
  std::vector<std::u32string> lines{std::u32string()};  // never empty
  size_t width = 79;
  size_t line = 0;
  size_t col = 0;
  bool insert = true;

  // One empty line, cursor at its start, insert mode.
  static FseText make(size_t width);

  size_t size() const;
  bool insert_char(char32_t ch);           // false: refused for size
  void insert_colour_code(char32_t letter);
  bool split_line();                       // false: refused at 1000 lines
  void backspace();
  void delete_forward();
  void insert_tab();
  void cursor_left();
  void cursor_right();
  void word_left();
  void word_right();
  void row_home();
  void row_end();
  void move_rows(long delta);
  void delete_row();
  void toggle_insert() { insert = !insert; }
  // Whole lines in front of the cursor's line (the quote).
  void insert_lines(const std::vector<std::string>& texts);
  FseCommand line_command();
  // The body hard-wrapped as shown, CR LF between rows; none when blank.
  std::optional<std::string> result_text() const;

 private:
  void pair_rule();
};

// The wrap width actually used: below 3 counts as 2.
size_t fse_wrap_width(size_t width);
std::vector<FseRow> layout_rows(const std::vector<std::u32string>& lines, size_t width);
inline std::vector<FseRow> layout_rows(const FseText& t) { return layout_rows(t.lines, t.width); }

struct FseCursorPlace {
  size_t row = 0;
  size_t offset = 0;
  bool found = true;
  bool operator==(const FseCursorPlace&) const = default;
};
FseCursorPlace cursor_row(const std::vector<FseRow>& rows, size_t line, size_t col);
// end - start on a line's last row, one less on the others (0 when empty).
size_t usable_length(const FseRow& r);

}  // namespace kestrove

// ---- The screen ---------------------------------------------------------------------

namespace kestrove {

// One character cell on the screen.
struct FseCell {
  char32_t ch = U' ';
  CellAttr attr;
  bool operator==(const FseCell&) const = default;
};
using FseCells = std::vector<FseCell>;

// What the editor last drew, so a repaint sends only what changed.
struct FseView {
  std::vector<std::optional<FseCells>> rows_cache;
  std::string message;
  std::optional<FseCells> status_cache;
  size_t width = 0;   // text width: columns - 1, at most 79
  size_t height = 0;  // text-window rows: rows - 4
  size_t top = 0;
  bool cursor_known = false;
  uint16_t known_col = 0, known_row = 0;
  uint16_t screen_cols = 0, screen_rows = 0;
  uint16_t first_row = 4;

  static FseView make(uint16_t cols, uint16_t rows);
};

void goto_cached(FseView& v, Term& t, uint16_t col, uint16_t row);
void clear_to_eol(Term& t);
FseCells text_row_cells(const std::u32string& line, const FseRow& row, size_t width);
FseCells coded_text_cells(std::string_view text, size_t max);
FseCells quote_row_cells(std::string_view line, bool marked, bool current, size_t width);
void paint_text_row(FseView& v, Term& t, size_t k, const FseCells& cells);
size_t paint_status_row(FseView& v, Term& t, std::string_view text);
boost::asio::awaitable<Key> prompt_key(FseView& v, Term& t, std::string_view text);
void scroll_window(FseView& v, Term& t, long delta);
void invalidate_all(FseView& v);

}  // namespace kestrove

namespace kestrove {

struct Msg;
struct Session;
struct FseHeader;

// What the editor run is allowed, worked out from the caller's letters.
struct FseOptions {
  bool colours_allowed = true;
  bool quoting_off = false;
};

// The editor on a terminal; `quoted` is the message being answered (none
// when there is none or quoting is off).
boost::asio::awaitable<std::optional<std::string>> full_screen_edit_on(
    Term& t, const FseHeader& header, const Msg* quoted, FseOptions options);
// The editor for a caller: restriction letters A (colours) and J (quoting).
boost::asio::awaitable<std::optional<std::string>> full_screen_edit(Session& s, const FseHeader& header,
                                                                    const std::optional<Msg>& answered);

}  // namespace kestrove
