// Character-position helpers for UTF-8 strings (internal to the engine).
// Scripts count positions in characters, not bytes; negative positions
// count from the end.
#pragma once

#include <string>
#include <string_view>

#include "rhai/value.hpp"

namespace rhai::detail {

// Appends to a string that keeps growing, as a script building text does.
// A large string grows by more than std::string's doubling: each move to a
// bigger block copies the whole text into fresh pages, and faulting those
// in is most of what the copy costs, so fewer moves is what makes building
// a long string cheap. The room given beyond doubling is bounded (32 MiB).
void append_growing(std::string& s, std::string_view tail);

// Byte offset of every character boundary is found by walking the string.
inline std::size_t byte_offset(std::string_view s, std::size_t chars) {
  std::size_t i = 0;
  while (i < s.size() && chars > 0) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    --chars;
  }
  return i;
}

// Turns a possibly negative position into 0..len; false when outside.
inline bool normalize(INT pos, std::size_t len, std::size_t& out) {
  if (pos < 0) {
    if (static_cast<std::size_t>(-(pos + 1)) >= len) return false;
    out = len - static_cast<std::size_t>(-(pos + 1)) - 1;
    return true;
  }
  if (static_cast<std::size_t>(pos) >= len) return false;
  out = static_cast<std::size_t>(pos);
  return true;
}

// Clamps a start position the way the string and array functions do:
// negative counts from the end (before the start means 0), past the end
// means the end.
inline std::size_t clamp_start(INT pos, std::size_t len) {
  if (pos < 0) {
    std::uint64_t back = static_cast<std::uint64_t>(-(pos + 1)) + 1;
    if (back >= len) return 0;
    return len - static_cast<std::size_t>(back);
  }
  if (static_cast<std::size_t>(pos) > len) return len;
  return static_cast<std::size_t>(pos);
}

// Characters [start, start + count) of s, with the clamping above; count < 0
// means to the end.
inline std::string_view char_slice(std::string_view s, INT start, INT count) {
  std::size_t len = utf8_length(s);
  std::size_t from = clamp_start(start, len);
  std::size_t n = count < 0 ? len - from
                            : (static_cast<std::size_t>(count) > len - from
                                   ? len - from
                                   : static_cast<std::size_t>(count));
  std::size_t b0 = byte_offset(s, from);
  std::size_t b1 = b0 + byte_offset(s.substr(b0), n);
  return s.substr(b0, b1 - b0);
}

// The character at position pos (negative from the end) and its byte span.
inline bool char_at(std::string_view s, INT pos, char32_t& c, std::size_t& begin,
                    std::size_t& end) {
  std::size_t idx;
  if (pos < 0) {
    if (!normalize(pos, utf8_length(s), idx)) return false;
  } else {
    idx = static_cast<std::size_t>(pos);
  }
  begin = byte_offset(s, idx);
  if (begin >= s.size()) return false;
  end = begin;
  c = decode_utf8(s, end);
  return true;
}

}  // namespace rhai::detail
