// How the user editors (the web page and the sysop's terminal editor) turn
// what the sysop typed into the stored form of a user's letters and dates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrove {

// The stored form of flag, exemption and restriction letters: the ASCII
// letters of the text in upper case, sorted, each once; everything else is
// dropped ("b a, A" gives "AB").
std::string normalize_flags(std::string_view text);

// A calendar date written "YYYY-MM-DD" (a four-digit year, month and day of
// one or two digits) as the Unix time of 00:00 UTC that day; none for any
// other text or a day the month does not have.
std::optional<int64_t> parse_calendar_date(std::string_view text);

// The UTC calendar date "YYYY-MM-DD" of a Unix time; the empty text for 0
// and below and for a time past the year 9999.
std::string utc_date_text(int64_t unix_secs);

}  // namespace kestrove
