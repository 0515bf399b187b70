#include "base/text.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "base/charset.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/charset.hpp"

namespace kestrove {

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool is_unicode_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 9 && c <= 13);
  return u_isUWhiteSpace(UChar32(c));
}

std::string format_byte_size(int64_t bytes) {
  if (bytes <= 1023) return fmt::format("{}B", bytes);
  if (bytes <= 1048575) return fmt::format("{}K", bytes / 1024);
  // One decimal, an exact tie going to the even digit.
  double tenths = std::nearbyint(double(bytes) / 1048576.0 * 10.0);
  return fmt::format("{:.1f}M", tenths / 10.0);
}

std::string strip_control_codes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 && b != '\t' && b != '\r' && b != '\n') continue;
    if (b == 0x7F) continue;
    // U+0080-U+009F are C2 80 to C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    out += char(b);
  }
  return out;
}

std::string outside_text(std::string_view text, size_t max_chars) {
  std::string out;
  out.reserve(std::min(text.size(), max_chars + 3));
  size_t pos = 0, chars = 0;
  while (pos < text.size()) {
    if (chars == max_chars) return out + "...";
    const size_t at = pos;
    const char32_t c = utf8_next(text, pos);
    if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == kReplacementChar)
      out += '?';
    else
      out.append(text.substr(at, pos - at));
    ++chars;
  }
  return out;
}

std::optional<uint64_t> parse_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = uint64_t(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_digits(text);
}

std::optional<int64_t> parse_signed(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  auto v = parse_digits(text);
  if (!v) return std::nullopt;
  const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                  : uint64_t(std::numeric_limits<int64_t>::max());
  if (*v > limit) return std::nullopt;
  return negative ? int64_t(0 - *v) : int64_t(*v);
}

std::string centre(std::string_view text, size_t width) {
  const size_t n = utf8_length(text);
  if (n >= width) return std::string(text);
  const size_t left = (width - n) / 2;
  return std::string(left, ' ') + std::string(text) + std::string(width - n - left, ' ');
}

}  // namespace kestrove
