// Small text helpers shared by the FidoNet library: UTF-8 walking with lossy
// decoding, Unicode white space, ASCII case and strict decimal numbers.
#pragma once

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "textkit/utf8.hpp"

namespace ftn::text {

// UTF-8 decoding, validation and encoding are textkit's (textkit/utf8.hpp):
// an invalid sequence gives U+FFFD and moves past its longest valid-looking
// prefix, the way lossy UTF-8 decoders do.
// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The White_Space property of Unicode.
bool is_space(char32_t cp) noexcept;
std::string_view trim(std::string_view s) noexcept;
std::string_view trim_start(std::string_view s) noexcept;
std::string_view trim_end(std::string_view s) noexcept;
// The words between runs of white space.
std::vector<std::string_view> split_ws(std::string_view s);

inline char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }
inline char ascii_upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
// Same length in bytes and equal byte for byte up to ASCII letter case.
bool iequals(std::string_view a, std::string_view b) noexcept;
bool istarts_with(std::string_view s, std::string_view prefix) noexcept;
inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Decimal digits only, after one optional leading "+" (and "-" for signed
// types when allowed); nothing else, no white space; within the type's range.
template <class T>
std::optional<T> parse_decimal(std::string_view s, bool allow_plus = true) {
  bool negative = false;
  if (!s.empty() && s.front() == '+' && allow_plus) {
    s.remove_prefix(1);
  } else if (!s.empty() && s.front() == '-' && std::is_signed_v<T>) {
    negative = true;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
  }
  // Read the magnitude unsigned so that the most negative value fits.
  using U = std::make_unsigned_t<T>;
  U mag{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if constexpr (std::is_signed_v<T>) {
    if (negative) {
      if (mag > U(std::numeric_limits<T>::max()) + 1) return std::nullopt;
      return T(U(0) - mag);
    }
    if (mag > U(std::numeric_limits<T>::max())) return std::nullopt;
    return T(mag);
  } else {
    return mag;
  }
}

}  // namespace ftn::text
