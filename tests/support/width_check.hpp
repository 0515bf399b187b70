// Whether text meant for a caller fits an 80-column screen: every line of
// what the caller sees (escape sequences and CR taken out) shows at most 79
// characters, so no terminal wraps it on its own.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kestrove::testing {

inline size_t shown_chars(std::string_view line) {
  size_t n = 0;
  for (unsigned char c : line)
    if ((c & 0xC0) != 0x80 && c >= 0x20) ++n;
  return n;
}

// `plain` is text as plain_text() gives it: lines end in LF.
inline ::testing::AssertionResult fits_columns(std::string_view plain, size_t cols = 80) {
  size_t start = 0;
  while (start <= plain.size()) {
    size_t end = plain.find('\n', start);
    if (end == std::string_view::npos) end = plain.size();
    const std::string_view line = plain.substr(start, end - start);
    if (shown_chars(line) > cols - 1)
      return ::testing::AssertionFailure() << shown_chars(line) << " characters on a " << cols
                                           << "-column screen: \"" << line << "\"";
    start = end + 1;
  }
  return ::testing::AssertionSuccess();
}

// The whole lines of `plain` from the one that holds `from` to the one that
// holds `to` after it; empty when either is missing.
inline std::string lines_from_to(std::string_view plain, std::string_view from, std::string_view to) {
  const size_t a = plain.find(from);
  if (a == std::string_view::npos) return "";
  const size_t b = plain.find(to, a);
  if (b == std::string_view::npos) return "";
  const size_t start = plain.rfind('\n', a);
  size_t end = plain.find('\n', b + to.size());
  if (end == std::string_view::npos) end = plain.size();
  const size_t first = start == std::string_view::npos ? 0 : start + 1;
  return std::string(plain.substr(first, end - first));
}

// The lines joined again with one space where each line break was.
inline std::string unfolded(std::string_view lines) {
  std::string out;
  for (char c : lines) out += c == '\n' ? ' ' : c;
  return out;
}

}  // namespace kestrove::testing
