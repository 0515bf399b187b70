// Small helpers the sysop screens share.
#pragma once

#include <string>
#include <string_view>

namespace kestrove::sysop {

// Pads with spaces to `width` characters (UTF-8 counted by characters).
std::string pad_right(std::string_view text, size_t width);
std::string pad_left(std::string_view text, size_t width);
// Exactly `width` characters: cut or padded.
std::string pad_cut(std::string_view text, size_t width);
// At most `width` characters.
std::string cut(std::string_view text, size_t width);
// m / 60 and m mod 60 as "2:05".
std::string hours_minutes(int64_t minutes);

}  // namespace kestrove::sysop
