// The off-screen canvas of the editor screens and the text fitting beneath
// the widgets. Nothing here writes to a terminal, waits or fails.
#include <unicode/uchar.h>

#include <algorithm>
#include <array>

#include "base/charset.hpp"
#include "term/ui.hpp"
#include "term/ui_internal.hpp"

namespace kestrove {

namespace ui_detail {

std::u32string to_u32(std::string_view utf8) {
  std::u32string out;
  // Each character takes at least one byte, so the byte count is enough room for them all. The
  // loop below ends because utf8_next moves pos forward.
  out.reserve(utf8.size());
  size_t pos = 0;
  while (pos < utf8.size()) out.push_back(utf8_next(utf8, pos));
  return out;
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) utf8_append(out, c);
  return out;
}

size_t char_count(std::string_view utf8) { return utf8_length(utf8); }

bool is_white(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string strip(std::string_view utf8) {
  std::u32string s = to_u32(utf8);
  // b and e close in from both ends and stop where they meet, so a text of nothing but white space
  // gives an empty result. For "  a b " they stop at 2 and 5, which keeps the three characters "a
  // b" with the inner space.
  size_t b = 0, e = s.size();
  while (b < e && is_white(s[b])) ++b;
  while (e > b && is_white(s[e - 1])) --e;
  return to_utf8(std::u32string_view(s).substr(b, e - b));
}

// Compares whole decoded characters, not bytes, so a part of a longer UTF-8 sequence can't match.
// An empty set holds nothing.
bool holds_char(std::string_view set, char32_t c) {
  size_t pos = 0;
  while (pos < set.size())
    if (utf8_next(set, pos) == c) return true;
  return false;
}

}  // namespace ui_detail

using namespace ui_detail;

namespace {

// The CP437 pictures of the control codes 1-31: drawing them would put a
// control byte on a CP437 terminal.
bool is_control_picture(char32_t c) {
  // Built once, on the first call. The table is ordered by CP437 code, not by code point, so the
  // copy has to be sorted before binary_search can be used on it.
  static const std::array<char32_t, 31> pictures = [] {
    std::array<char32_t, 31> p{};
    for (int i = 1; i < 32; ++i) p[size_t(i - 1)] = cp437_table[size_t(i)];
    std::sort(p.begin(), p.end());
    return p;
  }();
  return std::binary_search(pictures.begin(), pictures.end(), c);
}

// Gives one character for each one taken, so replacing a character never shifts the columns after
// it. Printable ASCII returns without the table search.
char32_t cell_char(char32_t c) {
  if (c < 0x20 || c == 0x7F) return U'?';
  if (c > 0x7F && is_control_picture(c)) return U'?';
  return c;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

// Negative sizes become 0 before the product is taken in size_t, where they would turn into huge
// counts. Both vectors get the same length, because canvas_changed_spans uses one index for both.
Canvas canvas_new(int cols, int rows) {
  Canvas c;
  c.cols = std::max(cols, 0);
  c.rows = std::max(rows, 0);
  size_t n = size_t(c.cols) * size_t(c.rows);
  c.cells.assign(n, CanvasCell{});
  c.shown.assign(n, CanvasCell{kUnseen, CellAttr{}});
  return c;
}

int canvas_put_text(Canvas& c, int x, int y, std::string_view text, CellAttr attr) {
  // A negative x is let through, since the end of the text may still reach the canvas: "abcd" at x
  // = -2 leaves "c" in column 0 and "d" in column 1 and gives 2.
  if (y < 0 || y >= c.rows || text.empty() || x >= c.cols) return 0;
  int placed = 0;
  size_t pos = 0;
  int col = x;
  while (pos < text.size() && col < c.cols) {
    char32_t ch = utf8_next(text, pos);
    // Characters left of the canvas are skipped, not shifted.
    if (col >= 0) {
      c.at(col, y) = CanvasCell{cell_char(ch), attr};
      ++placed;
    }
    ++col;
  }
  return placed;
}

void canvas_put_padded(Canvas& c, int x, int y, std::string_view text, int width, CellAttr attr) {
  if (width <= 0) return;
  std::u32string s = to_u32(text);
  // The text is cut before it is padded, so the subtraction below can't go under zero. The padding
  // also overwrites whatever an earlier, longer text left in these cells.
  if (s.size() > size_t(width)) s.resize(size_t(width));
  s.append(size_t(width) - s.size(), U' ');
  canvas_put_text(c, x, y, to_utf8(s), attr);
}

void canvas_draw_box(Canvas& c, int x, int y, int w, int h, std::string_view title,
                     CellAttr frame_attr, CellAttr title_attr, CellAttr inside_attr) {
  // The corners alone need two columns and two rows; a smaller box would make w - 2 negative.
  if (w < 2 || h < 2) return;
  std::string edge = repeat("═", w - 2);
  canvas_put_text(c, x, y, "╔" + edge + "╗", frame_attr);
  std::string inside(size_t(w - 2), ' ');
  for (int r = y + 1; r <= y + h - 2; ++r) {
    canvas_put_text(c, x, r, "║", frame_attr);
    canvas_put_text(c, x + 1, r, inside, inside_attr);
    canvas_put_text(c, x + w - 1, r, "║", frame_attr);
  }
  canvas_put_text(c, x, y + h - 1, "╚" + edge + "╝", frame_attr);
  if (!title.empty() && w > 6) {
    // Two columns go to the spaces around the title and four to the frame beside it. With w = 20 a
    // full title has 14 characters and starts at x + 2, so its 16 cells leave a corner and one
    // edge character on each side.
    std::string t = clip_to_width(title, size_t(w - 6));
    int n = int(char_count(t));
    canvas_put_text(c, x + (w - 2 - n) / 2, y, " " + t + " ", title_attr);
  }
}

void canvas_draw_frame(Canvas& c, std::string_view title) {
  std::string backdrop = repeat("░", c.cols);
  for (int r = 1; r <= c.rows - 2; ++r) canvas_put_text(c, 0, r, backdrop, ui_colours::backdrop);
  canvas_put_text(c, 0, 0, std::string(size_t(c.cols), ' '), ui_colours::title);
  std::string t = " ";
  t += title;
  canvas_put_text(c, 0, 0, t, ui_colours::title);
  canvas_draw_hint(c, "");
}

void canvas_draw_hint(Canvas& c, std::string_view text) {
  int row = c.rows - 1;
  if (row < 0) return;
  // The whole row is blanked first, so that a shorter hint doesn't leave the end of the previous
  // one standing.
  canvas_put_text(c, 0, row, std::string(size_t(c.cols), ' '), ui_colours::hint);
  int col = 1;
  bool key = false;
  size_t start = 0;
  // Each tilde ends a piece and switches the colour, and takes no column itself. "~Esc~ Done"
  // gives an empty plain piece, "Esc" highlighted in columns 1 to 3, and " Done" plain from column
  // 4.
  for (;;) {
    size_t tilde = text.find('~', start);
    std::string_view piece = text.substr(start, tilde == std::string_view::npos
                                                    ? std::string_view::npos
                                                    : tilde - start);
    canvas_put_text(c, col, row, piece, key ? ui_colours::hint_key : ui_colours::hint);
    col += int(char_count(piece));
    if (tilde == std::string_view::npos) break;
    key = !key;
    start = tilde + 1;
  }
}

std::vector<CanvasCell> canvas_snapshot(const Canvas& c) { return c.cells; }

void canvas_restore(Canvas& c, std::vector<CanvasCell> copy) {
  // Only the wanted cells are replaced. The shown copy keeps what the terminal has, so the next
  // paint sends just the difference.
  if (copy.size() == c.cells.size()) c.cells = std::move(copy);
}

std::vector<CanvasSpan> canvas_changed_spans(Canvas& c) {
  std::vector<CanvasSpan> spans;
  for (int row = 0; row < c.rows; ++row) {
    const size_t base = size_t(row) * size_t(c.cols);
    // The bottom-right cell is never painted, so the terminal never scrolls.
    const int limit = row == c.rows - 1 ? c.cols - 1 : c.cols;
    auto changed = [&](int col) {
      const CanvasCell& s = c.shown[base + size_t(col)];
      // A difference in colour alone counts as a change too.
      return s.ch == kUnseen || !(s == c.cells[base + size_t(col)]);
    };
    int col = 0;
    while (col < limit) {
      if (!changed(col)) {
        ++col;
        continue;
      }
      // The distance is measured from the last changed cell, so a run can go on across several
      // gaps. Changes in columns 3 and 8 share one span; changes in columns 3 and 9 make two.
      int last = col;
      // Four unchanged cells are cheaper to send again than a cursor move.
      for (int next = last + 1; next < limit && next - last <= 5; ++next)
        if (changed(next)) last = next;
      CanvasSpan span{col, row, {}};
      span.cells.assign(c.cells.begin() + std::ptrdiff_t(base + size_t(col)),
                        c.cells.begin() + std::ptrdiff_t(base + size_t(last) + 1));
      // The cells count as shown from here on, before they are written. The caller must therefore
      // send every span it gets, or the terminal and the shown copy drift apart until
      // canvas_mark_unseen.
      std::copy(span.cells.begin(), span.cells.end(),
                c.shown.begin() + std::ptrdiff_t(base + size_t(col)));
      spans.push_back(std::move(span));
      col = last + 1;
    }
  }
  return spans;
}

void canvas_mark_unseen(Canvas& c) {
  for (CanvasCell& s : c.shown) s.ch = kUnseen;
}

std::string clip_to_width(std::string_view text, size_t width) {
  if (width == 0) return {};
  std::u32string s = to_u32(text);
  if (s.size() <= width) return std::string(text);
  // One place is kept for the mark: "abcdef" at width 4 becomes "abc»", and at width 1 only "»" is
  // left.
  s.resize(width - 1);
  s.push_back(U'»');
  return to_utf8(s);
}

std::vector<std::string> wrap_text(std::string_view text, size_t width) {
  // A width of 0 would never finish a line; one character is the least.
  width = std::max<size_t>(width, 1);
  std::vector<std::string> out;
  std::u32string all = to_u32(text);
  size_t start = 0;
  for (;;) {
    size_t lf = all.find(U'\n', start);
    std::u32string_view source = std::u32string_view(all).substr(
        start, lf == std::u32string::npos ? std::u32string::npos : lf - start);
    std::u32string line;
    size_t ws = 0;
    for (;;) {
      size_t sp = source.find(U' ', ws);
      std::u32string_view word =
          source.substr(ws, sp == std::u32string_view::npos ? std::u32string_view::npos : sp - ws);
      if (!line.empty()) {
        // The 1 is the space between the words. At width 9 "the quick" just fits (3 + 1 + 5), and
        // "fox" then starts a new line.
        if (line.size() + 1 + word.size() > width) {
          out.push_back(to_utf8(line));
          line.clear();
        } else {
          line.push_back(U' ');
        }
      }
      line.append(word);
      // Only a word longer than the width gets here, and it is cut hard: "abcdefgh" at width 3
      // gives "abc" and "def". The rest, "gh", stays in line so that the next word can join it.
      while (line.size() > width) {
        out.push_back(to_utf8(std::u32string_view(line).substr(0, width)));
        line.erase(0, width);
      }
      if (sp == std::u32string_view::npos) break;
      ws = sp + 1;
    }
    // Pushed even when empty, so blank lines survive and an empty text still gives one line.
    out.push_back(to_utf8(line));
    if (lf == std::u32string::npos) break;
    start = lf + 1;
  }
  return out;
}

}  // namespace kestrove
