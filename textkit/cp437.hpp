// IBM code page 437 and Unicode: the one table every CP437/Unicode meeting
// point uses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace textkit {

// One Unicode character per CP437 byte: 0 is the space, 1-31 the PC graphic
// forms of the control codes, 32-126 ASCII, 127 U+2302 (the house), 128-255
// the published upper half of code page 437 (0xE6 is U+00B5, the micro sign).
extern const std::array<char32_t, 256> cp437_table;

// The character of one byte.
inline char32_t cp437_char(uint8_t b) { return cp437_table[b]; }

// The byte whose table entry is `c`, the lowest when two share it (the space
// is at 0 and at 32); none when the table has no such character.
std::optional<uint8_t> cp437_byte(char32_t c);

// The same within the upper half only (bytes 128-255): the byte that stands
// for `c` as a printable character where the lower bytes are ASCII and
// controls.
std::optional<uint8_t> cp437_high_byte(char32_t c);

}  // namespace textkit
