#include "base/charset.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace kestrove {

const std::array<char32_t, 256> cp437_table = {
    // 0-31: the space, then the PC graphic forms of the control codes.
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
    // 32-127: ASCII, and the house at 127.
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,
    // 128-255: IBM code page 437.
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

namespace {

// Position of `c` in the table (the first one, searching from entry 0 up);
// -1 when absent. Looked up in a sorted copy: screen files converted from
// UTF-8 ask this once per character.
int table_index(char32_t c) {
  struct Entry {
    char32_t ch;
    int index;
  };
  static const std::array<Entry, 256> sorted = [] {
    std::array<Entry, 256> e{};
    for (int i = 0; i < 256; ++i) e[i] = {cp437_table[i], i};
    std::stable_sort(e.begin(), e.end(), [](const Entry& a, const Entry& b) { return a.ch < b.ch; });
    return e;
  }();
  auto it = std::lower_bound(sorted.begin(), sorted.end(), c,
                             [](const Entry& e, char32_t v) { return e.ch < v; });
  return (it != sorted.end() && it->ch == c) ? it->index : -1;
}

}  // namespace

uint8_t char_to_cp437(char32_t c) {
  switch (c) {
    case 0x2013: case 0x2014: return '-';
    case 0x2018: case 0x2019: return '\'';
    case 0x201C: case 0x201D: return '"';
    case 0x2026: return '.';
    default: break;
  }
  if (c < 128) return static_cast<uint8_t>(c);
  int i = table_index(c);
  if (i < 0 || (i >= 32 && i < 128)) return '?';
  return static_cast<uint8_t>(i);
}

uint8_t cp437_code_byte(char32_t c) {
  if (c < 128) return static_cast<uint8_t>(c);
  int i = table_index(c);
  if (i < 0 || (i >= 32 && i < 128)) return 0;
  return static_cast<uint8_t>(i);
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
  out.reserve(cp437.size());
  cp437_push_utf8(cp437, out);
  return out;
}

void utf8_append(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementChar;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string utf8_encode(char32_t c) {
  std::string s;
  utf8_append(s, c);
  return s;
}

int utf8_sequence_length(uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

char32_t utf8_next(std::string_view s, size_t& pos) {
  auto b0 = static_cast<uint8_t>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len = utf8_sequence_length(b0);
  if (len == 0) {
    ++pos;
    return kReplacementChar;
  }
  char32_t c = b0 & (0x7F >> len);
  // The second byte's range rules out overlong forms, surrogates and values
  // past U+10FFFF.
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 == 0xE0) lo = 0xA0;
  else if (b0 == 0xED) hi = 0x9F;
  else if (b0 == 0xF0) lo = 0x90;
  else if (b0 == 0xF4) hi = 0x8F;
  size_t i = pos + 1;
  for (int k = 1; k < len; ++k, ++i) {
    if (i >= s.size()) {
      pos = i;
      return kReplacementChar;
    }
    auto b = static_cast<uint8_t>(s[i]);
    bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) {
      pos = i;
      return kReplacementChar;
    }
    c = (c << 6) | (b & 0x3F);
  }
  pos = i;
  return c;
}

bool utf8_valid(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    size_t start = pos;
    char32_t c = utf8_next(s, pos);
    if (c == kReplacementChar && !(pos - start == 3 && s.substr(start, 3) == "\xEF\xBF\xBD"))
      return false;
  }
  return true;
}

size_t utf8_length(std::string_view s) {
  size_t n = 0, pos = 0;
  while (pos < s.size()) {
    utf8_next(s, pos);
    ++n;
  }
  return n;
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
