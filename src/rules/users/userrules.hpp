// How the user editors (the web page and the sysop's terminal editor) turn
// what the sysop typed into the stored form of a user's letters and dates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// A Unix time as the local calendar date "YYYY-MM-DD"; "never" below 1, the
// empty text past the dates the platform can show.
std::string date_or_never(int64_t unix_secs);
// The same with the local time of day: "YYYY-MM-DD HH:MM".
std::string date_time_or_never(int64_t unix_secs);

// The first instant of a "YYYY-MM-DD" day in the local time zone: its
// midnight, or, where a clock change skips midnight, the first minute the
// day has; where midnight comes twice, the earlier one. None for a text that
// is no date.
std::optional<int64_t> local_day_start(std::string_view text);

struct User;
struct ValidationSet;

// The highest level a user can have (90 and up is a sysop).
inline constexpr uint8_t kMaxUserLevel = 99;
// A number given as a user's level, from 0 to kMaxUserLevel: one past
// either end is that end.
uint8_t user_level(int64_t level);

// What one quick validation set makes of a record: the level (user_level),
// the first flag set, exemptions and restrictions replaced by the set's
// letters, the minutes when the set has some, credits added (saturating,
// never below 0) and the expiry `now` + the set's days, or never.
void apply_validation_set(User& u, const ValidationSet& set, int64_t now);

// "deleted", "sysop", "guest", "expired", "new" or empty: the first that
// holds, in that order.
std::string user_status_word(const User& u, uint8_t new_user_level, int64_t now);

// The names of the exemption and restriction letters, for the editors that
// offer them.
const std::vector<std::pair<char, std::string>>& exemption_letter_names();
const std::vector<std::pair<char, std::string>>& restriction_letter_names();

}  // namespace kestrove
