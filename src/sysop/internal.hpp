// Small helpers the sysop screens share.
#pragma once

#include <string>
#include <string_view>

#include "config/styles.hpp"

namespace kestrove::sysop {

// m / 60 and m mod 60 as "2:05".
std::string hours_minutes(int64_t minutes);

}  // namespace kestrove::sysop

namespace kestrove {
struct Term;
}

namespace kestrove::sysop {

// Words in one style, back to plain text, ending the line.
std::string styled_line(const Term& t, Style style, std::string_view words);
// A question's words in the prompt style; the answer is typed in the input
// style.
std::string prompt_text(const Term& t, std::string_view words);

}  // namespace kestrove::sysop
