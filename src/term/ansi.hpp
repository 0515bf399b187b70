// The ANSI renderer: plays screen bytes (ANSI sequences, the colour part of
// Ctrl-A codes, CP437 or UTF-8 text) into an off-screen grid of character
// cells as a terminal would show them, and writes the grid out as HTML or
// plain text. A plain value type with no I/O; used by `render`, the web
// previews and the screen editor's import, and the spy screens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "term/term.hpp"

namespace kestrove {

struct AnsiCell {
  char32_t ch = U' ';
  CellAttr attr;  // light grey on black by default
  bool operator==(const AnsiCell&) const = default;
};

// A growing grid never holds more rows than this: a hostile cursor move
// (ESC[999999999B) or an endless file cannot make it allocate without end.
// At the cap it scrolls like a terminal, keeping the newest rows.
inline constexpr size_t kAnsiMaxRows = 10'000;

struct AnsiGrid {
  // (top, bottom), 0-based and inclusive; only ever set in a fixed grid.
  std::optional<std::pair<size_t, size_t>> scroll_region;
  // The rows, first row on top; each holds exactly `cols` cells.
  std::deque<std::vector<AnsiCell>> rows;
  CellAttr pen;
  size_t cols = 80;
  // The cursor. `x` may equal `cols` (the next character wraps) and, after
  // a tab, exceed it; `y` is always a row of the grid.
  size_t x = 0;
  size_t y = 0;
  size_t saved_x = 0;
  size_t saved_y = 0;
  size_t initial_rows = 25;
  bool grows = false;  // grows downwards instead of scrolling
};

// A grid of `rows` rows of `cols` default cells (both at least 1; rows at
// most kAnsiMaxRows).
AnsiGrid ansi_grid_new(size_t cols, size_t rows, bool grows);

// Plays `bytes` into the grid: UTF-8 when `utf8` (invalid sequences become
// U+FFFD), else one CP437 character per byte. The grid keeps its state from
// call to call, but an escape sequence cut by the end of `bytes` is not
// carried over: the caller holds such a tail back for the next call.
void ansi_render(AnsiGrid& grid, std::string_view bytes, bool utf8);

// The grid as an HTML fragment: <pre class="ansi"> with one span per run of
// equal colours, trailing blank rows left out.
std::string ansi_grid_to_html(const AnsiGrid& grid);

// The grid's characters, each row without trailing white space, rows joined
// by line feeds, with trailing white space of the whole removed.
std::string ansi_grid_to_text(const AnsiGrid& grid);

// Steps the renderer shares.
void ansi_grid_line_feed(AnsiGrid& grid);
void ansi_grid_clear(AnsiGrid& grid);
void ansi_grid_grow_to(AnsiGrid& grid, size_t row);

}  // namespace kestrove
