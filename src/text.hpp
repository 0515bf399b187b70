// Small text helpers shared across modules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrove {

// Letters a-z become A-Z; every other byte stays.
std::string ascii_upper(std::string_view s);
// Unicode white space (the White_Space property).
bool is_unicode_space(char32_t c);

// A byte count as callers read it: "1023B", "1K" (whole KiB below 1 MiB),
// "1.5M" (MiB with one decimal, ties to even).
std::string format_byte_size(int64_t bytes);

}  // namespace kestrove
