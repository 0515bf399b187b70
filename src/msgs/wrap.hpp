// Body wrapping of the message bases, the one piece of them that other
// features share (the file list folds descriptions the same way): plain
// text in, lines out, no session.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove {

// Display lines of a body (no line ends), control and SEEN-BY lines left
// out, long lines folded on spaces at `width` visible columns.
std::vector<std::string> wrap_message_lines(std::string_view body, size_t width);
// Width of a text on screen: characters, a Ctrl-A code counting none.
// `dangling` tells whether the text ends in a Ctrl-A without its letter.
size_t visible_width(std::string_view text, bool* dangling = nullptr);

}  // namespace kestrove
