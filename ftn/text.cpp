/*
 * Walks UTF-8 one character at a time to clean, trim and split text, and folds letter case for
 * ASCII only, which leaves the bytes of longer characters untouched. The trimming functions and
 * split_ws return views into the caller's bytes, which must outlive the results; utf8_lossy and
 * the string case functions return new strings.
 */
#include "ftn/text.hpp"

namespace ftn::text {

std::string utf8_lossy(std::string_view bytes) {
  // Most input is plain ASCII or valid UTF-8: copy it whole.
  if (textkit::utf8_valid(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t start = i;
    const char32_t cp = textkit::utf8_next(bytes, i);
    // A U+FFFD that was validly encoded in the input also lands here and comes out unchanged.
    if (cp == textkit::kReplacement) {
      textkit::utf8_append(out, textkit::kReplacement);
    } else {
      out.append(bytes.substr(start, i - start));
    }
  }
  return out;
}

bool is_space(char32_t cp) noexcept {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    if (!is_space(textkit::utf8_next(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

// Text of nothing but white space leaves end at 0 and gives an empty view. For "a b " end moves to
// 1, then to 3, and the last space is cut.
std::string_view trim_end(std::string_view s) noexcept {
  // Walk forward remembering where the last non-space character ended.
  std::size_t i = 0, end = 0;
  while (i < s.size()) {
    const char32_t cp = textkit::utf8_next(s, i);
    if (!is_space(cp)) end = i;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) noexcept { return trim_end(trim_start(s)); }

// A word is pushed only once one has begun, so leading, trailing and repeated white space gives no
// empty words.
std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  std::size_t word_start = std::string_view::npos;
  while (i < s.size()) {
    const std::size_t at = i;
    const char32_t cp = textkit::utf8_next(s, i);
    if (is_space(cp)) {
      if (word_start != std::string_view::npos) {
        words.push_back(s.substr(word_start, at - word_start));
        word_start = std::string_view::npos;
      }
    } else if (word_start == std::string_view::npos) {
      word_start = at;
    }
  }
  if (word_start != std::string_view::npos) words.push_back(s.substr(word_start));
  return words;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The length test comes first, so a prefix longer than s is simply no match; an empty prefix
// matches.
bool istarts_with(std::string_view s, std::string_view prefix) noexcept {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

}  // namespace ftn::text
