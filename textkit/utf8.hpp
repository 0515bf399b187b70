// Strict UTF-8: decoding with replacement of damaged sequences, validation
// and encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace textkit {

// The replacement character, given for every invalid sequence.
inline constexpr char32_t kReplacement = 0xFFFD;

// How many bytes a sequence starting with `lead` has: 1 for ASCII, 2-4 for a
// valid lead byte, 0 for a byte that cannot start one (a continuation byte,
// the overlong leads C0 and C1, F5-FF).
int utf8_sequence_length(uint8_t lead) noexcept;

// Decodes one character at `pos` and moves `pos` past it. An invalid or
// truncated sequence (overlong forms, surrogates, values past U+10FFFF,
// stray continuation bytes) gives kReplacement and skips the longest prefix
// that could have begun a valid sequence, at least one byte, as Unicode
// recommends for replacement. `pos` must be below s.size().
char32_t utf8_next(std::string_view s, size_t& pos) noexcept;

// True when the whole text is valid UTF-8 (a real U+FFFD in it is valid).
bool utf8_valid(std::string_view s) noexcept;

// Number of characters, each invalid sequence counted as one replacement.
size_t utf8_length(std::string_view s) noexcept;

// Appends the UTF-8 encoding of `c` (1 to 4 bytes). Surrogates and values
// past U+10FFFF are encoded as the replacement character.
void utf8_append(std::string& out, char32_t c);

}  // namespace textkit
