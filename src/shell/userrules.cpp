/*
 * Turns typed letters and dates into one stored form, and times back into dates, by plain integer
 * arithmetic without locale or time zone. A date is split at its hyphens, checked field by field
 * and turned into a day count, then into seconds; utc_date_text runs the same calendar steps
 * backwards, so the constants 719468 and 146097 must agree in both. Bad input gives no value or an
 * empty text, never an exception, and no state is shared.
 */
#include "shell/userrules.hpp"

#include <fmt/format.h>

#include <array>

namespace kestrove {

std::string normalize_flags(std::string_view text) {
  std::array<bool, 26> seen{};
  for (char c : text) {
    if (c >= 'a' && c <= 'z') seen[size_t(c - 'a')] = true;
    if (c >= 'A' && c <= 'Z') seen[size_t(c - 'A')] = true;
  }
  std::string out;
  for (size_t i = 0; i < seen.size(); ++i)
    if (seen[i]) out += char('A' + i);
  return out;
}

namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day last. For 2000-03-01 the era is 5 and
  // the day in it 0, so 5 * 146097 - 719468 = 11017 days.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

bool leap_year(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned month_days(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

// Digits only, `min` to `max` of them.
std::optional<unsigned> read_digits(std::string_view t, size_t min, size_t max) {
  if (t.size() < min || t.size() > max) return std::nullopt;
  unsigned v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + unsigned(c - '0');
  }
  return v;
}

}  // namespace

std::optional<int64_t> parse_calendar_date(std::string_view text) {
  const size_t a = text.find('-');
  if (a == std::string_view::npos) return std::nullopt;
  const size_t b = text.find('-', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  auto y = read_digits(text.substr(0, a), 4, 4);
  auto m = read_digits(text.substr(a + 1, b - a - 1), 1, 2);
  auto d = read_digits(text.substr(b + 1), 1, 2);
  // The month must be checked before month_days, which uses it as an index.
  if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1 || *d > month_days(*y, *m)) return std::nullopt;
  return days_from_civil(*y, *m, *d) * 86400;
}

std::string utc_date_text(int64_t unix_secs) {
  // 253402300799 is 9999-12-31 23:59:59 UTC.
  if (unix_secs <= 0 || unix_secs > 253402300799) return "";
  const int64_t z = unix_secs / 86400 + 719468;
  const int64_t era = z / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, so 10 and 11 are January and February of the next year.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = int64_t(yoe) + era * 400 + (m <= 2);
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

}  // namespace kestrove
