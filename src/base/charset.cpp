/*
 * Converts between UTF-8 and CP437, and trims or repairs UTF-8 text, with textkit doing the
 * decoding and the table lookups. The loops over UTF-8 share one pattern: utf8_next reads a
 * character and moves the position itself, so nothing else advances it. No function keeps state
 * between calls.
 */
#include "base/charset.hpp"

#include "base/text.hpp"

namespace kestrove {

uint8_t char_to_cp437(char32_t c) {
  switch (c) {
    case 0x2013: case 0x2014: return '-';
    case 0x2018: case 0x2019: return '\'';
    case 0x201C: case 0x201D: return '"';
    case 0x2026: return '.';
    default: break;
  }
  if (c < 128) return static_cast<uint8_t>(c);
  auto i = textkit::cp437_byte(c);
  // A character past ASCII may only become a byte below 32 or from 128 up. One that maps to 127
  // gives '?', since the way back passes 127 through as a control byte.
  if (!i || (*i >= 32 && *i < 128)) return '?';
  return *i;
}

uint8_t cp437_code_byte(char32_t c) {
  if (c < 128) return static_cast<uint8_t>(c);
  auto i = textkit::cp437_byte(c);
  // 0 is also the answer for U+0000, through the ASCII line above.
  if (!i || (*i >= 32 && *i < 128)) return 0;
  return *i;
}

std::string encode_cp437(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  size_t pos = 0;
  while (pos < utf8.size()) out.push_back(static_cast<char>(char_to_cp437(utf8_next(utf8, pos))));
  return out;
}

void cp437_push_utf8(std::string_view cp437, std::string& out) {
  for (char ch : cp437) {
    auto b = static_cast<uint8_t>(ch);
    if (b < 32 || b == 127) {
      out.push_back(ch);
    } else {
      utf8_append(out, cp437_table[b]);
    }
  }
}

std::string cp437_to_utf8(std::string_view cp437) {
  std::string out;
  // Only a starting size: a byte from 128 up takes more than one byte in UTF-8.
  out.reserve(cp437.size());
  cp437_push_utf8(cp437, out);
  return out;
}

std::string utf8_encode(char32_t c) {
  std::string s;
  utf8_append(s, c);
  return s;
}

std::string_view trim_unicode_space(std::string_view s) {
  // Only the ends are decoded, so a long line costs no more than a short one.
  size_t begin = 0;
  while (begin < s.size()) {
    size_t pos = begin;
    auto b = static_cast<unsigned char>(s[pos]);
    char32_t c = b < 0x80 ? (++pos, char32_t(b)) : utf8_next(s, pos);
    if (!is_unicode_space(c)) break;
    begin = pos;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = end - 1;
    if (static_cast<unsigned char>(s[start]) >= 0x80) {
      // Back to the lead byte of the last character (at most three steps).
      while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
        --start;
      size_t pos = start;
      char32_t c = utf8_next(s, pos);
      // The decoded character must end exactly at `end`, or the tail is malformed and stays. With
      // E3 80 80 (U+3000) last, `start` steps back twice to E3, decoding reaches `end`, and the
      // space is cut.
      if (pos != end || !is_unicode_space(c)) break;
    } else if (!is_unicode_space(char32_t(s[start]))) {
      break;
    }
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string lossy_utf8(std::string_view bytes) {
  if (utf8_valid(bytes)) return std::string(bytes);
  std::string out;
  size_t pos = 0;
  while (pos < bytes.size()) utf8_append(out, utf8_next(bytes, pos));
  return out;
}

}  // namespace kestrove
