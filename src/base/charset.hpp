// Characters: the CP437 table every CP437/Unicode meeting point uses, and
// strict UTF-8 encoding and decoding.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "textkit/cp437.hpp"
#include "textkit/utf8.hpp"

namespace kestrove {

// The CP437 table (textkit's, shared with the FidoNet and QWK libraries).
using textkit::cp437_table;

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

// Strict UTF-8 is textkit's: kReplacementChar for every invalid sequence,
// utf8_append (surrogates and values past U+10FFFF as the replacement),
// utf8_sequence_length, utf8_next (skipping the longest prefix that could
// have begun a valid sequence), utf8_valid and utf8_length.
inline constexpr char32_t kReplacementChar = textkit::kReplacement;
using textkit::utf8_append;
using textkit::utf8_length;
using textkit::utf8_next;
using textkit::utf8_sequence_length;
using textkit::utf8_valid;
std::string utf8_encode(char32_t c);

// Bytes as UTF-8 text with every invalid sequence shown as U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The text without Unicode white space (the White_Space property) at
// either end.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace kestrove
