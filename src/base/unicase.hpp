// Unicode case mapping, shared by every place that compares texts the way
// people read them.
#pragma once

#include <string>
#include <string_view>

namespace kestrove {

// Full Unicode lower-casing (root locale, so 'İ' and 'ß' map as everywhere);
// invalid UTF-8 reads as U+FFFD.
std::string unicode_lower(std::string_view s);

}  // namespace kestrove
