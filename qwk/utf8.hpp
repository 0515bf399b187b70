// Small UTF-8 and ASCII helpers shared by the QWK readers and writers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "textkit/utf8.hpp"

namespace qwk {

// Strict UTF-8 is textkit's: an invalid sequence decodes to U+FFFD and is
// skipped over its maximal valid prefix (at least one byte), as the Unicode
// standard recommends for replacement.
using textkit::kReplacement;
using textkit::utf8_append;
using textkit::utf8_length;
using textkit::utf8_next;
using textkit::utf8_valid;
// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);
void utf8_lossy_append(std::string& out, std::string_view s);
// Length of the leading run of bytes below 0x80.
size_t ascii_prefix(std::string_view s);

// The Unicode White_Space property.
bool is_unicode_space(char32_t c);
std::string_view trim(std::string_view s);
std::string_view trim_end(std::string_view s);
// The text split at runs of white space, empty pieces left out.
std::vector<std::string_view> split_whitespace(std::string_view s);

bool ascii_iequals(std::string_view a, std::string_view b);
bool ascii_istarts_with(std::string_view s, std::string_view prefix);
std::string ascii_upper(std::string_view s);
// Full Unicode case mapping, independent of any locale.
std::string unicode_upper(std::string_view s);
std::string unicode_lower(std::string_view s);

}  // namespace qwk
