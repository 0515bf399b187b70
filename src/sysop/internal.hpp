// Small helpers the sysop screens share.
#pragma once

#include <string>
#include <string_view>

#include "config/styles.hpp"

namespace kestrove::sysop {

// m / 60 and m mod 60 as "2:05".
std::string hours_minutes(int64_t minutes);

}  // namespace kestrove::sysop

