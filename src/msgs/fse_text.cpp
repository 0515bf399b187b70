// The full-screen editor's text model, its row layout and its operations.
#include "msgs/fse.hpp"

#include <algorithm>

#include "base/charset.hpp"
#include "base/text.hpp"

namespace kestrove {

namespace {

// Forms a colour pair with the character after it. Both count as ordinary characters in lengths,
// columns and row widths, so each operation has to keep pairs whole itself.
constexpr char32_t kCtrlA = 1;

std::u32string decode(std::string_view s) {
  std::u32string out;
  size_t pos = 0;
  while (pos < s.size()) out.push_back(utf8_next(s, pos));
  return out;
}

// An empty range counts as blank.
bool blank(const std::u32string& s, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (!is_unicode_space(s[i])) return false;
  return true;
}

}  // namespace

// At least 2, so that a row cut short by one character to spare a colour pair still holds
// something and the layout moves on.
size_t fse_wrap_width(size_t width) { return width < 3 ? 2 : width; }

// Rows come in line order. Each line gives at least one, even when empty, and the rows of a line
// join without gaps or overlap, so every cursor place belongs to exactly one row.
std::vector<FseRow> layout_rows(const std::vector<std::u32string>& lines, size_t width) {
  const size_t w = fse_wrap_width(width);
  std::vector<FseRow> rows;
  for (size_t li = 0; li < lines.size(); ++li) {
    const std::u32string& l = lines[li];
    const size_t len = l.size();
    if (len <= w) {
      rows.push_back({li, 0, len, true});
      continue;
    }
    size_t s = 0;
    while (len - s > w) {
      size_t end = 0;
      // Looks back for the last space, starting one past the width, since a space there may hang
      // over the edge. At width 10, "hello worlds again" gives [0,6), [6,13) and [13,18), each
      // break falling after its space.
      for (size_t p = s + w; p > s; --p) {
        if (l[p] == U' ') {
          end = p + 1;
          break;
        }
      }
      // No space to break at: a space in first place becomes a row of its own, a Ctrl-A in the
      // last column moves down to stay with its letter, and anything else is cut at the width.
      if (end == 0) {
        if (l[s] == U' ') end = s + 1;
        else if (l[s + w - 1] == kCtrlA && s + w - 1 > s) end = s + w - 1;
        else end = s + w;
      }
      rows.push_back({li, s, end, false});
      s = end;
    }
    rows.push_back({li, s, len, true});
  }
  return rows;
}

// A column on the border of two rows belongs to the start of the lower one; only a line's last row
// also takes the place behind its final character.
FseCursorPlace cursor_row(const std::vector<FseRow>& rows, size_t line, size_t col) {
  for (size_t i = 0; i < rows.size(); ++i) {
    const FseRow& r = rows[i];
    if (r.line == line && r.start <= col && (col < r.end || (col == r.end && r.last)))
      return {i, col - r.start, true};
  }
  return {rows.empty() ? 0 : rows.size() - 1, 0, false};
}

// The furthest offset the cursor can have in the row. On a wrapped row the place at `end` is
// already the next row's start, hence one less.
size_t usable_length(const FseRow& r) {
  const size_t n = r.end - r.start;
  if (r.last) return n;
  return n == 0 ? 0 : n - 1;
}

FseText FseText::make(size_t width) {
  FseText t;
  t.width = width;
  return t;
}

size_t FseText::size() const {
  size_t n = 0;
  for (const auto& l : lines) n += l.size() + 1;
  return n;
}

// Moves a cursor that landed between a Ctrl-A and its letter back in front of the pair, where an
// edit cannot split it.
void FseText::pair_rule() {
  const std::u32string& l = lines[line];
  if (col > 0 && col < l.size() && l[col - 1] == kCtrlA) --col;
}

bool FseText::insert_char(char32_t ch) {
  goal.reset();
  // Checked before the character goes in, so a size of exactly 65535 still takes one more and the
  // next is refused.
  if (size() > kFseMaxSize) return false;
  std::u32string& l = lines[line];
  if (!insert && col < l.size()) {
    // Overtyping a colour pair replaces both halves; otherwise its letter would be left behind as
    // plain text.
    if (l[col] == kCtrlA && col + 1 < l.size()) l.erase(col + 1, 1);
    l[col] = ch;
  } else {
    l.insert(l.begin() + std::ptrdiff_t(col), ch);
  }
  ++col;
  return true;
}

void FseText::insert_colour_code(char32_t letter) {
  goal.reset();
  std::u32string& l = lines[line];
  const char32_t pair[2] = {kCtrlA, letter};
  l.insert(col, pair, 2);
  col += 2;
}

bool FseText::split_line() {
  goal.reset();
  if (lines.size() >= kFseMaxLines) return false;
  std::u32string rest = lines[line].substr(col);
  lines[line].resize(col);
  lines.insert(lines.begin() + std::ptrdiff_t(line + 1), std::move(rest));
  ++line;
  col = 0;
  return true;
}

void FseText::backspace() {
  goal.reset();
  std::u32string& l = lines[line];
  if (col > 0) {
    // A colour pair in front of the cursor goes as a whole.
    const size_t n = (col >= 2 && l[col - 2] == kCtrlA) ? 2 : 1;
    l.erase(col - n, n);
    col -= n;
  } else if (line > 0) {
    // Joins with the line above. The column is taken before the text is added, so the cursor stays
    // at the seam.
    std::u32string moved = std::move(lines[line]);
    lines.erase(lines.begin() + std::ptrdiff_t(line));
    --line;
    col = lines[line].size();
    lines[line] += moved;
  }
}

void FseText::delete_forward() {
  goal.reset();
  std::u32string& l = lines[line];
  if (col < l.size()) {
    const size_t n = (l[col] == kCtrlA && col + 1 < l.size()) ? 2 : 1;
    l.erase(col, n);
  } else if (line + 1 < lines.size()) {
    l += lines[line + 1];
    lines.erase(lines.begin() + std::ptrdiff_t(line + 1));
  }
}

void FseText::insert_tab() {
  const auto rows = layout_rows(*this);
  const auto place = cursor_row(rows, line, col);
  // Stops are every 4 columns of the screen row, not of the line: offset 5 gets 3 spaces. In
  // overtype mode the spaces replace what is there.
  const size_t n = place.found ? 4 - place.offset % 4 : 4;
  for (size_t i = 0; i < n; ++i)
    if (!insert_char(U' ')) break;
}

void FseText::cursor_left() {
  goal.reset();
  if (col > 0) {
    --col;
    pair_rule();
  } else if (line > 0) {
    --line;
    col = lines[line].size();
  }
}

void FseText::cursor_right() {
  goal.reset();
  const std::u32string& l = lines[line];
  if (col < l.size()) {
    col += (l[col] == kCtrlA && col + 1 < l.size()) ? 2 : 1;
  } else if (line + 1 < lines.size()) {
    ++line;
    col = 0;
  }
}

void FseText::word_right() {
  goal.reset();
  const std::u32string& l = lines[line];
  if (col < l.size()) {
    while (col < l.size() && l[col] != U' ') ++col;
    while (col < l.size() && l[col] == U' ') ++col;
  } else if (line + 1 < lines.size()) {
    ++line;
    col = 0;
  }
}

void FseText::word_left() {
  goal.reset();
  // The first step leaves the word or line the cursor stands at the start of, so the loops below
  // find the one before: from column 4 of "one two" it ends at 0.
  if (col > 0) {
    --col;
    pair_rule();
  } else if (line > 0) {
    --line;
    col = lines[line].size();
  }
  if (col == 0) return;
  const std::u32string& l = lines[line];
  while (col > 0 && l[col - 1] == U' ') --col;
  while (col > 0 && l[col - 1] != U' ') --col;
}

void FseText::row_home() {
  goal.reset();
  const auto rows = layout_rows(*this);
  const auto place = cursor_row(rows, line, col);
  const FseRow& r = rows[place.row];
  line = r.line;
  col = place.found ? r.start : r.start;
  pair_rule();
}

void FseText::row_end() {
  goal.reset();
  const auto rows = layout_rows(*this);
  const auto place = cursor_row(rows, line, col);
  const FseRow& r = rows[place.row];
  line = r.line;
  col = r.start + usable_length(r);
  pair_rule();
}

void FseText::move_rows(long delta) {
  const auto rows = layout_rows(*this);
  const auto place = cursor_row(rows, line, col);
  // Kept through a run of vertical moves, so passing a short row does not lose the column: from
  // offset 20 over a row of 5 and on to a long one, the cursor is back at 20. The other operations
  // reset it.
  if (!goal) goal = place.offset;
  const long last = long(rows.size()) - 1;
  const long target = std::clamp(long(place.row) + delta, 0L, last);
  const FseRow& r = rows[size_t(target)];
  line = r.line;
  col = r.start + std::min(*goal, usable_length(r));
  pair_rule();
}

void FseText::delete_row() {
  goal.reset();
  auto rows = layout_rows(*this);
  const size_t index = cursor_row(rows, line, col).row;
  const FseRow r = rows[index];
  // A row that is only part of its line loses just its characters, and the rest flows together.
  // The only line is emptied instead of removed, because `lines` must never be empty.
  if (r.start != 0 || !r.last) {
    lines[r.line].erase(r.start, r.end - r.start);
  } else if (lines.size() == 1) {
    lines[0].clear();
  } else {
    lines.erase(lines.begin() + std::ptrdiff_t(r.line));
  }
  rows = layout_rows(*this);
  // The cursor goes to the row that moved up into this place, or to the last one if the bottom row
  // was deleted.
  const FseRow& now = rows[std::min(index, rows.size() - 1)];
  line = now.line;
  col = now.start;
  pair_rule();
}

void FseText::insert_lines(const std::vector<std::string>& texts) {
  goal.reset();
  if (texts.empty()) return;
  // Inside a line, the part behind the cursor becomes its own line first, so the new lines go
  // between the halves.
  if (col != 0) split_line();
  // Counted after the split, which may have used a line itself; texts beyond the limit are left
  // out. From 998 lines with a split, one fits.
  const size_t room = lines.size() >= kFseMaxLines ? 0 : kFseMaxLines - lines.size();
  const size_t n = std::min(room, texts.size());
  std::vector<std::u32string> add;
  add.reserve(n);
  for (size_t i = 0; i < n; ++i) add.push_back(decode(texts[i]));
  lines.insert(lines.begin() + std::ptrdiff_t(line), add.begin(), add.end());
  line += n;
  col = 0;
}

FseCommand FseText::line_command() {
  const std::u32string& l = lines[line];
  size_t a = 0, b = l.size();
  while (a < b && is_unicode_space(l[a])) ++a;
  while (b > a && is_unicode_space(l[b - 1])) --b;
  if (b - a != 2 || l[a] != U'/') return FseCommand::None;
  char32_t c = l[a + 1];
  if (c >= U'a' && c <= U'z') c -= 32;
  FseCommand cmd = FseCommand::None;
  switch (c) {
    case U'S': cmd = FseCommand::Save; break;
    case U'A': cmd = FseCommand::Abort; break;
    case U'Q': cmd = FseCommand::Quote; break;
    case U'?':
    case U'H': cmd = FseCommand::Help; break;
    default: return FseCommand::None;
  }
  // A recognised command is wiped, so it does not end up in the saved body; any other text
  // returned above unchanged.
  lines[line].clear();
  col = 0;
  return cmd;
}

std::optional<std::string> FseText::result_text() const {
  const auto rows = layout_rows(*this);
  // Trailing blank rows are dropped, while blank ones at the start or between text stay. If
  // nothing is left there is no body.
  size_t keep = rows.size();
  while (keep > 0) {
    const FseRow& r = rows[keep - 1];
    if (!blank(lines[r.line], r.start, r.end)) break;
    --keep;
  }
  if (keep == 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < keep; ++i) {
    const FseRow& r = rows[i];
    // Drops the space a row was broken at, along with any others at its end. CR LF goes only
    // between rows, so the body does not end in one.
    size_t end = r.end;
    while (end > r.start && lines[r.line][end - 1] == U' ') --end;
    if (i) out += "\r\n";
    for (size_t c = r.start; c < end; ++c) utf8_append(out, lines[r.line][c]);
  }
  return out;
}

}  // namespace kestrove
