// Styles that print their own names ("<refusal>" for a refusal), so that a
// test reads from a screen's plain text which style each line was given and
// that the caller's own styles, not the house codes, drew it.
#pragma once

#include <string>

#include "config/styles.hpp"

namespace kestrove::testing {

inline TermStyles style_marks() {
  TermStyles marks;
  for (size_t i = 0; i < kStyleCount; ++i)
    marks.codes[i] = "<" + std::string(style_name(static_cast<Style>(i))) + ">";
  return marks;
}

}  // namespace kestrove::testing
