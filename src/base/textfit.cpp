/*
 * Trims texts and fits them to a column, with utf8_length() and utf8_next() doing the counting.
 * The functions share no state; pad_cut() cuts first and then pads what came out short.
 */
#include "base/textfit.hpp"

#include "base/charset.hpp"

namespace kestrove {

std::string trimmed(std::string_view text) { return std::string(trim_unicode_space(text)); }

// The result is a view into the caller's text and must not outlive it.
std::string_view trim_ascii_space(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

std::string pad_right(std::string_view text, size_t width) {
  std::string out(text);
  const size_t n = utf8_length(text);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string pad_left(std::string_view text, size_t width) {
  const size_t n = utf8_length(text);
  // The comparison keeps the unsigned difference from wrapping for a longer text.
  return std::string(n < width ? width - n : 0, ' ') + std::string(text);
}

std::string cut_chars(std::string_view text, size_t width) {
  size_t pos = 0;
  // A text shorter than width ends the loop early and is copied whole.
  for (size_t n = 0; n < width && pos < text.size(); ++n) utf8_next(text, pos);
  return std::string(text.substr(0, pos));
}

std::string pad_cut(std::string_view text, size_t width) { return pad_right(cut_chars(text, width), width); }

}  // namespace kestrove
