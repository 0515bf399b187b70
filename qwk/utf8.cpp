#include "qwk/utf8.hpp"

#include <unicode/locid.h>
#include <cstring>
#include <unicode/unistr.h>

namespace qwk {

size_t ascii_prefix(std::string_view s) {
  size_t i = 0;
  // Eight bytes at a time: none has its top bit set.
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ull) break;
  }
  while (i < s.size() && static_cast<uint8_t>(s[i]) < 0x80) ++i;
  return i;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  utf8_lossy_append(out, s);
  return out;
}

void utf8_lossy_append(std::string& out, std::string_view s) {
  if (utf8_valid(s)) {
    out.append(s);
    return;
  }
  size_t pos = 0;
  while (pos < s.size()) {
    size_t start = pos;
    char32_t c = utf8_next(s, pos);
    if (c == kReplacement && !(pos - start == 3 && s.substr(start, 3) == "\xEF\xBF\xBD"))
      utf8_append(out, kReplacement);
    else
      out.append(s.substr(start, pos - start));
  }
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {
// Length in bytes of the white space that starts at `pos`, 0 when none.
size_t space_at(std::string_view s, size_t pos) {
  size_t p = pos;
  char32_t c = utf8_next(s, p);
  return is_unicode_space(c) ? p - pos : 0;
}
}  // namespace

std::string_view trim_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last code point (at most 4 bytes).
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80)
      --start;
    size_t p = start;
    char32_t c = utf8_next(s, p);
    if (p != end || !is_unicode_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    size_t n = space_at(s, pos);
    if (n == 0) break;
    pos += n;
  }
  return trim_end(s.substr(pos));
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  size_t pos = 0, word = std::string_view::npos;
  while (pos < s.size()) {
    size_t n = space_at(s, pos);
    if (n > 0) {
      if (word != std::string_view::npos) out.push_back(s.substr(word, pos - word));
      word = std::string_view::npos;
      pos += n;
    } else {
      if (word == std::string_view::npos) word = pos;
      utf8_next(s, pos);
    }
  }
  if (word != std::string_view::npos) out.push_back(s.substr(word));
  return out;
}

namespace {
char ascii_up(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
}  // namespace

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_up(a[i]) != ascii_up(b[i])) return false;
  return true;
}

bool ascii_istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_up(c);
  return out;
}

namespace {
bool all_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<uint8_t>(c) >= 0x80) return false;
  return true;
}
}  // namespace

std::string unicode_upper(std::string_view s) {
  if (all_ascii(s)) return ascii_upper(s);
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string unicode_lower(std::string_view s) {
  if (all_ascii(s)) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
  }
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace qwk
