/*
 * Turns screen files into grids of CP437 characters and PC-style colour bytes, and writes such
 * grids back as ANSI or Ctrl-A text. On the way in, the SAUCE record is read from the raw bytes,
 * colour codes become SGR sequences and the text is rendered to cells. On the way out, the
 * submitted sizes are checked, the grid is written row by row and a SAUCE record may follow. Both
 * ways measure the used rows by the same rule for blank cells.
 */
#include "term/screenfile.hpp"

#include <algorithm>

#include "base/charset.hpp"
#include "base/clock.hpp"
#include "base/fsutil.hpp"
#include "term/ansi.hpp"
#include "term/display.hpp"

namespace kestrove {

namespace {

constexpr size_t kSauceSize = 128;
constexpr std::string_view kSauceId = "SAUCE00";

// PC colour numbers (blue is 1) to ANSI ones (red is 1).
constexpr uint8_t kPcToAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool is_dec_digit(char c) { return c >= '0' && c <= '9'; }

// A SAUCE text field: CP437 to UTF-8, trailing spaces and NULs dropped.
std::string sauce_text(std::string_view field) {
  while (!field.empty() && (field.back() == ' ' || field.back() == '\0')) field.remove_suffix(1);
  return cp437_to_utf8(field);
}

// Fills `out` from the last 128 bytes and leaves it untouched when they do not start with the
// SAUCE mark. The offsets must agree with the order in which export_screen_file writes its fields.
void read_sauce(std::string_view bytes, DecodedScreen& out) {
  if (bytes.size() < kSauceSize) return;
  std::string_view rec = bytes.substr(bytes.size() - kSauceSize);
  if (rec.substr(0, kSauceId.size()) != kSauceId) return;
  out.title = sauce_text(rec.substr(7, 35));
  out.author = sauce_text(rec.substr(42, 20));
  out.group = sauce_text(rec.substr(62, 20));
  const auto data_type = uint8_t(rec[94]);
  // Little-endian: bytes 0x84 0x00 give 132. The width is kept only for character data and within
  // the allowed range; otherwise the caller's default applies.
  const auto width = uint16_t(uint8_t(rec[96]) | (uint16_t(uint8_t(rec[97])) << 8));
  if (data_type == 1 && width >= kScreenMinCols && width <= kScreenMaxCols) out.sauce_width = width;
  out.sauce_ice = (uint8_t(rec[105]) & 1) != 0;
}

// @X codes everywhere, pipe codes only in pipe-coded files, as SGR.
std::string translate_codes(std::string_view in, bool pipes) {
  std::string out;
  out.reserve(in.size() + in.size() / 4);
  const size_t n = in.size();
  for (size_t i = 0; i < n;) {
    const char c = in[i];
    if (c == '@' && i + 3 < n && (in[i + 1] == 'X' || in[i + 1] == 'x')) {
      const int hi = hex_digit(in[i + 2]);
      const int lo = hex_digit(in[i + 3]);
      if (hi >= 0 && lo >= 0) {
        // High digit is background, low digit foreground. "@X1F" gives v = 31, so bright,
        // foreground 37 and background 44: ESC[0;1;37;44m. The leading 0 clears what earlier codes
        // set. Without two hex digits the "@" is copied as text.
        const int v = hi * 16 + lo;
        out += "\x1b[0";
        if (v & 0x08) out += ";1";
        if (v & 0x80) out += ";5";
        out += ';';
        out += std::to_string(30 + kPcToAnsi[v & 7]);
        out += ';';
        out += std::to_string(40 + kPcToAnsi[(v >> 4) & 7]);
        out += 'm';
        i += 4;
        continue;
      }
    }
    if (pipes && c == '|' && i + 2 < n && is_dec_digit(in[i + 1]) && is_dec_digit(in[i + 2])) {
      const int v = (in[i + 1] - '0') * 10 + (in[i + 2] - '0');
      // 0-7 are dark foregrounds (22 cancels bold), 8-15 bright ones, 16-23 backgrounds: 12 gives
      // ESC[1;31m and 17 gives ESC[44m. Numbers from 24 on are removed without output.
      if (v <= 7) {
        out += "\x1b[22;" + std::to_string(30 + kPcToAnsi[v]) + "m";
      } else if (v <= 15) {
        out += "\x1b[1;" + std::to_string(30 + kPcToAnsi[v - 8]) + "m";
      } else if (v <= 23) {
        out += "\x1b[" + std::to_string(40 + kPcToAnsi[v - 16]) + "m";
      }
      i += 3;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

// Whether the text's first meaningful step clears the screen.
bool starts_with_clear(std::string_view s) {
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const char c = s[i];
    if (c == '\r' || c == '\n') {
      ++i;
    } else if (c == 0x0C) {
      return true;
    } else if (c == 0x01) {
      if (i + 1 >= n) return false;
      if (s[i + 1] == 'L' || s[i + 1] == 'l') return true;
      // Other Ctrl-A codes come as pairs and draw nothing here, so the search goes on behind them,
      // as it does after line breaks and CSI sequences.
      i += 2;
    } else if (c == 0x1B) {
      if (i + 1 >= n || s[i + 1] != '[') return false;
      size_t j = i + 2;
      while (j < n && (uint8_t(s[j]) < 0x40 || uint8_t(s[j]) > 0x7E)) ++j;
      if (j >= n) return false;
      if (s.substr(i, j + 1 - i) == "\x1b[2J") return true;
      i = j + 1;
    } else {
      return false;
    }
  }
  return false;
}

uint8_t cell_byte(char32_t c) {
  if (c < 0x80) return uint8_t(c);
  // 0 means "not in the table below 32 or from 128" (0 itself is the
  // space, which is below 0x80).
  const uint8_t b = cp437_code_byte(c);
  return b == 0 ? uint8_t('?') : b;
}

uint8_t cell_attr(const CellAttr& a) {
  // Bits 0-2 are the foreground, 3 bright, 4-6 the background and 7 blink, with colours in ANSI
  // order. Bright red on blue is 1 + 8 + 0x40 = 0x49.
  return uint8_t((a.fg & 7) | (a.bright ? 0x08 : 0) | ((a.bg & 7) << 4) | (a.blink ? 0x80 : 0));
}

bool row_blank(const std::vector<ScreenCell>& row, bool ice) {
  return std::all_of(row.begin(), row.end(), [ice](const ScreenCell& c) { return screen_cell_blank(c, ice); });
}

// The number of rows up to and including the last one that is not blank.
size_t used_rows(const std::vector<std::vector<ScreenCell>>& cells, bool ice) {
  size_t e = cells.size();
  while (e > 0 && row_blank(cells[e - 1], ice)) --e;
  return e;
}

// Writes one colour change from `v` to `a` and makes `v` the new colour.
void write_change(std::string& out, uint8_t& v, uint8_t a, bool ctrl_a) {
  // Indexed by ANSI colour number, so the order of the letters matters.
  static constexpr char kFg[] = "krgybmcw";
  std::string params;
  auto part = [&](std::string_view ansi, char code) {
    if (ctrl_a) {
      out.push_back('\x01');
      out.push_back(code);
    } else {
      if (!params.empty()) params.push_back(';');
      params += ansi;
    }
  };
  uint8_t o = v;
  // Brightness or blink is taken away by a full reset, after which the comparison starts from
  // white on black (7). From 0x09 to 0x01 this writes ESC[0;31m.
  if (((o & 0x80) && !(a & 0x80)) || ((o & 0x08) && !(a & 0x08))) {
    part("0", 'n');
    o = 7;
  }
  if ((a & 0x08) && !(o & 0x08)) part("1", 'h');
  if ((a & 0x80) && !(o & 0x80)) part("5", 'i');
  if ((a & 7) != (o & 7)) part(std::to_string(30 + (a & 7)), kFg[a & 7]);
  if (((a >> 4) & 7) != ((o >> 4) & 7)) part(std::to_string(40 + ((a >> 4) & 7)), char('0' + ((a >> 4) & 7)));
  // Call this only when the colours differ: with no parameters the sequence would be ESC[m, which
  // is a reset.
  if (!ctrl_a) out += "\x1b[" + params + "m";
  v = a;
}

// These bytes would act as controls in the written text, such as line breaks, Ctrl-A, the
// end-of-file mark or escape, instead of filling a column.
bool written_as_space(uint8_t b) {
  switch (b) {
    case 0: case 1: case 7: case 8: case 9: case 10: case 12: case 13: case 26: case 27: return true;
    default: return false;
  }
}

void put_le(std::string& out, uint64_t v, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}

// Cuts and pads after the conversion to CP437, so the field takes exactly `size` bytes and the
// ones behind it keep their offsets.
void put_field(std::string& out, std::string_view utf8, size_t size) {
  std::string b = encode_cp437(utf8);
  b.resize(std::min(b.size(), size));
  b.resize(size, ' ');
  out += b;
}

}  // namespace

bool screen_cell_blank(const ScreenCell& cell, bool ice) {
  if (cell.ch != ' ') return false;
  // A space shows nothing but its background. With `ice` bit 7 belongs to the background too, so
  // attribute 0x80 is blank without it and not blank with it.
  return ice ? cell.attr <= 15 : (cell.attr & 0x70) == 0;
}

std::string path_ext_lower(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last == "..") return {};
  const size_t dot = last.rfind('.');
  // A leading dot starts a hidden name rather than an extension: ".ans" gives nothing,
  // "a/Logo.ANS" gives "ans".
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(last.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return ext;
}

DecodedScreen screen_file_to_grid(std::string_view bytes, std::string_view kind, std::optional<size_t> width) {
  DecodedScreen out;
  // Has to read the raw bytes, because decode_screen_bytes cuts the text at the end-of-file mark
  // that stands before the record.
  read_sauce(bytes, out);
  const std::string prepared = decode_screen_bytes(bytes);
  const bool pipes = ascii_iequals(kind, "pip");
  const std::string text = translate_codes(prepared, pipes);

  size_t cols = 80;
  // A width given by the caller beats the one in the record, and 80 is the fallback; the result is
  // clamped to the allowed range.
  if (width) cols = *width;
  else if (out.sauce_width) cols = *out.sauce_width;
  out.cols = std::clamp(cols, kScreenMinCols, kScreenMaxCols);

  AnsiGrid grid = ansi_grid_new(out.cols, 25, true);
  ansi_render(grid, text, false);

  out.ice = out.sauce_ice || text.find("\x1b[?33h") != std::string::npos;
  out.cls = starts_with_clear(text);

  const size_t x = grid.x;
  const size_t y = grid.y;
  // Only the rows that can be kept are converted.
  const size_t take = std::min(grid.rows.size(), kScreenMaxRows);
  out.cells.reserve(take);
  for (size_t r = 0; r < take; ++r) {
    std::vector<ScreenCell> row(out.cols);
    const auto& src = grid.rows[r];
    for (size_t c = 0; c < out.cols && c < src.size(); ++c)
      row[c] = ScreenCell{cell_byte(src[c].ch), cell_attr(src[c].attr)};
    out.cells.push_back(std::move(row));
  }
  // Keeps at least 25 rows, all used rows and the cursor's row, as far as they were rendered and
  // the row limit allows. With 30 used rows and the cursor in row index 32, 33 are wanted.
  size_t keep = std::max<size_t>({25, used_rows(out.cells, out.ice), y + 1});
  keep = std::min({keep, kScreenMaxRows, out.cells.size()});
  out.cells.resize(keep);
  out.end = std::pair<size_t, size_t>(std::min(x, out.cols), std::min(y, kScreenMaxRows - 1));
  return out;
}

std::string grid_to_screen_text(const ScreenGrid& grid, bool ctrl_a) {
  std::string out;
  if (ctrl_a) {
    out += grid.cls ? "\x01n\x01l" : "\x01n";
  } else {
    out += "\x1b[0m";
    if (grid.ice) out += "\x1b[?33h";
    if (grid.cls) out += "\x1b[2J\x1b[H";
  }
  const std::string_view reset = ctrl_a ? "\x01n" : "\x1b[0m";

  const size_t e = used_rows(grid.cells, grid.ice);
  size_t x = 0;
  size_t y = e;
  size_t count = e;
  if (grid.end) {
    x = grid.end->first;
    y = grid.end->second;
    // A cursor past column 0 needs its own row written; at column 0 the line break after the row
    // before is enough. With 3 used rows, an end of (0, 5) gives 5 rows and (4, 5) gives 6.
    count = std::max(e, x > 0 ? y + 1 : y);
  }
  if (count == 0) {
    out += reset;
    return out;
  }

  static const std::vector<ScreenCell> kNoRow;
  // White on black, the state that the reset at the start of the text has set.
  uint8_t v = 7;
  size_t last_len = 0;
  for (size_t l = 0; l < count; ++l) {
    if (l > 0) out += "\r\n";
    const auto& row = l < grid.cells.size() ? grid.cells[l] : kNoRow;
    size_t len = std::min(row.size(), grid.cols);
    while (len > 0 && screen_cell_blank(row[len - 1], grid.ice)) --len;
    // Pads the last row with its blank cells up to the cursor column, so that writing ends there
    // without a positioning code.
    if (l == count - 1 && l == y && len < std::min(grid.cols, x)) len = std::min(grid.cols, x);
    for (size_t c = 0; c < len; ++c) {
      const ScreenCell cell = c < row.size() ? row[c] : ScreenCell{};
      const uint8_t a = cell.attr;
      if (a != v) {
        const uint8_t shown = grid.ice ? 0xF0 : 0x70;
        // On a space a change of foreground cannot be seen, so it is put off and v keeps the
        // colour really in force. From 7 to 1 on a space writes nothing.
        if (!(cell.ch == ' ' && ((a ^ v) & shown) == 0)) write_change(out, v, a, ctrl_a);
      }
      out.push_back(written_as_space(cell.ch) ? ' ' : char(cell.ch));
    }
    last_len = len;
  }
  // Writing has to leave the cursor at (x, y). A line break does it for column 0 of the next row;
  // otherwise ANSI text gets a one-based position, while Ctrl-A text is left as it is.
  if (x == 0 && count == y) {
    out += "\r\n";
  } else if (count - 1 != y || last_len != x) {
    if (!ctrl_a) {
      const size_t col = std::min(x, grid.cols > 0 ? grid.cols - 1 : 0) + 1;
      out += "\x1b[" + std::to_string(y + 1) + ";" + std::to_string(col) + "H";
    }
  }
  out += reset;
  return out;
}

std::optional<ExportedScreen> export_screen_file(const SubmittedGrid& g, int64_t unix_now) {
  if (g.cols < kScreenMinCols || g.cols > kScreenMaxCols || g.rows > kScreenMaxRows) return std::nullopt;
  const size_t cells = g.cols * g.rows;
  // Both arrays are row by row and must hold exactly one entry per cell, since the copy below
  // indexes them without further checks.
  if (g.ch.size() != cells || g.at.size() != cells) return std::nullopt;

  ScreenGrid grid;
  grid.cols = g.cols;
  grid.cls = g.cls;
  grid.ice = g.ice;
  grid.cells.reserve(g.rows);
  for (size_t r = 0; r < g.rows; ++r) {
    std::vector<ScreenCell> row(g.cols);
    for (size_t c = 0; c < g.cols; ++c) row[c] = ScreenCell{g.ch[r * g.cols + c], g.at[r * g.cols + c]};
    grid.cells.push_back(std::move(row));
  }
  if (g.end) grid.end = std::pair<size_t, size_t>(std::min(g.end->first, g.cols), std::min(g.end->second, kScreenMaxRows));

  ExportedScreen out;
  // Only "msg" and "asc" use Ctrl-A codes and go without a SAUCE record; any other format is
  // written and labelled as "ans".
  const bool ctrl_a = g.format == "msg" || g.format == "asc";
  out.kind = ctrl_a ? g.format : "ans";
  out.bytes = grid_to_screen_text(grid, ctrl_a);
  if (!ctrl_a && g.sauce) {
    // Taken before the end-of-file mark is added, so the record states the length of the screen
    // text alone.
    const size_t size = out.bytes.size();
    std::string& b = out.bytes;
    b.push_back('\x1a');
    b += kSauceId;
    put_field(b, g.title, 35);
    put_field(b, g.author, 20);
    put_field(b, g.group, 20);
    std::string date = std::to_string(local_yyyymmdd(unix_now));
    date.resize(8, ' ');
    b += date;
    put_le(b, std::min<uint64_t>(size, 0xFFFFFFFFu), 4);
    b.push_back('\x01');  // character data
    b.push_back('\x01');  // ANSI
    put_le(b, g.cols, 2);
    put_le(b, used_rows(grid.cells, grid.ice), 2);
    put_le(b, 0, 2);
    put_le(b, 0, 2);
    b.push_back('\0');  // no comment block
    b.push_back(g.ice ? '\x01' : '\0');
    b += "IBM VGA";
    // Fills the 22-byte font field and brings the record to 128 bytes, the size at which
    // read_sauce looks for it from the end.
    b.append(15, '\0');
  }
  return out;
}

std::optional<ExportedScreen> export_screen_file(const SubmittedGrid& grid) {
  return export_screen_file(grid, now_unix());
}

std::string safe_file_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const auto b = uint8_t(text[pos]);
    if (b < 0x80) {
      const char c = char(b);
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_dec_digit(c) || c == '-' || c == '_' || c == '.';
      out.push_back(keep ? c : '_');
      ++pos;
    } else {
      // Steps over the whole character, so it becomes one underscore however many bytes it has.
      // Dots are kept, and empty text stays empty.
      utf8_next(text, pos);
      out.push_back('_');
    }
  }
  return out;
}

}  // namespace kestrove
