// Folding a text for the caller's screen at word boundaries.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrove {

// The text with its lines folded so that none shows more than `width` - 1
// characters: on an 80-column terminal a character in the last column makes
// many terminals wrap on their own, which leaves a blank line behind. The
// space before a word that would pass the edge becomes CR LF and `indent`
// spaces; the words themselves are kept whole (one longer than a line stays
// as it is). Ctrl-A codes and escape sequences take no room; CR and LF start
// a new line; a UTF-8 character takes one column.
std::string fold_words(std::string_view text, size_t width, size_t indent = 0);

}  // namespace kestrove
