// Screen files as a grid of cells and back: every kind of screen the BBS
// shows (.ans with an optional SAUCE record, Ctrl-A .msg/.asc, @X .pcb,
// pipe-coded .pip, plain .txt) read into a grid of CP437 bytes and attribute
// bytes, and a grid written out as ANSI or Ctrl-A text with the fewest
// colour changes. Pure functions with no I/O; the web screen editor and the
// menu preview use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrove {

// One character cell. `attr` is in ANSI colour order: bits 0-2 foreground,
// bit 3 bright, bits 4-6 background, bit 7 blink (with iCE colours: a
// bright background). The empty cell is a light grey space on black.
struct ScreenCell {
  uint8_t ch = ' ';
  uint8_t attr = 7;
  bool operator==(const ScreenCell&) const = default;
};

inline constexpr size_t kScreenMinCols = 40;
inline constexpr size_t kScreenMaxCols = 132;
inline constexpr size_t kScreenMaxRows = 2000;

struct ScreenGrid {
  // Where the cursor stands after the screen (column, row), from 0. The
  // column may equal `cols` (the last character filled the last column).
  std::optional<std::pair<size_t, size_t>> end;
  // The rows, top first; each holds exactly `cols` cells.
  std::vector<std::vector<ScreenCell>> cells;
  size_t cols = 80;
  bool cls = false;  // the screen starts by clearing the caller's screen
  bool ice = false;  // bit 7 of an attribute is a bright background
  bool operator==(const ScreenGrid&) const = default;
};

// A decoded file: the grid and what its SAUCE record says. Without a record
// the texts are empty, `sauce_width` is none and `sauce_ice` false.
struct DecodedScreen : ScreenGrid {
  // Only a character record (data type 1) with a width of 40 to 132.
  std::optional<uint16_t> sauce_width;
  std::string title;   // UTF-8, trailing spaces and NULs removed
  std::string author;
  std::string group;
  bool sauce_ice = false;
};

// Decodes any bytes into a grid; never fails. `kind` is the file's extension
// without the dot (only "pip", in any case, turns on pipe colour codes);
// `width`, when given, overrides the SAUCE width (both clamped to 40..132).
DecodedScreen screen_file_to_grid(std::string_view bytes, std::string_view kind,
                                  std::optional<size_t> width);

// The extension of a path's last part, ASCII lower case, without the dot;
// empty when the part has no dot, starts with its only dot, or is "..".
std::string path_ext_lower(std::string_view path);

// Whether a cell shows nothing: a space without a visible background.
bool screen_cell_blank(const ScreenCell& cell, bool ice);

// The grid as screen text: ANSI (SGR colours) or, with `ctrl_a`, Ctrl-A
// codes. Colour codes only where the visible colour changes, no trailing
// blanks, and the cursor left where `end` says.
std::string grid_to_screen_text(const ScreenGrid& grid, bool ctrl_a);

// The grid as the browser's editor sends it.
struct SubmittedGrid {
  size_t cols = 0;
  size_t rows = 0;
  std::vector<uint8_t> ch;  // cols x rows CP437 bytes, row by row
  std::vector<uint8_t> at;  // the attributes, same layout
  std::string title;        // UTF-8
  std::string author;
  std::string group;
  bool cls = false;
  bool ice = false;
  std::optional<std::pair<size_t, size_t>> end;
  std::string format;  // "msg", "asc"; anything else is ANSI
  bool sauce = false;  // add a SAUCE record to an ANSI file
};

struct ExportedScreen {
  std::string bytes;
  std::string kind;  // "ans", "msg" or "asc"
};

// The file for a submitted grid, or none when the grid is inconsistent
// (width outside 40..132, more than 2000 rows, `ch`/`at` not cols x rows).
// `unix_now` dates the SAUCE record (local date).
std::optional<ExportedScreen> export_screen_file(const SubmittedGrid& grid, int64_t unix_now);
// The same dated by the process clock.
std::optional<ExportedScreen> export_screen_file(const SubmittedGrid& grid);

// Every character but ASCII letters, digits, "-", "_" and "." as one "_".
std::string safe_file_name(std::string_view text);

}  // namespace kestrove
