// Small text helpers shared by the widget sources.
#pragma once

#include <string>
#include <string_view>

namespace kestrove::ui_detail {

std::u32string to_u32(std::string_view utf8);
std::string to_utf8(std::u32string_view s);
// Characters (Unicode scalar values) in a UTF-8 text.
size_t char_count(std::string_view utf8);
bool is_white(char32_t c);
// The text without white space at either end.
std::string strip(std::string_view utf8);
inline char32_t upper_ascii(char32_t c) { return (c >= U'a' && c <= U'z') ? c - 32 : c; }
// Whether UTF-8 `set` holds the character.
bool holds_char(std::string_view set, char32_t c);

}  // namespace kestrove::ui_detail
