// The 8x16 VGA font of code page 437, held once for every page that draws
// CP437 on a canvas (the web terminal, the screen editor): 256 glyphs of 16
// rows, glyph g row r at byte g * 16 + r, bit 7 the leftmost pixel.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrove {

inline constexpr size_t kVgaFontBytes = 4096;

// The font's bytes (from the embedded table; loaded once).
const std::array<uint8_t, kVgaFontBytes>& vga_font_8x16();
// The same as 8192 lower-case hexadecimal digits, two per byte.
const std::string& vga_font_hex();
// The 128 characters of CP437 bytes 128 to 255 in order, as UTF-8.
const std::string& cp437_high_text();

}  // namespace kestrove
