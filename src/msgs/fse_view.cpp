// The full-screen editor's painter: cells per row, a cache of what each row
// shows so only the changed part is sent, scrolling with the scroll region,
// and a known cursor position so needless moves are not sent.
#include "msgs/fse.hpp"

#include <algorithm>

#include "base/charset.hpp"

namespace kestrove {

namespace {

// Builds rows of coloured cells from text and sends the terminal only the cells that differ from
// what it already shows. The cell builders interpret Ctrl-A colour codes, and paint_row compares
// their result with a cached row, then stores it there. The caches and the known cursor position
// must match the real screen, so scroll_window shifts the cached rows along with it. A cache
// without a row means unknown content; an empty row means known blank.
constexpr char32_t kCtrlAChar = 1;
constexpr CellAttr kMarker{1, 0, 7, 4};

// Colour letters leave bright and blink alone, so only N clears those: R, H, 4 gives a bright fg 1
// on bg 4. Unknown codes change nothing.
void apply_code(CellAttr& a, char32_t code) {
  if (code >= U'a' && code <= U'z') code -= 32;
  switch (code) {
    case U'K': a.fg = 0; break;
    case U'R': a.fg = 1; break;
    case U'G': a.fg = 2; break;
    case U'Y': a.fg = 3; break;
    case U'B': a.fg = 4; break;
    case U'M': a.fg = 5; break;
    case U'C': a.fg = 6; break;
    case U'W': a.fg = 7; break;
    case U'H': a.bright = 1; break;
    case U'I': a.blink = 1; break;
    case U'N': a = CellAttr::normal(); break;
    default:
      if (code >= U'0' && code <= U'7') a.bg = uint8_t(code - U'0');
      break;
  }
}

// C0 and C1 controls and DEL never reach the terminal as themselves.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_quote_row(const std::u32string& l) {
  size_t i = 0;
  while (i < l.size() && l[i] == U' ') ++i;
  // i never passes the end, so the subtraction can't wrap. "  JD> hi" is searched from the J and
  // is a quote; a lone ">" gives n = 1 and is not.
  const size_t n = std::min<size_t>(6, l.size() - i);
  if (n < 2) return false;
  return std::find(l.begin() + std::ptrdiff_t(i), l.begin() + std::ptrdiff_t(i + n), U'>') !=
         l.begin() + std::ptrdiff_t(i + n);
}

void force_normal(Term& t) {
  t.attr = CellAttr::normal();
  t.sent_attr = CellAttr::unknown();
  term_emit_colour(t);
}

void paint_row(FseView& v, Term& t, uint16_t screen_row, const FseCells& cells,
               std::optional<FseCells>& cache) {
  const size_t m = cells.size();
  size_t from = 0, to = m;
  bool clear = true;
  if (cache) {
    const FseCells& old = *cache;
    const size_t l = old.size();
    size_t i = 0;
    while (i < std::min(m, l) && cells[i] == old[i]) ++i;
    if (i == m && i == l) return;
    from = i;
    clear = m < l;
    // Only rows of equal length can share an unchanged tail, as otherwise it has moved to other
    // columns. Old "abcXef" and new "abcYef" give from = 3 and to = 4: one cell sent, at column 4.
    if (m == l) {
      size_t j = 0;
      while (m - j > i && cells[m - 1 - j] == old[l - 1 - j]) ++j;
      to = m - j;
    }
  }
  goto_cached(v, t, uint16_t(from + 1), screen_row);
  size_t i = from;
  while (i < to) {
    size_t j = i;
    while (j < to && cells[j].attr == cells[i].attr) ++j;
    t.attr = cells[i].attr;
    for (size_t k = i; k < j; ++k) term_put_char(t, cells[k].ch);
    i = j;
  }
  if (to > from) {
    const size_t next = to + 1;
    // Terminals differ on whether the cursor waits or wraps after the last column, so the next
    // goto_cached must send a move.
    if (next > v.screen_cols) v.cursor_known = false;
    else v.known_col = uint16_t(next);
  }
  if (clear) clear_to_eol(t);
  cache = cells;
}

}  // namespace

FseView FseView::make(uint16_t cols, uint16_t rows) {
  FseView v;
  v.screen_cols = cols;
  v.screen_rows = rows;
  // The last column stays free so that a full row can't wrap: 80 columns give 79, and so do 132.
  v.width = cols == 0 ? 0 : std::min<size_t>(size_t(cols) - 1, 79);
  v.height = rows < 4 ? 0 : size_t(rows) - 4;
  v.rows_cache.assign(v.height, std::nullopt);
  return v;
}

void goto_cached(FseView& v, Term& t, uint16_t col, uint16_t row) {
  if (v.cursor_known && v.known_col == col && v.known_row == row) return;
  term_goto(t, col, row);
  v.cursor_known = true;
  v.known_col = col;
  v.known_row = row;
}

void clear_to_eol(Term& t) {
  // Many terminals fill erased cells with the current background, which would leave a coloured bar
  // after the text.
  if (t.attr.bg != 0 || t.attr.blink) force_normal(t);
  if (t.ansi) term_buffer_append(t, "\x1b[K");
}

FseCells text_row_cells(const std::u32string& line, const FseRow& row, size_t width) {
  const CellAttr start{0, 0, uint8_t(is_quote_row(line) ? 2 : 7), 0};
  CellAttr a = start;
  FseCells out;
  for (size_t i = row.start; i < row.end && out.size() < width; ++i) {
    const char32_t c = line[i];
    // Both characters of a code are shown, which keeps one cell per character. If the row ends
    // between them, only the ^ appears here; a Ctrl-A that ends the line becomes a dot.
    if (c == kCtrlAChar && i + 1 < line.size()) {
      out.push_back({U'^', kMarker});
      if (out.size() < width && i + 1 < row.end) out.push_back({line[i + 1], kMarker});
      apply_code(a, line[i + 1]);
      ++i;
    } else if (is_control(c)) {
      out.push_back({U'\u00B7', a});
    } else {
      out.push_back({c, a});
    }
  }
  return out;
}

FseCells coded_text_cells(std::string_view text, size_t max) {
  CellAttr a = CellAttr::normal();
  FseCells out;
  size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = utf8_next(text, pos);
    // Codes take no cell and don't count against max; one cut off at the end of the text is
    // dropped.
    if (c == kCtrlAChar) {
      if (pos >= text.size()) break;
      apply_code(a, utf8_next(text, pos));
      continue;
    }
    if (out.size() >= max) break;
    out.push_back({is_control(c) ? U'\u00B7' : c, a});
  }
  return out;
}

FseCells quote_row_cells(std::string_view line, bool marked, bool current, size_t width) {
  const CellAttr row_attr = current ? kMarker : marked ? CellAttr{1, 0, 3, 0} : CellAttr::normal();
  FseCells out;
  if (width == 0) return out;
  out.push_back({marked ? U'\u25A0' : U' ', current ? kMarker : CellAttr{1, 0, 3, 0}});
  if (out.size() < width) out.push_back({U' ', row_attr});
  size_t pos = 0;
  while (pos < line.size() && out.size() < width) {
    const char32_t c = utf8_next(line, pos);
    if (c == kCtrlAChar) continue;
    out.push_back({(c < 0x21 || is_control(c)) ? U' ' : c, row_attr});
  }
  if (current)
    while (out.size() < width) out.push_back({U' ', kMarker});
  return out;
}

void paint_text_row(FseView& v, Term& t, size_t k, const FseCells& cells) {
  if (k >= v.rows_cache.size()) return;
  paint_row(v, t, uint16_t(v.first_row + k), cells, v.rows_cache[k]);
}

size_t paint_status_row(FseView& v, Term& t, std::string_view text) {
  // Leaves a column for the cursor that prompt_key puts after the text: at 80 columns, 79 cells
  // and then column 80.
  const size_t max = v.screen_cols == 0 ? 0 : size_t(v.screen_cols) - 1;
  const FseCells cells = coded_text_cells(text, max);
  paint_row(v, t, v.screen_rows, cells, v.status_cache);
  return cells.size();
}

boost::asio::awaitable<Key> prompt_key(FseView& v, Term& t, std::string_view text) {
  const size_t n = paint_status_row(v, t, text);
  // Painting only a changed part can leave the cursor in mid-row, and an unchanged row doesn't
  // move it at all.
  goto_cached(v, t, uint16_t(n + 1), v.screen_rows);
  co_await term_flush(t);
  const Key k = co_await term_get_key(t);
  co_return k;
}

void scroll_window(FseView& v, Term& t, long delta) {
  if (delta == 0) return;
  const size_t size = size_t(delta < 0 ? -delta : delta);
  if (size >= v.height) {
    for (auto& r : v.rows_cache) r.reset();
    return;
  }
  if (t.attr.bg != 0) force_normal(t);
  const uint16_t top = v.first_row;
  const uint16_t bottom = uint16_t(v.first_row + v.height - 1);
  term_set_scroll_region(t, std::pair{top, bottom});
  if (delta > 0) {
    // Setting the region moves the cursor, so the remembered place can't be used. A line feed on
    // the region's bottom row scrolls it by one.
    term_goto(t, 1, bottom);
    term_buffer_append(t, std::string(size, '\n'));
    v.rows_cache.erase(v.rows_cache.begin(), v.rows_cache.begin() + std::ptrdiff_t(size));
    // Uncovered rows are blank, not unknown, so painting them needs no erase. With height 20 and
    // delta 3, cached rows 3 to 19 become 0 to 16, and 17 to 19 are empty.
    v.rows_cache.insert(v.rows_cache.end(), size, FseCells{});
  } else {
    term_goto(t, 1, top);
    std::string up;
    for (size_t i = 0; i < size; ++i) up += "\x1bM";
    term_buffer_append(t, up);
    v.rows_cache.erase(v.rows_cache.end() - std::ptrdiff_t(size), v.rows_cache.end());
    v.rows_cache.insert(v.rows_cache.begin(), size, FseCells{});
  }
  term_set_scroll_region(t, std::nullopt);
  // Resetting the region moves the cursor once more.
  v.cursor_known = false;
}

void invalidate_all(FseView& v) {
  for (auto& r : v.rows_cache) r.reset();
  v.status_cache.reset();
  v.cursor_known = false;
}

}  // namespace kestrove
