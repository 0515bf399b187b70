// The style block the statistics and timed-events pages begin with.
#pragma once

#include <string_view>

namespace kestrove {

std::string_view stats_style_block();

}  // namespace kestrove
