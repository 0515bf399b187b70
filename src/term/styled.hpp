// Texts in the caller's named styles: a line that means a refusal, a notice
// or a success, and a question, each drawn with the codes the caller's theme
// gives the style (the house codes unless it maps them).
#pragma once

#include <string>
#include <string_view>

#include "config/styles.hpp"
#include "term/term.hpp"

namespace kestrove {

// `text` in a style, back to plain text after it.
inline std::string term_styled(const Term& t, Style s, std::string_view text) {
  std::string out(term_style(t, s));
  out += text;
  out += term_style(t, Style::Plain);
  return out;
}

// The same as a line of its own ("\r\n" after).
inline std::string term_styled_line(const Term& t, Style s, std::string_view text) {
  return term_styled(t, s, text) + "\r\n";
}

// The words of a question, then the style of the answer the caller types.
inline std::string term_prompt(const Term& t, std::string_view words) {
  std::string out(term_style(t, Style::Prompt));
  out += words;
  out += term_style(t, Style::Input);
  return out;
}

}  // namespace kestrove
