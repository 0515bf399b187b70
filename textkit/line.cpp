#include "textkit/line.hpp"

#include "textkit/utf8.hpp"

namespace textkit {

bool is_bidi_control(char32_t c) noexcept { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

namespace {

// The left-to-right and right-to-left marks turn a neighbouring number or
// mark around too; the line and paragraph separators end a line where a
// log reader or a browser would show one.
bool is_mark_or_separator(char32_t c) noexcept { return c == 0x200E || c == 0x200F || c == 0x2028 || c == 0x2029; }

}  // namespace

std::string clean_line(std::string_view text, size_t max_chars) {
  std::string out;
  out.reserve(text.size() < max_chars ? text.size() : max_chars);
  size_t pos = 0, kept = 0;
  while (pos < text.size() && kept < max_chars) {
    const size_t at = pos;
    const char32_t c = utf8_next(text, pos);
    if (c == 1) {
      if (pos < text.size()) utf8_next(text, pos);
      continue;
    }
    if (c == 0x1B && pos < text.size() && text[pos] == '[') {
      // Parameter and intermediate bytes, then the final byte; a byte that
      // cannot be in a sequence ends it without being taken.
      ++pos;
      while (pos < text.size()) {
        const auto b = static_cast<unsigned char>(text[pos]);
        if (b < 0x20 || b > 0x7E) break;
        ++pos;
        if (b >= 0x40) break;
      }
      continue;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || is_bidi_control(c) || is_mark_or_separator(c)) continue;
    // A damaged sequence is one replacement character, never its bytes.
    if (c == kReplacement) utf8_append(out, kReplacement);
    else out.append(text.substr(at, pos - at));
    ++kept;
  }
  return out;
}

}  // namespace textkit
