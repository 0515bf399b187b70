// Characters: the CP437 table every CP437/Unicode meeting point uses, and
// strict UTF-8 encoding and decoding.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrove {

// One Unicode character per CP437 byte: 0 is the space, 1-31 the PC graphic
// forms of the control codes, 32-126 ASCII, 127 U+2302, 128-255 the IBM
// code page 437 upper half.
extern const std::array<char32_t, 256> cp437_table;

// The CP437 byte of a character, or '?' when CP437 has none. A few
// typographic characters get plain stand-ins (dashes, curly quotes, the
// ellipsis); the graphic forms of the control codes give the control bytes.
uint8_t char_to_cp437(char32_t c);

// The byte whose table entry is `c` (0-31 or 128-255), or 0 when there is
// none; no stand-ins. Turns a Ctrl-A code character into its code byte.
uint8_t cp437_code_byte(char32_t c);

// A UTF-8 text as CP437 bytes, one byte per character (char_to_cp437).
// Invalid UTF-8 becomes '?'.
std::string encode_cp437(std::string_view utf8);

// Appends the UTF-8 form of CP437 bytes; control bytes (below 32 and 127)
// stay as they are.
void cp437_push_utf8(std::string_view cp437, std::string& out);
std::string cp437_to_utf8(std::string_view cp437);

// The replacement character, given for every invalid UTF-8 sequence.
inline constexpr char32_t kReplacementChar = 0xFFFD;

// Appends the UTF-8 encoding of `c` (1 to 4 bytes). Surrogates and values
// past U+10FFFF are encoded as the replacement character.
void utf8_append(std::string& out, char32_t c);
std::string utf8_encode(char32_t c);

// How many bytes a sequence starting with `lead` has: 1 for ASCII, 2-4 for
// a valid lead byte, 0 for a byte that cannot start one (a continuation
// byte, the overlong leads C0 and C1, F5-FF).
int utf8_sequence_length(uint8_t lead);

// Decodes one character at `pos` and moves `pos` past it. An invalid or
// truncated sequence (overlong forms, surrogates, values past U+10FFFF,
// stray continuation bytes) gives kReplacementChar and skips the longest
// prefix that could have begun a valid sequence, at least one byte.
char32_t utf8_next(std::string_view s, size_t& pos);

// True when the whole text is valid UTF-8.
bool utf8_valid(std::string_view s);
// Bytes as UTF-8 text with every invalid sequence shown as U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Number of characters (Unicode scalar values, invalid bytes counted as
// replacement characters).
size_t utf8_length(std::string_view s);

// The text without Unicode white space (the White_Space property) at
// either end.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace kestrove
