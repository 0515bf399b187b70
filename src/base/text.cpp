/*
 * Reads numbers out of typed text, writes sizes and decimals as text, and cleans lines that others
 * will see. The functions share no state. parse_unsigned() and parse_signed() take off a sign and
 * leave the digits and the 64-bit overflow check to parse_digits(). The two form parsers trim
 * Unicode white space first, which the other parsers do not. Each parser answers nullopt for input
 * it refuses.
 */
#include "base/text.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "base/charset.hpp"
#include "textkit/line.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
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
  // Integer division drops the rest: 1536 gives "1K" and 1048575 gives "1023K".
  if (bytes <= 1048575) return fmt::format("{}K", bytes / 1024);
  // One decimal, an exact tie going to the even digit.
  double tenths = std::nearbyint(double(bytes) / 1048576.0 * 10.0);
  // 1310720 bytes are 12.5 tenths of a MiB; the tie goes to 12, so the text is "1.2M".
  return fmt::format("{:.1f}M", tenths / 10.0);
}

std::string clean_caller_line(std::string_view typed) {
  std::string out;
  out.reserve(typed.size());
  size_t i = 0;
  while (i < typed.size()) {
    const auto c = static_cast<unsigned char>(typed[i]);
    // Tab, CR and LF go too, with no space put in their place: "a\tb" becomes "ab".
    if (c < 0x20 || c == 0x7f) {
      ++i;
      continue;
    }
    // C1 controls U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < typed.size()) {
      // Only the pair is dropped. A byte 80..9F behind another lead byte is part of a visible
      // character, as in C3 80 (À), and must stay.
      const auto d = static_cast<unsigned char>(typed[i + 1]);
      if (d >= 0x80 && d <= 0x9f) {
        i += 2;
        continue;
      }
    }
    out += typed[i++];
  }
  // Trimmed last, so white space that stood behind a dropped control code at either end goes as
  // well.
  return std::string(trim_unicode_space(out));
}

std::string strip_control_codes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    // Tab, CR and LF stay, unlike in clean_caller_line(), so a text of several lines keeps its
    // layout.
    if (b < 0x20 && b != '\t' && b != '\r' && b != '\n') continue;
    if (b == 0x7F) continue;
    // U+0080-U+009F are C2 80 to C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        // Steps over the C2; the loop's own step then passes the second byte.
        ++i;
        continue;
      }
    }
    out += char(b);
  }
  return out;
}

std::string outside_text(std::string_view text, size_t max_chars) { return textkit::clean_line(text, max_chars); }

std::optional<uint64_t> parse_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = uint64_t(c - '0');
    // Tests v * 10 + d against the maximum without computing it, as the sum itself would wrap.
    // With v at 1844674407370955161 a further 5 gives exactly the maximum, and a further 6 is
    // refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<uint64_t> parse_unsigned(std::string_view text) {
  // Only one sign comes off: "+" alone is then empty and "++5" still holds a sign, so
  // parse_digits() refuses both.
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
  // The negative side reaches one further: 2^63 is allowed with "-" but not without.
  const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                  : uint64_t(std::numeric_limits<int64_t>::max());
  if (*v > limit) return std::nullopt;
  // The negation is done unsigned, where it wraps instead of overflowing: 0 - 2^63 is 2^63 again,
  // which converts to INT64_MIN.
  return negative ? int64_t(0 - *v) : int64_t(*v);
}

std::string centre(std::string_view text, size_t width) {
  const size_t n = utf8_length(text);
  // Also keeps the unsigned subtraction below from wrapping.
  if (n >= width) return std::string(text);
  // Four characters in a width of 7 get one space on the left and two on the right.
  const size_t left = (width - n) / 2;
  return std::string(left, ' ') + std::string(text) + std::string(width - n - left, ' ');
}

// ---- Numbers typed into forms ----

std::optional<int64_t> parse_field_integer(std::string_view text) {
  std::string s(trim_unicode_space(text));
  std::string_view v = s;
  bool negative = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return std::nullopt;
  for (char c : v)
    if (c < '0' || c > '9') return std::nullopt;
  // Digits read as a negative number reach INT64_MIN, whose size INT64_MAX
  // cannot hold.
  int64_t n = 0;
  for (char c : v) {
    int d = c - '0';
    // Checked before the multiplication, since signed overflow is undefined. With n at
    // -922337203685477580 a further 8 gives INT64_MIN exactly, and a further 9 is refused.
    if (n < (INT64_MIN + d) / 10) return std::nullopt;
    n = n * 10 - d;
  }
  if (negative) return n;
  // 9223372036854775808 without a minus is one past INT64_MAX, and negating n would overflow.
  if (n == INT64_MIN) return std::nullopt;
  return -n;
}

std::optional<double> parse_field_decimal(std::string_view text) {
  std::string s(trim_unicode_space(text));
  // Decimal digits with an optional sign, point, fraction and exponent;
  // nothing else (no "inf", "nan" or hexadecimal forms).
  size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" go on, "." and an empty text do
  // not.
  if (digits == 0) return std::nullopt;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  double v = 0;
  // from_chars accepts a leading "-" but no "+", so the plus is stepped over. s[0] exists because
  // a digit was counted.
  auto r = std::from_chars(s.data() + (s[0] == '+' ? 1 : 0), s.data() + n, v);
  if (r.ec == std::errc::result_out_of_range) {
    // Past the range of a double: too large is infinite (refused), too small
    // is as good as zero. strtod tells them apart.
    double far = std::strtod(s.c_str(), nullptr);
    // "1e400" comes back infinite and is refused; "-1e-400" comes back as negative zero and keeps
    // its sign.
    if (std::isinf(far)) return std::nullopt;
    return std::signbit(far) ? -0.0 : 0.0;
  }
  if (r.ec != std::errc() || r.ptr != s.data() + n || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::string decimal_text(double number) {
  if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 1e15) {
    char buf[32];
    // At most a sign, 15 digits and ".0", 18 characters, so the buffer is large enough.
    auto r = std::to_chars(buf, buf + sizeof buf, number, std::chars_format::fixed, 1);
    return std::string(buf, r.ptr);
  }
  if (!std::isfinite(number)) return std::isnan(number) ? "nan" : (number < 0 ? "-inf" : "inf");
  // The shortest digits that read back, then written without an exponent.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, number, std::chars_format::scientific);
  std::string_view sci(buf, size_t(r.ptr - buf));
  bool negative = sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  size_t e = sci.find('e');
  // 123.45 is written as "1.2345e+02": digits become "12345", exp is 2 and point is 3, the number
  // of digits before the decimal point.
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  // The value is 0.<digits> * 10^(exp + 1).
  int point = exp + 1;
  std::string out = negative ? "-" : "";
  // 0.00123 has the digits "123" and point -2, so two zeros go between "0." and the digits.
  if (point <= 0) {
    out += "0.";
    out.append(size_t(-point), '0');
    out += digits;
  } else if (size_t(point) >= digits.size()) {
    // 1.5e20 has the digits "15" and point 21, so 19 zeros follow and no decimal point is written.
    out += digits;
    out.append(size_t(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, size_t(point));
    out += '.';
    out += digits.substr(size_t(point));
  }
  return out;
}

}  // namespace kestrove
