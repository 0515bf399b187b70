/*
 * Does ASCII upper-casing, the white-space test and byte-size text, without keeping any state.
 */
#include "text.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <cmath>

namespace kestrove {

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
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
  // 1310720 bytes are 12.5 tenths of a MiB, which rounds to 12 and gives "1.2M"; 1835008 are 17.5
  // and give "1.8M".
  return fmt::format("{:.1f}M", tenths / 10.0);
}

}  // namespace kestrove
