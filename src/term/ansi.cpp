/*
 * Turns a byte stream into cells by walking it once in ansi_render, which handles plain controls
 * itself and passes Ctrl-A codes to ctrl_a_code, ESC[ sequences to control_sequence and the rest
 * to write_char. They all work on one AnsiGrid, whose cursor, pen and scroll region last from call
 * to call. Code that moves the cursor down must grow the grid or clamp y, because rows are indexed
 * by y unchecked. The HTML and text writers only read the finished grid.
 */
#include "term/ansi.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <limits>

#include "base/saturate.hpp"
#include "base/charset.hpp"

namespace kestrove {

namespace {

// Indexed by the colour number, plus 8 when bright, so bright colour 3 is entry 11.
constexpr const char* kPalette[16] = {
    "#000000", "#aa0000", "#00aa00", "#aa5500", "#0000aa", "#aa00aa", "#00aaaa", "#aaaaaa",
    "#555555", "#ff5555", "#55ff55", "#ffff55", "#5555ff", "#ff55ff", "#55ffff", "#ffffff",
};

std::vector<AnsiCell> blank_row(size_t cols) { return std::vector<AnsiCell>(cols); }

size_t last_row(const AnsiGrid& g) { return g.rows.size() - 1; }

void clamp_y(AnsiGrid& g) { g.y = std::min(g.y, last_row(g)); }

void write_char(AnsiGrid& g, char32_t c) {
  // The wrap waits for the character after a full line.
  if (g.x >= g.cols) {
    // Because the wrap is put off, 80 characters followed by CR LF on an 80-column grid move down
    // one row, not two.
    g.x = 0;
    ansi_grid_line_feed(g);
  }
  g.rows[g.y][g.x] = AnsiCell{c, g.pen};
  ++g.x;
}

// Cleared cells get the default attributes, not the pen's. With x at or past cols the loop does
// nothing.
void erase_line_from_cursor(AnsiGrid& g) {
  auto& row = g.rows[g.y];
  for (size_t i = g.x; i < row.size(); ++i) row[i] = AnsiCell{};
}

// On the top row of the region (or grid) the rows slide down: the bottom one goes and a blank one
// enters at the cursor, so the row count is kept. Elsewhere the cursor just moves up.
void reverse_line_feed(AnsiGrid& g) {
  size_t top = g.scroll_region ? g.scroll_region->first : 0;
  if (g.y == top) {
    size_t bottom = g.scroll_region ? g.scroll_region->second : last_row(g);
    g.rows.erase(g.rows.begin() + std::ptrdiff_t(bottom));
    g.rows.insert(g.rows.begin() + std::ptrdiff_t(g.y), blank_row(g.cols));
  } else if (g.y > 0) {
    --g.y;
  }
}

// One parameter: an optional "+", then digits; anything else (and a number
// too large for 64 bits) reads as 0.
uint64_t read_param(std::string_view p) {
  if (!p.empty() && p.front() == '+') p.remove_prefix(1);
  if (p.empty()) return 0;
  uint64_t v = 0;
  for (char ch : p) {
    if (ch < '0' || ch > '9') return 0;
    uint64_t d = uint64_t(ch - '0');
    // Tested before multiplying, so v * 10 + d cannot wrap round to a small, valid-looking number.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

// The parameter text between "[" and the final character. Working on the
// bytes gives what working on the characters would: every character that
// matters here is ASCII, and a piece holding anything else reads as 0.
void read_params(std::string_view text, std::vector<uint64_t>& out) {
  // At least one value is always pushed, since control_sequence reads params[0] unchecked: empty
  // text gives 0, and "1;;5" gives 1, 0, 5.
  out.clear();
  size_t lead = 0;
  while (lead < text.size() && (text[lead] == '=' || text[lead] == '?' || text[lead] == '!')) ++lead;
  text.remove_prefix(lead);
  for (;;) {
    size_t semi = text.find(';');
    out.push_back(read_param(text.substr(0, semi)));
    if (semi == std::string_view::npos) break;
    text.remove_prefix(semi + 1);
  }
}

// Applied from left to right, so 0;1;33 resets the pen, then sets bright, then colour 3. Numbers
// not listed leave it alone.
void select_rendition(AnsiGrid& g, const std::vector<uint64_t>& params) {
  for (uint64_t n : params) {
    CellAttr& a = g.pen;
    if (n == 0) a = CellAttr::normal();
    else if (n == 1) a.bright = 1;
    else if (n == 5) a.blink = 1;
    else if (n == 22) a.bright = 0;
    else if (n == 25) a.blink = 0;
    else if (n >= 30 && n <= 37) a.fg = uint8_t(n - 30);
    else if (n == 39) a.fg = 7;
    else if (n >= 40 && n <= 47) a.bg = uint8_t(n - 40);
    else if (n == 49) a.bg = 0;
    else if (n >= 90 && n <= 97) {
      a.fg = uint8_t(n - 90);
      a.bright = 1;
    }
  }
}

void control_sequence(AnsiGrid& g, char32_t final, const std::vector<uint64_t>& params) {
  const uint64_t p1 = params[0];
  const bool has_p2 = params.size() >= 2;
  const uint64_t p2 = has_p2 ? params[1] : 0;
  const uint64_t n = p1 == 0 ? 1 : p1;
  switch (final) {
    case U'A': g.y = sat_sub(g.y, n); break;
    case U'B':
      g.y = sat_add(g.y, n);
      // A growing grid gets its rows before the clamp; a fixed one, or one at the cap, stops at
      // its last row.
      ansi_grid_grow_to(g, g.y);
      clamp_y(g);
      break;
    // May stop at cols itself, where the next character wraps, while H and f stop at cols - 1.
    case U'C': g.x = std::min(g.cols, sat_add(g.x, n)); break;
    case U'D': g.x = sat_sub(g.x, n); break;
    case U'H':
    case U'f':
      // Positions count from 1 in the sequence and from 0 here: 5;10 puts y at 4 and x at 9, and a
      // missing or zero value means the first row or column.
      g.y = p1 == 0 ? 0 : sat_sub(size_t(std::min<uint64_t>(p1, std::numeric_limits<size_t>::max())), 1);
      g.x = (has_p2 && p2 != 0) ? size_t(std::min<uint64_t>(p2 - 1, g.cols - 1)) : 0;
      ansi_grid_grow_to(g, g.y);
      clamp_y(g);
      break;
    case U'J':
      if (p1 == 2) {
        ansi_grid_clear(g);
      } else {
        for (size_t r = g.y + 1; r < g.rows.size(); ++r) g.rows[r] = blank_row(g.cols);
        erase_line_from_cursor(g);
      }
      break;
    case U'K': erase_line_from_cursor(g); break;
    case U'm': select_rendition(g, params); break;
    case U'r': {
      if (g.grows) break;
      const size_t count = g.rows.size();
      // A region needs at least two rows inside the grid and must be smaller than the whole;
      // anything else removes it. ESC[5;20r on 25 rows gives 4 to 19.
      size_t top = p1 == 0 ? 0 : size_t(std::min<uint64_t>(p1 - 1, count));
      uint64_t end = (has_p2 && p2 != 0) ? p2 : count;
      if ((top != 0 || end != count) && end <= count && top + 1 < end)
        g.scroll_region = std::pair<size_t, size_t>(top, size_t(end) - 1);
      else
        g.scroll_region.reset();
      g.x = 0;
      g.y = 0;
      break;
    }
    case U's':
      g.saved_x = g.x;
      g.saved_y = g.y;
      break;
    case U'u':
      g.x = g.saved_x;
      g.y = g.saved_y;
      // A clear may have cut a growing grid back to its first height since the save, so the saved
      // row may have to be made again.
      ansi_grid_grow_to(g, g.y);
      clamp_y(g);
      break;
    default: break;
  }
}

void ctrl_a_code(AnsiGrid& g, char32_t code) {
  if (code >= U'a' && code <= U'z') code -= 32;
  switch (code) {
    case U'K': g.pen.fg = 0; return;
    case U'R': g.pen.fg = 1; return;
    case U'G': g.pen.fg = 2; return;
    case U'Y': g.pen.fg = 3; return;
    case U'B': g.pen.fg = 4; return;
    case U'M': g.pen.fg = 5; return;
    case U'C': g.pen.fg = 6; return;
    case U'W': g.pen.fg = 7; return;
    case U'H': g.pen.bright = 1; return;
    case U'I': g.pen.blink = 1; return;
    case U'N': g.pen = CellAttr::normal(); return;
    case U'L': ansi_grid_clear(g); return;
    default: break;
  }
  if (code >= U'0' && code <= U'7') {
    g.pen.bg = uint8_t(code - U'0');
  } else if (code >= 127) {
    // char_at has already turned the byte into a character, so it is mapped back: byte 128 moves
    // right 1 column and 255 moves 128, as far as cols.
    uint8_t b = cp437_code_byte(code);
    if (b >= 128) g.x = std::min(g.cols, g.x + (b - 127u));
  }
}

// The character at `pos` and the position after it.
char32_t char_at(std::string_view bytes, size_t& pos, bool utf8) {
  auto b = uint8_t(bytes[pos]);
  if (b < 0x80) {
    ++pos;
    return b;
  }
  if (utf8) return utf8_next(bytes, pos);
  ++pos;
  return cp437_table[b];
}

bool is_blank_char(char32_t c) {
  if (c < 0x80) return c == U' ' || (c >= 9 && c <= 13);
  return u_isUWhiteSpace(UChar32(c));
}

void html_escape_append(std::string& out, char32_t c) {
  switch (c) {
    case U'&': out += "&amp;"; break;
    case U'<': out += "&lt;"; break;
    case U'>': out += "&gt;"; break;
    default: utf8_append(out, c); break;
  }
}

}  // namespace

// The lower bounds of 1 let last_row and cols - 1 be computed elsewhere without wrapping below
// zero.
AnsiGrid ansi_grid_new(size_t cols, size_t rows, bool grows) {
  AnsiGrid g;
  g.cols = std::max<size_t>(cols, 1);
  g.initial_rows = std::clamp<size_t>(rows, 1, kAnsiMaxRows);
  g.grows = grows;
  g.rows.assign(g.initial_rows, blank_row(g.cols));
  return g;
}

void ansi_grid_line_feed(AnsiGrid& g) {
  if (g.scroll_region && g.y == g.scroll_region->second) {
    auto [top, bottom] = *g.scroll_region;
    // Removing the top row shifts the region up by one, so inserting at bottom puts the blank row
    // in its last place and the rows below stay put.
    g.rows.erase(g.rows.begin() + std::ptrdiff_t(top));
    g.rows.insert(g.rows.begin() + std::ptrdiff_t(bottom), blank_row(g.cols));
    return;
  }
  ++g.y;
  if (g.y < g.rows.size()) return;
  if (g.grows && g.rows.size() < kAnsiMaxRows) {
    g.rows.push_back(blank_row(g.cols));
  } else {
    g.rows.pop_front();
    g.rows.push_back(blank_row(g.cols));
    g.y = last_row(g);
  }
}

// The pen, the saved cursor and any scroll region are left as they are. A growing grid falls back
// to its starting height.
void ansi_grid_clear(AnsiGrid& g) {
  size_t count = g.grows ? g.initial_rows : g.rows.size();
  g.rows.assign(count, blank_row(g.cols));
  g.x = 0;
  g.y = 0;
}

void ansi_grid_grow_to(AnsiGrid& g, size_t row) {
  if (!g.grows) return;
  size_t want = std::min(row, kAnsiMaxRows - 1);
  while (g.rows.size() <= want) g.rows.push_back(blank_row(g.cols));
}

void ansi_render(AnsiGrid& g, std::string_view bytes, bool utf8) {
  // The special characters are all ASCII, and in UTF-8 an ASCII byte is
  // always a character of its own, so the walk goes over the bytes.
  std::vector<uint64_t> params;
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const auto b = uint8_t(bytes[i]);
    switch (b) {
      case 0x00:
      case 0x07:
      case 0x1A: ++i; continue;
      case 0x01:
        ++i;
        // The code is a whole character, which in UTF-8 may take several bytes. A Ctrl-A that ends
        // the input is drawn as a cell.
        if (i < n) ctrl_a_code(g, char_at(bytes, i, utf8));
        else write_char(g, 0x01);
        continue;
      case 0x08:
        if (g.x > 0) --g.x;
        ++i;
        continue;
      case 0x09:
        // Goes to the next multiple of 8: 5 becomes 8, 8 becomes 16. It may pass cols, which the
        // >= test in write_char allows for.
        g.x = sat_add(g.x / 8 * 8, 8);
        ++i;
        continue;
      case 0x0A:
        ansi_grid_line_feed(g);
        ++i;
        continue;
      case 0x0C:
        ansi_grid_clear(g);
        ++i;
        continue;
      case 0x0D:
        g.x = 0;
        ++i;
        continue;
      case 0x1B:
        if (i + 1 < n && bytes[i + 1] == 'M') {
          reverse_line_feed(g);
          i += 2;
          continue;
        }
        if (i + 1 < n && bytes[i + 1] == '[') {
          size_t j = i + 2;
          if (j >= n) return;
          while (j < n && (uint8_t(bytes[j]) < 0x40 || uint8_t(bytes[j]) > 0x7E)) ++j;
          // An unfinished sequence ends this input.
          if (j >= n) return;
          read_params(bytes.substr(i + 2, j - i - 2), params);
          control_sequence(g, char32_t(bytes[j]), params);
          i = j + 1;
          continue;
        }
        write_char(g, 0x1B);
        ++i;
        continue;
      default:
        write_char(g, char_at(bytes, i, utf8));
        continue;
    }
  }
}

std::string ansi_grid_to_html(const AnsiGrid& g) {
  size_t keep = g.rows.size();
  // A space shows only its background, so a row of spaces on black counts as blank whatever its
  // fg. The first row stays even when blank.
  auto blank = [](const std::vector<AnsiCell>& row) {
    return std::all_of(row.begin(), row.end(),
                       [](const AnsiCell& c) { return c.ch == U' ' && c.attr.bg == 0; });
  };
  while (keep > 1 && blank(g.rows[keep - 1])) --keep;

  // Reserve the whole output: the runs' markup and at most 3 bytes a cell
  // (every CP437 character is in the Basic Multilingual Plane).
  size_t runs = 0;
  for (size_t r = 0; r < keep; ++r) {
    const auto& row = g.rows[r];
    for (size_t i = 0; i < row.size(); ++i)
      if (i == 0 || row[i].attr.fg != row[i - 1].attr.fg || row[i].attr.bg != row[i - 1].attr.bg ||
          row[i].attr.bright != row[i - 1].attr.bright)
        ++runs;
  }
  std::string out;
  // A run's markup is 54 bytes and the outer tags are 24, so the figures cover them. Escaped
  // characters can exceed 3 bytes, and the string then simply grows.
  out.reserve(32 + runs * 56 + keep * (g.cols * 3 + 1));
  out += "<pre class=\"ansi\">";
  for (size_t r = 0; r < keep; ++r) {
    const auto& row = g.rows[r];
    size_t i = 0;
    while (i < row.size()) {
      // The run breaks on the same three fields as the count above; blink is left out since it is
      // not written to the HTML.
      const CellAttr a = row[i].attr;
      size_t j = i + 1;
      while (j < row.size() && row[j].attr.fg == a.fg && row[j].attr.bg == a.bg &&
             row[j].attr.bright == a.bright)
        ++j;
      out += "<span style=\"color:";
      out += kPalette[(a.fg & 7) + (a.bright ? 8 : 0)];
      out += ";background:";
      out += kPalette[a.bg & 7];
      out += "\">";
      for (size_t k = i; k < j; ++k) html_escape_append(out, row[k].ch);
      out += "</span>";
      i = j;
    }
    out += '\n';
  }
  out += "</pre>";
  return out;
}

std::string ansi_grid_to_text(const AnsiGrid& g) {
  std::string out;
  std::u32string line;
  for (size_t r = 0; r < g.rows.size(); ++r) {
    line.clear();
    for (const auto& c : g.rows[r]) line.push_back(c.ch);
    // Trimming looks at the character alone, so coloured blanks at a row's end are lost here
    // though the HTML can keep them.
    size_t end = line.size();
    while (end > 0 && is_blank_char(line[end - 1])) --end;
    if (r > 0) out += '\n';
    for (size_t k = 0; k < end; ++k) utf8_append(out, line[k]);
  }
  // Each row is trimmed already, so what trails the whole is empty rows.
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace kestrove
