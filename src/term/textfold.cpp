#include "term/textfold.hpp"

#include <algorithm>

namespace kestrove {

std::string fold_words(std::string_view text, size_t width, size_t indent) {
  const size_t limit = std::max<size_t>(width, 2) - 1;
  if (indent >= limit) indent = 0;
  std::string out;
  out.reserve(text.size() + 16);
  size_t col = 0;
  // The last space of the current line: where it is in `out`, and the
  // column just after it.
  size_t space_at = std::string::npos;
  size_t after_space = 0;
  auto new_line = [&] {
    col = 0;
    space_at = std::string::npos;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 1 && i + 1 < text.size()) {  // a Ctrl-A code: no room
      out.append(text.substr(i, 2));
      ++i;
      continue;
    }
    if (c == 0x1b && i + 1 < text.size() && text[i + 1] == '[') {  // an escape sequence
      size_t end = i + 2;
      while (end < text.size() && !(text[end] >= 0x40 && text[end] <= 0x7e)) ++end;
      end = std::min(end + 1, text.size());
      out.append(text.substr(i, end - i));
      i = end - 1;
      continue;
    }
    if (c == '\r' || c == '\n') {
      out.push_back(char(c));
      new_line();
      continue;
    }
    if (c < 0x20 || c == 0x7f || (c & 0xC0) == 0x80) {  // controls and UTF-8 continuations
      out.push_back(char(c));
      continue;
    }
    if (col >= limit) {
      if (c == ' ') {
        // The edge falls on a space: it becomes the line end.
        out += "\r\n";
        out.append(indent, ' ');
        new_line();
        col = indent;
        continue;
      }
      if (space_at != std::string::npos) {
        const std::string fold = "\r\n" + std::string(indent, ' ');
        out.replace(space_at, 1, fold);
        col = indent + (col - after_space);
        space_at = std::string::npos;
      }
    }
    if (c == ' ') {
      space_at = out.size();
      after_space = col + 1;
    }
    out.push_back(char(c));
    ++col;
  }
  return out;
}

}  // namespace kestrove
