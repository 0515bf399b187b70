// The line editor's fuller forms. term_get_line (term.hpp) is the common
// one; a pre-filled line (a non-empty initial text) is replaced by the first
// character typed, as if the whole value were selected, while a first
// Backspace, Delete, cursor key or Tab keeps it for editing from its end and
// Enter takes it unchanged.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "term/term.hpp"

namespace kestrove {

// A line as term_get_line reads it, and whether a character was typed while
// the line was full (and so not taken): the caller can say the limit rather
// than keep a cut text without a word.
struct TypedLine {
  std::string text;
  bool overflowed = false;
};
boost::asio::awaitable<TypedLine> term_get_typed_line(Term& t, std::string_view initial, size_t max_chars,
                                                      LineOpts opts);

// A line whose start the caller has already typed (a digit taken as a key):
// `typed` is shown and typing goes on after it rather than replacing it.
boost::asio::awaitable<std::string> term_continue_line(Term& t, std::string_view typed, size_t max_chars,
                                                       LineOpts opts);

}  // namespace kestrove
