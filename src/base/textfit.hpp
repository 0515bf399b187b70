// Fitting text to a place: the ends trimmed, a column padded or cut. Widths
// count UTF-8 characters, not bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrove {

// The text without Unicode white space (the White_Space property) at either
// end, as a copy.
std::string trimmed(std::string_view text);
// The text without ASCII spaces, tabs, CRs and LFs at either end (other
// white space stays).
std::string_view trim_ascii_space(std::string_view text);

// The text followed by spaces up to `width` characters; a longer text is
// kept whole.
std::string pad_right(std::string_view text, size_t width);
// Spaces up to `width` characters, then the text; a longer text is kept
// whole.
std::string pad_left(std::string_view text, size_t width);
// The first `width` characters of the text.
std::string cut_chars(std::string_view text, size_t width);
// Exactly `width` characters: the text cut or padded on the right.
std::string pad_cut(std::string_view text, size_t width);

}  // namespace kestrove
